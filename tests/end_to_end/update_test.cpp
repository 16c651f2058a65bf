// The update blocks: what each starts, with which arguments and streams,
// in what order, and how a start that fails ends the run.

#include "banners.hpp"
#include "fake_system.hpp"
#include "run_brindlot.hpp"
#include "source_position.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace brindlot::testing {
namespace {

using Argv = std::vector<std::string>;

// The name is that of a variable in src/main.cpp, so renaming one of the children there means
// changing it in these tests too.
std::string start_position(const std::string& child) {
  return position_of("src/main.cpp", "Child " + child + " = ", "demand");
}

// Ends with a line feed, and the tests match it with starts_with, so whatever follows this first
// line on the error stream is left open.
std::string stop_at(const std::string& child, const std::string& cause) {
  return "thread 'main' stopped: a required operation failed: " + cause + " at " +
         start_position(child) + "\n";
}

// How ENOENT appears in the stop message. The tests expect it when sudo is absent and a command
// that needs it is started.
const std::string not_found =
    R"(os error { number: 2, category: not_found, text: "No such file or directory" })";

// The programs the run itself started: the first record of each process.
std::vector<Record> children(const FakeSystem& fake) {
  std::vector<Record> first;
  std::set<std::string> seen;
  for (const Record& record : fake.tool_starts()) {
    // A fake sudo turns into the tool it was asked to run and keeps its process number, so "sudo
    // apt update" leaves a sudo record and an apt record with one pid. Only the first insert of a
    // pid succeeds, which keeps the sudo record, with the whole command line, and drops the apt
    // one.
    if (seen.insert(record.fields.at("pid")).second) {
      first.push_back(record);
    }
  }
  return first;
}

std::vector<Argv> argvs(const std::vector<Record>& records) {
  std::vector<Argv> out;
  for (const Record& record : records) {
    out.push_back(record.argv);
  }
  return out;
}

// Every tool on the fake machine; the paths by name.
struct AllTools {
  // Construction itself installs the tools, so an AllTools has to exist before fake.run() is
  // called.
  explicit AllTools(FakeSystem& fake)
      : sudo(fake.install("sudo")), apt(fake.install("apt")), dnf(fake.install("dnf")),
        pacman(fake.install("pacman")), urpmi(fake.install("urpmi")),
        zypper(fake.install("zypper")), flatpak(fake.install("flatpak")),
        snap(fake.install("snap")), pip_review(fake.install("pip-review")) {}
  std::string sudo, apt, dnf, pacman, urpmi, zypper, flatpak, snap, pip_review;

  // The order counts, since the lists are compared element by element. Both apt commands belong to
  // one block.
  std::vector<Argv> native_commands() const {
    return {{sudo, apt, "update", "-y"},
            {sudo, apt, "upgrade", "-y"},
            {sudo, dnf, "--refresh", "--skip-broken", "--nobest", "-y", "update"},
            {sudo, pacman, "-Syu"},
            {sudo, urpmi, "--auto-update", "-y"},
            {sudo, zypper, "up", "-y"}};
  }
  // For flatpak and snap the user's own command comes before the system-wide one, and only the
  // latter goes through sudo.
  std::vector<Argv> container_commands() const {
    return {{flatpak, "update", "--user", "-y"},
            {sudo, flatpak, "update", "-y"},
            {snap, "refresh"},
            {sudo, snap, "refresh"},
            {pip_review, "--auto", "--local", "--user"}};
  }
};

// The banners come from the program and the bracketed lines from the tools, on the same stream.
// The text therefore matches only if each banner has been written out before its child starts; one
// held back in a buffer would come out too late. "[apt]" and "[flatpak]" both occur twice, but the
// two apt commands share a banner while each flatpak command has its own.
const std::string output_of_every_tool =
    start_banners + apt_banner + "[apt]\n[apt]\n" + dnf_banner + "[dnf]\n" + pacman_banner +
    "[pacman]\n" + urpmi_banner + "[urpmi]\n" + zypper_banner + "[zypper]\n" + containers_banner +
    user_flatpak_banner + "[flatpak]\n" + system_flatpak_banner + "[flatpak]\n" +
    user_snap_banner + "[snap]\n" + system_snap_banner + "[snap]\n" + pip_review_banner +
    "[pip-review]\n";

TEST(Updates, NothingFoundPrintsTheFourteenBannersAndStartsNothing) {
  FakeSystem fake;
  const RunResult result = fake.run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, nothing_found_output);
  EXPECT_EQ(result.err, "");
  // Nine is also the number of names AllTools installs, sudo included. The log holds the probes,
  // which tool_starts() leaves out.
  EXPECT_EQ(fake.log().size(), 9u) << "nine probes and nothing else";
  EXPECT_TRUE(fake.tool_starts().empty());
}

