/*
 * Checks how log records are filtered, laid out, coloured and written to standard output and a
 * daily file. build_filter turns the TOLVANE_LOG value into a filter, format_record turns a record
 * into text, and build_logging sets up the two outputs that apply them. LoggingDeps supplies the
 * logon name, profile folder, clock and standard output, which lets the setup tests choose them.
 * The tests of filtering, roll-over and pruning hand records straight to the outputs.
 */
#include "src/logging.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/log_capture.h"
#include "testing/test_env.h"

namespace tolvane::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;
using tracing::Level;
using tracing::Record;

// Gives a variable that exists its state: Set for valid UTF-8, NotUnicode otherwise, with the
// bytes kept in both cases. A default EnvVar stands for an unset one. The state has to be settled
// before the move, which may leave the string empty.
EnvVar set_to(std::string value) {
  EnvVar v;
  v.state = is_valid_utf8(value) ? EnvVar::State::Set : EnvVar::State::NotUnicode;
  v.value = std::move(value);
  return v;
}

// The defaults, INFO for everybody and DEBUG for "tolvane_ui", replace directives of the variable
// that have the same target. Among those left, the longest target that begins the record's target
// decides. With "tolvane_ui_lib=error", a WARN from tolvane_ui_lib is hidden by the longer
// directive, while a DEBUG from tolvane_ui_proto matches just "tolvane_ui" and is shown.
TEST(LoggingFilterTest, VariableDirectivesComeFirstAndTheDefaultsReplaceThem) {
  struct Case {
    std::optional<std::string> variable;  // nullopt: unset
    Level level;
    const char* target;
    bool shown;
  };
  const Case cases[] = {
      // unset or empty: the program's own DEBUG, everybody's INFO
      {std::nullopt, Level::Debug, "tolvane_ui_lib", true},
      {std::nullopt, Level::Debug, "tolvane_ui_lib::connection::grpc::bridge", true},
      {std::nullopt, Level::Trace, "tolvane_ui_lib", false},
      {std::nullopt, Level::Debug, "h2::codec", false},
      {std::nullopt, Level::Info, "h2::codec", true},
      {"", Level::Debug, "tolvane_ui_lib", true},
      {"", Level::Debug, "h2", false},
      // a bare level is replaced by the INFO default
      {"warn", Level::Info, "h2", true},
      {"TRACE", Level::Debug, "h2", false},
      {"TRACE", Level::Trace, "tolvane_ui_lib", false},
      // the same target as the program default is replaced by it
      {"tolvane_ui=TRACE", Level::Trace, "tolvane_ui_lib", false},
      {"tolvane_ui=TRACE", Level::Debug, "tolvane_ui_lib", true},
      // a longer target wins over "tolvane_ui=DEBUG"
      {"tolvane_ui_lib=trace", Level::Trace, "tolvane_ui_lib::connection", true},
      {"tolvane_ui_lib=trace", Level::Debug, "h2", false},
      {"tolvane_ui_lib=error", Level::Warn, "tolvane_ui_lib", false},
      {"tolvane_ui_lib=error", Level::Debug, "tolvane_ui_proto", true},
      // other modules can be opened up
      {"h2=debug", Level::Debug, "h2::frame", true},
      {"h2=debug,tolvane_ui_lib::connection=off", Level::Error, "tolvane_ui_lib::connection::conn", false},
  };
  for (const auto& c : cases) {
    EnvVar variable = c.variable ? set_to(*c.variable) : EnvVar{};
    auto filter = build_filter(variable);
    ASSERT_TRUE(filter) << filter.error().message();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.shown)
        << "TOLVANE_LOG=" << c.variable.value_or("<unset>") << " " << tracing::to_string(c.level) << " "
        << c.target;
  }
}

// One bad directive fails the whole variable. In "info,=debug" the first part is valid, yet no
// filter results, and the message quotes the second part alone. A value that is not Unicode gets a
// message about the variable instead of a directive.
TEST(LoggingFilterTest, MalformedVariableIsAnError) {
  struct Case {
    const char* variable;
    const char* message;
  };
  const Case cases[] = {
      {"tolvane_ui_lib=loud", "invalid filter directive \"tolvane_ui_lib=loud\": unknown level \"loud\""},
      {"info,=debug", "invalid filter directive \"=debug\": missing target before \"=\""},
      {"a\xff=info", "TOLVANE_LOG is not valid unicode"},
  };
  for (const auto& c : cases) {
    auto filter = build_filter(set_to(c.variable));
    ASSERT_FALSE(filter) << c.variable;
    EXPECT_EQ(filter.error().message(), c.message);
  }
}

