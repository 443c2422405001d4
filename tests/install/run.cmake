# Installs a vorl build into a scratch prefix and builds, runs and checks a
# small consumer against it in every way a project can take the library in:
#   1. find_package(vorl CONFIG) on the installed tree;
#   2. find_package(vorl CONFIG) on the build tree's export;
#   3. pkg-config and a plain compiler command (skipped without pkg-config);
#   4. add_subdirectory of the source tree, which must change nothing of the
#      project that adds it and define only vorl and vorl::vorl;
#   5. add_subdirectory asking for the demonstration program;
#   6. with vorl::parallel built (HAVE_PARALLEL), a consumer of it in the
#      ways 1 to 4 (pkg-config without --static, whatever the library kind);
#   7. add_subdirectory of a consumer of vorl::parallel that does not turn it
#      on, or turns it on without oneTBB: configuring fails with a message
#      that names VORL_BUILD_PARALLEL;
#   8. with vorl::mpi built (HAVE_MPI), a consumer of it through
#      find_package on the installed tree and through pkg-config (with and
#      without --static), run as one rank.
# Run by CTest as
#   cmake -DSRC=<source> -DBIN=<build> -DWORK=<scratch dir> -DCXX=<compiler>
#         -DGENERATOR=<generator> -DBUILD_TYPE=<type> -DSHARED=<bool>
#         -DSANITIZE=<list> -DLIBDIR=<lib dir> -DBINDIR=<bin dir>
#         -DHAVE_DEMO=<bool> -DHAVE_PARALLEL=<bool> -DHAVE_MPI=<bool>
#         -P run.cmake

cmake_minimum_required(VERSION 3.21)

foreach(var SRC BIN WORK CXX GENERATOR LIBDIR BINDIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "run.cmake: -D${var}=... is required")
  endif()
endforeach()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# Runs a command, failing the test with its output when it fails.
function(step name)
  message(STATUS "install test: ${name}")
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# Runs a command that must fail, failing the test when it succeeds or when
# what it printed does not match `pattern`.
function(step_fails name pattern)
  message(STATUS "install test: ${name}")
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${name} succeeded, but must fail:\n${out}\n${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: the failure does not match "
                        "\"${pattern}\":\n${out}\n${err}")
  endif()
endfunction()

# Runs a consumer program and checks what it printed.
function(check_app name program)
  step("${name}: run" ${program})
  if(NOT step_output MATCHES "consumer ok: \\[\\[2 4 6\\]\\] \\[\\[10\\]\\]")
    message(FATAL_ERROR "${name}: unexpected output:\n${step_output}")
  endif()
endfunction()

# Runs a consumer of vorl::parallel and checks what it printed.
function(check_parallel_app name program)
  step("${name}: run" ${program})
  if(NOT step_output MATCHES "parallel consumer ok: \\[204\\]")
    message(FATAL_ERROR "${name}: unexpected output:\n${step_output}")
  endif()
endfunction()

# A sanitized library needs a sanitized consumer.
set(san_flags "")
if(SANITIZE)
  set(san_flags "-fsanitize=${SANITIZE}")
endif()
set(consumer_args
  -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  "-DCMAKE_CXX_FLAGS=${san_flags}"
  "-DCMAKE_EXE_LINKER_FLAGS=${san_flags}")

# 0. The library (and the program the package installs) must be built.
set(targets vorl)
if(HAVE_DEMO)
  list(APPEND targets vorl-demo)
endif()
if(HAVE_PARALLEL)
  list(APPEND targets vorl_parallel)
endif()
if(HAVE_MPI)
  list(APPEND targets vorl_mpi)
