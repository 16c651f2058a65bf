# End-to-end tests: the built program run with fake tools on its PATH.

# Makes one call of the program fail once, for a run that asks for it.
# Children inherit it, so it must not bring a sanitizer runtime into them.
add_library(fake_fault SHARED preload/fake_fault.cpp)
target_compile_options(fake_fault PRIVATE -fno-sanitize=all)
target_link_options(fake_fault PRIVATE -fno-sanitize=all -Wl,--as-needed)

add_library(end_to_end_support STATIC
  support/run_brindlot.cpp
  support/fake_system.cpp
  support/strace_log.cpp)
target_include_directories(end_to_end_support PUBLIC support)
target_link_libraries(end_to_end_support PUBLIC GTest::gtest)
target_compile_definitions(end_to_end_support PRIVATE
  BRINDLOT_BINARY="$<TARGET_FILE:brindlot>"
  FAKE_WHICH_BINARY="$<TARGET_FILE:fake_which>"
  FAKE_TOOL_BINARY="$<TARGET_FILE:fake_tool>"
  FAKE_FAULT_LIBRARY="$<TARGET_FILE:fake_fault>")
if(BRINDLOT_SANITIZED)
  target_compile_definitions(end_to_end_support PRIVATE BRINDLOT_SANITIZED=1)
endif()

function(brindlot_end_to_end_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE end_to_end_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE BRINDLOT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(BRINDLOT_SANITIZED)
    target_compile_definitions(${name} PRIVATE BRINDLOT_SANITIZED=1)
  endif()
  add_dependencies(${name} brindlot fake_which fake_tool fake_fault)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()

brindlot_end_to_end_test(start_up_test end_to_end/start_up_test.cpp)
brindlot_end_to_end_test(probe_test end_to_end/probe_test.cpp)
brindlot_end_to_end_test(update_test end_to_end/update_test.cpp)
brindlot_end_to_end_test(interruption_test end_to_end/interruption_test.cpp)

brindlot_end_to_end_test(system_call_test end_to_end/system_call_test.cpp)
brindlot_end_to_end_test(memory_test end_to_end/memory_test.cpp)
add_dependencies(memory_test flooding_which)
target_compile_definitions(memory_test PRIVATE FLOODING_WHICH_BINARY="$<TARGET_FILE:flooding_which>")

# The whole run again with every child started by fork and execvp, as on
# an old C library.
foreach(name IN ITEMS probe_test update_test interruption_test system_call_test)
  add_dependencies(${name} old_libc)
  gtest_discover_tests(${name}
    TEST_SUFFIX .fork_route
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120
      ENVIRONMENT "BRINDLOT_TEST_PRELOAD=${CMAKE_CURRENT_BINARY_DIR}/libold_libc.so")
endforeach()
