#include "base/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/test_env.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::IsErrorWith;
using test::read_file;
using test::TempDir;
using ::testing::HasSubstr;

// A user and group that are neither root nor this process: the planter.
constexpr uid_t kOther = 65534;

void make_folder(const fs::path& p, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
  }
}

void make_link(const std::string& target, const fs::path& link, uid_t owner = 0) {
  fs::create_symlink(target, link);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
  }
}

void make_file(const fs::path& p, const std::string& content) {
  std::ofstream(p) << content;
}

TEST(SafeFileTest, OpensOnlyWhatNoOtherUserCouldHaveRedirected) {
  struct Case {
    std::string name;
    // Builds the case in the folder and returns the path to open, relative to it.
    std::function<std::string(const fs::path& dir)> setup;
    SafeOpenOptions options;
    std::string error;  // a part of the error's text; "" when the open succeeds
    bool open_to_others = false;
    bool needs_root = false;  // to make files that belong to another user
  };
  const SafeOpenOptions create;
  SafeOpenOptions existing;
  existing.create = false;
  SafeOpenOptions exclusive;
  exclusive.exclusive = true;
  const std::string planted = "not following the link";
  const Case cases[] = {
      {"a new file", [](const fs::path&) { return "out"; }, create, ""},
      {"an existing file", [](const fs::path& d) { return make_file(d / "out", "old"), "out"; }, existing,
       ""},
      {"missing, not created", [](const fs::path&) { return "out"; }, existing, "No such file"},
      {"taken, exclusive", [](const fs::path& d) { return make_file(d / "out", "old"), "out"; }, exclusive,
       "File exists"},
      {"a missing folder", [](const fs::path&) { return "missing/out"; }, create, "No such file"},
      {"a file in place of a folder", [](const fs::path& d) { return make_file(d / "f", ""), "f/out"; },
       create, "Not a directory"},
      {"dot and dot-dot", [](const fs::path& d) { return make_folder(d / "a", 0755), "./a/../a/./out"; },
       create, ""},
      // The file itself: never a link, a special file or a second name.
      {"a link to a file",
       [](const fs::path& d) {
         return make_file(d / "victim", "keep"), make_link("victim", d / "out"), "out";
       },
       create, "is a symbolic link"},
      {"a dangling link", [](const fs::path& d) { return make_link("created", d / "out"), "out"; }, create,
       "is a symbolic link"},
      {"a hard link",
       [](const fs::path& d) {
         make_file(d / "victim", "keep");
         fs::create_hard_link(d / "victim", d / "out");
         return "out";
       },
       create, "more than one name"},
      // Neither waits for a reader nor is taken.
      {"a FIFO", [](const fs::path& d) { return ::mkfifo((d / "out").c_str(), 0600), "out"; }, create,
       "No such device or address"},
      {"a folder", [](const fs::path& d) { return make_folder(d / "out", 0755), "out"; }, create,
       "Is a directory"},
      // Links on the way.
      {"root's link in root's closed folder",
       [](const fs::path& d) {
         make_folder(d / "real", 0755);
         make_link("real", d / "link");
         return "link/out";
       },
       create, ""},
      {"an absolute link, then a relative one with dot-dot",
       [](const fs::path& d) {
         make_folder(d / "x" / "real", 0755);
         make_link((d / "x").string(), d / "abs");
         make_link("../x/real", d / "x" / "rel");
         return "abs/rel/out";
       },
       create, ""},
      {"a group-writable folder of root's group",
       [](const fs::path& d) {
         make_folder(d / "g", 0775);
         make_folder(d / "real", 0755);
         make_link("../real", d / "g" / "link");
         return "g/link/out";
       },
       create, "", false, true},
      {"a link in a world-writable folder",
       [](const fs::path& d) {
         make_folder(d / "open", 0777);
         make_folder(d / "real", 0755);
         make_link("../real", d / "open" / "link");
         return "open/link/out";
       },
       create, planted},
      {"a link in a sticky world-writable folder",
       [](const fs::path& d) {
         make_folder(d / "tmp", 01777);
         make_folder(d / "real", 0755);
         make_link("../real", d / "tmp" / "link");
         return "tmp/link/out";
       },
       create, planted},
      {"a link in a folder its group may write to",
       [](const fs::path& d) {
         make_folder(d / "g", 0775, 0, kOther);
         make_folder(d / "real", 0755);
         make_link("../real", d / "g" / "link");
         return "g/link/out";
       },
       create, planted, false, true},
      {"another user's link in root's closed folder",
       [](const fs::path& d) {
         make_folder(d / "real", 0755);
         make_link("real", d / "link", kOther);
         return "link/out";
       },
       create, planted, false, true},
      {"a user's own link in the user's folder",
       [](const fs::path& d) {
         make_folder(d / "home", 0755, kOther, kOther);
         make_folder(d / "real", 0755);
         make_link("../real", d / "home" / "linkdir", kOther);
         return "home/linkdir/out";
       },
       create, planted, false, true},
      {"links in a loop",
       [](const fs::path& d) {
         make_link("b", d / "a");
         make_link("a", d / "b");
         return "a/out";
       },
       create, "Too many levels"},
      {"a link to a file on the way",
       [](const fs::path& d) {
         make_file(d / "f", "");
         make_link("f", d / "link");
         return "link/out";
       },
       create, "Not a directory"},
      // The folder of the file, reported.
      {"a world-writable folder", [](const fs::path& d) { return make_folder(d / "open", 0777), "open/out"; },
       create, "", true},
      {"a folder of another user",
       [](const fs::path& d) { return make_folder(d / "theirs", 0755, kOther, kOther), "theirs/out"; },
       create, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const fs::path path = dir / c.setup(dir.path());
    auto opened = open_safe_file(path, c.options);
    if (!c.error.empty()) {
      EXPECT_THAT(opened, IsErrorWith(HasSubstr(c.error)));
      // Nothing planted was written or created.
      if (fs::exists(dir / "victim")) {
        EXPECT_EQ(read_file(dir / "victim"), "keep");
      }
      EXPECT_FALSE(fs::exists(dir / "real" / "out"));
      EXPECT_FALSE(fs::exists(dir / "created"));
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    EXPECT_EQ(opened->folder_open_to_others, c.open_to_others);
    ASSERT_TRUE(write_all(opened->fd.get(), "new").has_value());
    EXPECT_EQ(read_file(path), "new");
  }
}

TEST(SafeFileTest, AppendAndKeep) {
  TempDir dir;
  make_file(dir / "log", "one\n");
  SafeOpenOptions append;
  append.append = true;
  auto a = open_safe_file(dir / "log", append);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(write_all(a->fd.get(), "two\n").has_value());
  EXPECT_EQ(read_file(dir / "log"), "one\ntwo\n");
  // Without append the content is kept and written over from the start; the descriptor blocks again.
  auto b = open_safe_file(dir / "log", {});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(::fcntl(b->fd.get(), F_GETFL) & (O_NONBLOCK | O_APPEND), 0);
  EXPECT_NE(::fcntl(b->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(write_all(b->fd.get(), "ONE").has_value());
  EXPECT_EQ(read_file(dir / "log"), "ONE\ntwo\n");
}

TEST(SafeFileTest, TheHeldFolderStaysTheOneFound) {
  TempDir dir;
  make_folder(dir / "logs", 0755);
  auto folder = open_safe_folder(dir / "logs");
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->open_to_others);
  // The folder is swapped for a link after it was found: files still go to the folder that was checked.
  fs::rename(dir / "logs", dir / "moved");
  make_folder(dir / "elsewhere", 0755);
  make_link("elsewhere", dir / "logs");
  auto file = open_safe_file_in(folder->fd.get(), "a.log", {});
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(fs::exists(dir / "moved" / "a.log"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "a.log"));
  for (const std::string bad : {"", ".", "..", "a/b"})
    EXPECT_THAT(open_safe_file_in(folder->fd.get(), bad, {}), IsErrorWith(HasSubstr("not a file name")))
        << bad;
}

TEST(SafeFileTest, WriteAllNamesItsContext) {
  TempDir dir;
  make_file(dir / "f", "");
  UniqueFd read_only(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_THAT(write_all(read_only.get(), "x", "write f"), IsErrorWith("write f: Bad file descriptor"));
}

}  // namespace
}  // namespace tolvane
