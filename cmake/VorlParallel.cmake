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

if(VORL_INSTALL)
  # Installed beside vorl: the library, its header, its own export set
  # (vorlParallelTargets.cmake, which vorlConfig.cmake loads when it is
  # there and oneTBB is found) and its own pkg-config file.
  include(GNUInstallDirs)
  set_target_properties(vorl_parallel PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS vorl_parallel EXPORT vorlParallelTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/vorl/parallel.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorl)
  install(EXPORT vorlParallelTargets
    NAMESPACE vorl::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vorl)
  export(EXPORT vorlParallelTargets
    NAMESPACE vorl::
    FILE ${PROJECT_BINARY_DIR}/vorlParallelTargets.cmake)
  # VORL_PC_* come from VorlInstall.cmake, included before this part runs
  # (see vorl_parallel_pkg_config below).
endif()

# Writes and installs vorl-parallel.pc; called by VorlInstall.cmake once it
# has worked out the relocatable paths. A static library names oneTBB for
# `pkg-config --static`.
function(vorl_parallel_pkg_config)
  if(NOT TARGET vorl_parallel)
    return()
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vorl-parallel.pc.in
    ${PROJECT_BINARY_DIR}/vorl-parallel.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/vorl-parallel.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
