# SPDX-License-Identifier: MIT
# Warnings for the project's own code (not for third-party headers).
add_library(plumet_warnings INTERFACE)
target_compile_options(plumet_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(PLUMET_WERROR)
  target_compile_options(plumet_warnings INTERFACE -Werror)
endif()
