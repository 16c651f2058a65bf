// Stands in for `which` in bench/run, built once per answer with
// -DANSWER=<one of the values below>:
//   finds_nothing  prints nothing and fails, as for an unknown name
//   finds_all      prints PATH/NAME: the search path is the fake folder
//   floods         becomes `cat bytes` for "sudo", whose output is then the
//                  file bytes in the fake folder; finds nothing else

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#define finds_nothing 0
#define finds_all 1
#define floods 2

int main(int argc, [[maybe_unused]] char** argv) {
  if (argc != 2) {
    return 2;
  }
#if ANSWER == finds_all
  const char* const folder = std::getenv("PATH");
  if (folder == nullptr) {
    return 2;
  }
  char line[4096];
  const std::size_t folder_size = std::strlen(folder);
  const std::size_t name_size = std::strlen(argv[1]);
  if (folder_size + name_size + 2 > sizeof line) {
    return 2;
  }
  std::memcpy(line, folder, folder_size);
  line[folder_size] = '/';
  std::memcpy(line + folder_size + 1, argv[1], name_size);
  line[folder_size + 1 + name_size] = '\n';
  const std::size_t size = folder_size + name_size + 2;
  return ::write(STDOUT_FILENO, line, size) == static_cast<ssize_t>(size) ? 0 : 3;
#elif ANSWER == floods
  if (std::strcmp(argv[1], "sudo") == 0) {
    const char* const folder = std::getenv("PATH");
    if (folder == nullptr || ::chdir(folder) != 0) {
      return 2;
    }
    ::execlp("cat", "cat", "bytes", static_cast<char*>(nullptr));
    return 3;
  }
  return 1;
#else
  return 1;
#endif
}