// The record the layout tests start from. Its values stand literally in the expected texts, so a
// change here has to be repeated there.
Record sample_record() {
  Record r;
  // The layout prints six digits of the fraction. These nanoseconds tell cutting from rounding:
  // cut they give .123456, rounded they would give .123457.
  r.time = sys_days{std::chrono::year{2025} / 3 / 5} + 14h + 7min + 9s + 123456789ns;
  r.level = Level::Info;
  r.target = "tolvane_ui_lib::connection::conn";
  r.message = "Connected";
  r.file = "src/connection/conn.cpp";
  r.line = 42;
  r.thread_name = "main";
  r.thread_id = 1;
  return r;
}

// A record is a header line, a location line, one line for each span in list order, and an empty
// line that closes it. Without a message the fields follow the target directly, with no leading
// comma. Without a thread name the id stands alone, and a span without fields gets no "with".
TEST(LoggingLayoutTest, PlainRecords) {
  Record plain = sample_record();

  Record full = sample_record();
  full.level = Level::Warn;
  full.fields = {{"attempt", "3"}, {"error", "gone"}};
  full.thread_name = "";
  full.thread_id = 7;
  full.spans = {{"tolvane_ui_lib::connection", "stream", Level::Info, {{"kind", "commands"}, {"id", "2"}}},
                {"tolvane_ui_lib", "manager", Level::Info, {}}};

  Record fields_only = sample_record();
  fields_only.message = "";
  fields_only.fields = {{"a", "1"}};

  struct Case {
    const Record* record;
    const char* text;
  };
  const Case cases[] = {
      {&plain,
       "  2025-03-05T14:07:09.123456Z  INFO tolvane_ui_lib::connection::conn: Connected\n"
       "    at src/connection/conn.cpp:42 on main ThreadId(1)\n"
       "\n"},
      {&full,
       "  2025-03-05T14:07:09.123456Z  WARN tolvane_ui_lib::connection::conn: Connected, attempt: 3, error: "
       "gone\n"
       "    at src/connection/conn.cpp:42 on ThreadId(7)\n"
       "    in tolvane_ui_lib::connection::stream with kind: commands, id: 2\n"
       "    in tolvane_ui_lib::manager\n"
       "\n"},
      {&fields_only,
       "  2025-03-05T14:07:09.123456Z  INFO tolvane_ui_lib::connection::conn: a: 1\n"
       "    at src/connection/conn.cpp:42 on main ThreadId(1)\n"
       "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_record(*c.record, false), c.text);
}

// INFO and WARN are padded on the left, so the targets of successive records start in the same
// column.
TEST(LoggingLayoutTest, LevelsTakeAFiveCharacterColumn) {
  struct Case {
    Level level;
    const char* column;
  };
  const Case cases[] = {{Level::Trace, "TRACE"},
                        {Level::Debug, "DEBUG"},
                        {Level::Info, " INFO"},
                        {Level::Warn, " WARN"},
                        {Level::Error, "ERROR"}};
  for (const auto& c : cases) {
    Record r = sample_record();
    r.level = c.level;
    // The 36 characters are two of indent, 27 of timestamp, a space, five of level and another
    // space.
    EXPECT_EQ(format_record(r, false).substr(0, 36),
              std::string("  2025-03-05T14:07:09.123456Z ") + c.column + " ");
  }
}

TEST(LoggingLayoutTest, RecordTimestampsFollowTheInjectedClock) {
  // This is the last microsecond of a year, so the slightest carry would change the printed
  // timestamp in all its parts.
  auto fixed = sys_days{std::chrono::year{2030} / 12 / 31} + 23h + 59min + 59s + 999999us;
  tracing::set_clock([&] { return system_clock::time_point(fixed); });
  test::LogCapture sink;
  TLOG_DEBUG("tolvane_ui_lib", "pinned");
  // The lambda refers to a local, so the clock must be given back before the test returns. Doing
  // it ahead of the ASSERT covers an early return too.
  tracing::set_clock(nullptr);
  auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(format_record(records[0], false)
                  .starts_with("  2030-12-31T23:59:59.999999Z DEBUG tolvane_ui_lib: pinned\n    at "));
}

// Unset, empty and non-Unicode values leave the colours on. Text turns them off whatever it says,
// so "false" has the same effect as "1".
TEST(LoggingColourTest, OnlyANonEmptyNoColorTurnsColoursOff) {
  struct Case {
    EnvVar no_color;
    bool colours;
  };
  const Case cases[] = {
      {EnvVar{}, true},         {set_to(""), true},     {set_to("1"), false},
      {set_to("false"), false}, {set_to("\xff"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stdout_colours(c.no_color), c.colours) << c.no_color.value;
}

// The level's colour is used for the level, for the message and, in bold, for the target, while
// the timestamp and the words "at", "on" and "in" are dimmed. Each piece ends with its own reset,
// so no colour runs on into the text after it.
TEST(LoggingColourTest, ColouredLayout) {
  Record r = sample_record();
  r.spans = {{"tolvane_ui_lib", "manager", Level::Info, {}}};
  EXPECT_EQ(format_record(r, true),
            "  \x1b[2m2025-03-05T14:07:09.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[1;32mtolvane_ui_lib::connection::conn:\x1b[0m \x1b[32mConnected\x1b[0m\n"
            "    \x1b[2mat\x1b[0m src/connection/conn.cpp:42 \x1b[2mon\x1b[0m main ThreadId(1)\n"
            "    \x1b[2min\x1b[0m tolvane_ui_lib::manager\n"
            "\n");
  struct Case {
    Level level;
    const char* colour;
  };
  // The padding is inside the coloured part, so the space of " WARN" comes after the escape
  // sequence and not before it.
  const Case cases[] = {{Level::Error, "\x1b[31mERROR"},
                        {Level::Warn, "\x1b[33m WARN"},
                        {Level::Debug, "\x1b[34mDEBUG"},
                        {Level::Trace, "\x1b[35mTRACE"}};
  for (const auto& c : cases) {
    r.level = c.level;
    EXPECT_NE(format_record(r, true).find(c.colour), std::string::npos) << c.colour;
  }
}

// The logger as init_logging builds it, in a temporary profile, with a clock and a standard output the
// test controls.
class LoggingSetupTest : public ::testing::Test {
 protected:
  // Either variable, if set in the shell that starts the tests, would change the filters or
  // colours they expect.
  void SetUp() override { env_.unset("TOLVANE_LOG").unset("NO_COLOR"); }

  // The functions capture the fixture and read its members when called, so adding to now_ also
  // moves the clock of a logger that is already built. The logger must not outlive the fixture; as
  // a local of the test body it doesn't.
  LoggingDeps deps() {
    LoggingDeps d;
    d.logon_name = [this] { return logon_; };
    d.profile_folder = [this]() -> Result<std::string> { return profile_.path().string(); };
    d.clock = [this] { return now_; };
    d.stdout_writer = [this](std::string_view text) { stdout_ += text; };
    return d;
  }
  fs::path logs() const { return log_folder(profile_.path()); }
  // The time is taken from now_ at this call, so a record meant for the next day has to be made
  // after now_ has moved.
  Record record(Level level, std::string target, std::string message) {
    Record r = sample_record();
    r.time = now_;
    r.level = level;
    r.target = std::move(target);
    r.message = std::move(message);
    return r;
  }
  void write_both(const Logging& logging, const Record& r) {
    logging.stdout_output->write(r);
    logging.file_output->write(r);
  }

  test::ScopedEnv env_;
  test::TempDir profile_;
  Result<std::string> logon_ = std::string("alice");
  // One second before midnight UTC, so that adding 1s is enough to reach the next day's file.
  system_clock::time_point now_ = sys_days{std::chrono::year{2025} / 3 / 5} + 23h + 59min + 59s;
  std::string stdout_;
};

TEST_F(LoggingSetupTest, BothOutputsFilterAlikeAndOnlyStandardOutputIsColoured) {
  auto logging = build_logging(deps());
  ASSERT_TRUE(logging) << logging.error().message();
  EXPECT_TRUE(logging->stdout_output->colours());
  EXPECT_FALSE(logging->file_output->colours());
  fs::path file = logs() / "tolvane-ui_alice.log.2025-03-05";
  EXPECT_EQ(logging->file->current_path(), file);

  write_both(*logging, record(Level::Debug, "tolvane_ui_lib::helpers::focus", "own debug"));
  write_both(*logging, record(Level::Trace, "tolvane_ui_lib", "own trace"));
  write_both(*logging, record(Level::Debug, "h2", "their debug"));
  write_both(*logging, record(Level::Info, "h2", "their info"));

  // The logger is still open here, so the text has to reach the file with each write and not just
  // at closing.
  std::string content = test::read_file(file);
  for (const std::string& text : {content, stdout_}) {
    EXPECT_NE(text.find("own debug"), std::string::npos);
    EXPECT_NE(text.find("their info"), std::string::npos);
    EXPECT_EQ(text.find("own trace"), std::string::npos);
    EXPECT_EQ(text.find("their debug"), std::string::npos);
  }
  EXPECT_EQ(content.find('\x1b'), std::string::npos);
  EXPECT_NE(stdout_.find("\x1b[34mDEBUG"), std::string::npos);

  // NO_COLOR comes from the process environment and not from LoggingDeps, so the same deps now
  // give an output without colours.
  env_.set("NO_COLOR", "yes");
  auto plain = build_logging(deps());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->stdout_output->colours());
}

TEST_F(LoggingSetupTest, FileRollsAtUtcMidnight) {
  auto logging = build_logging(deps());
  ASSERT_TRUE(logging);
  logging->file_output->write(record(Level::Info, "tolvane_ui_lib", "before"));
  // The clock and the next record now both stand at 2025-03-06 00:00:00. The write that follows
  // goes to a new file named for that day, and the earlier file keeps just its first record.
  now_ += 1s;
  logging->file_output->write(record(Level::Info, "tolvane_ui_lib", "after"));
  std::string first = test::read_file(logs() / "tolvane-ui_alice.log.2025-03-05");
  std::string second = test::read_file(logs() / "tolvane-ui_alice.log.2025-03-06");
  EXPECT_NE(first.find("before"), std::string::npos);
  EXPECT_EQ(first.find("after"), std::string::npos);
  EXPECT_NE(second.find("  2025-03-06T00:00:00.000000Z  INFO tolvane_ui_lib: after\n"), std::string::npos);
}

TEST_F(LoggingSetupTest, KeepsTwentyEightFilesPruningOnlyAtRollOver) {
  fs::create_directories(logs());
  std::vector<std::string> old;
  for (int day = 1; day <= 28; ++day) {
    old.push_back(fmt::format("tolvane-ui_alice.log.2025-02-{:02}", day));
    std::ofstream(logs() / old.back()) << "old\n";
    // Files made within one tick would share a time and leave their order open, while the checks
    // below need old[0] and old[1] to be the two oldest.
    std::this_thread::sleep_for(10ms);  // file times move with the kernel tick
  }
  auto logging = build_logging(deps());
  ASSERT_TRUE(logging);
  logging->file_output->write(record(Level::Info, "tolvane_ui_lib", "today"));
  // The 28 old files and today's make 29. The one above the limit stays until the next roll-over.
  EXPECT_EQ(std::distance(fs::directory_iterator(logs()), fs::directory_iterator()), 29)
      << "starting on a new day deletes nothing";

  now_ += 1s;
  // With tomorrow's file there would be 30, so the two oldest go and 28 remain, the new one among
  // them.
  logging->file_output->write(record(Level::Info, "tolvane_ui_lib", "tomorrow"));
  EXPECT_EQ(std::distance(fs::directory_iterator(logs()), fs::directory_iterator()), 28);
  EXPECT_FALSE(fs::exists(logs() / old[0]));
  EXPECT_FALSE(fs::exists(logs() / old[1]));
  EXPECT_TRUE(fs::exists(logs() / old[2]));
  EXPECT_TRUE(fs::exists(logs() / "tolvane-ui_alice.log.2025-03-06"));
}

// The logon name is used in the file name, and a failure to read it is replaced by "Unknown". It
// does not stop the build, as a missing profile folder does.
TEST_F(LoggingSetupTest, UnreadableLogonNameGivesUnknown) {
  logon_ = fail(ErrorKind::InvalidData, "Not valid unicode");
  auto logging = build_logging(deps());
  ASSERT_TRUE(logging);
  EXPECT_EQ(logging->file->current_path(), logs() / "tolvane-ui_Unknown.log.2025-03-05");
}

// Write access is what counts, so a folder that others can read and enter is not reported. Group
// write is reported unless the group is 0. Write access for everybody is reported even with the
// sticky bit set and group 0, as in the last case.
TEST_F(LoggingSetupTest, LogFolderOthersMayWriteToIsReported) {
  struct Case {
    fs::perms perms;
    gid_t group;  // of the folder
    bool reported;
  };
  const gid_t other_group = 65534;  // nobody's group
  const Case cases[] = {
      {fs::perms::owner_all, other_group, false},
      {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec,
       other_group, false},
      {fs::perms::owner_all | fs::perms::group_all, other_group, true},
      // root's group is trusted as root is
      {fs::perms::owner_all | fs::perms::group_all, 0, false},
      {fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec, other_group, true},
      {fs::perms::all | fs::perms::sticky_bit, 0, true},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another group takes root";
  fs::create_directories(logs());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.perms)) + " group " + std::to_string(c.group));
    // A uid of -1 leaves the owner as it is, so the cases differ in the group and the permissions
    // alone.
    ASSERT_EQ(::chown(logs().c_str(), static_cast<uid_t>(-1), c.group), 0);
    fs::permissions(logs(), c.perms);
    auto logging = build_logging(deps());
    // Permissions that are too wide don't fail the build. They show up when report_log_folder is
    // called on the finished logger.
    ASSERT_TRUE(logging) << logging.error().message();
    test::LogCapture sink;
    report_log_folder(*logging);
    if (c.reported) {
      EXPECT_EQ(sink.lines(),
                std::vector<std::string>{"WARN tolvane_ui_lib: The log folder " +
                                         quoted_debug(logs().string()) + " can be written by other users"});
    } else {
      EXPECT_TRUE(sink.lines().empty());
    }
  }
}

