# Stress runs of the GPU reservation table on the host device runtime of the
# tests: creators killed at random moments, creation races, forks, releases
# under a held build lock and creators killed without /proc (the test
# program's injected calls stand in for the missing /proc).
tavro3_bench(bench_gpu_table_stress
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_gpu_table_stress.cpp
    ${PROJECT_SOURCE_DIR}/tests/cpp/gpu/InjectedCalls.cpp
  COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)
if(TARGET bench_gpu_table_stress)
  target_include_directories(bench_gpu_table_stress PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp/gpu)
endif()
