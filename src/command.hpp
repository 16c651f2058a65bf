#pragma once
// The command runner: the only way the program starts another program.

#include "error.hpp"
#include "fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlot {

// What one standard stream of a child is connected to.
enum class StreamMode { inherit, null_device, pipe };

// Bytes captured from a child, in a block that grows geometrically.
class ByteBuffer {
public:
  ByteBuffer() noexcept = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&&) = delete;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }

  // Room for the next read: all that is free, at least one byte. It is
  // left uninitialised, since the read overwrites it.
  [[nodiscard]] std::span<char> free_space() noexcept;
  // Counts the first `count` bytes of the free space as held.
  void commit(std::size_t count) noexcept { size_ += count; }

private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The outcome of a capture: the raw wait status and everything the child
// wrote on its standard output and standard error.
struct Captured {
  int status;
  ByteBuffer out;
  ByteBuffer err;
};

// A started child. Letting it go closes the pipe ends it holds and nothing
// more: the child is neither signalled nor waited for.
class Child {
public:
  // The raw status word; once it is known, no further system call is made.
  [[nodiscard]] std::expected<int, OsError> wait();
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

private:
  friend class Command;
  Child(pid_t pid, UniqueFd out_end, UniqueFd err_end) noexcept
      : pid_(pid), out_end_(std::move(out_end)), err_end_(std::move(err_end)) {}

  pid_t pid_;
  std::optional<int> status_;
  UniqueFd out_end_;
  UniqueFd err_end_;
};

// A program, its arguments and where its output goes, kept in the form
// the C library takes, so that starting copies no text.
class Command {
public:
  explicit Command(std::string_view program);

  Command& add_argument(std::string_view argument) &;
  Command&& add_argument(std::string_view argument) &&;
  Command& set_stdout(StreamMode mode) &;
  Command&& set_stdout(StreamMode mode) &&;
  Command& set_stderr(StreamMode mode) &;
  Command&& set_stderr(StreamMode mode) &&;

  // Streams left unset are inherited.
  [[nodiscard]] std::expected<Child, Error> start() const;
  // Streams left unset: standard input on the null device, standard output
  // and standard error on pipes, read to their end before the wait.
  [[nodiscard]] std::expected<Captured, Error> capture() const;

private:
  void append(std::string_view text);
  [[nodiscard]] std::expected<Child, Error> start_with(StreamMode in, StreamMode out,
                                                       StreamMode err) const;

  // Owns every string that `argv_` points to; argv_[0] is the program.
  std::vector<std::unique_ptr<char[]>> texts_;
  std::vector<char*> argv_;
  std::optional<StreamMode> stdout_setting_;
  std::optional<StreamMode> stderr_setting_;
  bool holds_nul_ = false;
};

// How a child is brought to life. Before 2.24 the C library's posix_spawnp
// did not tell its caller that the exec failed, so older versions get fork
// and execvp with a report pipe of the runner's own.
enum class SpawnRoute { posix_spawnp, fork_exec };

// posix_spawnp for a version text that is UTF-8 and whose first two
// '.'-separated fields are decimal numbers of at least 2.24.
[[nodiscard]] SpawnRoute choose_spawn_route(std::string_view libc_version) noexcept;

} // namespace brindlot
