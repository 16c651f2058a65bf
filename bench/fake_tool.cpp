// Stands in for sudo and every package tool in bench/run. As `sudo` it
// becomes its arguments, as sudo would; any other tool ends at once.

#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  const char* const slash = std::strrchr(argv[0], '/');
  const char* const name = slash != nullptr ? slash + 1 : argv[0];
  if (std::strcmp(name, "sudo") == 0) {
    if (argc < 2) {
      return 1;
    }
    ::execvp(argv[1], argv + 1);
    return 1;
  }
  return 0;
}
