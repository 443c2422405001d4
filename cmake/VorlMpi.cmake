# Runs across processes, vorl::mpi (vorl/mpi.{h,cc}): mpi::Run on the MPI C
# API (Open MPI on Debian: libopenmpi-dev, openmpi-bin). It stands on
# vorl::parallel, whose ParallelOptions it takes and whose oneTBB runs a
# rank's own part; without MPI or vorl::parallel (or with VORL_BUILD_MPI
# off) it is skipped and everything else builds as before. Inside another
# project it is off unless asked for. Included by the top-level CMakeLists
# after cmake/VorlParallel.cmake.

option(VORL_BUILD_MPI "Build vorl::mpi when MPI is found"
       ${PROJECT_IS_TOP_LEVEL})
if(NOT VORL_BUILD_MPI)
  return()
endif()
if(NOT TARGET vorl_parallel)
  message(STATUS "vorl::parallel is not built: vorl::mpi is not built "
                 "either (install libtbb-dev)")
  return()
endif()
# The C API, called from C++: FindMPI's CXX component (vorl enables no C
# compiler), without the deprecated C++ bindings.
set(MPI_CXX_SKIP_MPICXX ON CACHE BOOL "Leave out MPI's C++ bindings")
find_package(MPI COMPONENTS CXX QUIET)
if(NOT TARGET MPI::MPI_CXX)
  message(STATUS "MPI not found: vorl::mpi is not built "
                 "(install libopenmpi-dev and openmpi-bin)")
  return()
endif()
find_package(TBB CONFIG QUIET)

add_library(vorl_mpi ${PROJECT_SOURCE_DIR}/vorl/mpi.cc)
add_library(vorl::mpi ALIAS vorl_mpi)
target_link_libraries(vorl_mpi PUBLIC vorl::parallel
                      PRIVATE MPI::MPI_CXX TBB::tbb)
set_target_properties(vorl_mpi PROPERTIES
  EXPORT_NAME mpi
  OUTPUT_NAME vorl-mpi
  CXX_EXTENSIONS OFF
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
vorl_target_warnings(vorl_mpi)

# Programs under mpiexec run with a hard timeout (ctest's, and `timeout -k`
# inside it): a rank that fails can leave mpiexec waiting for the others for
# ever.
set(VORL_MPI_TIMEOUT 120 CACHE STRING
    "Seconds an mpiexec test may take before it is killed")
find_program(VORL_TIMEOUT_PROGRAM timeout)

# Sets `out` to the command that runs `ARGN` (a program and its arguments)
# on `ranks` processes under mpiexec inside a hard timeout.
function(vorl_mpi_command out ranks)
  set(kill "")
  if(VORL_TIMEOUT_PROGRAM)
    math(EXPR inner "${VORL_MPI_TIMEOUT} - 10")
    set(kill ${VORL_TIMEOUT_PROGRAM} -k 5 ${inner})
  endif()
  set(${out} ${kill} ${MPIEXEC_EXECUTABLE} ${MPIEXEC_NUMPROC_FLAG} ${ranks}
      ${MPIEXEC_PREFLAGS} ${ARGN} ${MPIEXEC_POSTFLAGS} PARENT_SCOPE)
endfunction()

# Gives the test `name` of `ranks` processes its timeout and what Open MPI
# needs to run as root and with more ranks than cores (other MPIs ignore
# these variables). Under AddressSanitizer, what MPI keeps to the end is
# not reported.
function(vorl_mpi_test_properties name ranks)
  set(env OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
      OMPI_MCA_rmaps_base_oversubscribe=1)
  if(VORL_SANITIZE MATCHES "address|leak")
    # Open MPI's plugins are unloaded before the leak check, so what they
    # keep to the end has no module to suppress by: leak checking is off for
    # the MPI processes (vorl's own code is leak-checked by every other
    # test), the rest of AddressSanitizer stays on.
    list(APPEND env ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
      LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan_mpi.supp)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${VORL_MPI_TIMEOUT}
    PROCESSORS ${ranks}
    ENVIRONMENT "${env}")
endfunction()

# Adds the test `name`: COMMAND (a program and its arguments) on `ranks`
# processes, with the mpiexec flags MPIFLAGS.
function(vorl_add_mpi_test name ranks)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "MPIFLAGS;COMMAND")
  vorl_mpi_command(command ${ranks} ${arg_MPIFLAGS} ${arg_COMMAND})
  add_test(NAME ${name} COMMAND ${command})
  vorl_mpi_test_properties(${name} ${ranks})
endfunction()

