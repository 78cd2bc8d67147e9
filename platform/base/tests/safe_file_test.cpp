#include "base/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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
using test::IsOk;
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
      // A folder above: whoever may rename its entries may put another folder in the file's folder's place.
      {"a world-writable folder above",
       [](const fs::path& d) {
         return make_folder(d / "w" / "r", 0755), make_folder(d / "w", 0777), "w/r/out";
       },
       create, "", true},
      {"a sticky world-writable folder above",
       [](const fs::path& d) {
         return make_folder(d / "w" / "r", 0755), make_folder(d / "w", 01777), "w/r/out";
       },
       create, ""},
      {"a world-writable folder two levels above",
       [](const fs::path& d) {
         return make_folder(d / "w" / "a" / "r", 0755), make_folder(d / "w", 0777), "w/a/r/out";
       },
       create, "", true},
      {"a folder above that another group may write to",
       [](const fs::path& d) {
         return make_folder(d / "g" / "r", 0755), make_folder(d / "g", 0775, 0, kOther), "g/r/out";
       },
       create, "", true, true},
      {"a folder above of root's group that the group may write to",
       [](const fs::path& d) {
         return make_folder(d / "g" / "r", 0755), make_folder(d / "g", 0775), "g/r/out";
       },
       create, "", false, true},
      // Its owner may rename anything in it, sticky or not.
      {"a sticky folder above of another user",
       [](const fs::path& d) {
         return make_folder(d / "t" / "r", 0755), make_folder(d / "t", 01777, kOther, kOther), "t/r/out";
       },
       create, "", true, true},
      // Nobody can move a folder's parent from inside it.
      {"a world-writable folder left through dot-dot",
       [](const fs::path& d) { return make_folder(d / "w", 0777), make_folder(d / "r", 0755), "w/../r/out"; },
       create, ""},
      {"a world-writable folder above a link's target",
       [](const fs::path& d) {
         make_folder(d / "w" / "r", 0755);
         make_folder(d / "w", 0777);
         make_folder(d / "closed", 0755);
         make_link("../w/r", d / "closed" / "link");
         return "closed/link/out";
       },
       create, "", true},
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

// One entry of a POSIX access ACL.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id = 0;
};
constexpr std::uint16_t kAclUser = 0x02, kAclGroup = 0x08;
constexpr std::uint16_t kRead = 4, kWrite = 2, kExec = 1, kAll = kRead | kWrite | kExec;

// Gives `p` an access ACL (the kernel's extended-attribute form, as setfacl writes it) of the owner rwx,
// the owning group and everybody r-x, the named entries `named` (users first, each kind by id) and the
// mask `mask`. The system's error when it refuses.
Status set_acl(const fs::path& p, const std::vector<AclEntry>& named, std::uint16_t mask) {
  std::vector<AclEntry> entries = {{0x01, kAll}};
  for (const AclEntry& e : named)
    if (e.tag == kAclUser) entries.push_back(e);
  entries.push_back({0x04, kRead | kExec});
  for (const AclEntry& e : named)
    if (e.tag == kAclGroup) entries.push_back(e);
  entries.push_back({0x10, mask});
  entries.push_back({0x20, kRead | kExec});
  std::string value;
  auto put = [&value](auto n) {
    for (size_t i = 0; i < sizeof n; ++i)
      value += char((n >> (8 * i)) & 0xff);
  };
  put(std::uint32_t{2});
  for (const AclEntry& e : entries) {
    put(e.tag);
    put(e.perm);
    put(e.id);
  }
  if (::setxattr(p.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0)
    return fail(Error::from_errno(errno, "setxattr " + p.string()));
  return {};
}

// A folder of root's that an ACL entry opens to another user shows only its mask in the group bits, with
// root's group: the entry alone tells.
TEST(SafeFileTest, AnAclEntryThatLetsOthersWriteOpensTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the folder must belong to root's group, which takes root";
  {
    TempDir probe;
    const Status set = set_acl(probe.path(), {}, kRead | kExec);
    if (!set && set.error().os_code() == EOPNOTSUPP)
      GTEST_SKIP() << "the file system of " << probe.path() << " has no POSIX ACLs";
  }
  struct Case {
    std::string name;
    std::vector<AclEntry> named;
    std::uint16_t mask;
    mode_t mode;      // before the ACL, which sets the group bits to the mask
    bool open;        // the folder itself
    bool open_below;  // a folder in it
  };
  const Case cases[] = {
      {"another user may write", {{kAclUser, kAll, kOther}}, kAll, 0755, true, true},
      {"another group may write", {{kAclGroup, kRead | kWrite | kExec, kOther}}, kAll, 0755, true, true},
      {"the mask takes the write away", {{kAclUser, kAll, kOther}}, kRead | kExec, 0755, false, false},
      {"another user may only read", {{kAclUser, kRead | kExec, kOther}}, kRead | kExec, 0755, false, false},
      {"root, as user and as group", {{kAclUser, kAll, 0}, {kAclGroup, kAll, 0}}, kAll, 0755, false, false},
      // Entries of the folder's own keep their owners; the folder's own case stays.
      {"another user may write, sticky", {{kAclUser, kAll, kOther}}, kAll, 01755, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_folder(dir / "real", 0755);
    make_folder(dir / "acl" / "below", 0755);
    make_folder(dir / "acl", c.mode);
    ASSERT_THAT(set_acl(dir / "acl", c.named, c.mask), IsOk());
    make_link("../real", dir / "acl" / "link");

    auto folder = open_safe_folder(dir / "acl");
    ASSERT_THAT(folder, IsOk());
    EXPECT_EQ(folder->open_to_others, c.open);
    auto below = open_safe_folder(dir / "acl" / "below");
    ASSERT_THAT(below, IsOk());
    EXPECT_EQ(below->open_to_others, c.open_below);
    // Root's own link, but another user may have renamed it into this place.
    auto through_link = open_safe_file(dir / "acl" / "link" / "out", {});
    if (c.open) {
      EXPECT_THAT(through_link, IsErrorWith(HasSubstr("not following the link")));
      EXPECT_FALSE(fs::exists(dir / "real" / "out"));
    } else {
      EXPECT_THAT(through_link, IsOk());
    }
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
