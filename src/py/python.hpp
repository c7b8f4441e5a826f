// The one include of the interpreter's headers: the stable ABI only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
