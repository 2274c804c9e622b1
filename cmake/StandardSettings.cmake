# SPDX-License-Identifier: MIT
# Language standard and optional sanitizers, shared by every target.
add_library(plumet_settings INTERFACE)
target_compile_features(plumet_settings INTERFACE cxx_std_23)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()
if(PLUMET_SANITIZE)
  target_compile_options(plumet_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(plumet_settings INTERFACE -fsanitize=address,undefined)
endif()
if(PLUMET_TSAN)
  target_compile_options(plumet_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(plumet_settings INTERFACE -fsanitize=thread)
endif()
