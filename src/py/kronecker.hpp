// The Python face of the Kronecker evidence failures: the five exception types of the
// module, made once per process, and the one way a failure value of drav/kronecker/ becomes
// the exception of its kind. The classes of the evidence path (the builder, the group, the
// capture session, the direct fit) raise only these, besides the binding layer's own.
#pragma once

#include "py/boundary.hpp"
#include "evidence/kronecker/kronecker_error.hpp"

namespace quarvel::py {

// The exception of `error`'s kind carrying its message, for raise_failure.
Failure to_failure(const KroneckerRaisedError& error);

}  // namespace quarvel::py
