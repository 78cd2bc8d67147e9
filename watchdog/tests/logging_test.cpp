#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>

#include <unistd.h>

#include "base/fd.h"
#include "internal/logging/logging.h"
#include "internal/rotate/rotate.h"
#include "internal/slog/slog.h"
#include "logging/context_handler.h"
#include "testing/matchers.h"
#include "testing/test_env.h"

namespace watchdog {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

struct MemoryWriter : slog::Writer {
  std::vector<std::string> lines;
  tolvane::Status write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
};

// 2026-03-04 05:06:07.123456789 UTC
slog::TimePoint fixed_time() {
  return slog::TimePoint(sys_days(year(2026) / 3 / 4)) + hours(5) + minutes(6) + seconds(7) +
         nanoseconds(123456789);
}

slog::Clock fixed_clock() {
  return [] { return fixed_time(); };
}

struct Installed {
  std::shared_ptr<MemoryWriter> text = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> json = std::make_shared<MemoryWriter>();
  explicit Installed(seconds offset) {
    logging::configureLogging(text, json, fixed_clock(), slog::fixed_zone(offset));
  }
};

TEST(TextQuoting, ValuesAndKeys) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Windows\\tolvane.exe", "C:\\Windows\\tolvane.exe"},
      {"C:\\Program Files\\x", "\"C:\\\\Program Files\\\\x\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"bad\xff", "\"bad\\xff\""},
      {"r\xef\xbf\xbd", "\"r\xef\xbf\xbd\""},   // U+FFFD forces quotes, stays as it is
      {"caf\xc3\xa9", "caf\xc3\xa9"},           // printable non-ASCII stays bare
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},      // a non-ASCII space
      {"zw\xe2\x80\x8bsp", "\"zw\\u200bsp\""},  // an unprintable format character
      {"del\x7f", "del\x7f"},
  };
  for (const auto& c : cases) {
    MemoryWriter w;
    auto h = std::make_shared<slog::TextHandler>(std::shared_ptr<slog::Writer>(&w, [](auto*) {}),
                                                 slog::Level::Info, slog::fixed_zone(seconds(0)));
    slog::Record r{
        fixed_time(), slog::Level::Info, "m", std::nullopt, {slog::str("k", c.in), slog::str(c.in, "v")}};
    ASSERT_TRUE(h->handle(Context::background(), r));
    EXPECT_EQ(w.lines.at(0),
              "time=2026-03-04T05:06:07.123Z level=INFO msg=m k=" + c.out + " " + c.out + "=v\n")
        << c.in;
  }
}

TEST(JsonEscaping, Strings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"<&>", "\"<&>\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slog::json_escape(c.in), c.out) << c.in;
}

TEST(LogLines, GoldenInUtcAndIndia) {
  struct Case {
    seconds offset;
    std::string text, json_time;
  };
  const Case cases[] = {
      {seconds(0), "time=2026-03-04T05:06:07.123Z", "2026-03-04T05:06:07.123456789Z"},
      {hours(5) + minutes(30), "time=2026-03-04T10:36:07.123+05:30", "2026-03-04T10:36:07.123456789+05:30"},
  };
  for (const auto& c : cases) {
    Installed logs(c.offset);
    int line = __LINE__ + 1;
    slog::warn(nullptr, "failed to kill process",
               {slog::str("user_id", "S-1-22-1-1000"), slog::err("error", tolvane::Error("access denied")),
                slog::i64("process_id", 42), slog::boolean("ok", false), slog::bytes("raw", "hi"),
                slog::time("at", fixed_time())});
    ASSERT_EQ(logs.text->lines.size(), 1u);
    EXPECT_EQ(logs.text->lines[0], c.text +
                                       " level=WARN msg=\"failed to kill process\" user_id=S-1-22-1-1000 "
                                       "error=\"access denied\" process_id=42 ok=false raw=\"hi\" at=" +
                                       c.text.substr(5) + "\n");
    ASSERT_EQ(logs.json->lines.size(), 1u);
    const std::string& j = logs.json->lines[0];
    std::string source_prefix =
        "{\"time\":\"" + c.json_time + "\",\"level\":\"WARN\",\"source\":{\"function\":\"";
    ASSERT_EQ(j.rfind(source_prefix, 0), 0u) << j;
    std::string tail =
        "\",\"file\":\"" + std::string(__FILE__) + "\",\"line\":" + std::to_string(line) +
        "},\"msg\":\"failed to kill process\",\"pid\":" + std::to_string(getpid()) +
        ",\"user_id\":\"S-1-22-1-1000\",\"error\":\"access denied\",\"process_id\":42,\"ok\":false,"
        "\"raw\":\"aGk=\",\"at\":\"" +
        c.json_time + "\"}\n";
    ASSERT_GE(j.size(), tail.size());
    EXPECT_EQ(j.substr(j.size() - tail.size()), tail);
  }
}

