# Gradient benchmark: adjoint gradients against one forward simulation.
tavro3_bench(bench_gradients
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_gradients.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)
