# Shannon decomposition benchmark: both modes on Haar unitaries of 3 to 7
# qubits, with one thread and with all threads.
tavro3_bench(bench_qs_decomposition
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_qs_decomposition.cpp
  COMPONENTS t3_transpiler t3_variational t3_varbase t3_sim t3_state t3_circuit t3_gates)
