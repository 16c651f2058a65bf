/*
 * Turns a failed operation into text on descriptor 2 and then leaves by exception. The message
 * builders near the end wrap an error in a sentence, using the long form for full detail or the
 * short form for the C library's wording, and fatal_stop receives the finished text. It writes the
 * report line first, then either a hint or a stack trace, as an environment variable decides, and
 * throws last because nothing after the throw would run. All output passes through StderrPart,
 * which bypasses stdio and its buffers.
 */
#include "fatal_stop.hpp"

#include "probe_decoding.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

// The XSI form of strerror_r, which g++'s _GNU_SOURCE hides behind the GNU one.
extern "C" int __xpg_strerror_r(int number, char* buffer, std::size_t size) noexcept;

namespace brindlot {

namespace {

// The program runs on one thread, and this is its name.
constexpr std::string_view thread_name = "main";
constexpr const char* backtrace_variable = "BRINDLOT_BACKTRACE";

// Lowercase digits with no prefix and no leading zeros: 255 gives "ff" and 0 gives "0". Two digits
// per byte hold the largest value, so to_chars cannot run out of room.
std::string hex(std::uintptr_t value) {
  std::array<char, 2 * sizeof value> digits{};
  const auto end = std::to_chars(digits.begin(), digits.end(), value, 16).ptr;
  return std::string(digits.begin(), end);
}

// Right-aligns to four columns: 7 becomes "   7" and 12 becomes "  12". The size test comes before
// the subtraction because the sizes are unsigned, and a five-digit number would otherwise wrap to
// a huge padding.
std::string frame_number(int number) {
  std::string text = std::to_string(number);
  return std::string(text.size() < 4 ? 4 - text.size() : 0, ' ') + text;
}

// "[1, 2, 3]": the decimal value of every byte.
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    // Without the cast a byte such as 0xFF would print as -1 where char is signed; with it, it
    // prints as 255.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// Appends `text` in double quotes, with quotes, backslashes and ASCII control characters escaped,
// so that the value stays on one line and its end is recognisable.
void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        out += "\\u{" + hex(static_cast<unsigned char>(c)) + "}";
      } else {
        out += c;
      }
    }
  }
  out += '"';
}

// What the C library says of `number`, with bad UTF-8 replaced by U+FFFD.
std::string error_text(int number) {
  std::array<char, 128> buffer{};
  // The result code is ignored: the buffer starts zeroed and its last byte is set to zero below,
  // so the view built from it always ends inside the array.
  static_cast<void>(__xpg_strerror_r(number, buffer.data(), buffer.size()));
  buffer.back() = '\0';
  std::string_view raw(buffer.data());
  std::string text;
  while (const auto fault = find_utf8_fault(raw)) {
    text += raw.substr(0, fault->valid_up_to);
    text += "\xEF\xBF\xBD";
    // Drops the good prefix and the bad bytes together. For "ab", 0xFF, "c" the fault is at 2 with
    // length 1, so 3 bytes go and "c" is left for the next round. A sequence cut off by the end
    // has no length, and then the whole rest goes. At least one byte goes each time, so the loop
    // ends.
    raw.remove_prefix(fault->valid_up_to + fault->error_length.value_or(raw.size() - fault->valid_up_to));
  }
  text += raw;
  return text;
}

// For error 2 the tail reads `text: "No such file or directory" }`; the text is quoted because it
// may itself hold commas or braces.
std::string render_long(const OsError& error) {
  std::string out = "os error { number: " + std::to_string(error.number) + ", category: ";
  out += category_name(category_of_errno(error.number));
  out += ", text: ";
  append_escaped(out, error_text(error.number));
  out += " }";
  return out;
}

std::string render_long(const FixedMessageError& error) {
  std::string out = "error { category: ";
  out += category_name(error.category);
  out += ", text: ";
  append_escaped(out, error.text);
  out += " }";
  return out;
}

std::string render_long(const DecodingError& error) {
  std::string out = "utf-8 error { bytes: " + byte_list(error.bytes);
  out += ", outcome: { valid_up_to: " + std::to_string(error.valid_up_to) + ", error_length: ";
  // A length of 1 prints as "some(1)"; "none" marks input that ended in the middle of a sequence.
  out += error.error_length ? "some(" + std::to_string(*error.error_length) + ")" : "none";
  out += " } }";
  return out;
}

// Writes pieces straight to descriptor 2; after one fails, the rest of
// the part is dropped, since there is no other channel to complain on.
class StderrPart {
public:
  void write(std::string_view piece) noexcept {
    // A short write moves the view forward and the loop sends the rest. An interrupted call is
    // repeated; a return of 0 counts as failure, since repeating it might never finish.
    while (intact_ && !piece.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, piece.data(), piece.size());
      if (written > 0) {
        piece.remove_prefix(static_cast<std::size_t>(written));
      } else if (written == 0 || errno != EINTR) {
        intact_ = false;
      }
    }
  }

private:
  // Kept per object, so a failure in one part does not silence the next part, which tries the
  // descriptor afresh.
  bool intact_ = true;
};

