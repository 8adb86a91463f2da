# Variational foundations: parameter tensors, parameter expressions, gradient
# results, Pauli operators and Hamiltonians, and their application to states.
file(GLOB TAVRO3_VARBASE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/Variational/NdArray*.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/MemoryBudget.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/ThreadStartMemory.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/FiniteValues.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/IndexOutOfBounds*.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/Parameter.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/ParamExpression*.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/Results*.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/TextFormat*.cpp
  ${PROJECT_SOURCE_DIR}/src/Variational/PauliApply*.cpp
  ${PROJECT_SOURCE_DIR}/src/Hamiltonian/*.cpp)
if(TAVRO3_VARBASE_SOURCES)
  tavro3_component(t3_varbase ${TAVRO3_VARBASE_SOURCES})
endif()

file(GLOB TAVRO3_VARBASE_TESTS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/cpp/variational/test_param*.cpp
  ${PROJECT_SOURCE_DIR}/tests/cpp/variational/test_expression*.cpp
  ${PROJECT_SOURCE_DIR}/tests/cpp/variational/test_results*.cpp
  ${PROJECT_SOURCE_DIR}/tests/cpp/variational/test_pauli*.cpp)
if(TAVRO3_VARBASE_SOURCES AND TAVRO3_VARBASE_TESTS)
  tavro3_test(test_varbase SOURCES ${TAVRO3_VARBASE_TESTS} COMPONENTS t3_gates t3_varbase)
endif()
