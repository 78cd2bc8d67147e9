#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/test_env.h"
#include "tracing/rolling_file.h"

namespace tolvane::tracing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;
using test::read_file;

class RollingFileTest : public ::testing::Test {
 protected:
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
  // on purpose so that pruning by name would pick the wrong files. File times come from the kernel's
  // coarse clock, which on a busy machine can stand still for longer than any sleep, and equal times
  // would leave the order to the names: the file is made again until it is later than the one before.
  void make_old_file(const std::string& name) {
    const fs::path path = dir_ / name;
    for (;;) {
      std::ofstream(path) << "old\n";
      auto created = creation_time(path);
      ASSERT_THAT(created, test::IsOk());
      if (*created > last_created_) {
        last_created_ = *created;
        return;
      }
      fs::remove(path);
      std::this_thread::sleep_for(1ms);
    }
  }

  test::TempDir temp_;
  const fs::path dir_ = temp_.path();
  system_clock::time_point now_ = sys_days{std::chrono::year{2025} / 3 / 5} + 23h + 59min + 59s + 999ms;
  system_clock::time_point last_created_{};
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
  ASSERT_THAT(writer, test::IsOk());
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
    ASSERT_NO_FATAL_FAILURE(make_old_file(old.back()));
  }
  ASSERT_NO_FATAL_FAILURE(make_old_file("other.log.2024-01-01"));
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

TEST_F(RollingFileTest, RefusesALinkOrAFifoAtTheNameOfTodaysFile) {
  test::TempDir elsewhere;
  const fs::path target = elsewhere / "target";
  std::ofstream(target) << "keep\n";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& file, const fs::path& target);
  };
  const Case cases[] = {
      {"link to a file",
       [](const fs::path& file, const fs::path& target) { fs::create_symlink(target, file); }},
      {"dangling link", [](const fs::path& file,
                           const fs::path& target) { fs::create_symlink(target.string() + ".new", file); }},
      {"fifo", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
      // A second name of a file the writer must not touch.
      {"hard link", [](const fs::path& file, const fs::path& target) { fs::create_hard_link(target, file); }},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir_ / c.name;
    fs::create_directory(folder);
    c.plant(folder / "app.log.2025-03-05", target);
    auto refused = RollingFileWriter::create(folder, "app.log", 28, clock());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("app.log.2025-03-05")) << c.name;
  }
  EXPECT_EQ(read_file(target), "keep\n");
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
}

// The way to the folder may pass a link only where nobody but root and the folder's owner could have put
// it; a link in a folder that others can write to is not followed.
TEST_F(RollingFileTest, AFolderIsNotReachedThroughALinkOthersCouldHavePlanted) {
  test::TempDir elsewhere;
  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory_symlink(elsewhere.path(), open / "logs");
  auto refused = RollingFileWriter::create(open / "logs", "app.log", 28, clock());
  EXPECT_THAT(refused, tolvane::test::IsErrorOfKind(ErrorKind::PermissionDenied));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // The same link in a folder that only its owner can write to is followed.
  fs::permissions(open, fs::perms::owner_all);
  EXPECT_THAT(RollingFileWriter::create(open / "logs", "app.log", 28, clock()), test::IsOk());
}

TEST_F(RollingFileTest, RollingOverOntoAPlantedLinkFailsAndWritesNothingThere) {
  test::TempDir elsewhere;
  const fs::path target = elsewhere / "target";
  std::ofstream(target) << "keep\n";
  auto writer = RollingFileWriter::create(dir_, "app.log", 28, clock());
  ASSERT_THAT(writer, test::IsOk());
  ASSERT_THAT((*writer)->write("today\n"), test::IsOk());
  fs::create_symlink(target, dir_ / "app.log.2025-03-06");
  now_ += 1ms;
  EXPECT_FALSE((*writer)->write("tomorrow\n"));
  EXPECT_EQ(read_file(target), "keep\n");
  fs::remove(dir_ / "app.log.2025-03-06");
  ASSERT_THAT((*writer)->write("again\n"), test::IsOk());
  EXPECT_EQ(read_file(dir_ / "app.log.2025-03-06"), "again\n");
  EXPECT_EQ(read_file(dir_ / "app.log.2025-03-05"), "today\n");
}

TEST_F(RollingFileTest, PruningCountsAndDeletesOnlyRegularFiles) {
  test::TempDir elsewhere;
  // Links and FIFOs that carry the prefix are neither counted nor deleted, nor is what they point to.
  std::ofstream(elsewhere / "target") << "keep\n";
  fs::create_symlink(elsewhere / "target", dir_ / "app.log.2000-01-01");
  ASSERT_EQ(::mkfifo((dir_ / "app.log.2000-01-02").c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(make_old_file("app.log.2024-01-01"));
  ASSERT_NO_FATAL_FAILURE(make_old_file("app.log.2024-01-02"));
  auto writer = RollingFileWriter::create(dir_, "app.log", 3, clock());
  ASSERT_THAT(writer, test::IsOk());
  now_ += 1ms;
  ASSERT_THAT((*writer)->write("x\n"), test::IsOk());
  // Three regular files older than the new one: the oldest goes, so that three remain.
  EXPECT_EQ(names(), (std::set<std::string>{"app.log.2000-01-01", "app.log.2000-01-02", "app.log.2024-01-02",
                                            "app.log.2025-03-05", "app.log.2025-03-06"}));
  EXPECT_EQ(read_file(elsewhere / "target"), "keep\n");
}

TEST_F(RollingFileTest, TellsWhetherOthersMayWriteToTheFolder) {
  struct Case {
    fs::perms perms;
    gid_t group;  // of the folder
    bool open_to_others;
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
      {fs::perms::owner_all | fs::perms::others_all, other_group, true},
      {fs::perms::all | fs::perms::sticky_bit, 0, true},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another group takes root";
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(dir_.c_str(), static_cast<uid_t>(-1), c.group), 0);
    fs::permissions(dir_, c.perms);
    auto writer = RollingFileWriter::create(dir_, "app.log", 28, clock());
    ASSERT_THAT(writer, test::IsOk());
    EXPECT_EQ((*writer)->folder_open_to_others(), c.open_to_others)
        << static_cast<int>(c.perms) << " group " << c.group;
  }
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
