# The parallel runner, vorl::parallel (vorl/parallel.{h,cc}): RunParallel on
# oneTBB. The core library stays standard-library only; only this target
# links oneTBB. Without oneTBB (or with VORL_BUILD_PARALLEL off) it is
# skipped and everything else builds as before. Inside another project it
# is off unless asked for, so that vorl looks for nothing there. Included by
# the top-level CMakeLists after the core library and the test helper.

option(VORL_BUILD_PARALLEL "Build vorl::parallel when oneTBB is found"
       ${PROJECT_IS_TOP_LEVEL})

# Installs `target`, a library built beside vorl, with its header
# vorl/`header` and its own export set `export_set` (`export_set`.cmake in
# the package's folder, and one in the build tree).
function(vorl_install_companion target header export_set)
  include(GNUInstallDirs)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS ${target} EXPORT ${export_set}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/vorl/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorl)
  install(EXPORT ${export_set}
    NAMESPACE vorl::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vorl)
  export(EXPORT ${export_set}
    NAMESPACE vorl::
    FILE ${PROJECT_BINARY_DIR}/${export_set}.cmake)
endfunction()

# Inside another project, a target of that project that links vorl::parallel
# while it is not built would get only CMake's "target was not found" when
# the build system is generated: checked at the end of the project's
# top-level CMakeLists instead, with a message that says what to turn on.
# `reason` is why it is not built, `advice` what to do.
function(vorl_parallel_not_built reason advice)
  if(PROJECT_IS_TOP_LEVEL)
    return()
  endif()
  set_property(GLOBAL PROPERTY VORL_PARALLEL_NOT_BUILT "${reason}")
  set_property(GLOBAL PROPERTY VORL_PARALLEL_ADVICE "${advice}")
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
                 CALL _vorl_check_parallel_users)
endfunction()

# Collects into `out` the targets defined in `dir` and the directories below.
function(_vorl_targets_below dir out)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _vorl_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_vorl_check_parallel_users)
  if(TARGET vorl::parallel)
    return()
  endif()
  get_property(reason GLOBAL PROPERTY VORL_PARALLEL_NOT_BUILT)
  get_property(advice GLOBAL PROPERTY VORL_PARALLEL_ADVICE)
  _vorl_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(users "")
  foreach(target IN LISTS targets)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${target} ${property})
      if(links MATCHES "(^|[;<>:,])vorl::parallel($|[;<>,])")
        list(APPEND users ${target})
        break()
      endif()
    endforeach()
  endforeach()
  if(users)
    list(LENGTH users count)
    set(verb "links")
    if(count GREATER 1)
      set(verb "link")
    endif()
    list(JOIN users ", " users)
    message(FATAL_ERROR
      "${users} ${verb} vorl::parallel, which vorl does not build here: "
      "${reason}. ${advice}, or link vorl::vorl only.")
  endif()
endfunction()

if(NOT VORL_BUILD_PARALLEL)
  vorl_parallel_not_built(
    "VORL_BUILD_PARALLEL is OFF (the default when vorl is added to another project)"
    "Configure with -DVORL_BUILD_PARALLEL=ON (vorl::parallel needs oneTBB: install libtbb-dev)")
  return()
endif()
find_package(TBB CONFIG QUIET)
if(NOT TARGET TBB::tbb)
  message(STATUS "oneTBB not found: vorl::parallel is not built "
                 "(install libtbb-dev)")
  vorl_parallel_not_built(
    "VORL_BUILD_PARALLEL is ON but oneTBB was not found"
    "Install oneTBB (libtbb-dev) or point TBB_DIR at its CMake package")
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
  vorl_add_test(incremental_parallel_test
                ${PROJECT_SOURCE_DIR}/vorl/eval/incremental_parallel_test.cc)
  target_link_libraries(incremental_parallel_test PRIVATE vorl::parallel)
  vorl_add_test(variadic_parallel_test
                ${PROJECT_SOURCE_DIR}/vorl/variadic_parallel_test.cc)
  target_link_libraries(variadic_parallel_test PRIVATE vorl::parallel)
  vorl_add_test(prepared_parallel_test
                ${PROJECT_SOURCE_DIR}/vorl/prepared_parallel_test.cc)
  target_link_libraries(prepared_parallel_test PRIVATE vorl::parallel)
  vorl_add_test(reentry_test ${PROJECT_SOURCE_DIR}/vorl/reentry_test.cc)
  target_link_libraries(reentry_test PRIVATE vorl::parallel)
endif()

if(VORL_INSTALL)
  # Installed beside vorl: the library, its header, its own export set
  # (vorlParallelTargets.cmake, which vorlConfig.cmake loads when it is
  # there and oneTBB is found) and its own pkg-config file
  # (vorl_parallel_pkg_config below).
  vorl_install_companion(vorl_parallel parallel.h vorlParallelTargets)
endif()

# Writes and installs vorl-parallel.pc; called by VorlInstall.cmake once it
# has worked out the relocatable paths. A static library's users link oneTBB
# themselves, so it is among what `pkg-config --libs` gives, with or without
# `--static`; a shared library links it itself, so it is only named for
# `--static`. oneTBB is named as the package tbb where oneTBB installed a
# tbb.pc (Debian's does), else by its library file.
function(vorl_parallel_pkg_config)
  if(NOT TARGET vorl_parallel)
    return()
  endif()
  set(tbb_pc FALSE)
  if(TBB_DIR AND EXISTS "${TBB_DIR}/../../pkgconfig/tbb.pc")
    set(tbb_pc TRUE)
  else()
    find_program(VORL_PKG_CONFIG_PROGRAM pkg-config
                 DOC "pkg-config, for install_consume's pkg-config consumers")
    if(VORL_PKG_CONFIG_PROGRAM)
      execute_process(COMMAND ${VORL_PKG_CONFIG_PROGRAM} --exists tbb
                      RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
      if(missing EQUAL 0)
        set(tbb_pc TRUE)
      endif()
    endif()
  endif()
  set(tbb_libs "")
  if(NOT tbb_pc)
    get_target_property(configs TBB::tbb IMPORTED_CONFIGURATIONS)
    foreach(config IN LISTS configs)
      get_target_property(tbb_libs TBB::tbb IMPORTED_LOCATION_${config})
      if(tbb_libs)
        break()
      endif()
    endforeach()
    if(NOT tbb_libs)
      get_target_property(tbb_libs TBB::tbb IMPORTED_LOCATION)
    endif()
    if(NOT tbb_libs)
      set(tbb_libs "-ltbb")
    endif()
  endif()
  set(VORL_PC_REQUIRES "vorl = ${PROJECT_VERSION}")
  set(VORL_PC_REQUIRES_PRIVATE "")
  set(VORL_PC_LIBS "")
  set(VORL_PC_LIBS_PRIVATE "")
  if(BUILD_SHARED_LIBS)
    if(tbb_pc)
      set(VORL_PC_REQUIRES_PRIVATE "tbb")
    else()
      set(VORL_PC_LIBS_PRIVATE "${tbb_libs}")
    endif()
  elseif(tbb_pc)
    string(APPEND VORL_PC_REQUIRES ", tbb")
  else()
    set(VORL_PC_LIBS " ${tbb_libs}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vorl-parallel.pc.in
    ${PROJECT_BINARY_DIR}/vorl-parallel.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/vorl-parallel.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
