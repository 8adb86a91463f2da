# Circuit core II: default names, registers, circuits, measurements, Kraus
# nodes, programs, flat views and block fusion.
file(GLOB TAVRO3_PROGRAM_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/UniqueName.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/QuantumRegister.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/KrausOp.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/QMeasure.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/QCircuit.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/QProg.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/QProgFlatten.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/GateQubits.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/ControlFlowParts.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/Blocks/*.cpp)
tavro3_component(t3_circuit ${TAVRO3_PROGRAM_SOURCES})

file(GLOB TAVRO3_CIRCUIT_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpp/circuit/*.cpp)
if(TAVRO3_CIRCUIT_TEST_SOURCES)
  tavro3_test(test_circuit SOURCES ${TAVRO3_CIRCUIT_TEST_SOURCES} COMPONENTS t3_gates t3_circuit)
endif()

# Names as a fresh process hands them out: a test executable of its own.
file(GLOB TAVRO3_CIRCUIT_FRESH_TEST_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/cpp/circuit/fresh/*.cpp)
if(TAVRO3_CIRCUIT_FRESH_TEST_SOURCES)
  tavro3_test(test_circuit_fresh_names SOURCES ${TAVRO3_CIRCUIT_FRESH_TEST_SOURCES}
    COMPONENTS t3_gates t3_circuit)
endif()
