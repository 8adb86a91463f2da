# Transpile-and-fuse benchmark: the CPU simulator with and without its
# transpile-and-fuse step on random circuits, and the transpile time alone.
tavro3_bench(bench_transpile_fuse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_transpile_fuse.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)

# InitPass benchmark: a 20-qubit program of TOFFOLI and doubly controlled
# rotations brought down to two-qubit gates, alone and in a whole transpile.
tavro3_bench(bench_init_pass
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_init_pass.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)

# Level-1 chain benchmark: 40,000 CNOTs on two qubits at level 1 against
# level 2.
tavro3_bench(bench_cnot_chain
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_cnot_chain.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)

# Ctrl-C latency of the transpiler: the longest stretch between two
# cancellation checks in a transpile-and-fuse step and a routed transpile.
tavro3_bench(bench_cancel_latency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_cancel_latency.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)

# Programs with conditional parts: time against the number of segments on
# grids of 3x3 to 20x20, and against a plain program of the same gates.
tavro3_bench(bench_flow_segments
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_flow_segments.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)
