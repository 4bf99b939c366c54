# nanoarrow: the Arrow project's C library for the Arrow C data and stream
# interfaces. Its sources are not kept in this repository: the build takes the
# pinned sdist from PyPI (or a copy named by TRELVIK_NANOARROW_SDIST), checks
# its hash, and compiles the four files of the core library into a static,
# position-independent library under a private symbol prefix, so that our copy
# never clashes with another nanoarrow loaded into the same process.
set(NANOARROW_VERSION 0.9.0)
set(NANOARROW_SHA256 1ce15bbed8532839347faa78824c5dbd3769bff60661003e34c6fba5dd881bd3)
set(NANOARROW_URL
    "https://files.pythonhosted.org/packages/bc/b2/8fedfa966cc25126e1c9090e6d9fed75dab4e1d2716e3ca2d18ea2d6f438/nanoarrow-${NANOARROW_VERSION}.tar.gz")
set(TRELVIK_NANOARROW_SDIST "" CACHE FILEPATH "A local copy of nanoarrow-${NANOARROW_VERSION}.tar.gz")

set(_na_root ${CMAKE_BINARY_DIR}/_deps/nanoarrow)
set(_na_tar ${_na_root}/nanoarrow-${NANOARROW_VERSION}.tar.gz)
set(_na_src ${_na_root}/nanoarrow-${NANOARROW_VERSION}/subprojects/arrow-nanoarrow/src)

if(NOT EXISTS ${_na_src}/nanoarrow/nanoarrow.h)
  if(TRELVIK_NANOARROW_SDIST)
    # Read in place: the user's file is hashed and extracted, never copied,
    # moved or removed, and nothing is fetched.
    get_filename_component(_na_input ${TRELVIK_NANOARROW_SDIST} ABSOLUTE)
    if(NOT EXISTS ${_na_input} OR IS_DIRECTORY ${_na_input})
      message(FATAL_ERROR "TRELVIK_NANOARROW_SDIST names no file: ${_na_input}")
    endif()
    message(STATUS "Using nanoarrow ${NANOARROW_VERSION} from ${_na_input}")
  else()
    set(_na_input ${_na_tar})
    if(NOT EXISTS ${_na_tar})
      message(STATUS "Fetching nanoarrow ${NANOARROW_VERSION} from PyPI")
      file(DOWNLOAD ${NANOARROW_URL} ${_na_tar}.part STATUS _na_status TLS_VERIFY ON)
      list(GET _na_status 0 _na_code)
      if(NOT _na_code EQUAL 0)
        file(REMOVE ${_na_tar}.part)
        message(FATAL_ERROR "Could not download nanoarrow: ${_na_status}")
      endif()
      file(RENAME ${_na_tar}.part ${_na_tar})
    endif()
  endif()
  file(SHA256 ${_na_input} _na_hash)
  if(NOT _na_hash STREQUAL NANOARROW_SHA256)
    if(NOT TRELVIK_NANOARROW_SDIST)
      file(REMOVE ${_na_tar})
    endif()
    message(FATAL_ERROR "nanoarrow sdist hash mismatch in ${_na_input}: got ${_na_hash}, expected ${NANOARROW_SHA256}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${_na_input} DESTINATION ${_na_root}
       PATTERNS nanoarrow-${NANOARROW_VERSION}/subprojects/arrow-nanoarrow/src/nanoarrow/*)
endif()

string(REPLACE "." ";" _na_parts ${NANOARROW_VERSION})
list(GET _na_parts 0 NANOARROW_VERSION_MAJOR)
list(GET _na_parts 1 NANOARROW_VERSION_MINOR)
list(GET _na_parts 2 NANOARROW_VERSION_PATCH)
set(NANOARROW_NAMESPACE_DEFINE "#define NANOARROW_NAMESPACE TrelvikArrow")
configure_file(${_na_src}/nanoarrow/nanoarrow_config.h.in ${_na_src}/nanoarrow/nanoarrow_config.h @ONLY)

add_library(trelvik_nanoarrow STATIC
            ${_na_src}/nanoarrow/common/array.c ${_na_src}/nanoarrow/common/schema.c
            ${_na_src}/nanoarrow/common/array_stream.c ${_na_src}/nanoarrow/common/utils.c)
set_target_properties(trelvik_nanoarrow PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99
                      C_VISIBILITY_PRESET hidden)
target_compile_options(trelvik_nanoarrow PRIVATE -w)
# Ours too: the C++ helpers of the library live in a namespace of our own.
target_compile_definitions(trelvik_nanoarrow PUBLIC NANOARROW_CXX_NAMESPACE=trelvik_nanoarrow)
target_include_directories(trelvik_nanoarrow SYSTEM PUBLIC ${_na_src})
