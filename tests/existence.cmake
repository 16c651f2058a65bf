# The existence test of a probed location.
#
# Both executables link fake_statx, which comes ahead of the C library in
# symbol lookup and so takes every statx and stat call of the program's
# objects: counted, and made to fail as FAKE_STATX says. Linking it spares
# each test an LD_PRELOAD and, in the sanitizer build, the runtime's
# objection to a library loaded before it.
add_library(fake_statx SHARED preload/fake_statx.cpp)

brindlot_unit_test(existence_test unit/existence_test.cpp)
target_link_libraries(existence_test PRIVATE fake_statx)

# Whether statx is usable is decided once per process, so each way it can
# fail runs in a process of its own.
add_executable(existence_fallback_test unit/existence_fallback_test.cpp)
target_link_libraries(existence_fallback_test PRIVATE
  brindlot_core fake_statx GTest::gtest GTest::gtest_main)
target_include_directories(existence_fallback_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
foreach(mode IN ITEMS enosys eperm-check-einval eperm-check-efault)
  add_test(NAME existence_fallback_${mode} COMMAND existence_fallback_test)
  set_tests_properties(existence_fallback_${mode} PROPERTIES ENVIRONMENT FAKE_STATX=${mode})
endforeach()
