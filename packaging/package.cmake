# The Debian package of the two programs and their documentation, built by CPack
# (scripts/package). Included from the top-level CMakeLists.txt after the install rules.

set(BINARYSEND_MAINTAINER "the binarysend authors <binarysend@example.org>"
    CACHE STRING "The Maintainer field of the Debian package: name <address>")

# The files the Debian package needs besides those of the programs, installed by
# `cmake --install` as well, so that an install and the package carry the same files:
#   share/doc/binarysend/changelog.gz   packaging/changelog, with the maintainer put in and
#                                       gzipped (-9n); its first entry is the package's version
#                                       (scripts/check-package checks that). A native package's
#                                       changelog: the package is built from this source tree,
#                                       and its version has no Debian revision
#   share/lintian/overrides/binarysend  packaging/lintian-overrides, each with its reason
set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_LIST_DIR}/changelog -DOUTPUT=${changelog}
          -DGZIP=${GZIP} -DBINARYSEND_MAINTAINER=${BINARYSEND_MAINTAINER}
          -P ${CMAKE_CURRENT_LIST_DIR}/compress.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog ${CMAKE_CURRENT_LIST_DIR}/compress.cmake
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME binarysend)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME binarysend)
set(CPACK_PACKAGE_VENDOR "the binarysend authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${BINARYSEND_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "demonstration client for a mix network, with a stand-in local client")
# The extended description, in lines Debian's tools show as they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "binarysend is a command-line demonstration client. It takes no arguments: over"
       "one WebSocket connection to the mix-network client on the same machine"
       "(ws://localhost:1977) it sends the file dummy_file of the working directory to"
       "its own address with a reply SURB, writes what comes back to"
       "received_file_withreply, answers through the SURB and prints the answer."
       ""
       "localclient is a WebSocket server on the loopback host that plays that local"
       "client and the mix network behind it (addresses, delivery, single-use reply"
       "SURBs), so the round trip runs on one machine: start localclient, then run"
       "binarysend in a folder holding a dummy_file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BINARYSEND_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the shared libraries the programs load (dpkg-shlibdeps); what is linked
# statically (BINARYSEND_STATIC_LIBS) needs no package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# binarysend_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# binarysend is not stripped: a failure report's call stack names files and lines from its debug
# information (packaging/lintian-overrides records it for lintian). localclient, which prints
# none, is stripped.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip-localclient.cmake)

include(CPack)
