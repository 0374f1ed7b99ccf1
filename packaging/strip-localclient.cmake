# CPack runs this on its staging directory before it packs: localclient's debug information
# (nine tenths of its size; it prints no call stacks) stays out of the package. binarysend keeps
# its own, which the call stacks of its failure reports are read from.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/localclient")
if(NOT programs)
  message(FATAL_ERROR "strip-localclient: no bin/localclient in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
find_program(OBJCOPY objcopy REQUIRED)
foreach(program ${programs})
  execute_process(COMMAND "${OBJCOPY}" --strip-debug "${program}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip-localclient: objcopy --strip-debug ${program} failed")
  endif()
endforeach()
