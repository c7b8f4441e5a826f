# Build conventions shared by every layer of quarvel.

# Results must be reproducible bit for bit: one rounding per operation, no fused
# multiply-add, no value-changing optimisation, no host-specific instruction set.
set(QUARVEL_NUMERICS -ffp-contract=off -fno-fast-math)
# Designated initializers that rely on default member values are the idiom here, so the
# missing-initializer warning says nothing. GCC 12's flow warnings below fire on inlined
# standard-library code at -O2 (variant moves, vector inserts) without a fault in ours;
# the sanitizer build (make sanitize) checks the same faults for real.
set(QUARVEL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QUARVEL_WARNINGS -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
endif()
set(QUARVEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUARVEL_ARCH x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(QUARVEL_ARCH aarch64)
else()
  set(QUARVEL_ARCH other)
endif()

# The standard and fmt headers most sources include, parsed once per target instead of once
# per file (about a second of each file's compile). The SIMD kernel files, compiled with their
# own instruction-set flags, parse their headers themselves.
function(quarvel_common_headers target)
  target_precompile_headers(${target} PRIVATE <cstdint> <cstddef> <cstring> <cmath> <vector> <string>
    <string_view> <span> <optional> <algorithm> <array> <utility> <variant> <memory> <limits> <bit>
    <fmt/format.h>)
endfunction()

# quarvel_layer(<folder> DEPS <libs>): a static library of src/<folder>/*.cpp.
# SIMD kernels live in sibling files named *_avx2.cpp, *_avx512.cpp and *_neon.cpp; each is compiled
# only for its architecture and with its own instruction-set flags, while the rest of
# the library stays portable and picks a kernel at run time.
function(quarvel_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(kept "")
  foreach(src ${sources})
    if(src MATCHES "_avx512\\.cpp$")
      if(QUARVEL_ARCH STREQUAL "x86_64" AND NOT QUARVEL_PORTABLE_KERNELS)
        # The set CpuFeatures::avx512 stands for; anything beyond it (the 8-bit dot products)
        # is enabled per function and checked separately.
        set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON COMPILE_OPTIONS
          "-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq")
        list(APPEND kept ${src})
      endif()
    elseif(src MATCHES "_avx2\\.cpp$")
      if(QUARVEL_ARCH STREQUAL "x86_64" AND NOT QUARVEL_PORTABLE_KERNELS)
        set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON COMPILE_OPTIONS "-mavx2")
        list(APPEND kept ${src})
      endif()
    elseif(src MATCHES "_neon\\.cpp$")
      if(QUARVEL_ARCH STREQUAL "aarch64" AND NOT QUARVEL_PORTABLE_KERNELS)
        list(APPEND kept ${src})
      endif()
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  if(kept)
    add_library(quarvel_${name} STATIC ${kept})
    target_include_directories(quarvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src PRIVATE ${QUARVEL_GENERATED_DIR})
    target_compile_options(quarvel_${name} PRIVATE ${QUARVEL_WARNINGS} ${QUARVEL_NUMERICS})
    quarvel_common_headers(quarvel_${name})
    target_link_libraries(quarvel_${name} PUBLIC ${L_DEPS})
    if(QUARVEL_PORTABLE_KERNELS)
      target_compile_definitions(quarvel_${name} PRIVATE QUARVEL_PORTABLE_KERNELS=1)
    endif()
  else()
    add_library(quarvel_${name} INTERFACE)
    target_include_directories(quarvel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quarvel_${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# The build identity names the commit being built. It is settled once at configure time,
# so a tree that cannot name its revision fails at once, and again on every build (the
# file only changes when the commit does), so a new commit never ships a stale identity.
function(quarvel_build_identity)
  set(SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(REVISION "${QUARVEL_SOURCE_REVISION}")
  set(OUT ${QUARVEL_GENERATED_DIR}/quarvel_build_identity.hpp)
  include(${PROJECT_SOURCE_DIR}/cmake/BuildIdentity.cmake)
  add_custom_target(quarvel_build_identity
    COMMAND ${CMAKE_COMMAND}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DREVISION=${QUARVEL_SOURCE_REVISION}
      -DOUT=${QUARVEL_GENERATED_DIR}/quarvel_build_identity.hpp
      -P ${PROJECT_SOURCE_DIR}/cmake/BuildIdentity.cmake
    BYPRODUCTS ${QUARVEL_GENERATED_DIR}/quarvel_build_identity.hpp
    COMMENT "Embedding the source revision"
    VERBATIM)
endfunction()

# quarvel_wheel_file_dir(<distribution> <file> <var>): the folder of <file> as installed by
# the Python distribution <distribution> (a wheel's data files land outside site-packages,
# wherever the installer put them), asked of the interpreter the module is built for.
function(quarvel_wheel_file_dir dist file var)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c "import sys
from importlib import metadata
d = metadata.distribution(sys.argv[1])
print(next(f.locate().parent for f in d.files or () if f.name == sys.argv[2]))" ${dist} ${file}
    OUTPUT_VARIABLE dir RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT EXISTS "${dir}/${file}")
    message(FATAL_ERROR "quarvel: a self-contained build needs the Python package ${dist} (with ${file}) "
                        "installed for ${Python_EXECUTABLE}: ${err}")
  endif()
  set(${var} "${dir}" PARENT_SCOPE)
endfunction()
