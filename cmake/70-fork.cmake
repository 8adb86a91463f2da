# Forks while another thread makes a process's first call: a driver program
# linked with the shared library, started afresh by its test for each batch
# of forks.
if(NOT TAVRO3_BUILD_TESTS)
  return()
endif()
add_executable(fork_first_call ${PROJECT_SOURCE_DIR}/tests/cpp/fork/fork_first_call.cpp)
target_include_directories(fork_first_call PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
target_link_libraries(fork_first_call PRIVATE tavro3)
tavro3_test(test_fork_first_calls
  SOURCES ${PROJECT_SOURCE_DIR}/tests/cpp/fork/test_fork_first_calls.cpp COMPONENTS)
target_compile_definitions(test_fork_first_calls PRIVATE
  TAVRO3_FORK_FIRST_CALL="$<TARGET_FILE:fork_first_call>")
add_dependencies(test_fork_first_calls fork_first_call)
