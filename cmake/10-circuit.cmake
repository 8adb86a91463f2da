# Circuit core: gate kinds, error report, cancellation, process-wide locks,
# call claims, thread starts, large-block storage, gates, factories, gate
# matrices, circuits, programs, flattening and block fusion.
file(GLOB TAVRO3_CIRCUIT_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/GateType.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/ErrorReport.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/Cancellation.cpp
  # Every process-wide lock, held across a fork by one set of handlers.
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/ProcessLocks.cpp
  # The claims of the calls in progress, which every component's parallel
  # loops consult (the thread policy is header-only).
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/CallClaims.cpp
  # The one way the library starts a thread, weighed against those claims.
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/ThreadStart.cpp
  # The storage of state vectors and their scratch, which the memory checks
  # count as room.
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/LargeBlocks.cpp)
file(GLOB TAVRO3_GATE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/QuantumGate/*.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/GateUnitaryMatrix/*.cpp)
tavro3_component(t3_gates ${TAVRO3_CIRCUIT_SOURCES} ${TAVRO3_GATE_SOURCES})

file(GLOB TAVRO3_GATE_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpp/gates/*.cpp)
if(TAVRO3_GATE_TEST_SOURCES)
  tavro3_test(test_gates SOURCES ${TAVRO3_GATE_TEST_SOURCES} COMPONENTS t3_gates)
endif()
