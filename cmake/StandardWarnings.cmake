# SPDX-License-Identifier: MIT
# Warnings for the project's own code (not for third-party headers).
add_library(plumet_warnings INTERFACE)
target_compile_options(plumet_warnings INTERFACE -Wall -Wextra -Wpedantic)
# g++ 12 reports false -Wrestrict positives inside std::string at -O2/-O3
# (GCC bug 105329); they say nothing about this code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(plumet_warnings INTERFACE -Wno-restrict)
endif()
if(PLUMET_WERROR)
  target_compile_options(plumet_warnings INTERFACE -Werror)
endif()
