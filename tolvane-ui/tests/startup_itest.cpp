// Runs the tolvane-ui binary (built next to this test) with its platform root and home in temporary
// folders.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/child.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/user_names.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Resolves the running test's own path through /proc, so the program is found beside it whatever
// the working directory is.
fs::path binary() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "tolvane-ui";
}

struct Outcome {
  int exit_code = -1;  // -1: ended by a signal, or still running at the wait's limit
  std::string out;
  std::string err;
};

// What the child gets as standard output: a file that is read back afterwards, no open descriptor,
// or a pipe whose read end is already closed, so that writing to it fails.
enum class Stdout { File, Closed, BrokenPipe };

// Runs the program as a child process and gathers its exit code, both outputs and its log file.
// GoogleTest builds a new fixture for each test, so the temporary folders start empty; several
// runs inside one test share them, which is why loops that read the log first remove AppData.
class StartupTest : public ::testing::Test {
 protected:
  Outcome start(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                Stdout stdout_mode = Stdout::File) {
    std::vector<std::string> env = {"TOLVANE_PLATFORM_ROOT=" + root_.path().string(),
                                    "HOME=" + home_.path().string(), "SystemRoot=C:\\Windows",
                                    "SystemDrive=C:"};
    // An extra entry replaces the default of the same name. The name keeps its '=', so "HOME=/x"
    // drops the default "HOME=..." but would leave a "HOMEDRIVE=" entry alone. Each extra has to
    // contain an '='.
    for (const auto& extra : extra_env) {
      std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }
    args.insert(args.begin(), binary().string());
    fs::path out = io_ / "out", err = io_ / "err";
    fs::remove(out);
    fs::remove(err);

    test::SpawnOptions options;
    options.env = env;
    options.output = out;
    options.error_output = err;
    UniqueFd broken_pipe;
    if (stdout_mode == Stdout::Closed) options.close_fds = {STDOUT_FILENO};
    if (stdout_mode == Stdout::BrokenPipe) {
      int pipe_fds[2];
      // With O_CLOEXEC neither pipe end passes into the child by mere inheritance; the write end
      // is handed over on purpose, through stdout_fd.
      EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
      ::close(pipe_fds[0]);
      broken_pipe.reset(pipe_fds[1]);
      options.stdout_fd = broken_pipe.get();
    }
    test::Child child;
    // Not a fatal assertion, because GoogleTest's ASSERT macros need a function that returns void.
    EXPECT_THAT(child.start(args, options), test::IsOk());
    // The write end has to stay open until the child has been started; the parent's copy is of no
    // use after that.
    broken_pipe.reset();
    const auto ended = child.wait();
    Outcome o;
    o.exit_code = ended.value_or(-1);
    o.out = test::read_file(out);
    o.err = test::read_file(err);
    return o;
  }

  fs::path log_dir() const { return home_ / "AppData" / "Local" / "com.velmora.tolvane-ui" / "Logs"; }

  // The one log file, or nullopt when there is none.
  std::optional<std::string> log() const {
    if (!fs::exists(log_dir())) return std::nullopt;
    std::vector<fs::path> files(fs::directory_iterator(log_dir()), fs::directory_iterator{});
    EXPECT_EQ(files.size(), 1u);
    // The failure is already recorded; nullopt makes the caller's ASSERT_TRUE stop there, and
    // files[0] is not touched when the folder is empty.
    if (files.size() != 1) return std::nullopt;
    std::string prefix = "tolvane-ui_" + win::user_name().value() + ".log.";
    EXPECT_EQ(files[0].filename().string().substr(0, prefix.size()), prefix);
    return test::read_file(files[0]);
  }

  // Creates an empty marker file on the simulated drive, the folder "drive" under the platform
  // root. The unnamed stream creates the file and closes it at once.
  void disable() {
    fs::create_directories(root_.path() / "drive" / "Program Files (x86)" / "Velmora");
    std::ofstream(root_.path() / "drive" / "Program Files (x86)" / "Velmora" / "tolvane-ui-disable");
  }

  test::TempDir root_, home_, io_;
};

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The switch counts in first place whatever follows it, hence "--version x"; "-V" and "x -v" are
// among the normal starts further down. The runs share one home, so a log folder left by an
// earlier one would fail the later checks too.
TEST_F(StartupTest, VersionSwitchPrintsAndLogsNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"-v"}, {"version"}, {"--version"}, {"--version", "x"}};
  for (const auto& args : cases) {
    auto o = start(args);
    EXPECT_EQ(o.exit_code, 0) << args[0];
    EXPECT_EQ(o.out, "Agent tray version: 2.6.13\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(home_ / "AppData")) << "no log file for the version switch";
  }
}

TEST_F(StartupTest, VersionSwitchWithoutConsoleIsSilent) {
  auto o = start({"--version"}, {}, Stdout::Closed);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(home_ / "AppData"));
}

// Without a display the start goes as far as building the application.
constexpr char kNoDisplay[] = "Error while running the app: cannot open the X display\n";

