# Checks that the manual pages and the Debian changelog name the project's version, as
# project() in CMakeLists.txt sets it, so that `man -l man/PAGE.1` in the source tree shows the
# real one: each page's .TH line names "binarysend VERSION", every "PROGRAM X.Y.Z" in a page
# (the --version examples) is VERSION, no page holds an @NAME@ placeholder, and the changelog's
# first entry is VERSION's.
#   cmake -DVERSION=X.Y.Z "-DPAGES=PAGE;..." -DCHANGELOG=FILE -P packaging/check-version.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable VERSION PAGES CHANGELOG)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check-version: -D${variable}=... is missing")
  endif()
endforeach()

set(faults)
foreach(page ${PAGES})
  file(STRINGS "${page}" lines)
  set(title_version)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\.TH [^ ]+ [^ ]+ [^ ]+ \"binarysend ([^\"]*)\"")
      set(title_version "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT title_version STREQUAL VERSION)
    list(APPEND faults "${page}: its .TH line names version '${title_version}', not ${VERSION}")
  endif()
  file(READ "${page}" content)
  string(REGEX MATCHALL "(binarysend|localclient(\\\\?-peer)?) [0-9]+\\.[0-9]+(\\.[0-9]+)*"
         mentions "${content}")
  foreach(mention IN LISTS mentions)
    string(REGEX REPLACE "^[^ ]+ " "" mentioned "${mention}")
    if(NOT mentioned STREQUAL VERSION)
      list(APPEND faults "${page}: '${mention}' is not version ${VERSION}")
    endif()
  endforeach()
  string(REGEX MATCHALL "@[A-Za-z_][A-Za-z0-9_]*@" placeholders "${content}")
  if(placeholders)
    list(APPEND faults "${page}: holds the placeholder(s) ${placeholders}")
  endif()
endforeach()

file(STRINGS "${CHANGELOG}" first_line LIMIT_COUNT 1)
if(NOT first_line MATCHES "^binarysend \\(([^)]*)\\) ")
  list(APPEND faults "${CHANGELOG}: its first line is '${first_line}', not 'binarysend (VERSION) ...'")
elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  list(APPEND faults "${CHANGELOG}: its first entry is for ${CMAKE_MATCH_1}, not ${VERSION}: add one for ${VERSION}")
endif()

if(faults)
  list(JOIN faults "\n  " report)
  message(FATAL_ERROR "check-version: the project's version is ${VERSION}, but\n  ${report}")
endif()
list(LENGTH PAGES count)
message(STATUS "check-version: ${count} manual pages and the changelog name version ${VERSION}")
