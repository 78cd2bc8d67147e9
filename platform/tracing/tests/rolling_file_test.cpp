#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tracing/rolling_file.h"

namespace tolvane::tracing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RollingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rolling_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  RollingFileWriter::Clock clock() {
    return [this] { return now_; };
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.insert(e.path().filename().string());
    return out;
  }
  // A file whose creation order is given by the order of the calls; names and creation order disagree
  // on purpose so that pruning by name would pick the wrong files.
  void make_old_file(const std::string& name) {
    std::ofstream(dir_ / name) << "old\n";
    // File times advance with the kernel's tick (a few ms): keep creation times apart.
    std::this_thread::sleep_for(10ms);
  }

  fs::path dir_;
  system_clock::time_point now_ = sys_days{std::chrono::year{2025} / 3 / 5} + 23h + 59min + 59s + 999ms;
};

TEST_F(RollingFileTest, NamesTheFileByUtcDay) {
  struct Case {
    system_clock::time_point time;
    const char* name;
  };
  const Case cases[] = {
      {sys_days{std::chrono::year{2025} / 3 / 5}, "p.log.2025-03-05"},
      {sys_days{std::chrono::year{2025} / 3 / 5} + 23h + 59min + 59s + 999999us, "p.log.2025-03-05"},
      {sys_days{std::chrono::year{2025} / 12 / 31} + 24h, "p.log.2026-01-01"},
      {sys_days{std::chrono::year{1970} / 1 / 2} - 1ns, "p.log.1970-01-01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RollingFileWriter::file_name("p.log", c.time), c.name);
}

TEST_F(RollingFileTest, AppendsToTodaysFileAndRollsAtMidnight) {
  std::ofstream(dir_ / "tolvane-ui_me.log.2025-03-05") << "earlier\n";
  auto writer = RollingFileWriter::create(dir_, "tolvane-ui_me.log", 28, clock());
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE((*writer)->write("before midnight\n"));
  now_ += 1ms;
  ASSERT_TRUE((*writer)->write("after midnight\n"));
  ASSERT_TRUE((*writer)->write("same day\n"));

  EXPECT_EQ(read_file(dir_ / "tolvane-ui_me.log.2025-03-05"), "earlier\nbefore midnight\n");
  EXPECT_EQ(read_file(dir_ / "tolvane-ui_me.log.2025-03-06"), "after midnight\nsame day\n");
  EXPECT_EQ((*writer)->current_path(), dir_ / "tolvane-ui_me.log.2025-03-06");
}

TEST_F(RollingFileTest, KeepsTheNewestFilesByCreationTimeOnlyAtRollOver) {
  // 28 older files, created in an order that is the reverse of their names.
  std::vector<std::string> old;
  for (int i = 28; i >= 1; --i) {
    old.push_back(fmt::format("app.log.2024-01-{:02}", i));
    make_old_file(old.back());
  }
  make_old_file("other.log.2024-01-01");
  fs::create_directory(dir_ / "app.log.folder");

  auto writer = RollingFileWriter::create(dir_, "app.log", 28, clock());
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write("x\n"));
  EXPECT_EQ(names().size(), 31u) << "nothing is deleted when the writer opens";

  now_ += 1s;  // the next day
  ASSERT_TRUE((*writer)->write("y\n"));
  auto left = names();
  // 28 older + today's = 29: the two created first go, so that 28 remain with the new one.
  EXPECT_FALSE(left.count(old[0]));
  EXPECT_FALSE(left.count(old[1]));
  EXPECT_TRUE(left.count(old[2]));
  EXPECT_TRUE(left.count("app.log.2025-03-05"));
  EXPECT_TRUE(left.count("app.log.2025-03-06"));
  EXPECT_TRUE(left.count("other.log.2024-01-01"));
  EXPECT_TRUE(left.count("app.log.folder"));
  EXPECT_EQ(left.size(), 28u + 2u);

  now_ += 24h;  // one more day: the oldest left goes
  ASSERT_TRUE((*writer)->write("z\n"));
  left = names();
  EXPECT_FALSE(left.count(old[2]));
  EXPECT_TRUE(left.count(old[3]));
  EXPECT_EQ(left.size(), 28u + 2u);
}

TEST_F(RollingFileTest, FailsWhenTodaysFileCannotBeOpened) {
  fs::create_directory(dir_ / "app.log.2025-03-05");
  auto writer = RollingFileWriter::create(dir_, "app.log", 28, clock());
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().message().find("app.log.2025-03-05"), std::string::npos)
      << writer.error().message();
  EXPECT_FALSE(RollingFileWriter::create(dir_ / "missing", "app.log", 28, clock()));
}

TEST_F(RollingFileTest, ConcurrentWritesLandWhole) {
  auto writer = RollingFileWriter::create(dir_, "c.log", 28, clock());
  ASSERT_TRUE(writer);
  std::vector<std::thread> threads;
  const std::string line(1000, 'a');
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        (void)(*writer)->write(std::string(1, char('0' + t)) + line + "\n");
    });
  for (auto& th : threads)
    th.join();
  std::istringstream in(read_file((*writer)->current_path()));
  int count = 0;
  for (std::string l; std::getline(in, l); ++count)
    EXPECT_EQ(l.substr(1), line);
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace tolvane::tracing
