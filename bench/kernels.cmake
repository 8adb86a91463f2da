# State-vector kernel benchmark: each kernel class against a plain copy.
tavro3_bench(bench_kernels
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_kernels.cpp
  COMPONENTS t3_state t3_gates)
