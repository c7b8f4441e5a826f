// The two build-information functions: which source revision this extension was built
// from, and which compute backends it carries.
#include "py/boundary.hpp"
#include "py/registry.hpp"
#include "quarvel_build_identity.hpp"

namespace quarvel::py {
namespace {

constexpr char kSourceIdentity[] = "source-git:" QUARVEL_SOURCE_REVISION;
static_assert(sizeof kSourceIdentity - 1 == 51, "the build identity is source-git: and 40 hex digits");

// Names compiled into this build; this list never consults the registry.
constexpr const char* kCompiledBackends[] = {"cpu"};

PyObject* source_identity(PyObject*, PyObject*) { return to_str(kSourceIdentity); }

PyObject* compiled_backends(PyObject*, PyObject*) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const char* name : kCompiledBackends) {
    Ref item(PyUnicode_FromString(name));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

}  // namespace

const char* source_identity_text() { return kSourceIdentity; }

PyMethodDef kSourceIdentityDef = {
    "source_identity", source_identity, METH_NOARGS,
    "source_identity()\n--\n\n"
    "Return exact source identity embedded into this extension at build time.\n\n"
    "Release qualification uses this value to prove that measured wheel bytes\n"
    "were built from the source revision named by their retained receipt."};

PyMethodDef kCompiledBackendsDef = {"compiled_backends", compiled_backends, METH_NOARGS,
                                    "compiled_backends()\n--\n\n"};

}  // namespace quarvel::py
