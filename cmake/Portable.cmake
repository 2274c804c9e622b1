# SPDX-License-Identifier: MIT
# The release tarball's binary (-DPLUMET_PORTABLE=ON, made by scripts/tarball):
# every library but glibc goes into the binary, so that the same file runs on
# Debian 12 and on later systems whose library packages have other sonames.
#   zlib, libdeflate          the static libraries Debian ships (.a)
#   libstdc++, libgcc         the compiler's static libraries
#   {fmt}                     header-only ({fmt}'s own FMT_HEADER_ONLY mode)
#   simdjson, ISA-L           Debian ships no static library: compiled from
#                             Debian's source packages, PLUMET_SIMDJSON_SOURCE_DIR
#                             (simdjson.cpp and simdjson.h) and PLUMET_ISAL_LIBRARY
#                             (isa-l.a, with the headers of libisal-dev)
#   libcurl                   opened at run time for uploads, as in every build
# Defines the same targets the shared-library build uses.
set(PLUMET_SIMDJSON_SOURCE_DIR "" CACHE PATH "Folder with simdjson.cpp and simdjson.h")
set(PLUMET_ISAL_LIBRARY "" CACHE FILEPATH "ISA-L as a static library (isa-l.a)")
foreach(input PLUMET_SIMDJSON_SOURCE_DIR PLUMET_ISAL_LIBRARY)
  if(NOT EXISTS "${${input}}")
    message(FATAL_ERROR "PLUMET_PORTABLE needs ${input} (scripts/tarball sets it)")
  endif()
endforeach()

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
set(PLUMET_FMT_TARGET fmt::fmt-header-only)

find_library(PLUMET_LIBDEFLATE_STATIC NAMES libdeflate.a REQUIRED)
pkg_check_modules(LIBDEFLATE_HEADERS REQUIRED libdeflate)
add_library(PkgConfig::LIBDEFLATE STATIC IMPORTED)
set_target_properties(PkgConfig::LIBDEFLATE PROPERTIES IMPORTED_LOCATION ${PLUMET_LIBDEFLATE_STATIC})

pkg_check_modules(ISAL_HEADERS REQUIRED libisal)
add_library(PkgConfig::ISAL STATIC IMPORTED)
set_target_properties(PkgConfig::ISAL PROPERTIES IMPORTED_LOCATION ${PLUMET_ISAL_LIBRARY})

# simdjson's amalgamated source, built as Debian builds its library (threads
# on), without the project's warnings.
add_library(plumet_simdjson STATIC ${PLUMET_SIMDJSON_SOURCE_DIR}/simdjson.cpp)
target_include_directories(plumet_simdjson SYSTEM BEFORE PUBLIC ${PLUMET_SIMDJSON_SOURCE_DIR})
target_compile_definitions(plumet_simdjson PUBLIC SIMDJSON_THREADS_ENABLED=1)
target_link_libraries(plumet_simdjson PUBLIC plumet_settings Threads::Threads)
add_library(simdjson::simdjson ALIAS plumet_simdjson)

# The C++ runtime inside the binary.
function(plumet_portable_link target)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