// __cxa_demangle allocates its result with malloc, hence the free deleter. On a nonzero status, as
// for a plain C symbol, there is no result to read and the symbol is returned unchanged.
std::string demangled(const char* symbol) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 ? std::string(name.get()) : std::string(symbol);
}

// One line per frame with its address, symbol and module.
void write_full_trace(std::span<void* const> frames) {
  StderrPart part;
  part.write("stack trace:\n");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Dl_info info{};
    const bool known = ::dladdr(frames[i], &info) != 0;
    // The offset added below is the frame's address minus the symbol's start: 0x1234 in a function
    // at 0x1200 shows as +0x34.
    std::string frame = frame_number(i) + ": 0x" + hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    if (known && info.dli_sname != nullptr) {
      frame += " " + demangled(info.dli_sname) + "+0x" +
               hex(reinterpret_cast<std::uintptr_t>(frames[i]) -
                   reinterpret_cast<std::uintptr_t>(info.dli_saddr));
    }
    if (known && info.dli_fname != nullptr) {
      frame += " in " + std::string(info.dli_fname);
    }
    part.write(frame + "\n");
  }
}

// The names of the calls from `failing_step`, the caller of the stop, down
// to the program's entry. The first frame outside the program's own module
// is the C library starting it, so the trace ends there, however the
// optimiser arranged the frames in between.
void write_short_trace(std::span<void* const> frames, const void* failing_step) {
  // Skips the frames of the stop itself. If the address is not among the frames, find gives the
  // end, the span becomes empty and just the heading is written.
  const auto step = std::find(frames.begin(), frames.end(), failing_step);
  frames = frames.subspan(static_cast<std::size_t>(step - frames.begin()));
  Dl_info own{};
  // Looks up this function's own address to learn the base of the program's module, which the loop
  // compares with each frame's module.
  static_cast<void>(::dladdr(reinterpret_cast<void*>(&write_short_trace), &own));
  StderrPart part;
  part.write("stack trace:\n");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0 || info.dli_fbase != own.dli_fbase) {
      break;
    }
    // dladdr can recognise the module without finding a symbol, so the name may be null even here.
    const std::string name = info.dli_sname != nullptr ? demangled(info.dli_sname) : "<unknown>";
    part.write(frame_number(i) + ": " + name + "\n");
  }
}

} // namespace

std::string long_form(const StopCause& cause) {
  // The variant picks the render_long overload, so a new alternative in StopCause fails to compile
  // until it has one.
  return std::visit([](const auto& c) { return render_long(c); }, cause);
}

// A system error reads like "Broken pipe (os error 32)"; a fixed one is its text alone.
std::string short_form(const Error& error) {
  if (const auto* os = std::get_if<OsError>(&error)) {
      return error_text(os->number) + " (os error " + std::to_string(os->number) + ")";
  }
  return std::string(std::get<FixedMessageError>(error).text);
}

std::string general_message(const StopCause& cause) {
  return "a required operation failed: " + long_form(cause);
}

std::string printing_message(const Error& error) {
  return "failed printing to stdout: " + short_form(error);
}

std::string error_pipe_read_message(OsError error) {
  return "failed to read the exec error pipe: " + render_long(error);
}

std::string error_pipe_length_message(std::size_t length) {
  return "the exec error pipe gave a report of " + std::to_string(length) +
         " bytes, expected 0 or 8";
}

std::string error_pipe_tag_message(std::string_view report) {
  return "the exec error pipe gave a report without its tag: " + byte_list(report);
}

std::string error_pipe_reap_message(OsError error) {
  return "failed to reap the child after its exec error report: " + render_long(error);
}

// Kept out of line: its return address is where the trace begins.
[[gnu::noinline]] void fatal_stop(std::string_view message, std::source_location where) {
  // demand is always inlined into its caller, so this address lies in the step that demanded the
  // value. backtrace records the same return address, which is how write_short_trace finds its
  // starting frame.
  const void* const failing_step = __builtin_return_address(0);
  const char* const backtrace_switch = std::getenv(backtrace_variable);

  StderrPart first_line;
  first_line.write("thread '");
  first_line.write(thread_name);
  first_line.write("' stopped: ");
  first_line.write(message);
  first_line.write(" at ");
  first_line.write(where.file_name());
  first_line.write(":");
  first_line.write(std::to_string(where.line()));
  first_line.write(":");
  first_line.write(std::to_string(where.column()));
  first_line.write("\n");

  // Unset or "0" gives the hint, "full" the full trace, and any other value, the empty string
  // included, the short one.
  if (backtrace_switch == nullptr || std::strcmp(backtrace_switch, "0") == 0) {
    StderrPart note;
    note.write("note: run with ");
    note.write(backtrace_variable);
    note.write("=1 to show a stack trace\n");
  } else {
    std::array<void*, 128> frames{};
    // Records at most 128 frames, innermost first; on a deeper stack the outermost ones are left
    // out.
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    const std::span<void* const> active(frames.data(), static_cast<std::size_t>(count));
    if (std::strcmp(backtrace_switch, "full") == 0) {
      write_full_trace(active);
    } else {
      write_short_trace(active, failing_step);
    }
  }
  throw FatalStopped{};
}

} // namespace brindlot