TEST(LogLines, LevelsContextAttributesAndPlainLines) {
  Installed logs(seconds(0));
  slog::debug(nullptr, "InstallationType", {slog::str("value", "Client")});
  EXPECT_TRUE(logs.text->lines.empty());
  ASSERT_EQ(logs.json->lines.size(), 1u);

  auto ctx = logging::WithAttributes(Context::background(), {slog::str("path", "C:\\x")});
  slog::info(ctx, "", {slog::str("a", "1")});
  EXPECT_EQ(logs.text->lines.back(), "time=2026-03-04T05:06:07.123Z level=INFO msg=\"\" a=1 path=C:\\x\n");
  EXPECT_NE(logs.json->lines.back().find("\"msg\":\"\",\"pid\":" + std::to_string(getpid()) +
                                         ",\"a\":\"1\",\"path\":\"C:\\\\x\"}"),
            std::string::npos);

  // A value of another kind under the private key counts as no attributes.
  auto odd = Context::with_value(Context::background(), "other", 5);
  EXPECT_TRUE(logging::ExtractAttributes(odd).empty());

  slog::printf_line("failed creating service: boom\n");
  EXPECT_EQ(logs.text->lines.back(),
            "time=2026-03-04T05:06:07.123Z level=INFO msg=\"failed creating service: boom\"\n");
  EXPECT_EQ(logs.json->lines.back(),
            "{\"time\":\"2026-03-04T05:06:07.123456789Z\",\"level\":\"INFO\",\"msg\":"
            "\"failed creating service: boom\",\"pid\":" +
                std::to_string(getpid()) + "}\n");
}

TEST(LogLines, JsonTimeDropsTrailingZeros) {
  auto t = slog::TimePoint(sys_days(year(2026) / 1 / 1));
  EXPECT_EQ(slog::format_time_nano(t, seconds(0)), "2026-01-01T00:00:00Z");
  EXPECT_EQ(slog::format_time_nano(t + milliseconds(120), -hours(8)), "2025-12-31T16:00:00.12-08:00");
  EXPECT_EQ(slog::format_time_millis(t + nanoseconds(999999), seconds(0)), "2026-01-01T00:00:00.000Z");
}

using tolvane::test::read_file;
using tolvane::test::TempDir;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

TEST(Rotation, BackupNamesAreUtc) {
  EXPECT_EQ(rotate::backup_name("/x/watchdog_debug.log", fixed_time()).string(),
            "/x/watchdog_debug-2026-03-04T05-06-07.123.log");
  EXPECT_EQ(
      rotate::time_from_name("watchdog-2026-03-04T05-06-07.123.log", "/x/watchdog.log"),
      slog::TimePoint(sys_days(year(2026) / 3 / 4)) + hours(5) + minutes(6) + seconds(7) + milliseconds(123));
  for (const char* other : {"watchdog_debug-2026-03-04T05-06-07.123.log", "watchdog-2026-03-04T05-06-07.log",
                            "watchdog-2026-13-04T05-06-07.123.log", "watchdog-2026-03-04T05-06-07.123.txt"}) {
    EXPECT_FALSE(rotate::time_from_name(other, "/x/watchdog.log")) << other;
  }
}

TEST(Rotation, AtTheLimitWithFirstWriteRule) {
  struct Case {
    std::string existing;  // content before the writer starts
    bool rotates_first;
  };
  // Limit 20 bytes, first line 5 bytes: an existing 15-byte file reaches the limit and rotates first;
  // 14 bytes does not.
  const Case cases[] = {{std::string(15, 'x'), true}, {std::string(14, 'x'), false}, {"", false}};
  for (const auto& c : cases) {
    TempDir dir;
    fs::path log = dir / "watchdog.log";
    if (!c.existing.empty()) std::ofstream(log) << c.existing;
    rotate::RotatingWriter w({log, 20, 5, hours(24 * 28), fixed_clock()});
    ASSERT_TRUE(w.write("abcd\n"));
    w.wait_for_cleanup();
    std::string old = "watchdog-2026-03-04T05-06-07.123.log";
    if (c.rotates_first) {
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"watchdog.log", old}));
      EXPECT_EQ(read_file(dir / old), c.existing);
      EXPECT_EQ(read_file(log), "abcd\n");
    } else {
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"watchdog.log"});
      EXPECT_EQ(read_file(log), c.existing + "abcd\n");
    }
  }
}

