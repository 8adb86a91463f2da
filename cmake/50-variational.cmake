# Variational circuits: variational gates, circuit templates, the adjoint
# differentiator, expectation values with backend choice, the batch result and
# the variational circuit itself.
file(GLOB TAVRO3_VARIATIONAL_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/Variational/VariationalQuantumGate.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/VariationalGateFactories.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/DerivativeTerm.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/OrmelTemplate.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/AdjointDifferentiator.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/AdjointSweepKernels.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/AdjointSweepAvx.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/MemoryFootprint.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/Expectation.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/ExpectationMemory.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/OrmelResultOld.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/VariationalQuantumCircuit.cpp)
if(TAVRO3_VARIATIONAL_SOURCES)
  tavro3_component(t3_variational ${TAVRO3_VARIATIONAL_SOURCES})
endif()

file(GLOB TAVRO3_VARIATIONAL_TESTS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/cpp/variational/test_vgate*.cpp
  ${PROJECT_SOURCE_DIR}/tests/cpp/variational/test_template*.cpp
  ${PROJECT_SOURCE_DIR}/tests/cpp/variational/test_adjoint*.cpp
  ${PROJECT_SOURCE_DIR}/tests/cpp/variational/test_expectation*.cpp
  ${PROJECT_SOURCE_DIR}/tests/cpp/variational/test_memory*.cpp
  ${PROJECT_SOURCE_DIR}/tests/cpp/variational/test_vqc*.cpp)
# The tests link every component beneath the variational layer; they are
# added once all of them are declared.
set(_tavro3_variational_needs t3_gates t3_circuit t3_state t3_sim t3_varbase t3_variational)
set(_tavro3_variational_ready TRUE)
foreach(_c ${_tavro3_variational_needs})
  if(NOT TARGET ${_c})
    set(_tavro3_variational_ready FALSE)
  endif()
endforeach()
if(_tavro3_variational_ready AND TAVRO3_VARIATIONAL_TESTS)
  tavro3_test(test_variational SOURCES ${TAVRO3_VARIATIONAL_TESTS}
    COMPONENTS ${_tavro3_variational_needs})
endif()
