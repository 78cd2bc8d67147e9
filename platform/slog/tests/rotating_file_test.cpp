#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "base/fd.h"
#include "slog/rotating_file.h"
#include "testing/test_env.h"

namespace tolvane::slog {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// 2026-03-04 05:06:07.123456789 UTC
TimePoint fixed_time() {
  return TimePoint(sys_days(year(2026) / 3 / 4)) + hours(5) + minutes(6) + seconds(7) +
         nanoseconds(123456789);
}

Clock fixed_clock() {
  return [] { return fixed_time(); };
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
  EXPECT_EQ(backup_name("/x/watchdog_debug.log", fixed_time()).string(),
            "/x/watchdog_debug-2026-03-04T05-06-07.123.log");
  EXPECT_EQ(time_from_name("watchdog-2026-03-04T05-06-07.123.log", "/x/watchdog.log"),
            TimePoint(sys_days(year(2026) / 3 / 4)) + hours(5) + minutes(6) + seconds(7) + milliseconds(123));
  for (const char* other : {"watchdog_debug-2026-03-04T05-06-07.123.log", "watchdog-2026-03-04T05-06-07.log",
                            "watchdog-2026-13-04T05-06-07.123.log", "watchdog-2026-03-04T05-06-07.123.txt"}) {
    EXPECT_FALSE(time_from_name(other, "/x/watchdog.log")) << other;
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
    RotatingFileWriter w({log, 20, 5, hours(24 * 28), fixed_clock()});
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
  RotatingFileWriter w({log, 10, 5, hours(24 * 28), [&] { return now; }});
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
  EXPECT_EQ(too_long.error().message(), "write length 11 exceeds maximum file size 10");
  w.wait_for_cleanup();
}

TEST(Rotation, RetentionKeepsFiveNewestAndDropsOldOnes) {
  TempDir dir;
  fs::path log = dir / "watchdog.log";
  auto now = fixed_time();
  // Eight old files of this log, a day apart, the oldest 40 days back; old files of the other log and
  // unrelated names must survive.
  for (int d : {40, 35, 30, 29, 6, 5, 4, 3}) {
    std::ofstream(backup_name(log, now - hours(24 * d))) << "old";
  }
  std::ofstream(dir / "watchdog_debug-2026-01-01T00-00-00.000.log") << "other log";
  std::ofstream(dir / "watchdog-notes.log") << "unrelated";
  RotatingFileWriter w({log, 1000, 5, hours(24 * 28), [&] { return now; }});
  ASSERT_TRUE(w.write("line\n"));
  w.wait_for_cleanup();
  std::set<std::string> expected{"watchdog.log", "watchdog_debug-2026-01-01T00-00-00.000.log",
                                 "watchdog-notes.log"};
  for (int d : {6, 5, 4, 3})
    expected.insert(backup_name(log, now - hours(24 * d)).filename().string());
  // The fifth newest (29 days) is kept by count but is older than 28 days.
  EXPECT_EQ(names_in(dir.path()), expected);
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
      {"hard link to a file",
       [](const fs::path& log, const fs::path& outside) {
         std::ofstream(outside / "victim") << "precious";
         fs::create_hard_link(outside / "victim", log);
       }},
      {"folder", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
  };
  for (const auto& c : cases) {
    TempDir dir, outside;
    fs::path log = dir / "watchdog.log";
    c.plant(log, outside.path());
    // A reader on the FIFO, so that a write through it would not block but arrive.
    UniqueFd reader;
    if (fs::is_fifo(fs::symlink_status(log))) reader.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
    auto before = names_in(dir.path());
    const std::string victim = read_file(outside / "victim");
    RotatingFileWriter w({log, 20, 5, hours(24 * 28), fixed_clock()});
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

}  // namespace
}  // namespace tolvane::slog
