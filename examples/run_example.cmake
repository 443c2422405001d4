# Runs an example and checks what it writes to standard output, either
# against a file of the exact expected text or against a file of regular
# expressions (one a line) that must all match. With DOT set, the output is
# also rendered by Graphviz, which must accept it.
#   cmake -DPROGRAM=<exe> (-DEXPECTED=<file> | -DPATTERNS=<file>)
#         [-DDOT=<dot program>] -P run_example.cmake

cmake_minimum_required(VERSION 3.21)

execute_process(COMMAND ${PROGRAM}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}:\n${out}\n${err}")
endif()

if(DEFINED EXPECTED)
  file(READ ${EXPECTED} expected)
  if(NOT out STREQUAL expected)
    message(FATAL_ERROR "${PROGRAM} wrote:\n${out}\nexpected:\n${expected}")
  endif()
endif()

if(DEFINED PATTERNS)
  # Split by hand: patterns hold brackets and semicolons, which CMake lists
  # would mangle.
  file(READ ${PATTERNS} rest)
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" end)
    if(end EQUAL -1)
      string(LENGTH "${rest}" end)
    endif()
    string(SUBSTRING "${rest}" 0 ${end} pattern)
    math(EXPR next "${end} + 1")
    string(LENGTH "${rest}" length)
    if(next GREATER length)
      set(next ${length})
    endif()
    string(SUBSTRING "${rest}" ${next} -1 rest)
    if(NOT pattern STREQUAL "" AND NOT out MATCHES "${pattern}")
      message(FATAL_ERROR "${PROGRAM} output does not match '${pattern}':\n"
                          "${out}")
    endif()
  endwhile()
endif()

if(DOT)
  get_filename_component(name ${PROGRAM} NAME)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}.dot)
  file(WRITE ${file} "${out}")
  execute_process(COMMAND ${DOT} -Tsvg ${file} -o ${file}.svg
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "dot rejected the output (${rc}):\n${err}")
  endif()
elseif(DEFINED DOT)
  message(STATUS "dot not installed: the picture was not rendered")
endif()
