# SPDX-License-Identifier: MIT
# The Debian package (`cpack -G DEB`, or `make deb`): the installed files of
# cmake/Install.cmake under /usr plus the copyright and changelog files that
# Debian expects in /usr/share/doc/plumet. Its version is the project version,
# the one `plumet -version` shows.
set(PLUMET_PACKAGE_CONTACT "The plumet authors <plumet@example.org>"
  CACHE STRING "Maintainer of the Debian package, as Name <address>")

# Debian's copyright file: the licence text of LICENSE under a short header.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE PLUMET_LICENSE_TEXT)
file(CONFIGURE OUTPUT ${PLUMET_DIST_OUT}/copyright
  CONTENT "plumet, by The plumet authors, is released under the MIT licence:\n\n${PLUMET_LICENSE_TEXT}"
  @ONLY)

# Debian's changelog (a native package: changelog.gz), dated with the time of
# the last commit so that rebuilding the same source gives the same file.
set(PLUMET_CHANGELOG_DATE "")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} log -1 --format=%aD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE PLUMET_CHANGELOG_DATE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
if(PLUMET_CHANGELOG_DATE STREQUAL "")
  string(TIMESTAMP PLUMET_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(CONFIGURE OUTPUT ${PLUMET_DIST_OUT}/changelog
  CONTENT "plumet (@PROJECT_VERSION@) unstable; urgency=medium

  * Release @PROJECT_VERSION@.

 -- @PLUMET_PACKAGE_CONTACT@  @PLUMET_CHANGELOG_DATE@
"
  @ONLY)
add_custom_command(
  OUTPUT ${PLUMET_DIST_OUT}/changelog.gz
  COMMAND ${GZIP} -9 -n -f -k ${PLUMET_DIST_OUT}/changelog
  DEPENDS ${PLUMET_DIST_OUT}/changelog
  VERBATIM)
add_custom_target(plumet_deb_docs ALL DEPENDS ${PLUMET_DIST_OUT}/changelog.gz)
install(FILES ${PLUMET_DIST_OUT}/copyright ${PLUMET_DIST_OUT}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT deb
  EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plumet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The plumet authors")
set(CPACK_PACKAGE_CONTACT "${PLUMET_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run go test with live failure output, reports and summaries")
# The extended description, wrapped for Debian's 80-column limit.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "plumet is called in place of go test. It runs go test -json (or reads a"
  "saved stream, plain, gzip or standard input), analyses every test event"
  "while the tests run, prints the output of each failing test as it fails,"
  "and ends with the slowest tests and packages, the failed tests and one"
  "summary line."
  ""
  "It can write CSV and JSON summaries and a byte-exact copy of the stream,"
  "upload the summary to a results server, and backtest past commits with"
  "results backdated to each commit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The plain install plus the Debian files.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};plumet;plumet;/;${PROJECT_BINARY_DIR};plumet;deb;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at run time (dlopen of libcurl.so.4) for uploads, which
# dpkg-shlibdeps cannot see: the package depends on the one that holds
# libcurl.so.4 on the building system (libcurl4 on Debian 12, libcurl4t64 on
# Debian 13). 7.80.0 brought curl_url_strerror, the newest function plumet
# looks up. go and git are what plumet runs.
set(PLUMET_CURL_PACKAGE libcurl4)
find_program(DPKG_QUERY dpkg-query)
if(DPKG_QUERY AND CURL_LIBRARY)
  get_filename_component(PLUMET_CURL_SONAME_DIR "${CURL_LIBRARY}" REALPATH)
  get_filename_component(PLUMET_CURL_SONAME_DIR "${PLUMET_CURL_SONAME_DIR}" DIRECTORY)
  execute_process(
    COMMAND ${DPKG_QUERY} -S "${PLUMET_CURL_SONAME_DIR}/libcurl.so.4"
    OUTPUT_VARIABLE PLUMET_CURL_OWNER
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(PLUMET_CURL_OWNER MATCHES "^([a-z0-9][a-z0-9.+-]*)(:[a-z0-9-]+)?: ")
    set(PLUMET_CURL_PACKAGE ${CMAKE_MATCH_1})
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${PLUMET_CURL_PACKAGE} (>= 7.80.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "golang-go, git")
include(CPack)
