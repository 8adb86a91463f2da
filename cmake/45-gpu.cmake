# Tests of the GPU simulator. test_gpu runs everywhere: the host harness drives
# the device state, its functors and kernels' update rules on host memory, and
# the reservation table across processes. test_gpu_device (CUDA builds only,
# ctest label `gpu`) needs a device and skips itself where none is found.
if(TAVRO3_ENABLE_CUDA)
  # The shared library is assembled after every fragment; link the static CUDA
  # runtime into it then.
  function(_tavro3_link_cuda_runtime)
    if(TARGET tavro3)
      target_link_libraries(tavro3 PRIVATE CUDA::cudart_static)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tavro3_link_cuda_runtime)
endif()

if(NOT TAVRO3_BUILD_TESTS)
  return()
endif()

file(GLOB TAVRO3_GPU_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpp/gpu/*.cpp)
if(TAVRO3_GPU_TEST_SOURCES)
  tavro3_test(test_gpu SOURCES ${TAVRO3_GPU_TEST_SOURCES}
    COMPONENTS t3_gates t3_circuit t3_state t3_sim)
  if(TAVRO3_ENABLE_CUDA)
    target_compile_definitions(test_gpu PRIVATE TAVRO3_GPU_CUDA)
  endif()
endif()

file(GLOB TAVRO3_GPU_DEVICE_TEST_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/cpp/gpu/device/*.cpp)
if(TAVRO3_ENABLE_CUDA AND TAVRO3_GPU_DEVICE_TEST_SOURCES)
  add_executable(test_gpu_device ${TAVRO3_GPU_DEVICE_TEST_SOURCES})
  target_include_directories(test_gpu_device PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_link_libraries(test_gpu_device PRIVATE t3_gates t3_circuit t3_state t3_sim
    GTest::gtest GTest::gtest_main Eigen3::Eigen fmt::fmt OpenMP::OpenMP_CXX)
  gtest_discover_tests(test_gpu_device DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS gpu SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
