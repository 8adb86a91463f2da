# Routing benchmark: SWAP counts, depth and time on lines and grids.
tavro3_bench(bench_routing
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_routing.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)
