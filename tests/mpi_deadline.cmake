# Runs the program of a missed deadline (vorl/mpi_deadline_test.cc) under
# mpiexec and checks that rank 0 printed the deadline's MpiError and the
# refusal that follows, and that the job then ended by itself (the session
# calls MPI_Abort) rather than by the time limit around it. Run by CTest as
#   cmake -DCOMMAND=<timeout;-k;5;SECONDS;mpiexec;...;program> -P mpi_deadline.cmake

execute_process(COMMAND ${COMMAND}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(rc EQUAL 124 OR rc EQUAL 137)
  message(FATAL_ERROR "the job did not end after the missed deadline "
                      "(stopped by the time limit, ${rc})")
endif()
set(want "rank 0: MpiError after [0-9]+ ms: mpi::Run: graph late_vorl did not end within its deadline of 200 ms\nrank 0: then: mpi::Session: a run missed its deadline, and the session cannot go on; end the job")
if(NOT out MATCHES "${want}")
  message(FATAL_ERROR "rank 0 did not report the missed deadline:\n${err}")
endif()
