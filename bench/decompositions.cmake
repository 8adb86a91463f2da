# Decomposition benchmark: cosine-sine decomposition of whole unitaries and
# uniformly controlled gates, with one thread and with all threads.
tavro3_bench(bench_decompositions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_decompositions.cpp
  COMPONENTS t3_transpiler t3_variational t3_varbase t3_sim t3_state t3_circuit t3_gates)
