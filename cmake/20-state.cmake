# CPU state vector: results and random engines, the amplitude store and its
# one-, two- and multi-qubit kernels (scalar and AVX2/FMA).
file(GLOB TAVRO3_STATE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/QResult.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/Random*.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/TeamDispatch.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/CPUQVM/QStateCPU*.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/CPUQVM/Kernels/*.cpp)
tavro3_component(t3_state ${TAVRO3_STATE_SOURCES})

file(GLOB TAVRO3_STATE_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpp/state/*.cpp)
if(TAVRO3_STATE_TESTS)
  tavro3_test(test_state SOURCES ${TAVRO3_STATE_TESTS} COMPONENTS t3_gates t3_state)
endif()