TEST(Rotation, LaterWritesRotateOnlyPastTheLimit) {
  TempDir dir;
  fs::path log = dir / "watchdog.log";
  auto now = fixed_time();
  rotate::RotatingWriter w({log, 10, 5, hours(24 * 28), [&] { return now; }});
  ASSERT_TRUE(w.write("1234\n"));
  ASSERT_TRUE(w.write("abcd\n"));  // exactly 10 bytes: no rotation
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
  w.wait_for_cleanup();  // the clean-up reads the clock
  now += seconds(1);
  ASSERT_TRUE(w.write("z\n"));
  EXPECT_EQ(read_file(dir / "watchdog-2026-03-04T05-06-08.123.log"), "1234\nabcd\n");
  EXPECT_EQ(read_file(log), "z\n");
  auto too_long = w.write(std::string(11, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "write length 11 exceeds maximum file size 10");
  w.wait_for_cleanup();
}

TEST(Rotation, RetentionKeepsFiveNewestAndDropsOldOnes) {
  TempDir dir;
  fs::path log = dir / "watchdog.log";
  auto now = fixed_time();
  // Eight old files of this log, a day apart, the oldest 40 days back; old files of the other log and
  // unrelated names must survive.
  for (int d : {40, 35, 30, 29, 6, 5, 4, 3}) {
    std::ofstream(rotate::backup_name(log, now - hours(24 * d))) << "old";
  }
  std::ofstream(dir / "watchdog_debug-2026-01-01T00-00-00.000.log") << "other log";
  std::ofstream(dir / "watchdog-notes.log") << "unrelated";
  rotate::RotatingWriter w({log, 1000, 5, hours(24 * 28), [&] { return now; }});
  ASSERT_TRUE(w.write("line\n"));
  w.wait_for_cleanup();
  std::set<std::string> expected{"watchdog.log", "watchdog_debug-2026-01-01T00-00-00.000.log",
                                 "watchdog-notes.log"};
  for (int d : {6, 5, 4, 3})
    expected.insert(rotate::backup_name(log, now - hours(24 * d)).filename().string());
  // The fifth newest (29 days) is kept by count but is older than 28 days.
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(ConfigDefaultLog, FolderCreation) {
  TempDir dir;
  EXPECT_TRUE(logging::ConfigDefaultLog(dir.path()));  // existing folder
  auto missing = logging::ConfigDefaultLog(dir / "no" / "tolvane");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "mkdir " + (dir / "no" / "tolvane").string() + ": No such file or directory");

  std::ofstream(dir / "tolvane") << "a file";
  ASSERT_TRUE(logging::ConfigDefaultLog(dir / "tolvane"));
  slog::info(nullptr, "lost");  // every write fails, silently
  EXPECT_EQ(read_file(dir / "tolvane"), "a file");

  ASSERT_TRUE(logging::ConfigDefaultLog(dir / "logs"));
  slog::debug(nullptr, "only json");
  slog::info(nullptr, "both");
  EXPECT_EQ(read_file(dir / "logs" / "watchdog.log").find("only json"), std::string::npos);
  EXPECT_NE(read_file(dir / "logs" / "watchdog.log").find("msg=both"), std::string::npos);
  EXPECT_NE(read_file(dir / "logs" / "watchdog_debug.log").find("\"msg\":\"only json\""), std::string::npos);
}

// The writer may run as root in a folder that others can write to: nothing planted under a log's name
// is written through, truncated or moved.
TEST(Rotation, PlantedFilesAreNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"link to a file",
       [](const fs::path& log, const fs::path& outside) {
         std::ofstream(outside / "victim") << "precious";
         fs::create_symlink(outside / "victim", log);
       }},
      {"link to a missing file",
       [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside / "created", log); }},
      {"link to a large file",
       [](const fs::path& log, const fs::path& outside) {
         std::ofstream(outside / "victim") << std::string(64, 'x');  // past the limit: would rotate
         fs::create_symlink(outside / "victim", log);
       }},
      {"FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
      {"folder", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
  };
  for (const auto& c : cases) {
    TempDir dir, outside;
    fs::path log = dir / "watchdog.log";
    c.plant(log, outside.path());
    // A reader on the FIFO, so that a write through it would not block but arrive.
    tolvane::UniqueFd reader;
    if (fs::is_fifo(fs::symlink_status(log))) reader.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
    auto before = names_in(dir.path());
    const std::string victim = read_file(outside / "victim");
    rotate::RotatingWriter w({log, 20, 5, hours(24 * 28), fixed_clock()});
    EXPECT_FALSE(w.write("line\n")) << c.name;
    EXPECT_FALSE(w.write("line\n")) << c.name;
    w.wait_for_cleanup();
    EXPECT_EQ(names_in(dir.path()), before) << c.name;
    EXPECT_EQ(read_file(outside / "victim"), victim) << c.name;
    EXPECT_FALSE(fs::exists(outside / "created")) << c.name;
    if (reader) {
      char buf[16];
      EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 0) << "nothing arrived through the FIFO";
    }
  }
}

TEST(ConfigDefaultLog, AFolderOthersCanWriteToIsReported) {
  struct Case {
    fs::perms mode;
    bool reported;
  };
  const Case cases[] = {
      {fs::perms(0755), false},
      {fs::perms(0777), true},
      {fs::perms(01777), true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path logs = dir / "tolvane";
    fs::create_directory(logs);
    fs::permissions(logs, c.mode, fs::perm_options::replace);
    ASSERT_THAT(logging::ConfigDefaultLog(logs), tolvane::test::IsOk());
    std::string text = read_file(logs / "watchdog.log");
    EXPECT_EQ(text.find("level=WARN msg=\"the log folder can be written by other users\" path=" +
                        logs.string()) != std::string::npos,
              c.reported)
        << text;
  }
}

}  // namespace
}  // namespace watchdog