if(VORL_BUILD_TESTS)
  add_executable(mpi_test ${PROJECT_SOURCE_DIR}/vorl/mpi_test.cc)
  target_link_libraries(mpi_test PRIVATE vorl::mpi MPI::MPI_CXX GTest::gtest)
  target_include_directories(mpi_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  vorl_target_warnings(mpi_test)
  vorl_add_mpi_test(mpi_test_2 2 COMMAND $<TARGET_FILE:mpi_test>)
  vorl_add_mpi_test(mpi_test_3 3 COMMAND $<TARGET_FILE:mpi_test>)
  vorl_add_mpi_test(mpi_test_4 4 COMMAND $<TARGET_FILE:mpi_test>)
  vorl_add_mpi_test(mpi_test_tcp 2 MPIFLAGS --mca btl self,tcp
                    COMMAND $<TARGET_FILE:mpi_test>)
  # A run that misses its deadline ends the job (MPI_Abort): checked by a
  # script, on what rank 0 printed and on the job ending before a time limit
  # of its own, well below the test's.
  add_executable(mpi_deadline_test
    ${PROJECT_SOURCE_DIR}/vorl/mpi_deadline_test.cc)
  target_link_libraries(mpi_deadline_test PRIVATE vorl::mpi)
  vorl_target_warnings(mpi_deadline_test)
  set(limit "")
  if(VORL_TIMEOUT_PROGRAM)
    set(limit ${VORL_TIMEOUT_PROGRAM} -k 5 30)
  endif()
  set(command ${limit} ${MPIEXEC_EXECUTABLE} ${MPIEXEC_NUMPROC_FLAG} 2
      ${MPIEXEC_PREFLAGS} $<TARGET_FILE:mpi_deadline_test>
      ${MPIEXEC_POSTFLAGS})
  add_test(NAME mpi_deadline_2 COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}"
           -P ${PROJECT_SOURCE_DIR}/tests/mpi_deadline.cmake)
  vorl_mpi_test_properties(mpi_deadline_2 2)
endif()

if(VORL_INSTALL)
  # Installed beside vorl as vorl::parallel is: the library, its header,
  # its own export set (vorlMpiTargets.cmake) and pkg-config file.
  vorl_install_companion(vorl_mpi mpi.h vorlMpiTargets)
endif()

# Writes and installs vorl-mpi.pc; called by VorlInstall.cmake once it has
# worked out the relocatable paths. A static library's users link MPI's C
# library and oneTBB themselves, so they are among what `pkg-config --libs`
# gives, with or without `--static` (as vorl-parallel.pc does for oneTBB);
# a shared library links them itself, so they are only named for
# `--static`. MPI is named as the package ompi-c where Open MPI installed
# its ompi-c.pc (Debian's does), else by the libraries FindMPI found.
function(vorl_mpi_pkg_config)
  if(NOT TARGET vorl_mpi)
    return()
  endif()
  find_program(VORL_PKG_CONFIG_PROGRAM pkg-config
               DOC "pkg-config, for install_consume's pkg-config consumers")
  set(mpi_pc FALSE)
  if(VORL_PKG_CONFIG_PROGRAM)
    execute_process(COMMAND ${VORL_PKG_CONFIG_PROGRAM} --exists ompi-c
                    RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
    if(missing EQUAL 0)
      set(mpi_pc TRUE)
    endif()
  endif()
  set(mpi_libs "")
  if(NOT mpi_pc)
    list(JOIN MPI_CXX_LIBRARIES " " mpi_libs)
  endif()
  set(VORL_PC_REQUIRES "vorl-parallel = ${PROJECT_VERSION}")
  set(VORL_PC_REQUIRES_PRIVATE "tbb")
  set(VORL_PC_LIBS "")
  set(VORL_PC_LIBS_PRIVATE "")
  if(BUILD_SHARED_LIBS)
    if(mpi_pc)
      string(PREPEND VORL_PC_REQUIRES_PRIVATE "ompi-c ")
    else()
      set(VORL_PC_LIBS_PRIVATE "${mpi_libs}")
    endif()
  else()
    # vorl-parallel brings oneTBB along for a static library.
    set(VORL_PC_REQUIRES_PRIVATE "")
    if(mpi_pc)
      string(APPEND VORL_PC_REQUIRES ", ompi-c")
    else()
      set(VORL_PC_LIBS " ${mpi_libs}")
    endif()
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vorl-mpi.pc.in
    ${PROJECT_BINARY_DIR}/vorl-mpi.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/vorl-mpi.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
