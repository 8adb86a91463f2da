# CPU simulation: program walker, state template, CPU simulator, noise model
# and noise insertion; the GPU simulator (its CUDA backend when
# TAVRO3_ENABLE_CUDA, chosen in 39-cuda.cmake, is on, else a stub that throws).

set(TAVRO3_SIM_SOURCES
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumCircuit/QProgProcessor.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/QuantumState.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/CPUQVM/CPUQVM.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/QuantumMachine/CPUQVM/ProgramFusion.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/Noise/NoiseModel.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/Noise/NoiseCircuit.cpp
  ${PROJECT_SOURCE_DIR}/src/Core/Noise/QuantumError.cpp
  ${PROJECT_SOURCE_DIR}/src/GPUQVM/GPUQVM.cpp
  # Host side of the device state (built either way, so tests run it on host memory).
  ${PROJECT_SOURCE_DIR}/src/GPUQVM/DeviceQPU.cpp
  ${PROJECT_SOURCE_DIR}/src/GPUQVM/GateFunctors.cpp
  ${PROJECT_SOURCE_DIR}/src/GPUQVM/TableBlock.cpp
  ${PROJECT_SOURCE_DIR}/src/GPUQVM/TableFile.cpp
  ${PROJECT_SOURCE_DIR}/src/GPUQVM/TableLocks.cpp
  ${PROJECT_SOURCE_DIR}/src/GPUQVM/TableProcess.cpp
  ${PROJECT_SOURCE_DIR}/src/GPUQVM/TableSlots.cpp)

if(TAVRO3_ENABLE_CUDA)
  # The CUDA backend replaces the stub: its QStateGPU and device sources live
  # beside the stub in src/GPUQVM.
  file(GLOB TAVRO3_GPU_SOURCES CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/GPUQVM/*.cu
    ${PROJECT_SOURCE_DIR}/src/GPUQVM/QStateGPU.cpp
    ${PROJECT_SOURCE_DIR}/src/GPUQVM/CudaRuntime.cpp)
  if(NOT TAVRO3_GPU_SOURCES)
    message(FATAL_ERROR "TAVRO3_ENABLE_CUDA is ON but src/GPUQVM holds no CUDA backend sources")
  endif()
  list(APPEND TAVRO3_SIM_SOURCES ${TAVRO3_GPU_SOURCES})
else()
  list(APPEND TAVRO3_SIM_SOURCES ${PROJECT_SOURCE_DIR}/src/GPUQVM/QStateGPUStub.cpp)
endif()

tavro3_component(t3_sim ${TAVRO3_SIM_SOURCES})
if(TAVRO3_ENABLE_CUDA)
  target_link_libraries(t3_sim PUBLIC CUDA::cudart_static)
endif()

file(GLOB TAVRO3_SIM_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpp/sim/*.cpp)
if(TAVRO3_SIM_TEST_SOURCES)
  tavro3_test(test_sim SOURCES ${TAVRO3_SIM_TEST_SOURCES}
    COMPONENTS t3_gates t3_circuit t3_state t3_sim)
endif()
if(TARGET test_sim AND NOT TAVRO3_ENABLE_CUDA)
  target_compile_definitions(test_sim PRIVATE TAVRO3_GPU_STUB)
endif()