TEST_F(StartupTest, OtherArgumentsStartNormally) {
  const std::vector<std::vector<std::string>> cases = {{}, {"-V"}, {"--Version"}, {"x", "-v"}};
  for (const auto& args : cases) {
    // log() insists on a single file, and the content checked has to come from this run.
    fs::remove_all(home_ / "AppData");
    auto o = start(args);
    EXPECT_EQ(o.exit_code, 101);
    EXPECT_EQ(o.err, kNoDisplay);
    auto content = log();
    ASSERT_TRUE(content);
    EXPECT_TRUE(has(*content, " INFO tolvane_ui_lib: Logging initialized\n"));
    EXPECT_TRUE(has(*content, " INFO tolvane_ui_lib: Starting tolvane-ui, version: 2.6.13\n"));
    EXPECT_TRUE(
        has(*content, " ERROR tolvane_ui_lib: Error while running the app: cannot open the X display\n"))
        << *content;
    EXPECT_FALSE(has(*content, "disabled"));
    // NO_COLOR is unset here, so standard output holds escape codes; the bare message is matched
    // without its level.
    EXPECT_TRUE(has(o.out, "Starting tolvane-ui, version: 2.6.13"));
  }
}

TEST_F(StartupTest, DisableMarkerStopsTheStart) {
  disable();
  auto o = start({});
  // Being disabled ends as success, before the missing display could turn the result into 101.
  EXPECT_EQ(o.exit_code, 0);
  auto content = log();
  ASSERT_TRUE(content);
  EXPECT_TRUE(has(*content, " INFO tolvane_ui_lib: Not starting tolvane-ui as it is disabled.\n"));
  EXPECT_FALSE(has(*content, "Starting tolvane-ui, version"));
  std::string dir = (root_.path() / "drive" / "Program Files (x86)").string();
  EXPECT_TRUE(has(*content, "INFO tolvane_ui_lib: program files dir: \"" + dir + "\"\n"));
}

TEST_F(StartupTest, MalformedFilterEndsWithCode101BeforeAnyLog) {
  auto o = start({}, {"TOLVANE_LOG=tolvane_ui_lib=noisy"});
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_EQ(o.err,
            "Failed to initialize logging: invalid filter directive \"tolvane_ui_lib=noisy\": unknown level "
            "\"noisy\"\n");
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(home_ / "AppData")) << "no log file";
}

TEST_F(StartupTest, ColoursOnStandardOutputOnly) {
  struct Case {
    std::vector<std::string> env;
    bool coloured;
  };
  // An empty NO_COLOR counts as unset; the value 1 turns the colours off. The log file stays plain
  // in all three cases.
  const Case cases[] = {{{}, true}, {{"NO_COLOR="}, true}, {{"NO_COLOR=1"}, false}};
  for (const auto& c : cases) {
    fs::remove_all(home_ / "AppData");
    auto o = start({}, c.env);
    EXPECT_EQ(has(o.out, "\x1b["), c.coloured) << (c.env.empty() ? "unset" : c.env[0]);
    EXPECT_TRUE(has(o.out, "Logging initialized"));
    auto content = log();
    ASSERT_TRUE(content);
    EXPECT_FALSE(has(*content, "\x1b"));
  }
}

TEST_F(StartupTest, FilterVariableReachesBothOutputs) {
  auto o = start({}, {"TOLVANE_LOG=tolvane_ui_lib=off", "NO_COLOR=1"});
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_EQ(o.out, "");
  auto content = log();
  ASSERT_TRUE(content);
  // The file is created even when the filter lets nothing through: the content is empty, not
  // nullopt.
  EXPECT_EQ(*content, "");
}

TEST_F(StartupTest, BrokenStandardOutputDoesNotStopTheProgram) {
  auto o = start({}, {}, Stdout::BrokenPipe);
  // Death by SIGPIPE would show up as -1; 101 with the usual message means the program got as far
  // as the missing display.
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_EQ(o.err, kNoDisplay);
  auto content = log();
  ASSERT_TRUE(content);
  EXPECT_TRUE(has(*content, "Starting tolvane-ui, version: 2.6.13"));
}

TEST_F(StartupTest, LogFolderOthersMayWriteToIsReportedInTheLog) {
  const std::string warning =
      " WARN tolvane_ui_lib: The log folder \"" + log_dir().string() + "\" can be written by other users\n";
  struct Case {
    fs::perms perms;
    bool reported;
  };
  // Modes 0750 and 0777; the trace prints them in decimal, as 488 and 511.
  const Case cases[] = {{fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, false},
                        {fs::perms::all, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.perms));
    fs::remove_all(home_ / "AppData");
    fs::create_directories(log_dir());
    // Set explicitly, because the umask may take bits away when the folder is created.
    fs::permissions(log_dir(), c.perms);
    // The warning is matched together with its level on standard output too, where colour codes
    // could break up the text.
    auto o = start({}, {"NO_COLOR=1"});
    EXPECT_EQ(o.exit_code, 101);
    auto content = log();
    ASSERT_TRUE(content);
    EXPECT_EQ(has(*content, warning), c.reported);
    EXPECT_EQ(has(o.out, warning), c.reported);
    EXPECT_TRUE(has(*content, "Starting tolvane-ui, version: 2.6.13"));
  }
}

TEST_F(StartupTest, MissingProfileEndsWithCode101) {
  fs::path file = io_ / "not-a-folder";
  std::ofstream(file) << "x";
  // HOME now names a regular file, so no folder can be made below it and the log has nowhere to
  // go.
  auto o = start({}, {"HOME=" + file.string()});
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_EQ(o.err, "Failed to initialize logging: Not a directory\n");
}

}  // namespace
}  // namespace tolvane
