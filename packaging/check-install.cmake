# Installs a build into a fresh prefix and checks that exactly the programs, their manual pages,
# their documentation and the copyright file arrive (no test, benchmark or fuzz program, nothing
# of a dependency), and that the installed localclient and localclient-peer report the
# project's version.
#   cmake -DBUILD_DIR=DIR -DPREFIX=DIR -DVERSION=X.Y.Z -P packaging/check-install.cmake
# With -DLIST_FILE=FILE the installed paths (relative to the prefix) are written there too.
cmake_minimum_required(VERSION 3.25)

foreach(variable BUILD_DIR PREFIX VERSION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check-install: -D${variable}=... is missing")
  endif()
endforeach()

set(expected
    bin/binarysend
    bin/localclient
    bin/localclient-peer
    share/doc/binarysend/README.md
    share/doc/binarysend/copyright
    share/doc/binarysend/docs/events.schema.json
    share/doc/binarysend/docs/localclient.md
    share/doc/binarysend/docs/performance.md
    share/doc/binarysend/docs/testkit.md
    share/doc/binarysend/docs/performance.png
    share/doc/binarysend/docs/relay-delays.png
    share/man/man1/binarysend.1.gz
    share/man/man1/localclient-peer.1.gz
    share/man/man1/localclient.1.gz)

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check-install: cmake --install ${BUILD_DIR} failed (${status}):\n${output}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(unexpected ${installed})
list(REMOVE_ITEM unexpected ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${installed})
if(unexpected OR missing)
  set(report "check-install: the installed files differ from the expected list")
  foreach(part unexpected missing)
    if(${part})
      list(JOIN ${part} "\n  " paths)
      if(part STREQUAL "unexpected")
        string(APPEND report "\ninstalled but not expected:\n  ${paths}")
      else()
        string(APPEND report "\nexpected but not installed:\n  ${paths}")
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "${report}")
endif()

foreach(program binarysend localclient localclient-peer)
  execute_process(COMMAND test -x "${PREFIX}/bin/${program}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "check-install: ${PREFIX}/bin/${program} is not executable")
  endif()
endforeach()
foreach(program localclient localclient-peer)
  execute_process(COMMAND "${PREFIX}/bin/${program}" --version RESULT_VARIABLE status
                  OUTPUT_VARIABLE version_line ERROR_VARIABLE version_error
                  OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 30)
  if(NOT status EQUAL 0 OR NOT version_line STREQUAL "${program} ${VERSION}")
    message(FATAL_ERROR "check-install: ${program} --version said '${version_line}${version_error}'"
                        " (status ${status}), not '${program} ${VERSION}'")
  endif()
endforeach()

if(DEFINED LIST_FILE)
  list(JOIN installed "\n" lines)
  file(WRITE "${LIST_FILE}" "${lines}\n")
endif()
list(LENGTH installed count)
message(STATUS "check-install: ${count} files installed, as expected; version ${VERSION}")