// Each block breaks one step of the build. What would disturb the next block is undone at the end,
// so a new block has to do the same or come last.
TEST_F(LoggingSetupTest, Failures) {
  {
    auto d = deps();
    // The text of this error does not reach the caller, who gets the fixed message about the home
    // directory.
    d.profile_folder = []() -> Result<std::string> { return fail(ErrorKind::NotFound, "no home"); };
    auto logging = build_logging(d);
    ASSERT_FALSE(logging);
    EXPECT_EQ(logging.error().message(), "Could not find home directory");
  }
  {
    env_.set("TOLVANE_LOG", "tolvane_ui_lib=chatty");
    auto logging = build_logging(deps());
    ASSERT_FALSE(logging);
    EXPECT_EQ(logging.error().message(),
              "invalid filter directive \"tolvane_ui_lib=chatty\": unknown level \"chatty\"");
    EXPECT_FALSE(fs::exists(profile_ / "AppData")) << "nothing is created before the filters parse";
    env_.unset("TOLVANE_LOG");
  }
  {
    // The log folder lies below AppData, so a plain file of that name keeps the folders from being
    // created.
    std::ofstream(profile_ / "AppData") << "a file where a folder should be";
    auto logging = build_logging(deps());
    ASSERT_FALSE(logging);
    EXPECT_EQ(logging.error().message(), "Not a directory");
    fs::remove(profile_ / "AppData");
  }
  {
    // This puts a folder where today's log file belongs. The folders above it exist, so it is the
    // opening of the file that fails, and the message has to name it.
    fs::create_directories(logs() / "tolvane-ui_alice.log.2025-03-05");
    auto logging = build_logging(deps());
    ASSERT_FALSE(logging);
    EXPECT_NE(logging.error().message().find("tolvane-ui_alice.log.2025-03-05"), std::string::npos)
        << logging.error().message();
  }
}

// The words are matched with their case, and one that is not recognized becomes Info instead of
// being dropped. "Error" with a capital letter is therefore logged as Info, as is an empty level.
TEST(FrontendRecordTest, LevelWordsMapToRecordLevels) {
  struct Case {
    const char* level;
    Level record_level;
  };
  const Case cases[] = {
      {"error", Level::Error}, {"warn", Level::Warn},  {"debug", Level::Debug},
      {"log", Level::Info},    {"Error", Level::Info}, {"", Level::Info},
  };
  for (const auto& c : cases) {
    test::LogCapture sink;
    log_frontend(c.level, "page says hi");
    auto records = sink.records();
    ASSERT_EQ(records.size(), 1u) << c.level;
    EXPECT_EQ(records[0].level, c.record_level) << c.level;
    EXPECT_EQ(records[0].target, "tolvane_ui_lib");
    EXPECT_EQ(records[0].message, "[FRONTEND] page says hi");
  }
}

}  // namespace
}  // namespace tolvane::lib