endif()
step("build" ${CMAKE_COMMAND} --build ${BIN} --target ${targets})
step("install" ${CMAKE_COMMAND} --install ${BIN} --prefix ${prefix})
foreach(file
    include/vorl/vorl.h include/vorl/value.h include/vorl/operation.h
    include/vorl/registry.h include/vorl/dot.h include/vorl/export.h
    ${LIBDIR}/cmake/vorl/vorlConfig.cmake
    ${LIBDIR}/cmake/vorl/vorlConfigVersion.cmake
    ${LIBDIR}/cmake/vorl/vorlTargets.cmake
    ${LIBDIR}/pkgconfig/vorl.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The installed headers are whole and hold nothing private besides what they
# need: every vorl header an installed header includes is installed, and
# every installed private header (vorl/internal/) is included by another.
file(GLOB_RECURSE installed_headers RELATIVE ${prefix}/include
  ${prefix}/include/vorl/*.h)
set(included_headers "")
set(header_faults "")
foreach(header IN LISTS installed_headers)
  file(STRINGS ${prefix}/include/${header} include_lines
    REGEX "^[ \t]*#[ \t]*include[ \t]*\"vorl/")
  foreach(line IN LISTS include_lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1"
      included "${line}")
    if(NOT EXISTS ${prefix}/include/${included})
      string(APPEND header_faults
        "\n  ${header} includes ${included}, which is not installed")
    endif()
    list(APPEND included_headers ${included})
  endforeach()
endforeach()
foreach(header IN LISTS installed_headers)
  if(header MATCHES "^vorl/internal/" AND NOT header IN_LIST included_headers)
    string(APPEND header_faults "\n  private header ${header} is installed, "
                                "but no installed header includes it")
  endif()
endforeach()
if(header_faults)
  message(FATAL_ERROR "installed headers:${header_faults}")
endif()
if(SHARED)
  file(GLOB libs ${prefix}/${LIBDIR}/libvorl.so.*)
else()
  file(GLOB libs ${prefix}/${LIBDIR}/libvorl.a)
endif()
if(NOT libs)
  message(FATAL_ERROR "library not installed in ${prefix}/${LIBDIR}")
endif()
if(HAVE_PARALLEL)
  foreach(file
      include/vorl/parallel.h
      ${LIBDIR}/cmake/vorl/vorlParallelTargets.cmake
      ${LIBDIR}/pkgconfig/vorl-parallel.pc)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  if(SHARED)
    file(GLOB libs ${prefix}/${LIBDIR}/libvorl-parallel.so.*)
  else()
    file(GLOB libs ${prefix}/${LIBDIR}/libvorl-parallel.a)
  endif()
  if(NOT libs)
    message(FATAL_ERROR "vorl::parallel not installed in ${prefix}/${LIBDIR}")
  endif()
endif()
if(HAVE_DEMO)
  # Runs from the installed tree, so a shared build proves its rpath.
  step("installed vorl-demo" ${prefix}/${BINDIR}/vorl-demo)
endif()

# 1. find_package on the installed tree.
step("find_package: configure" ${CMAKE_COMMAND}
  -S ${SRC}/tests/install/consumer -B ${WORK}/find-package
  ${consumer_args} -DCMAKE_PREFIX_PATH=${prefix})
step("find_package: build" ${CMAKE_COMMAND} --build ${WORK}/find-package)
check_app("find_package" ${WORK}/find-package/app)

# 2. find_package on the build tree.
step("build tree: configure" ${CMAKE_COMMAND}
  -S ${SRC}/tests/install/consumer -B ${WORK}/build-tree
  ${consumer_args} -Dvorl_DIR=${BIN})
step("build tree: build" ${CMAKE_COMMAND} --build ${WORK}/build-tree)
check_app("build tree" ${WORK}/build-tree/app)

# 3. pkg-config and a plain compiler invocation.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(STATUS "install test: pkg-config not found, skipping the "
                 "pkg-config consumer (install the pkg-config package)")
else()
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  # The .pc file locates the tree relative to itself.
  step("pkg-config: includedir" ${PKG_CONFIG} --variable=includedir vorl)
  string(STRIP "${step_output}" includedir)
  file(REAL_PATH "${includedir}" includedir)
  file(REAL_PATH "${prefix}/include" expected)
  if(NOT includedir STREQUAL expected)
    message(FATAL_ERROR "vorl.pc points at ${includedir}, not ${expected}")
  endif()
  step("pkg-config" ${PKG_CONFIG} --cflags --libs vorl)
  separate_arguments(pc_flags UNIX_COMMAND "${step_output}")
  set(rpath "")
  if(SHARED)
    set(rpath "-Wl,-rpath,${prefix}/${LIBDIR}")
  endif()
  step("pkg-config: compile" ${CXX} -std=c++20 ${san_flags}
    ${SRC}/tests/install/consumer/main.cc ${pc_flags} ${rpath}
    -o ${WORK}/pkg-config-app)
  check_app("pkg-config" ${WORK}/pkg-config-app)
endif()

# 4. add_subdirectory of the source tree, with the same library kind and no
# build type, which vorl must leave unset. The project checks at configure
# time that vorl defines only the targets named; installing it must then
# install only the project's own program.
set(subdir_args
  -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX}
  "-DCMAKE_CXX_FLAGS=${san_flags}"
  "-DCMAKE_EXE_LINKER_FLAGS=${san_flags}"
  -DVORL_SOURCE_DIR=${SRC}
  -DBUILD_SHARED_LIBS=${SHARED}
  -DVORL_SANITIZE=${SANITIZE})
step("add_subdirectory: configure" ${CMAKE_COMMAND}
  -S ${SRC}/tests/install/subdir -B ${WORK}/subdir ${subdir_args})
file(STRINGS ${WORK}/subdir/CMakeCache.txt build_type
  REGEX "^CMAKE_BUILD_TYPE:")
if(NOT build_type MATCHES "^CMAKE_BUILD_TYPE:[A-Z]*=$")
  message(FATAL_ERROR "add_subdirectory: the project's cache holds "
                      "${build_type}")
endif()
step("add_subdirectory: build" ${CMAKE_COMMAND} --build ${WORK}/subdir
  --target app)
check_app("add_subdirectory" ${WORK}/subdir/app)
step("add_subdirectory: install" ${CMAKE_COMMAND} --install ${WORK}/subdir
  --prefix ${WORK}/subdir-prefix)
file(GLOB_RECURSE installed LIST_DIRECTORIES false
  RELATIVE ${WORK}/subdir-prefix ${WORK}/subdir-prefix/*)
if(NOT installed STREQUAL "bin/app")
  message(FATAL_ERROR "add_subdirectory: installing the project installed "
                      "${installed}, not only bin/app")
endif()

# 5. add_subdirectory asking for the demonstration program, which brings the
# kernel it needs and nothing else.
step("add_subdirectory with the demo: configure" ${CMAKE_COMMAND}
  -S ${SRC}/tests/install/subdir -B ${WORK}/subdir-demo ${subdir_args}
  -DVORL_BUILD_DEMO=ON
  -DEXPECTED_TARGETS=vorl,vorl_simd,vorl_demo_lib,vorl-demo,run-demo)
step("add_subdirectory with the demo: build" ${CMAKE_COMMAND}
  --build ${WORK}/subdir-demo --target vorl-demo)
step("add_subdirectory with the demo: run" ${WORK}/subdir-demo/vorl/vorl-demo)

# 6. vorl::parallel, in the ways of 1 to 4.
if(HAVE_PARALLEL)
  step("parallel, find_package: configure" ${CMAKE_COMMAND}
    -S ${SRC}/tests/install/parallel -B ${WORK}/parallel-find-package
    ${consumer_args} -DCMAKE_PREFIX_PATH=${prefix})
  step("parallel, find_package: build" ${CMAKE_COMMAND}
    --build ${WORK}/parallel-find-package)
  check_parallel_app("parallel, find_package"
    ${WORK}/parallel-find-package/app)

  step("parallel, build tree: configure" ${CMAKE_COMMAND}
    -S ${SRC}/tests/install/parallel -B ${WORK}/parallel-build-tree
    ${consumer_args} -Dvorl_DIR=${BIN})
  step("parallel, build tree: build" ${CMAKE_COMMAND}
    --build ${WORK}/parallel-build-tree)
  check_parallel_app("parallel, build tree" ${WORK}/parallel-build-tree/app)

  if(PKG_CONFIG)
    # Plain --libs must do for either kind of library (a static one names
    # oneTBB among its requirements); --static must do too.
    foreach(static "" --static)
      set(how "parallel, pkg-config ${static}")
      step("${how}" ${PKG_CONFIG} ${static} --cflags --libs vorl-parallel)
      separate_arguments(pc_flags UNIX_COMMAND "${step_output}")
      step("${how}: compile" ${CXX} -std=c++20 ${san_flags}
        ${SRC}/tests/install/parallel/main.cc ${pc_flags} ${rpath}
        -o ${WORK}/parallel-pkg-config-app${static})
      check_parallel_app("${how}" ${WORK}/parallel-pkg-config-app${static})
    endforeach()
  endif()

  # Asked for, it brings its own target and oneTBB's package, nothing more.
  step("parallel, add_subdirectory: configure" ${CMAKE_COMMAND}
    -S ${SRC}/tests/install/subdir -B ${WORK}/parallel-subdir ${subdir_args}
    -DVORL_BUILD_PARALLEL=ON -DCONSUMER=parallel
    -DEXPECTED_TARGETS=vorl,vorl_parallel
    "-DEXPECTED_IMPORTED=^TBB::"
    -DEXPECTED_CACHE=TBB_DIR)
  step("parallel, add_subdirectory: build" ${CMAKE_COMMAND}
    --build ${WORK}/parallel-subdir --target app)
  check_parallel_app("parallel, add_subdirectory" ${WORK}/parallel-subdir/app)
endif()

# 7. A consumer of vorl::parallel that does not turn it on is told what to
# turn on, when vorl's part of the build is configured, instead of CMake's
# "target was not found"; so is one that turns it on where oneTBB is not
# found (hidden here from find_package).
step_fails("parallel off, add_subdirectory: configure"
  "app links vorl::parallel, which vorl does not build[ \n]+here:[ \n]+VORL_BUILD_PARALLEL[ \n]+is[ \n]+OFF.*-DVORL_BUILD_PARALLEL=ON"
  ${CMAKE_COMMAND} -S ${SRC}/tests/install/subdir -B ${WORK}/parallel-off
  ${subdir_args} -DCONSUMER=parallel)
step_fails("parallel without oneTBB, add_subdirectory: configure"
  "app links vorl::parallel, which vorl does not build[ \n]+here:[ \n]+VORL_BUILD_PARALLEL[ \n]+is[ \n]+ON[ \n]+but[ \n]+oneTBB[ \n]+was[ \n]+not[ \n]+found"
  ${CMAKE_COMMAND} -S ${SRC}/tests/install/subdir -B ${WORK}/parallel-no-tbb
  ${subdir_args} -DCONSUMER=parallel -DVORL_BUILD_PARALLEL=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_TBB=ON)

# 8. vorl::mpi, found in the installed tree, run as one rank.
if(HAVE_MPI)
  foreach(file
      include/vorl/mpi.h include/vorl/serialize.h
      ${LIBDIR}/cmake/vorl/vorlMpiTargets.cmake
      ${LIBDIR}/pkgconfig/vorl-mpi.pc)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  step("mpi, find_package: configure" ${CMAKE_COMMAND}
    -S ${SRC}/tests/install/mpi -B ${WORK}/mpi-find-package
    ${consumer_args} -DCMAKE_PREFIX_PATH=${prefix})
  step("mpi, find_package: build" ${CMAKE_COMMAND}
    --build ${WORK}/mpi-find-package)
  set(ENV{OMPI_ALLOW_RUN_AS_ROOT} 1)
  set(ENV{OMPI_ALLOW_RUN_AS_ROOT_CONFIRM} 1)
  # What Open MPI keeps to the end is no leak of ours (and its plugins are
  # gone before the check, so it cannot be suppressed by module).
  set(saved_asan_options "$ENV{ASAN_OPTIONS}")
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
  step("mpi, find_package: run" ${WORK}/mpi-find-package/app)
  if(NOT step_output MATCHES "mpi consumer ok: \\[204\\]")
    message(FATAL_ERROR "mpi consumer: unexpected output:\n${step_output}")
  endif()
  # The line the docs give, `pkg-config --cflags --libs vorl-mpi`, and the
  # same with --static, must do for either kind of library.
  if(PKG_CONFIG)
    foreach(static "" --static)
      set(how "mpi, pkg-config ${static}")
      step("${how}" ${PKG_CONFIG} ${static} --cflags --libs vorl-mpi)
      separate_arguments(pc_flags UNIX_COMMAND "${step_output}")
      step("${how}: compile" ${CXX} -std=c++20 ${san_flags}
        ${SRC}/tests/install/mpi/main.cc ${pc_flags} ${rpath}
        -o ${WORK}/mpi-pkg-config-app${static})
      step("${how}: run" ${WORK}/mpi-pkg-config-app${static})
      if(NOT step_output MATCHES "mpi consumer ok: \\[204\\]")
        message(FATAL_ERROR "${how}: unexpected output:\n${step_output}")
      endif()
    endforeach()
  endif()
  set(ENV{ASAN_OPTIONS} "${saved_asan_options}")
endif()

message(STATUS "install test: all consumers passed")
