# Writes INPUT gzipped to OUTPUT as Debian wants it: gzip -9n (the best compression, and neither
# the file's name nor a time stamp inside, so the result depends on the content alone). With
# -DGROFF=PROGRAM the input is a manual page in man(7), and groff must format it without a
# single warning (-ww) before it is compressed: the build fails on any.
#   cmake -DINPUT=FILE -DOUTPUT=FILE.gz -DGZIP=gzip [-DGROFF=groff] -P packaging/compress.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable INPUT OUTPUT GZIP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "compress: -D${variable}=... is missing")
  endif()
endforeach()

if(DEFINED GROFF)
  # As man renders it for a UTF-8 terminal, every warning category on.
  set(ENV{LC_ALL} C.UTF-8)
  execute_process(COMMAND "${GROFF}" -ww -z -man -Tutf8 "${INPUT}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "compress: groff -ww -z -man finds fault with the manual page ${INPUT}"
                        " (status ${status}):\n${output}")
  endif()
endif()

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
execute_process(COMMAND "${GZIP}" -9n -c "${INPUT}" OUTPUT_FILE "${OUTPUT}.tmp"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "compress: ${GZIP} -9n ${INPUT} failed (${status})")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
