# SPDX-License-Identifier: MIT
# The manual page and the bash completion, both made at build time from the
# usage that the built binary prints, and where `cmake --install` puts them.
#
# Installed files (relative to the prefix):
#   bin/plumet
#   share/man/man1/plumet.1.gz
#   share/bash-completion/completions/plumet
#   share/doc/plumet/README.md, share/doc/plumet/LICENSE
# The Debian package adds share/doc/plumet/copyright and changelog.gz (the
# "deb" component, which a plain install leaves out).
include(GNUInstallDirs)

set(PLUMET_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
set(PLUMET_DIST_OUT ${PROJECT_BINARY_DIR}/dist)
set(PLUMET_COMPLETION ${PLUMET_DIST_OUT}/plumet.bash)
set(PLUMET_MAN_PAGE ${PLUMET_DIST_OUT}/plumet.1)
file(MAKE_DIRECTORY ${PLUMET_DIST_OUT})

add_custom_command(
  OUTPUT ${PLUMET_COMPLETION}
  COMMAND ${PLUMET_DIST_DIR}/gen-completion $<TARGET_FILE:plumet>
          ${PLUMET_DIST_DIR}/plumet-completion.bash.in ${PLUMET_COMPLETION}
  DEPENDS plumet ${PLUMET_DIST_DIR}/gen-completion ${PLUMET_DIST_DIR}/plumet-completion.bash.in
  COMMENT "Generating the bash completion from plumet -h"
  VERBATIM)
set(PLUMET_DOC_FILES ${PLUMET_COMPLETION})

find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(HELP2MAN AND GZIP)
  add_custom_command(
    OUTPUT ${PLUMET_MAN_PAGE} ${PLUMET_MAN_PAGE}.gz
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C PLUMET_BIN=$<TARGET_FILE:plumet>
            ${HELP2MAN} --help-option=-h --version-option=-version --no-info
            --include ${PLUMET_DIST_DIR}/plumet.h2m --output ${PLUMET_MAN_PAGE}
            ${PLUMET_DIST_DIR}/man-usage
    COMMAND ${GZIP} -9 -n -f -k ${PLUMET_MAN_PAGE}
    DEPENDS plumet ${PLUMET_DIST_DIR}/man-usage ${PLUMET_DIST_DIR}/plumet.h2m
    COMMENT "Generating the manual page from plumet -h"
    VERBATIM)
  list(APPEND PLUMET_DOC_FILES ${PLUMET_MAN_PAGE}.gz)
else()
  message(WARNING "help2man or gzip not found: no manual page (scripts/install-deps installs them)")
endif()

add_custom_target(plumet_docs ALL DEPENDS ${PLUMET_DOC_FILES})

install(TARGETS plumet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plumet)
install(FILES ${PLUMET_COMPLETION}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME plumet
  COMPONENT plumet)
if(HELP2MAN AND GZIP)
  install(FILES ${PLUMET_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT plumet)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT plumet)

# plumet-server: the binary, its manual page (from plumet-server -h) and its
# bash completion, as the component "server".
set(PLUMET_SERVER_MAN_PAGE ${PLUMET_DIST_OUT}/plumet-server.1)
set(PLUMET_SERVER_DOC_FILES)
if(HELP2MAN AND GZIP)
  add_custom_command(
    OUTPUT ${PLUMET_SERVER_MAN_PAGE} ${PLUMET_SERVER_MAN_PAGE}.gz
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
            ${HELP2MAN} --help-option=-h --version-option=-version --no-info
            --name "results server for plumet" --include ${PLUMET_DIST_DIR}/plumet-server.h2m
            --output ${PLUMET_SERVER_MAN_PAGE} $<TARGET_FILE:plumet-server>
    COMMAND ${GZIP} -9 -n -f -k ${PLUMET_SERVER_MAN_PAGE}
    DEPENDS plumet-server ${PLUMET_DIST_DIR}/plumet-server.h2m
    COMMENT "Generating the manual page from plumet-server -h"
    VERBATIM)
  list(APPEND PLUMET_SERVER_DOC_FILES ${PLUMET_SERVER_MAN_PAGE}.gz)
endif()
add_custom_target(plumet_server_docs ALL DEPENDS ${PLUMET_SERVER_DOC_FILES})
install(TARGETS plumet-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${PLUMET_DIST_DIR}/plumet-server-completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME plumet-server
  COMPONENT server)
if(HELP2MAN AND GZIP)
  install(FILES ${PLUMET_SERVER_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT server)
endif()
