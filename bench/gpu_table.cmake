# Stress runs of the GPU reservation table on the host device runtime of the
# tests: creators killed at random moments, and creation races.
tavro3_bench(bench_gpu_table_stress
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_gpu_table_stress.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)
if(TARGET bench_gpu_table_stress)
  target_include_directories(bench_gpu_table_stress PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp/gpu)
endif()
