# Checks that SOURCE does not compile, for the reason its first line gives,
# and that its corrected form (-DVORL_COMPILE_OK) does.
#   cmake -DCXX=<compiler> -DINCLUDE=<dir> -DSOURCE=<file> -P check.cmake
#
# The first line of SOURCE is "// expect: TEXT": the compiler's output must
# contain TEXT (a regular expression), with one error only, so that what the
# reader sees first is the reason and not a cascade.

cmake_minimum_required(VERSION 3.21)

file(STRINGS ${SOURCE} expect LIMIT_COUNT 1)
if(NOT expect MATCHES "^// expect: (.+)$")
  message(FATAL_ERROR "${SOURCE}: the first line must be \"// expect: TEXT\"")
endif()
set(expect "${CMAKE_MATCH_1}")
set(compile ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} ${SOURCE})

execute_process(COMMAND ${compile} RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(out "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, but must not")
endif()
if(NOT out MATCHES "${expect}")
  message(FATAL_ERROR "${SOURCE}: the compiler did not say \"${expect}\":\n"
                      "${out}")
endif()
string(REGEX MATCHALL "error: " errors "${out}")
list(LENGTH errors count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${SOURCE}: ${count} errors instead of one:\n${out}")
endif()
string(REGEX MATCHALL "\n" lines "${out}")
list(LENGTH lines length)
message(STATUS "refused as expected, ${length} lines of output")

execute_process(COMMAND ${compile} -DVORL_COMPILE_OK RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} with VORL_COMPILE_OK does not compile:\n"
                      "${out}${err}")
endif()
