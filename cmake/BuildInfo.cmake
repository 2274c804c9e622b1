# SPDX-License-Identifier: MIT
# Version values shown by `plumet -version`: the release version, the commit
# hash of the source tree and the build time (YYYYMMDD_HHMMSS). The release
# version is the project version of the top-level CMakeLists.txt, the one
# place it is written; the Debian package carries the same.
set(PLUMET_VERSION "${PROJECT_VERSION}")
find_package(Git QUIET)
set(PLUMET_GIT_COMMIT "")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE PLUMET_GIT_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
if(NOT PLUMET_GIT_COMMIT MATCHES "^[0-9a-f]+$")
  set(PLUMET_GIT_COMMIT "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP PLUMET_BUILD_DATE "%Y%m%d_%H%M%S")
set(PLUMET_BUILD_INFO_CPP ${CMAKE_CURRENT_BINARY_DIR}/build_info_values.cpp)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_info_values.cpp.in ${PLUMET_BUILD_INFO_CPP} @ONLY)