TEST(Updates, EveryToolRunsInOrderWithItsExactArgumentsOnTheProgramsOwnStreams) {
  FakeSystem fake;
  const AllTools tools(fake);
  // Every child fails; the run does not care.
  const RunResult result = fake.run({.environment = {"FAKE_EXIT=3"}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, output_of_every_tool) << "each banner precedes its block's output";

  const std::vector<Record> started = children(fake);
  std::vector<Argv> expected = tools.native_commands();
  for (const Argv& argv : tools.container_commands()) {
    expected.push_back(argv);
  }
  // Compares number, order and arguments at once: six native commands followed by five container
  // ones.
  EXPECT_EQ(argvs(started), expected);
  for (const Record& child : started) {
    SCOPED_TRACE(child.argv[0]);
    // The program runs in this test's process group and session. A child
    // in a group of its own would miss the terminal's interrupt, and be
    // stopped as soon as it read a password from the terminal.
    EXPECT_EQ(child.fields.at("pgid"), std::to_string(::getpgrp()));
    EXPECT_EQ(child.fields.at("sid"), std::to_string(::getsid(0)));
    EXPECT_EQ(child.fields.at("fd0"), "/dev/null,rw");
    // The child must hold the very target the harness gave the run. A pipe of the program's own in
    // between would show up here as another target.
    EXPECT_EQ(child.fields.at("fd1"), result.out_target + ",w");
    EXPECT_EQ(child.fields.at("fd2"), result.err_target + ",w");
    // A descriptor the program left open across exec, such as a pipe from a probe, would add a
    // fourth number.
    EXPECT_EQ(child.fields.at("fds"), "0,1,2");
    // An ignored signal stays ignored across exec, and so does the signal mask checked next.
    // Whatever the program changes for itself must be undone for the child.
    EXPECT_EQ(child.fields.at("sigpipe"), "default");
    EXPECT_EQ(child.fields.at("blocked"), "-");
  }
}

TEST(Updates, EachChildStartsOnlyAfterTheOneBeforeHasEnded) {
  FakeSystem fake;
  const AllTools tools(fake);
  ASSERT_EQ(fake.run().exit_status, 0);
  // The pid of the tool now running, or empty between two tools.
  std::string running;
  int ended = 0;
  for (const Record& record : fake.log()) {
    // Probes are not update commands. A sudo record shares its pid with the tool that follows, so
    // counting it would make that tool look like a second start during the first.
    if (record.name() == "which" || record.name() == "sudo") {
      continue;
    }
    if (record.event == "start") {
      EXPECT_EQ(running, "") << record.name() << " started while " << running << " ran";
      running = record.fields.at("pid");
    } else {
      EXPECT_EQ(running, record.fields.at("pid"));
      running.clear();
      ++ended;
    }
  }
  // Six native and five container commands. The count also catches a last tool that never ended,
  // which no later start would reveal, and a log without tools.
  EXPECT_EQ(ended, 11);
}

TEST(Updates, AptUpgradeRunsWhateverAptUpdateGave) {
  // One failure is a nonzero exit status, the other death by a signal. The variable names the tool
  // and its first argument, so the upgrade itself is not affected.
  for (const std::string failure : {"FAKE_EXIT_apt_update=100", "FAKE_SIGNAL_apt_update=9"}) {
    FakeSystem fake;
    const std::string sudo = fake.install("sudo");
    const std::string apt = fake.install("apt");
    const RunResult result = fake.run({.environment = {failure}});
    EXPECT_EQ(result.exit_status, 0) << failure;
    EXPECT_EQ(argvs(children(fake)),
              (std::vector<Argv>{{sudo, apt, "update", "-y"}, {sudo, apt, "upgrade", "-y"}}));
    EXPECT_EQ(result.out.find(apt_banner), result.out.rfind(apt_banner)) << "one banner";
  }
}

TEST(Updates, WithoutSudoTheFirstSystemWideStartStopsTheRun) {
  // `present` never lists sudo. `printed` is the whole output up to the banner of the block that
  // fails, and `failing_child` is the variable name that start_position looks for.
  struct Case {
    std::vector<std::string> present;
    std::string printed;
    std::string failing_child;
  };
  // Banners appear for absent tools as well: with only dnf and zypper, the apt banner is printed,
  // dnf stops the run, and zypper's banner is never reached. In the flatpak case the user command
  // needs no sudo, so its output appears before the system-wide start fails.
  const Case cases[] = {
      {{"apt", "dnf"}, start_banners + apt_banner, "apt_update"},
      {{"dnf", "zypper"}, start_banners + apt_banner + dnf_banner, "dnf_update"},
      {{"zypper"}, start_banners + native_banners, "zypper_update"},
      {{"flatpak", "snap"},
       start_banners + native_banners + containers_banner + user_flatpak_banner + "[flatpak]\n" +
           system_flatpak_banner,
       "system_flatpak_update"},
      {{"snap"},
       start_banners + native_banners + containers_banner + user_flatpak_banner +
           system_flatpak_banner + user_snap_banner + "[snap]\n" + system_snap_banner,
       "system_snap_refresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_child);
    FakeSystem fake;
    for (const auto& name : c.present) {
      fake.install(name);
    }
    const RunResult result = fake.run();
    // A child that fails leaves the status at 0; a child that cannot be started gives 101.
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, c.printed);
    EXPECT_TRUE(result.err.starts_with(stop_at(c.failing_child, not_found))) << result.err;
  }
}

TEST(Updates, ASudoLocationHoldingANulByteIsRefusedBeforeAnythingStarts) {
  FakeSystem fake;
  fake.install("apt");
  // The explicit length carries the string past its NUL byte; built from the bare literal, it
  // would end at "su".
  fake.answer("sudo", std::string("/usr/bin/su\0do\n", 16));
  const RunResult result = fake.run();
  EXPECT_EQ(result.exit_status, 101);
  // The apt banner is already out, so the refusal comes when the command is started and not when
  // sudo is located.
  EXPECT_EQ(result.out, start_banners + apt_banner);
  EXPECT_TRUE(result.err.starts_with(stop_at(
      "apt_update", R"(error { category: invalid_input, text: "nul byte found in provided data" })")))
      << result.err;
  EXPECT_TRUE(fake.tool_starts().empty());
}

TEST(Updates, LocationsReachTheirCommandsAsSingleUnchangedArguments) {
  FakeSystem fake;
  const std::string sudo = fake.install("sudo");
  // A directory passes the test; sudo is started with it all the same.
  const std::string directory = fake.root() + "/apt dir";
  std::filesystem::create_directory(directory);
  fake.answer("apt", directory + "\n");
  const std::string spaced = fake.root() + "/my pacman";
  fake.install_at(spaced);
  // CR and LF together are taken off as one line ending, and the space inside the path does not
  // split the argument.
  fake.answer("pacman", spaced + "\r\n");
  // Trimming keeps a lone final CR and every inner LF.
  const std::string with_cr = fake.root() + "/urpmi\r";
  fake.install_at(with_cr);
  fake.answer("urpmi", with_cr);
  const std::string with_lf = fake.root() + "/zyp\nper";
  fake.install_at(with_lf);
  fake.answer("zypper", with_lf + "\n");
  // This path ends in a line feed of its own and the answer adds another. Just one is trimmed, so
  // the path must arrive with its own still in place.
  const std::string flatpak_lf = fake.root() + "/flat\npak\n";
  fake.install_at(flatpak_lf);
  fake.answer("flatpak", flatpak_lf + "\n");

  const RunResult result = fake.run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(argvs(children(fake)), (std::vector<Argv>{{sudo, directory, "update", "-y"},
                                                     {sudo, directory, "upgrade", "-y"},
                                                     {sudo, spaced, "-Syu"},
                                                     {sudo, with_cr, "--auto-update", "-y"},
                                                     {sudo, with_lf, "up", "-y"},
                                                     {flatpak_lf, "update", "--user", "-y"},
                                                     {sudo, flatpak_lf, "update", "-y"}}));
}

TEST(Updates, AUserToolThatCannotBeExecutedStopsTheRun) {
  FakeSystem fake;
  // With sudo present, the stop can only come from the user command. That one executes the
  // directory itself, which the kernel refuses with EACCES, whereas a directory passed to sudo is
  // merely an argument.
  fake.install("sudo");
  const std::string directory = fake.root() + "/flatpak";
  std::filesystem::create_directory(directory);
  fake.answer("flatpak", directory + "\n");
  // A later tool that would run without sudo, so the empty list of starts shows that nothing
  // follows the stop.
  fake.install("pip-review");
  const RunResult result = fake.run();
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, start_banners + native_banners + containers_banner + user_flatpak_banner);
  EXPECT_TRUE(result.err.starts_with(stop_at(
      "user_flatpak_update",
      R"(os error { number: 13, category: permission_denied, text: "Permission denied" })")))
      << result.err;
  EXPECT_TRUE(fake.tool_starts().empty());
}

