/*
 * Looks up a fixed set of tools with `which`, then runs the update commands of those that exist,
 * one after another. The routine works in two phases: all probes are captured, decoded and trimmed
 * to locations first, and then the blocks test those locations and start their commands. A missing
 * tool merely skips its block, whereas a probe, a decoding or a start that fails makes demand
 * leave the routine by exception. Because the probes come first, such a failure among them stops
 * the run before an update has begun.
 */
#include "banner.hpp"
#include "command.hpp"
#include "existence.hpp"
#include "fatal_stop.hpp"
#include "probe_decoding.hpp"
#include "start_up.hpp"

#include <string_view>
#include <utility>

namespace brindlot {

namespace {

// Colour, bold and reverse video before the text; exactly those three
// undone after it, so attributes set by others survive.
constexpr std::string_view banner_title =
    "\x1b[37m\x1b[1m\x1b[7mbrindlot : zorvin edition\x1b[39m\x1b[22m\x1b[27m\n\n";
// A hex escape takes as many hex digits as follow it, so \x1b is two digits long only because "["
// comes next. Text put directly after it that starts with a digit or a letter from a to f would be
// swallowed.
constexpr std::string_view banner_purpose =
    "\x1b[37m\x1b[1m\x1b[7mThis tool will locate any package managers on your system and run "
    "the update tool appropriate to it.\x1b[39m\x1b[22m\x1b[27m\n\n";
constexpr std::string_view banner_native =
    "\x1b[37m\x1b[1m\x1b[7mLooking for native package managers.\x1b[39m\x1b[22m\x1b[27m\n\n";
// The tool banners end in one newline, not two, so a command's output starts on the very next
// line. The attributes are undone before the newline, which keeps reverse video from spilling
// over.
constexpr std::string_view banner_apt =
    "\x1b[35m\x1b[1m\x1b[7mChecking for apt\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_dnf =
    "\x1b[34m\x1b[1m\x1b[7mhecking for dnf\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_pacman =
    "\x1b[36m\x1b[1m\x1b[7mChecking for pacman\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_urpmi =
    "\x1b[37m\x1b[1m\x1b[7mChecking for urpmi\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_zypper =
    "\x1b[32m\x1b[1m\x1b[7mChecking for zypper\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_containers =
    "\x1b[37m\x1b[1m\x1b[7mChecking application containers\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_user_flatpak =
    "\x1b[34m\x1b[1m\x1b[7mChecking for user flatpak installs\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_system_flatpak =
    "\x1b[34m\x1b[1m\x1b[7mChecking for system flatpak installs\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_user_snap =
    "\x1b[35m\x1b[1m\x1b[7mChecking for user snap installation\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_system_snap =
    "\x1b[35m\x1b[1m\x1b[7mChecking for system snap installation\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_pip_review =
    "\x1b[31m\x1b[1m\x1b[7mUpdating Python user installation via pip-review"
    "\x1b[39m\x1b[22m\x1b[27m\n";

// Update commands get the program's own terminal, so that sudo and the
// tools can ask their questions there.
Command on_terminal(Command&& command) {
  // Returned by value, so the caller gets a Command of its own and not a reference into the
  // temporary it passed; the move avoids asking for a copy. Standard input is not touched here.
  return std::move(command.set_stdout(StreamMode::inherit).set_stderr(StreamMode::inherit));
}

} // namespace

// Shares its name with the global main but is a separate function inside the namespace, handed to
// start_up below. It has no result to return: a fatal stop passes through it as an exception, and
// it catches nothing.
void main() {
  print_banner(banner_title);
  print_banner(banner_purpose);
  print_banner(banner_native);

  // A location is a view into its probe's captured bytes, so every capture
  // is kept until the run ends; the captured stderr is never looked at.
  const Captured sudo_probe =
      demand(Command{"which"}.add_argument("sudo").set_stdout(StreamMode::pipe).capture());
  // Turns the output "/usr/bin/sudo\n", 14 bytes, into the 13-byte path. demand first stops the
  // run if the bytes are not UTF-8. Decoding and trimming copy nothing; both give views of the
  // same bytes. The exit status of `which` is not consulted: a tool it cannot find normally leaves
  // the output empty, and the location with it.
  const std::string_view sudo = trim_location(demand(decode_utf8(sudo_probe.out.view())));
  const Captured apt_probe =
      demand(Command{"which"}.add_argument("apt").set_stdout(StreamMode::pipe).capture());
  const std::string_view apt = trim_location(demand(decode_utf8(apt_probe.out.view())));
  const Captured dnf_probe =
      demand(Command{"which"}.add_argument("dnf").set_stdout(StreamMode::pipe).capture());
  const std::string_view dnf = trim_location(demand(decode_utf8(dnf_probe.out.view())));
  const Captured pacman_probe =
      demand(Command{"which"}.add_argument("pacman").set_stdout(StreamMode::pipe).capture());
  const std::string_view pacman = trim_location(demand(decode_utf8(pacman_probe.out.view())));
  const Captured urpmi_probe =
      demand(Command{"which"}.add_argument("urpmi").set_stdout(StreamMode::pipe).capture());
  const std::string_view urpmi = trim_location(demand(decode_utf8(urpmi_probe.out.view())));
  const Captured zypper_probe =
      demand(Command{"which"}.add_argument("zypper").set_stdout(StreamMode::pipe).capture());
  const std::string_view zypper = trim_location(demand(decode_utf8(zypper_probe.out.view())));
  const Captured flatpak_probe =
      demand(Command{"which"}.add_argument("flatpak").set_stdout(StreamMode::pipe).capture());
  const std::string_view flatpak = trim_location(demand(decode_utf8(flatpak_probe.out.view())));
  const Captured snap_probe =
      demand(Command{"which"}.add_argument("snap").set_stdout(StreamMode::pipe).capture());
  const std::string_view snap = trim_location(demand(decode_utf8(snap_probe.out.view())));
  const Captured pip_review_probe =
      demand(Command{"which"}.add_argument("pip-review").set_stdout(StreamMode::pipe).capture());
  const std::string_view pip_review =
      trim_location(demand(decode_utf8(pip_review_probe.out.view())));

  // Every block prints its banner, then runs its commands only when its
  // tool's location names something. The outcome of a command is not
  // examined: the run goes on whatever it reported.
  print_banner(banner_apt);
  // The result is used just as yes or no, so an entry that cannot be reached counts as absent too.
  // An empty location names no file and skips the block in the same way. The test shows that
  // something exists there, not that it can be executed.
  if (test_existence(apt)) {
    // demand covers the start alone: a command that cannot be started ends the run, while one that
    // starts and then fails does not. sudo receives the tool's full path, so it runs the very
    // location that was tested.
    Child apt_update = demand(
        on_terminal(Command{sudo}.add_argument(apt).add_argument("update").add_argument("-y")).start());
    // Waiting here keeps the order: the package lists are refreshed before the upgrade reads them,
    // and the two apt processes do not compete for its locks. The upgrade follows even if the
    // refresh failed.
    static_cast<void>(apt_update.wait());
    Child apt_upgrade = demand(
        on_terminal(Command{sudo}.add_argument(apt).add_argument("upgrade").add_argument("-y")).start());
    static_cast<void>(apt_upgrade.wait());
  }

  print_banner(banner_dnf);
  if (test_existence(dnf)) {
    // One command does what apt needs two for: --refresh makes dnf treat its cached metadata as
    // expired before it works out the update.
    Child dnf_update = demand(on_terminal(Command{sudo}
                                              .add_argument(dnf)
                                              .add_argument("--refresh")
                                              .add_argument("--skip-broken")
                                              .add_argument("--nobest")
                                              .add_argument("-y")
                                              .add_argument("update"))
                                  .start());
    static_cast<void>(dnf_update.wait());
  }

  print_banner(banner_pacman);
  if (test_existence(pacman)) {
    // -Syu refreshes the package databases and upgrades in a single step. No option here
    // suppresses pacman's confirmation, so the user answers it on the inherited terminal.
    Child pacman_update = demand(on_terminal(Command{sudo}.add_argument(pacman).add_argument("-Syu")).start());
    static_cast<void>(pacman_update.wait());
  }

  print_banner(banner_urpmi);
  if (test_existence(urpmi)) {
    Child urpmi_update = demand(
        on_terminal(Command{sudo}.add_argument(urpmi).add_argument("--auto-update").add_argument("-y"))
            .start());
    static_cast<void>(urpmi_update.wait());
  }

  print_banner(banner_zypper);
  if (test_existence(zypper)) {
    // "up", zypper's update command: its install command wants a package name.
    Child zypper_update = demand(
        on_terminal(Command{sudo}.add_argument(zypper).add_argument("up").add_argument("-y")).start());
    static_cast<void>(zypper_update.wait());
  }

  // A heading for the blocks below; it has no test or command of its own.
  print_banner(banner_containers);

  print_banner(banner_user_flatpak);
  if (test_existence(flatpak)) {
    // Runs without sudo because --user means the installation of whoever runs the command; under
    // sudo that would be root's.
    Child user_flatpak_update = demand(
        on_terminal(Command{flatpak}.add_argument("update").add_argument("--user").add_argument("-y"))
            .start());
    static_cast<void>(user_flatpak_update.wait());
  }

  // Tested again: the user update may have changed what is there.
  print_banner(banner_system_flatpak);
  if (test_existence(flatpak)) {
    // The counterpart to the block above: sudo is added and --user is left out, so that the
    // system-wide installation is updated.
    Child system_flatpak_update = demand(
        on_terminal(Command{sudo}.add_argument(flatpak).add_argument("update").add_argument("-y"))
            .start());
    static_cast<void>(system_flatpak_update.wait());
  }

  // snap refresh asks nothing and knows no "-y".
  print_banner(banner_user_snap);
  if (test_existence(snap)) {
    Child user_snap_refresh = demand(on_terminal(Command{snap}.add_argument("refresh")).start());
    static_cast<void>(user_snap_refresh.wait());
  }

  print_banner(banner_system_snap);
  if (test_existence(snap)) {
    // The same refresh as in the block before, this time through sudo. It starts after the first
    // has been waited for, so the two do not overlap.
    Child system_snap_refresh = demand(on_terminal(Command{sudo}.add_argument(snap).add_argument("refresh")).start());
    static_cast<void>(system_snap_refresh.wait());
  }

  print_banner(banner_pip_review);
  if (test_existence(pip_review)) {
    // No sudo here either, as --user points pip at the invoking user's own packages. --auto
    // installs the updates without asking about each one.
    Child pip_review_update = demand(on_terminal(Command{pip_review}
                                                     .add_argument("--auto")
                                                     .add_argument("--local")
                                                     .add_argument("--user"))
                                         .start());
    static_cast<void>(pip_review_update.wait());
  }
}

} // namespace brindlot

int main() {
  // The routine is passed as a function, not called here, so start_up surrounds the whole run and
  // can turn a fatal stop into the exit status returned below.
  const int status = brindlot::start_up(brindlot::main);
  // Keeps the call from becoming a jump, so that main stays on the stack
  // as the frame where a short stack trace ends.
  asm volatile("" ::: "memory");
  return status;
}
