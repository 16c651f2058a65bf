#include "command.hpp"

#include "fatal_stop.hpp"
#include "out_of_memory.hpp"
#include "probe_decoding.hpp"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <source_location>
#include <utility>

namespace brindlot {

namespace {

// Stands in for a text that held a NUL byte. A start refuses an invocation
// that holds one, so it never reaches a child.
constexpr std::string_view nul_placeholder = "";

constexpr std::size_t initial_buffer_capacity = 4096;

// What a fork-route child sends back when it cannot become the program:
// its error number as 32-bit big-endian, then this tag.
constexpr std::size_t exec_report_size = 8;
constexpr std::string_view exec_report_tag = "NOEX";

// The descriptors that one start opens for the child's 0, 1 and 2: the
// child's side, and the program's end of each pipe. Whatever is still held
// when a start returns is closed then.
struct ChildStreams {
  std::array<UniqueFd, 3> child_side;
  std::array<UniqueFd, 3> kept;
};

std::expected<void, OsError> prepare_stream(int target, StreamMode mode, ChildStreams& streams) {
  // The child reads its standard input and writes its standard output and error.
  const bool child_reads = target == STDIN_FILENO;
  switch (mode) {
  case StreamMode::inherit:
    return {};
  case StreamMode::null_device: {
    int fd;
    do {
      fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      return std::unexpected(OsError{errno});
    }
    streams.child_side[target].reset(fd);
    return {};
  }
  case StreamMode::pipe: {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return std::unexpected(OsError{errno});
    }
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    streams.child_side[target] = std::move(child_reads ? read_end : write_end);
    streams.kept[target] = std::move(child_reads ? write_end : read_end);
    return {};
  }
  }
  std::unreachable();
}

std::expected<pid_t, OsError> spawn_with_posix_spawnp(char* const* argv,
                                                      const ChildStreams& streams) {
  posix_spawnattr_t attributes;
  int result = ::posix_spawnattr_init(&attributes);
  if (result != 0) {
    return std::unexpected(OsError{result});
  }
  posix_spawn_file_actions_t actions;
  result = ::posix_spawn_file_actions_init(&actions);
  if (result != 0) {
    ::posix_spawnattr_destroy(&attributes);
    return std::unexpected(OsError{result});
  }

  for (int target = 0; target < 3 && result == 0; ++target) {
    if (streams.child_side[target].valid()) {
      result = ::posix_spawn_file_actions_adddup2(&actions, streams.child_side[target].get(), target);
    }
  }
  // The program ignores SIGPIPE for itself, not for its children. The mask
  // and every other disposition are passed on as they are.
  sigset_t default_signals;
  if (result == 0 && (::sigemptyset(&default_signals) != 0 || ::sigaddset(&default_signals, SIGPIPE) != 0)) {
    result = errno;
  }
  if (result == 0) {
    result = ::posix_spawnattr_setsigdefault(&attributes, &default_signals);
  }
  if (result == 0) {
    result = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  if (result == 0) {
    result = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  }

  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    return std::unexpected(OsError{result});
  }
  return pid;
}

// The number that a failed call left, or EINVAL should it have left none.
int failure_number() noexcept { return errno != 0 ? errno : EINVAL; }

// Between fork and exec only plain system calls are made: the child is a
// copy of the program and must not run any of its cleanup or reporting.
[[noreturn]] void report_exec_failure(int report_fd, int number) noexcept {
  const auto value = static_cast<std::uint32_t>(number);
  const char report[exec_report_size] = {
      static_cast<char>(value >> 24), static_cast<char>(value >> 16),
      static_cast<char>(value >> 8),  static_cast<char>(value),
      exec_report_tag[0], exec_report_tag[1], exec_report_tag[2], exec_report_tag[3]};
  if (::write(report_fd, report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
    ::_exit(1);
  }
  constexpr std::string_view message = "brindlot: cannot report a failed exec to the parent\n";
  static_cast<void>(::write(STDERR_FILENO, message.data(), message.size()));
  std::abort();
}

[[noreturn]] void exec_in_child(char* const* argv, const ChildStreams& streams,
                                int report_fd) noexcept {
  int failure = 0;
  for (int target = 0; target < 3 && failure == 0; ++target) {
    const int fd = streams.child_side[target].get();
    if (fd < 0) {
      continue;
    }
    int result;
    do {
      result = ::dup2(fd, target);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
      failure = failure_number();
    }
  }
  if (failure == 0 && ::signal(SIGPIPE, SIG_DFL) == SIG_ERR) {
    failure = failure_number();
  }
  if (failure == 0) {
    ::execvp(argv[0], argv);
    failure = failure_number();
  }
  report_exec_failure(report_fd, failure);
}

// The raw status word of the child `pid`, once it has ended.
std::expected<int, OsError> wait_for(pid_t pid) {
  int status;
  pid_t result;
  do {
    result = ::waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    return std::unexpected(OsError{errno});
  }
  return status;
}

// Reaps a child that sent a report, or whose report could not be made
// sense of; it has ended or is about to.
void reap_reporting_child(pid_t pid, UniqueFd& report_reader) {
  if (const auto reaped = wait_for(pid); !reaped) {
    report_reader.reset();
    fatal_stop(error_pipe_reap_message(reaped.error()), std::source_location::current());
  }
}

std::expected<pid_t, OsError> spawn_with_fork(char* const* argv, const ChildStreams& streams) {
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(OsError{errno});
  }
  UniqueFd report_reader(report_pipe[0]);
  UniqueFd report_writer(report_pipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(OsError{errno});
  }
  if (pid == 0) {
    ::close(report_reader.get());
    exec_in_child(argv, streams, report_writer.get());
  }
  report_writer.reset();

  // A successful exec closes the write end through its close-on-exec flag,
  // so end of file means the program is running.
  char report[exec_report_size];
  ssize_t count;
  do {
    count = ::read(report_reader.get(), report, sizeof report);
  } while (count < 0 && errno == EINTR);
  if (count == 0) {
    return pid;
  }
  if (count < 0) {
    const OsError error{errno};
    reap_reporting_child(pid, report_reader);
    report_reader.reset();
    fatal_stop(error_pipe_read_message(error), std::source_location::current());
  }
  reap_reporting_child(pid, report_reader);
  report_reader.reset();
  const std::string_view received(report, static_cast<std::size_t>(count));
  if (received.size() != exec_report_size) {
    fatal_stop(error_pipe_length_message(received.size()), std::source_location::current());
  }
  if (received.substr(4) != exec_report_tag) {
    fatal_stop(error_pipe_tag_message(received), std::source_location::current());
  }
  std::uint32_t number = 0;
  for (const char byte : received.substr(0, 4)) {
    number = number << 8 | static_cast<unsigned char>(byte);
  }
  return std::unexpected(OsError{static_cast<int>(number)});
}

enum class ReadStop { end_of_file, would_block };

// Appends what `fd` gives until its end or, on a non-blocking end, until
// it has nothing more for now.
std::expected<ReadStop, OsError> read_available(int fd, ByteBuffer& buffer) {
  for (;;) {
    const std::span<char> space = buffer.free_space();
    const std::size_t request = std::min<std::size_t>(space.size(), SSIZE_MAX);
    ssize_t count;
    do {
      count = ::read(fd, space.data(), request);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
      buffer.commit(static_cast<std::size_t>(count));
    } else if (count == 0) {
      return ReadStop::end_of_file;
    } else if (errno == EAGAIN) {
      return ReadStop::would_block;
    } else {
      return std::unexpected(OsError{errno});
    }
  }
}

// For a blocking end, where running dry is a failure like any other.
std::expected<void, OsError> read_to_end(int fd, ByteBuffer& buffer) {
  const auto stop = read_available(fd, buffer);
  if (!stop) {
    return std::unexpected(stop.error());
  }
  if (*stop == ReadStop::would_block) {
    return std::unexpected(OsError{EAGAIN});
  }
  return {};
}

std::expected<void, OsError> set_non_blocking(int fd, bool non_blocking) {
  int value = non_blocking ? 1 : 0;
  if (::ioctl(fd, FIONBIO, &value) != 0) {
    return std::unexpected(OsError{errno});
  }
  return {};
}

// Each pipe is drained as it fills, so a child that fills one while the
// program would be blocked on the other stalls neither side.
std::expected<void, OsError> read_both(int out_fd, ByteBuffer& out, int err_fd, ByteBuffer& err) {
  for (const int fd : {out_fd, err_fd}) {
    if (auto switched = set_non_blocking(fd, true); !switched) {
      return switched;
    }
  }
  struct End {
    int fd;
    ByteBuffer& buffer;
  };
  const std::array<End, 2> ends{{{out_fd, out}, {err_fd, err}}};
  for (;;) {
    std::array<pollfd, 2> polled{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    int ready;
    do {
      ready = ::poll(polled.data(), polled.size(), -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      return std::unexpected(OsError{errno});
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (polled[i].revents == 0) {
        continue;
      }
      const auto stop = read_available(ends[i].fd, ends[i].buffer);
      if (!stop) {
        return std::unexpected(stop.error());
      }
      if (*stop == ReadStop::end_of_file) {
        // Only the other end is left, so it may block.
        const End& other = ends[1 - i];
        if (auto switched = set_non_blocking(other.fd, false); !switched) {
          return switched;
        }
        return read_to_end(other.fd, other.buffer);
      }
    }
  }
}

// Reads every output end that a capture holds to its end; they are closed
// when this returns, whatever the outcome.
std::expected<void, OsError> read_output(UniqueFd out_end, ByteBuffer& out, UniqueFd err_end,
                                         ByteBuffer& err) {
  if (out_end.valid() && err_end.valid()) {
    return read_both(out_end.get(), out, err_end.get(), err);
  }
  if (out_end.valid()) {
    return read_to_end(out_end.get(), out);
  }
  if (err_end.valid()) {
    return read_to_end(err_end.get(), err);
  }
  return {};
}

std::optional<unsigned> decimal_field(std::string_view text) noexcept {
  unsigned value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return value;
}

} // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer::~ByteBuffer() { std::free(data_); }

std::span<char> ByteBuffer::free_space() noexcept {
  if (size_ == capacity_) {
    const std::size_t capacity = std::max(initial_buffer_capacity, 2 * capacity_);
    void* const grown = std::realloc(data_, capacity);
    if (grown == nullptr) {
      out_of_memory(capacity);
    }
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  return {data_ + size_, capacity_ - size_};
}

std::expected<int, OsError> Child::wait() {
  if (!status_) {
    const auto status = wait_for(pid_);
    if (!status) {
      return status;
    }
    status_ = *status;
  }
  return *status_;
}

Command::Command(std::string_view program) {
  argv_.push_back(nullptr);
  append(program);
}

// The new text takes the place of the terminating NULL, and a new NULL follows it.
void Command::append(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    holds_nul_ = true;
    text = nul_placeholder;
  }
  auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  std::copy(text.begin(), text.end(), copy.get());
  copy[text.size()] = '\0';
  argv_.back() = copy.get();
  argv_.push_back(nullptr);
  texts_.push_back(std::move(copy));
}

Command& Command::add_argument(std::string_view argument) & {
  append(argument);
  return *this;
}

Command&& Command::add_argument(std::string_view argument) && {
  return std::move(add_argument(argument));
}

Command& Command::set_stdout(StreamMode mode) & {
  stdout_setting_ = mode;
  return *this;
}

Command&& Command::set_stdout(StreamMode mode) && { return std::move(set_stdout(mode)); }

Command& Command::set_stderr(StreamMode mode) & {
  stderr_setting_ = mode;
  return *this;
}

Command&& Command::set_stderr(StreamMode mode) && { return std::move(set_stderr(mode)); }

std::expected<Child, Error> Command::start() const {
  return start_with(StreamMode::inherit, stdout_setting_.value_or(StreamMode::inherit),
                    stderr_setting_.value_or(StreamMode::inherit));
}

std::expected<Child, Error> Command::start_with(StreamMode in, StreamMode out,
                                                StreamMode err) const {
  if (holds_nul_) {
    return std::unexpected(nul_byte_error);
  }
  ChildStreams streams;
  const std::array<StreamMode, 3> modes{in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (auto prepared = prepare_stream(target, modes[target], streams); !prepared) {
      return std::unexpected(prepared.error());
    }
  }
  const auto pid = choose_spawn_route(::gnu_get_libc_version()) == SpawnRoute::posix_spawnp
                       ? spawn_with_posix_spawnp(argv_.data(), streams)
                       : spawn_with_fork(argv_.data(), streams);
  if (!pid) {
    return std::unexpected(pid.error());
  }
  // The program's copies of the child's side close as `streams` goes, so
  // that the child alone holds them and its pipes can reach end of file.
  return Child(*pid, std::move(streams.kept[STDOUT_FILENO]), std::move(streams.kept[STDERR_FILENO]));
}

std::expected<Captured, Error> Command::capture() const {
  auto child = start_with(StreamMode::null_device, stdout_setting_.value_or(StreamMode::pipe),
                          stderr_setting_.value_or(StreamMode::pipe));
  if (!child) {
    return std::unexpected(child.error());
  }
  Captured captured{0, {}, {}};
  const auto read = read_output(std::move(child->out_end_), captured.out,
                                std::move(child->err_end_), captured.err);
  if (!read) {
    fatal_stop(general_message(read.error()), std::source_location::current());
  }
  const auto status = child->wait();
  if (!status) {
    return std::unexpected(status.error());
  }
  captured.status = *status;
  return captured;
}

SpawnRoute choose_spawn_route(std::string_view libc_version) noexcept {
  if (find_utf8_fault(libc_version)) {
    return SpawnRoute::fork_exec;
  }
  const std::size_t first_dot = libc_version.find('.');
  if (first_dot == std::string_view::npos) {
    return SpawnRoute::fork_exec;
  }
  const std::string_view after_major = libc_version.substr(first_dot + 1);
  const auto major = decimal_field(libc_version.substr(0, first_dot));
  const auto minor = decimal_field(after_major.substr(0, after_major.find('.')));
  if (!major || !minor) {
    return SpawnRoute::fork_exec;
  }
  return std::pair(*major, *minor) >= std::pair(2u, 24u) ? SpawnRoute::posix_spawnp
                                                           : SpawnRoute::fork_exec;
}

} // namespace brindlot