TEST(Updates, TheSystemBlockTestsAgainAfterTheUserBlock) {
  for (const std::string tool : {"flatpak", "snap"}) {
    SCOPED_TRACE(tool);
    FakeSystem fake;
    fake.install("sudo");
    const std::string path = fake.install(tool);
    // The first argument is part of the variable's name: FAKE_UNLINK_flatpak_update makes flatpak
    // remove its own file while the user command runs.
    const std::string first_argument = tool == "flatpak" ? "update" : "refresh";
    const RunResult result =
        fake.run({.environment = {"FAKE_UNLINK_" + tool + "_" + first_argument + "=" + path}});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out.find(tool == "flatpak" ? system_flatpak_banner : system_snap_banner) !=
                  std::string::npos,
              true);
    // Relying on the first test would start sudo with a path that is gone, giving a second child.
    // The banner is printed either way.
    EXPECT_EQ(children(fake).size(), 1u) << "only the user command ran";
  }
}

TEST(Updates, PipReviewNeedsNoSudo) {
  FakeSystem fake;
  const std::string pip_review = fake.install("pip-review");
  const RunResult result = fake.run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(argvs(children(fake)), (std::vector<Argv>{{pip_review, "--auto", "--local", "--user"}}));
}

TEST(Updates, ClosedStandardDescriptorsReachTheChildrenAsTheNullDevice) {
  FakeSystem fake;
  // The one tool here that runs a single command without sudo, so exactly one child is expected.
  fake.install("pip-review");
  const RunResult result =
      fake.run({.in = {StreamKind::closed}, .out = {StreamKind::closed}, .err = {StreamKind::closed}});
  EXPECT_EQ(result.exit_status, 0);
  const std::vector<Record> started = children(fake);
  ASSERT_EQ(started.size(), 1u);
  // An open or a pipe takes the lowest free number. Had 0 to 2 stayed closed, some other file of
  // the program could have landed there and been inherited as a standard stream.
  for (const char* fd : {"fd0", "fd1", "fd2"}) {
    EXPECT_EQ(started[0].fields.at(fd), "/dev/null,rw") << fd;
  }
  EXPECT_EQ(started[0].fields.at("fds"), "0,1,2");
}

TEST(Updates, EveryCommandStartHasAPositionOfItsOwnOnItsLine) {
  const std::vector<std::string> starts = {
      "apt_update",          "apt_upgrade",           "dnf_update",         "pacman_update",
      "urpmi_update",        "zypper_update",         "user_flatpak_update", "system_flatpak_update",
      "user_snap_refresh",   "system_snap_refresh",   "pip_review_update"};
  // Equal positions collapse in the set, so two starts sharing one would leave fewer than eleven.
  // The stop message could then no longer tell which of them failed.
  std::set<std::string> positions;
  for (const auto& child : starts) {
    positions.insert(start_position(child));
  }
  EXPECT_EQ(positions.size(), starts.size());
}

} // namespace
} // namespace brindlot::testing
