# Two-qubit decomposition benchmark: synthesis over CZ per call, beside the
# Weyl decomposition alone.
tavro3_bench(bench_two_qubit_decomposer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_two_qubit_decomposer.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)
