# Transpiler and decompositions: matrix helpers, two-qubit and multi-qubit
# decompositions, DAG, passes and the driver. Every source below src/Transpiler
# and src/Utils belongs to this component.
file(GLOB_RECURSE TAVRO3_TRANSPILER_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/Transpiler/*.cpp
  ${PROJECT_SOURCE_DIR}/src/Utils/*.cpp)
tavro3_component(t3_transpiler ${TAVRO3_TRANSPILER_SOURCES})

file(GLOB_RECURSE TAVRO3_TRANSPILER_TEST_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/cpp/transpiler/*.cpp)
if(TAVRO3_TRANSPILER_TEST_SOURCES)
  tavro3_test(test_transpiler SOURCES ${TAVRO3_TRANSPILER_TEST_SOURCES}
    COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)
endif()
# CircuitProduct.h multiplies decomposed circuits back for the decomposition
# tests of every kind (two-qubit, multi-qubit, controlled) and the InitPass tests.
if(TARGET test_transpiler)
  target_include_directories(test_transpiler PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/cpp/transpiler/decomposition)
endif()

# The CPU simulator transpiles large programs before it simulates them, and
# the decompositions build gates with the variational layer's factories, so
# every test executable that links the simulator links all of them.
foreach(_t3_sim_test test_sim test_variational test_gpu test_gpu_device)
  if(TARGET ${_t3_sim_test})
    target_link_libraries(${_t3_sim_test} PRIVATE t3_varbase t3_variational t3_transpiler)
  endif()
endforeach()

# Freeing nests and moving values (circuits, programs, the transpiler's DAG)
# while every allocation fails: this executable replaces the
# global operator new and delete, so it is a test executable of its own.
file(GLOB TAVRO3_CIRCUIT_NO_MEMORY_TEST_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/cpp/circuit/no_memory/*.cpp)
if(TAVRO3_CIRCUIT_NO_MEMORY_TEST_SOURCES)
  tavro3_test(test_circuit_no_memory SOURCES ${TAVRO3_CIRCUIT_NO_MEMORY_TEST_SOURCES}
    COMPONENTS t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational t3_transpiler)
endif()
