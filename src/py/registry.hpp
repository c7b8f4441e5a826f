// What each area of the Python edge contributes to the module. Every area defines its
// entries in its own py/<area>.cpp; module.cpp places them in the registration order.
#pragma once

#include "py/python.hpp"

namespace quarvel::py {

// build_info.cpp
extern PyMethodDef kSourceIdentityDef;
extern PyMethodDef kCompiledBackendsDef;

// torch_native.cpp
extern PyMethodDef kTernaryLinearCpuDlpackDef;
extern PyMethodDef kTernaryLinearBackwardCpuDlpackDef;
extern PyMethodDef kTernaryLinearCacheClearDef;
extern PyMethodDef kTernaryLinearCacheInfoDef;

}  // namespace quarvel::py
