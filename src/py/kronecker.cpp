/*
 * Turns a native evidence failure into the Python exception of its kind. The kind selects one of
 * the process-wide exception objects, which then wraps the error's message, and registration adds
 * those same objects to the module so that Python code can catch them by class.
 */
#include "py/kronecker.hpp"

#include "py/registry.hpp"

namespace quarvel::py {
namespace {

ModuleException g_contract_error("quarvel._quarvel.KroneckerContractError", ExceptionBase::ValueError,
                                 "A terminal grouped-evidence API or data contract violation.");
ModuleException g_resource_error("quarvel._quarvel.KroneckerResourceError", ExceptionBase::RuntimeError,
                                 "A bounded grouped-evidence allocation or resource failure.");
ModuleException g_publication_error("quarvel._quarvel.KroneckerPublicationError", ExceptionBase::RuntimeError,
                                    "A grouped-evidence storage or publication failure that may be retried.");
ModuleException g_conflict_error("quarvel._quarvel.KroneckerConflictError", ExceptionBase::RuntimeError,
                                 "A terminal immutable grouped-evidence publication conflict.");
ModuleException g_state_error("quarvel._quarvel.KroneckerStateError", ExceptionBase::RuntimeError,
                              "An operation was attempted on a terminal grouped-evidence builder.");

ModuleException& exception_of(KroneckerErrorKind kind) {
  switch (kind) {
    case KroneckerErrorKind::Contract: return g_contract_error;
    case KroneckerErrorKind::Resource: return g_resource_error;
    case KroneckerErrorKind::Publication: return g_publication_error;
    case KroneckerErrorKind::Conflict: return g_conflict_error;
    case KroneckerErrorKind::State: return g_state_error;
  }
  // Reached only by a value outside the enumerators listed above, which is then reported as a
  // contract error.
  return g_contract_error;
}

}  // namespace

Failure to_failure(const KroneckerRaisedError& error) { return exception_of(error.kind).failure(error.message); }

// An exception that `exception_of` can return belongs in this list too, so a new kind needs both a
// case and an entry here.
int register_kronecker_exceptions(PyObject* module) {
  return add_exceptions(module,
                        {&g_contract_error, &g_resource_error, &g_publication_error, &g_conflict_error, &g_state_error});
}

}  // namespace quarvel::py
