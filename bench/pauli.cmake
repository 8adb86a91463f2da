# Pauli pass benchmark: operators of few or many X masks, for side-by-side runs.
tavro3_bench(bench_pauli_groups
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_pauli_groups.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)
