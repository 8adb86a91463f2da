# Teardown benchmark: destroying nested circuits and programs, deep chains and
# wide ones, against destroying a flat circuit of as many gates.
tavro3_bench(bench_teardown
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_teardown.cpp
  COMPONENTS t3_gates t3_circuit)
