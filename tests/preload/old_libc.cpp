// Preloaded into a test process to make it look as if it ran on a C library
// too old for posix_spawnp, so that the command runner takes its fork route.

#include <gnu/libc-version.h>

extern "C" const char* gnu_get_libc_version() noexcept { return "2.17"; }
