# ONNX Runtime, reached through its C API only.
#
# Headers: Debian testing's libonnxruntime-dev, fetched into the build tree by
# scripts/fetch-onnxruntime-headers.sh on the first configure (or any directory holding
# onnxruntime_c_api.h, given as QUARVEL_ORT_INCLUDE_DIR). Their ORT_API_VERSION must be at
# least 22: the custom-operator description and the device selection policy the operators
# need exist from that version on.
#
# Library: the shared runtime of the onnxruntime wheel beside the build's Python (the wheel
# ships no headers). Nothing links it: the onnx layer opens it on first use and asks for C
# API 22, so a missing or too old runtime is one clear error at that point, not a failed
# import. QUARVEL_ORT_LIBRARY names another runtime.

set(QUARVEL_ORT_INCLUDE_DIR "" CACHE PATH
    "Directory holding onnxruntime_c_api.h; empty fetches Debian's libonnxruntime-dev into the build tree")
# A string, not a file path: a bare soname ("libonnxruntime.so.1", as wheels are built) is
# left for the loader to resolve at run time, where a FILEPATH would be made absolute.
set(QUARVEL_ORT_LIBRARY "" CACHE STRING
    "The ONNX Runtime shared library to open (a path, or a soname the loader resolves); empty takes the one of the onnxruntime wheel beside the build's Python")

set(QUARVEL_ORT_MIN_API 22)

if(QUARVEL_ORT_INCLUDE_DIR)
  set(quarvel_ort_include ${QUARVEL_ORT_INCLUDE_DIR})
else()
  set(quarvel_ort_root ${CMAKE_BINARY_DIR}/_deps/onnxruntime-dev)
  set(quarvel_ort_include ${quarvel_ort_root}/usr/include/onnxruntime)
  if(NOT EXISTS ${quarvel_ort_include}/onnxruntime_c_api.h)
    message(STATUS "Fetching the ONNX Runtime C API headers (Debian libonnxruntime-dev)")
    execute_process(
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-onnxruntime-headers.sh ${quarvel_ort_root}
      RESULT_VARIABLE quarvel_ort_fetch)
    if(NOT quarvel_ort_fetch EQUAL 0)
      message(FATAL_ERROR "fetching the ONNX Runtime headers failed; set QUARVEL_ORT_INCLUDE_DIR to a directory holding onnxruntime_c_api.h")
    endif()
  endif()
endif()

set(quarvel_ort_header ${quarvel_ort_include}/onnxruntime_c_api.h)
if(NOT EXISTS ${quarvel_ort_header})
  message(FATAL_ERROR "no onnxruntime_c_api.h in ${quarvel_ort_include}")
endif()
file(STRINGS ${quarvel_ort_header} quarvel_ort_version_line REGEX "^#define ORT_API_VERSION [0-9]+")
string(REGEX MATCH "[0-9]+$" QUARVEL_ORT_HEADER_API_VERSION "${quarvel_ort_version_line}")
if(NOT QUARVEL_ORT_HEADER_API_VERSION OR QUARVEL_ORT_HEADER_API_VERSION LESS QUARVEL_ORT_MIN_API)
  message(FATAL_ERROR "${quarvel_ort_header} declares ORT_API_VERSION '${QUARVEL_ORT_HEADER_API_VERSION}'; at least ${QUARVEL_ORT_MIN_API} is needed")
endif()
message(STATUS "ONNX Runtime C API headers: ${quarvel_ort_include} (ORT_API_VERSION ${QUARVEL_ORT_HEADER_API_VERSION})")

add_library(OnnxRuntime::headers INTERFACE IMPORTED)
target_include_directories(OnnxRuntime::headers SYSTEM INTERFACE ${quarvel_ort_include})
target_compile_definitions(OnnxRuntime::headers INTERFACE QUARVEL_ORT_HEADER_API_VERSION=${QUARVEL_ORT_HEADER_API_VERSION})

if(QUARVEL_ORT_LIBRARY)
  set(quarvel_ort_library ${QUARVEL_ORT_LIBRARY})
else()
  # Found without importing onnxruntime, which would load the whole runtime into CMake's
  # child process for nothing.
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c
      "import importlib.util, pathlib\nspec = importlib.util.find_spec('onnxruntime')\nif spec and spec.submodule_search_locations:\n    capi = pathlib.Path(list(spec.submodule_search_locations)[0]) / 'capi'\n    found = sorted(capi.glob('libonnxruntime.so.*')) + sorted(capi.glob('libonnxruntime.*.dylib'))\n    print(found[-1] if found else '', end='')"
    OUTPUT_VARIABLE quarvel_ort_library
    RESULT_VARIABLE quarvel_ort_find)
  if(NOT quarvel_ort_find EQUAL 0)
    set(quarvel_ort_library "")
  endif()
endif()
if(quarvel_ort_library)
  message(STATUS "ONNX Runtime library: ${quarvel_ort_library}")
else()
  message(WARNING "no ONNX Runtime library found beside ${Python_EXECUTABLE}; ONNX Runtime sessions will fail until QUARVEL_ORT_LIBRARY names one")
endif()
set(QUARVEL_ORT_LIBRARY_PATH "${quarvel_ort_library}")
