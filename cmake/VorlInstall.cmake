# Install rules: the library, its public headers and the demonstration
# program; a CMake package (vorl::vorl) for the install tree and the build
# tree; a pkg-config file. vorl::parallel installs itself
# (cmake/VorlParallel.cmake) into the same package. Included by the top-level CMakeLists under
# VORL_INSTALL.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(vorl PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

set(VORL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorl)

install(TARGETS vorl EXPORT vorlTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES
  ${PROJECT_SOURCE_DIR}/vorl/value.h
  ${PROJECT_SOURCE_DIR}/vorl/operation.h
  ${PROJECT_SOURCE_DIR}/vorl/registry.h
  ${PROJECT_SOURCE_DIR}/vorl/vorl.h
  ${PROJECT_SOURCE_DIR}/vorl/prepared.h
  ${PROJECT_SOURCE_DIR}/vorl/failure.h
  ${PROJECT_SOURCE_DIR}/vorl/dot.h
  ${PROJECT_SOURCE_DIR}/vorl/run_control.h
  ${PROJECT_SOURCE_DIR}/vorl/profile.h
  ${PROJECT_SOURCE_DIR}/vorl/serialize.h
  ${PROJECT_SOURCE_DIR}/vorl/export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorl)
# The private headers the public ones include, and only those: callers never
# include them directly, and those only the library's sources include (node
# ids, UTF-8, the escapes, the two-piece serialisation) stay in the source tree.
# install_consume fails when an installed header includes one missing here,
# or when one here is included by none.
install(FILES
  ${PROJECT_SOURCE_DIR}/vorl/internal/callable.h
  ${PROJECT_SOURCE_DIR}/vorl/internal/format.h
  ${PROJECT_SOURCE_DIR}/vorl/internal/no_destructor.h
  ${PROJECT_SOURCE_DIR}/vorl/internal/operation_access.h
  ${PROJECT_SOURCE_DIR}/vorl/internal/operation_layout.h
  ${PROJECT_SOURCE_DIR}/vorl/internal/param_map.h
  ${PROJECT_SOURCE_DIR}/vorl/internal/render.h
  ${PROJECT_SOURCE_DIR}/vorl/internal/type_info.h
  ${PROJECT_SOURCE_DIR}/vorl/internal/value_impl.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorl/internal)

if(TARGET vorl-demo)
  # An installed shared build finds its library next door.
  file(RELATIVE_PATH _vorl_bin_to_lib
    ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(vorl-demo PROPERTIES
    INSTALL_RPATH "$<$<BOOL:${BUILD_SHARED_LIBS}>:$ORIGIN/${_vorl_bin_to_lib}>")
  install(TARGETS vorl-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# CMake package: find_package(vorl CONFIG) then link vorl::vorl.
install(EXPORT vorlTargets
  NAMESPACE vorl::
  DESTINATION ${VORL_CMAKE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vorlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlConfig.cmake
  INSTALL_DESTINATION ${VORL_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/vorlConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/vorlConfig.cmake
  ${PROJECT_BINARY_DIR}/vorlConfigVersion.cmake
  DESTINATION ${VORL_CMAKE_DIR})
# The same package straight from this build tree: -Dvorl_DIR=<build dir>.
export(EXPORT vorlTargets
  NAMESPACE vorl::
  FILE ${PROJECT_BINARY_DIR}/vorlTargets.cmake)

# pkg-config. Paths are relative to the .pc file's own directory, so the
# installed tree can be moved anywhere.
foreach(_vorl_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_vorl_dir}}")
    set(VORL_PC_${_vorl_dir} "${CMAKE_INSTALL_${_vorl_dir}}")
  else()
    set(VORL_PC_${_vorl_dir} "\${prefix}/${CMAKE_INSTALL_${_vorl_dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VORL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _vorl_pc_to_prefix
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" _vorl_pc_to_prefix "${_vorl_pc_to_prefix}")
  set(VORL_PC_PREFIX "\${pcfiledir}/${_vorl_pc_to_prefix}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorl.pc.in
  ${PROJECT_BINARY_DIR}/vorl.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorl.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(COMMAND vorl_parallel_pkg_config)
  vorl_parallel_pkg_config()  # vorl-parallel.pc, when vorl::parallel is built
endif()
if(COMMAND vorl_mpi_pkg_config)
  vorl_mpi_pkg_config()  # vorl-mpi.pc, when vorl::mpi is built
endif()

if(VORL_BUILD_TESTS)
  # Installs this build into a scratch prefix and builds small consumers
  # against it: find_package, the build tree's package, pkg-config, and
  # add_subdirectory of the source tree (which must leave the project that
  # adds it as it was).
  add_test(NAME install_consume
    COMMAND ${CMAKE_COMMAND}
      -DSRC=${PROJECT_SOURCE_DIR}
      -DBIN=${PROJECT_BINARY_DIR}
      -DWORK=${PROJECT_BINARY_DIR}/install-test
      -DCXX=${CMAKE_CXX_COMPILER}
      -DGENERATOR=${CMAKE_GENERATOR}
      -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DSHARED=${BUILD_SHARED_LIBS}
      -DSANITIZE=${VORL_SANITIZE}
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DBINDIR=${CMAKE_INSTALL_BINDIR}
      -DHAVE_DEMO=$<TARGET_EXISTS:vorl-demo>
      -DHAVE_PARALLEL=$<TARGET_EXISTS:vorl_parallel>
      -DHAVE_MPI=$<TARGET_EXISTS:vorl_mpi>
      -P ${PROJECT_SOURCE_DIR}/tests/install/run.cmake)
  set_tests_properties(install_consume PROPERTIES TIMEOUT 300)
  # run.cmake looks for pkg-config itself; said here too, so that the
  # consumers it then skips are not left out unseen.
  find_program(VORL_PKG_CONFIG_PROGRAM pkg-config
               DOC "pkg-config, for install_consume's pkg-config consumers")
  if(NOT VORL_PKG_CONFIG_PROGRAM)
    message(STATUS "pkg-config not found: install_consume skips its "
                   "pkg-config consumers (install pkg-config)")
  endif()
endif()
