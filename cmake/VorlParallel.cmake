# The parallel runner, vorl::parallel (vorl/parallel.{h,cc}): RunParallel on
# oneTBB. The core library stays standard-library only; only this target
# links oneTBB. Without oneTBB (or with VORL_BUILD_PARALLEL off) it is
# skipped and everything else builds as before. Inside another project it
# is off unless asked for, so that vorl looks for nothing there. Included by
# the top-level CMakeLists after the core library and the test helper.

option(VORL_BUILD_PARALLEL "Build vorl::parallel when oneTBB is found"
       ${PROJECT_IS_TOP_LEVEL})
if(NOT VORL_BUILD_PARALLEL)
  return()
endif()
find_package(TBB CONFIG QUIET)
if(NOT TARGET TBB::tbb)
  message(STATUS "oneTBB not found: vorl::parallel is not built "
                 "(install libtbb-dev)")
  return()
endif()

add_library(vorl_parallel ${PROJECT_SOURCE_DIR}/vorl/parallel.cc)
add_library(vorl::parallel ALIAS vorl_parallel)
target_link_libraries(vorl_parallel PUBLIC vorl::vorl PRIVATE TBB::tbb)
set_target_properties(vorl_parallel PROPERTIES
  EXPORT_NAME parallel
  OUTPUT_NAME vorl-parallel
  CXX_EXTENSIONS OFF
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
vorl_target_warnings(vorl_parallel)

if(VORL_BUILD_TESTS)
  vorl_add_test(parallel_test ${PROJECT_SOURCE_DIR}/vorl/parallel_test.cc)
  target_link_libraries(parallel_test PRIVATE vorl::parallel)
endif()
