# The command runner, run on both of its routes: as the C library here
# makes it choose, and with a preload that reports an old C library, which
# sends every start down the fork route.

# Children inherit the preload, so it must not bring a sanitizer runtime
# into programs built without one.
add_library(old_libc SHARED preload/old_libc.cpp)
target_compile_options(old_libc PRIVATE -fno-sanitize=all)
target_link_options(old_libc PRIVATE -fno-sanitize=all -Wl,--as-needed)

# The child is the fake tool, whose log the end-to-end support parses.
# That library is defined further on; CMake resolves a linked name only
# once every file has been read.
brindlot_unit_test(command_test unit/command_test.cpp)
target_link_libraries(command_test PRIVATE end_to_end_support)
target_compile_definitions(command_test PRIVATE
  FAKE_TOOL_BINARY="$<TARGET_FILE:fake_tool>")
add_dependencies(command_test fake_tool old_libc)

gtest_discover_tests(command_test
  TEST_SUFFIX .fork_route
  TEST_LIST command_test_fork_route
  DISCOVERY_TIMEOUT 30)

# gtest_discover_tests flattens a list-valued property, so the environment,
# which holds several variables, is set by a script that CTest reads after
# the discovered tests.
set(fork_route_environment
  "LD_PRELOAD=$<TARGET_FILE:old_libc>"
  "COMMAND_TEST_LIBC_VERSION=2.17")
if(BRINDLOT_SANITIZED)
  # The preload comes before the sanitizer runtime in the load order.
  list(APPEND fork_route_environment "ASAN_OPTIONS=verify_asan_link_order=0")
endif()
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/command_test_fork_route.cmake CONTENT
"foreach(test IN LISTS command_test_fork_route)
  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \"${fork_route_environment}\")
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_CURRENT_BINARY_DIR}/command_test_fork_route.cmake)
