/*
 * Checks that a record sent to the default logger comes out as a key=value text line and as a JSON
 * line. The line tests put in memory writers, a fixed clock and a fixed zone, so that whole lines
 * can be compared; the folder tests let ConfigDefaultLog open real files in a temporary folder and
 * read them back. Each set-up replaces the default logger, so records go to the one configured
 * last.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "internal/logging/logging.h"
#include "logging/context_handler.h"
#include "slog/slog.h"
#include "testing/matchers.h"
#include "testing/test_env.h"

namespace watchdog {

namespace slog = tolvane::slog;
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

// Constructing one is enough to redirect the default logger. The writers are shared with it, so a
// test can read the lines here while the logger still holds them.
struct Installed {
  std::shared_ptr<MemoryWriter> text = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> json = std::make_shared<MemoryWriter>();
  explicit Installed(seconds offset) {
    logging::configureLogging(text, json, fixed_clock(), slog::fixed_zone(offset));
  }
};

TEST(LogLines, GoldenInUtcAndIndia) {
  struct Case {
    seconds offset;
    std::string text, json_time;
  };
  // Both rows are the same instant: 05:06:07 UTC plus 5:30 is 10:36:07. Text times stop at
  // milliseconds, JSON times keep all nine digits.
  const Case cases[] = {
      {seconds(0), "time=2026-03-04T05:06:07.123Z", "2026-03-04T05:06:07.123456789Z"},
      {hours(5) + minutes(30), "time=2026-03-04T10:36:07.123+05:30", "2026-03-04T10:36:07.123456789+05:30"},
  };
  for (const auto& c : cases) {
    Installed logs(c.offset);
    // The record names the line on which the call starts, so the call has to stay directly below
    // this one.
    int line = __LINE__ + 1;
    slog::warn(nullptr, "failed to kill process",
               {slog::str("user_id", "S-1-22-1-1000"), slog::err("error", tolvane::Error("access denied")),
                slog::i64("process_id", 42), slog::boolean("ok", false), slog::bytes("raw", "hi"),
                slog::time("at", fixed_time())});
    ASSERT_EQ(logs.text->lines.size(), 1u);
    // substr(5) drops "time=": the `at` attribute holds the clock's own instant and must be
    // printed in the same zone and precision.
    EXPECT_EQ(logs.text->lines[0], c.text +
                                       " level=WARN msg=\"failed to kill process\" user_id=S-1-22-1-1000 "
                                       "error=\"access denied\" process_id=42 ok=false raw=\"hi\" at=" +
                                       c.text.substr(5) + "\n");
    ASSERT_EQ(logs.json->lines.size(), 1u);
    const std::string& j = logs.json->lines[0];
    std::string source_prefix =
        "{\"time\":\"" + c.json_time + "\",\"level\":\"WARN\",\"source\":{\"function\":\"";
    // rfind from position 0 can match only at the start. The function name that follows is spelled
    // differently by different compilers, so only the head and the tail around it are compared.
    ASSERT_EQ(j.rfind(source_prefix, 0), 0u) << j;
    // Raw bytes are base64 in JSON, "hi" becoming "aGk=", while the text line shows them as a
    // quoted string.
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
  // Attributes from the context come after the record's own. The backslash stays single and
  // unquoted in text but is doubled in JSON.
  EXPECT_EQ(logs.text->lines.back(), "time=2026-03-04T05:06:07.123Z level=INFO msg=\"\" a=1 path=C:\\x\n");
  EXPECT_NE(logs.json->lines.back().find("\"msg\":\"\",\"pid\":" + std::to_string(getpid()) +
                                         ",\"a\":\"1\",\"path\":\"C:\\\\x\"}"),
            std::string::npos);

  // A value of another kind under the private key counts as no attributes.
  auto odd = Context::with_value(Context::background(), "other", 5);
  EXPECT_TRUE(logging::ExtractAttributes(odd).empty());

  // A plain line becomes an INFO record: its trailing newline is dropped, and its JSON has no
  // "source" part.
  slog::printf_line("failed creating service: boom\n");
  EXPECT_EQ(logs.text->lines.back(),
            "time=2026-03-04T05:06:07.123Z level=INFO msg=\"failed creating service: boom\"\n");
  EXPECT_EQ(logs.json->lines.back(),
            "{\"time\":\"2026-03-04T05:06:07.123456789Z\",\"level\":\"INFO\",\"msg\":"
            "\"failed creating service: boom\",\"pid\":" +
                std::to_string(getpid()) + "}\n");
}

using tolvane::test::read_file;
using tolvane::test::TempDir;

TEST(ConfigDefaultLog, FolderCreation) {
  TempDir dir;
  EXPECT_TRUE(logging::ConfigDefaultLog(dir.path()));  // existing folder
  // The parent "no" does not exist, and the error shows that missing parents are not created.
  // Further down, "logs" is created because its parent is there.
  auto missing = logging::ConfigDefaultLog(dir / "no" / "tolvane");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "mkdir " + (dir / "no" / "tolvane").string() + ": No such file or directory");

  std::ofstream(dir / "tolvane") << "a file";
  // A plain file where the folder should be is not an error, and it must keep its content.
  ASSERT_TRUE(logging::ConfigDefaultLog(dir / "tolvane"));
  slog::info(nullptr, "lost");  // every write fails, silently
  EXPECT_EQ(read_file(dir / "tolvane"), "a file");

  ASSERT_TRUE(logging::ConfigDefaultLog(dir / "logs"));
  slog::debug(nullptr, "only json");
  slog::info(nullptr, "both");
  // The debug record may appear only in the JSON file; the info record shows that the text file
  // does get written.
  EXPECT_EQ(read_file(dir / "logs" / "watchdog.log").find("only json"), std::string::npos);
  EXPECT_NE(read_file(dir / "logs" / "watchdog.log").find("msg=both"), std::string::npos);
  EXPECT_NE(read_file(dir / "logs" / "watchdog_debug.log").find("\"msg\":\"only json\""), std::string::npos);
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
    // Set in a separate step because the umask would trim the mode given at creation. The sticky
    // bit in 01777 limits deleting and renaming, not adding files, so that folder is reported too.
    fs::permissions(logs, c.mode, fs::perm_options::replace);
    ASSERT_THAT(logging::ConfigDefaultLog(logs), tolvane::test::IsOk());
    std::string text = read_file(logs / "watchdog.log");
    // The warning lands in the text log of the very folder it is about. Comparing with `reported`
    // also checks that it is absent for 0755.
    EXPECT_EQ(text.find("level=WARN msg=\"the log folder can be written by other users\" path=" +
                        logs.string()) != std::string::npos,
              c.reported)
        << text;
  }
}

}  // namespace
}  // namespace watchdog
