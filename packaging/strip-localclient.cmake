# CPack runs this on its staging directory before it packs: localclient is stripped (its debug
# information is nine tenths of its size, and it prints no call stacks), as Debian wants
# programs to be and as dh_strip does it: --strip-all takes its symbol table too, which
# --strip-debug left and lintian counts as unstripped (unstripped-binary-or-object), and the
# .comment and .note sections go as well. binarysend keeps its debug information,
# which the call stacks of its failure reports are read from: packaging/lintian-overrides says so.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/localclient")
if(NOT programs)
  message(FATAL_ERROR "strip-localclient: no bin/localclient in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
find_program(OBJCOPY objcopy REQUIRED)
foreach(program ${programs})
  execute_process(COMMAND "${OBJCOPY}" --strip-all --remove-section=.comment
                          --remove-section=.note "${program}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip-localclient: objcopy --strip-all ${program} failed")
  endif()
endforeach()
