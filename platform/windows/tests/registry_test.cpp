/*
 * Checks the registry emulation from both sides: through RegKey handles, and through the folders
 * and files those handles leave on disk. The fixture points TOLVANE_PLATFORM_ROOT at a folder
 * inside a temporary one, where a key is a chain of folders under "registry" and its values sit in
 * a ".values" file. Tests create keys, reach them again through other handles, spellings or hives,
 * and compare error codes, listings and folder contents. Several plant files or kill a writer
 * first, to see how the next call copes. Watches are opened before the writes they are meant to
 * report.
 */
#include "windows/registry.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/platform_root.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::IsOk;
using ::testing::ElementsAre;

// The platform root is a folder inside a temporary one, so that a name escaping the root would show up
// beside it.
class RegistryTest : public ::testing::Test {
 protected:
  // Has to run before the test body makes its first registry call. The root folder itself is not
  // created here, since some tests check that reading leaves it absent.
  RegistryTest() { env_.set("TOLVANE_PLATFORM_ROOT", root_.string()); }

  // For keys whose creation is expected to succeed, as the handle is moved straight out of the
  // result. Refusals are tested by calling RegKey::create or create_subkey directly.
  RegKey create(Hive hive, std::string_view path) {
    auto key = RegKey::create(hive, path);
    EXPECT_THAT(key, IsOk()) << path;
    return std::move(*key);
  }
  // Everything in a folder, by name.
  static std::set<std::string> entries(const fs::path& dir) {
    // A set gives sorted names, so comparisons do not depend on the order the directory is read
    // in. Names starting with a dot are included, which is how leftovers such as ".values.new" or
    // ".deleted" would show.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      out.insert(e.path().filename().string());
    return out;
  }

  // The order of these members matters: base_ is computed from temp_ and root_ from base_, and
  // members are initialised in the order of their declaration. env_ comes last, so it is destroyed
  // before the temporary folder's object.
  test::TempDir temp_;
  const fs::path base_ = temp_.path();
  const fs::path root_ = base_ / "root";
  test::ScopedEnv env_;
};

// A typed empty list, because a bare {} would give the matchers and the conditional expression
// below no type to work with.
const std::vector<std::string> kNoNames;

// An error without an OS code becomes -1, which equals none of the ERROR_ constants compared
// against, so such an error fails the comparison instead of passing by chance.
int code_of(const Error& e) {
  return e.os_code().value_or(-1);
}

TEST_F(RegistryTest, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
  {
    // The inner block ends this handle's life before the lookups, so they find the key through
    // handles of their own.
    RegKey key = create(Hive::CurrentUser, R"(Software\Mixed Case\Ärger)");
    ASSERT_TRUE(key.set_value("ValueName", RegValue::dword(7)));
    ASSERT_TRUE(key.set_value("ΣΟΦΟΣ", RegValue::dword(8)));
  }
  struct Case {
    const char* key;
    const char* value;
    uint32_t want;
  };
  // These are raw strings, so the backslashes are part of the path: the third path ends in one,
  // the fourth starts with one and doubles another, and the empty parts are skipped. The Ä/ä and
  // Greek spellings show that matching goes beyond ASCII.
  const Case cases[] = {
      {R"(Software\Mixed Case\Ärger)", "ValueName", 7},  {R"(SOFTWARE\mixed case\ärger)", "valuename", 7},
      {R"(software\MIXED CASE\ÄRGER\)", "VALUENAME", 7}, {R"(\Software\\Mixed Case\Ärger)", "vALUEnAME", 7},
      {R"(Software\Mixed Case\Ärger)", "σοφος", 8},  // final sigma matches capital sigma
  };
  for (const auto& c : cases) {
    auto key = RegKey::open(Hive::CurrentUser, c.key);
    ASSERT_TRUE(key) << c.key;
    auto v = key->get_dword(c.value);
    ASSERT_TRUE(v) << c.key << " " << c.value;
    EXPECT_EQ(*v, c.want) << c.key << " " << c.value;
  }

  // Creating in another spelling reaches the existing keys; setting in another spelling replaces the
  // value and keeps its first spelling.
  RegKey again = create(Hive::CurrentUser, R"(SOFTWARE\MIXED CASE\ärger)");
  ASSERT_TRUE(again.set_value("VALUENAME", RegValue::dword(9)));
  auto values = again.values();
  ASSERT_TRUE(values);
  // Two and not three: "VALUENAME" landed in the entry "ValueName", turning its 7 into 9, and the
  // Greek name is the other entry.
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].first, "ValueName");
  EXPECT_EQ((*values)[0].second, RegValue::dword(9));

  auto software = RegKey::open(Hive::CurrentUser, "software");
  ASSERT_TRUE(software);
  auto names = software->subkey_names();
  ASSERT_TRUE(names);
  // (with "Microsoft", which every installation has)
  EXPECT_EQ(*names, (std::vector<std::string>{"Microsoft", "Mixed Case"}));
  // path() repeats the spelling this handle was opened with, after the hive's long name, while the
  // listing above gives the spelling stored at first creation.
  EXPECT_EQ(again.path(), R"(HKEY_CURRENT_USER\SOFTWARE\MIXED CASE\ärger)");
}

TEST_F(RegistryTest, CurrentUserIsTheCallersKeyUnderUsers) {
  RegKey key = create(Hive::CurrentUser, R"(Software\Tolvane)");
  ASSERT_TRUE(key.set_value("Who", RegValue::string("me")));
  // HKEY_CURRENT_USER has no storage of its own: it stands for the key under HKEY_USERS named by
  // the SID of the effective user, so the same value must be reachable by both routes.
  std::string sid = sid_for_uid(::geteuid());
  auto via_users = RegKey::open(Hive::Users, sid + R"(\software\tolvane)");
  ASSERT_TRUE(via_users);
  EXPECT_EQ(via_users->get_string("who").value_or("?"), "me");
  EXPECT_TRUE(
      fs::is_regular_file(root_ / "registry" / "HKEY_USERS" / sid / "Software" / "Tolvane" / ".values"));
  // The other hive is separate.
  auto machine = RegKey::open(Hive::LocalMachine, R"(Software\Tolvane)");
  ASSERT_FALSE(machine);
  EXPECT_EQ(code_of(machine.error()), ERROR_FILE_NOT_FOUND);
}

// Runs one sequence for each hive: reads and refused changes with nothing on disk, then a first
// write seen through handles opened earlier.
TEST_F(RegistryTest, TheRootOfAHiveOpensBeforeAnythingIsWritten) {
  for (Hive hive : {Hive::LocalMachine, Hive::CurrentUser, Hive::Users}) {
    SCOPED_TRACE(hive_name(hive));
    // Each round starts with no root. Otherwise the caller's key, stored under HKEY_USERS by the
    // CurrentUser round, would turn up in the listing of the Users round.
    fs::remove_all(root_);
    // The keys every installation has are there from the start (none under HKEY_USERS).
    const std::vector<std::string> standard =
        hive == Hive::Users ? kNoNames : std::vector<std::string>{"SOFTWARE"};
    std::vector<std::string> with_vendor = standard;
    // Appending keeps the expected list in name order: SOFTWARE then Vendor, or Vendor alone under
    // HKEY_USERS.
    with_vendor.push_back("Vendor");
    {
      // Written by nobody yet: every read answers an empty key and leaves the disk alone.
      auto reader = RegKey::open(hive, "", KEY_READ);
      ASSERT_THAT(reader, IsOk());
      EXPECT_EQ(reader->path(), hive_name(hive));
      auto values = reader->values();
      ASSERT_THAT(values, IsOk());
      EXPECT_TRUE(values->empty());
      EXPECT_THAT(reader->subkey_names(), test::IsOkAndHolds(standard));
      EXPECT_EQ(code_of(reader->query_value("v").error()), ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(code_of(reader->open_subkey("Vendor").error()), ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(code_of(RegKey::open(hive, "Vendor").error()), ERROR_FILE_NOT_FOUND);
      // An empty subkey name gives a second handle on the same key. It carries the read-only
      // rights of the handle it came from, which the refused create_subkey below relies on.
      auto again = reader->open_subkey("");
      ASSERT_THAT(again, IsOk());
      EXPECT_EQ(again->path(), hive_name(hive));
      // Asking for full access does not create the root either; that waits for the first write.
      auto root = RegKey::open(hive, "", KEY_ALL_ACCESS);
      ASSERT_THAT(root, IsOk());
      EXPECT_EQ(code_of(root->delete_value("v").error()), ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(code_of(root->delete_tree("Vendor").error()), ERROR_FILE_NOT_FOUND);
      // An empty name would mean the key itself, so it is refused as a bad parameter and not
      // reported as a missing key.
      EXPECT_EQ(code_of(root->delete_subkey("").error()), ERROR_INVALID_PARAMETER);
      // The missing right decides the answer here, and the refused write must not create the root
      // as a side effect.
      EXPECT_EQ(code_of(reader->set_value("v", RegValue::dword(1)).error()), ERROR_ACCESS_DENIED);
      EXPECT_FALSE(fs::exists(root_));

      // The first write makes the root, and handles opened before it see what was written.
      ASSERT_THAT(root->set_value("v", RegValue::dword(7)), IsOk());
      EXPECT_THAT(reader->get_dword("v"), test::IsOkAndHolds(7u));
      EXPECT_EQ(code_of(again->create_subkey("Vendor").error()), ERROR_ACCESS_DENIED);
      EXPECT_THAT(root->create_subkey("Vendor"), IsOk());
      EXPECT_THAT(reader->subkey_names(), test::IsOkAndHolds(with_vendor));
      // A handle opened after the write finds "v" under "V" as well.
      EXPECT_THAT(RegKey::open(hive, "", KEY_READ)->get_dword("V"), test::IsOkAndHolds(7u));
    }
  }
}

TEST_F(RegistryTest, TheCurrentUsersRootIsItsOwnBeforeItIsWritten) {
  // Another user's key under HKEY_USERS neither shows in nor makes the caller's.
  RegKey other = create(Hive::Users, R"(S-1-22-1-4242\Vendor)");
  ASSERT_THAT(other.set_value("v", RegValue::dword(1)), IsOk());
  auto user = RegKey::open(Hive::CurrentUser, "", KEY_READ);
  ASSERT_THAT(user, IsOk());
  EXPECT_THAT(user->subkey_names(), test::IsOkAndHolds(std::vector<std::string>{"SOFTWARE"}));
  EXPECT_EQ(code_of(user->open_subkey("Vendor").error()), ERROR_FILE_NOT_FOUND);
  // Opening and reading the caller's root added no folder for it: the other user's is still alone.
  EXPECT_EQ(entries(root_ / "registry" / "HKEY_USERS"), std::set<std::string>{"S-1-22-1-4242"});
  // A watch needs a folder: it makes the (empty) root and then sees the first write.
  auto watch = user->watch();
  ASSERT_THAT(watch, IsOk());
  // An empty path creates or opens the hive's own root, here through a handle separate from the
  // one being watched.
  ASSERT_THAT(RegKey::create(Hive::CurrentUser, "")->set_value("v", RegValue::dword(2)), IsOk());
  // The ten seconds are an upper bound for a slow machine; the wait returns as soon as the event
  // arrives.
  EXPECT_THAT(watch->wait(10s), test::IsOkAndHolds(true));
  EXPECT_THAT(user->get_dword("v"), test::IsOkAndHolds(2u));
}

TEST_F(RegistryTest, AFreshRegistryHoldsTheKeysEveryInstallationHas) {
  const std::string accessibility = R"(SOFTWARE\Microsoft\Accessibility)";
  // Opened, read and listed without anything on disk, in any letter case and from any key above them.
  for (const auto& [hive, path] : std::vector<std::pair<Hive, std::string>>{
           {Hive::CurrentUser, accessibility},
           {Hive::CurrentUser, R"(software\MICROSOFT\accessibility)"},
           {Hive::LocalMachine, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)"}}) {
    SCOPED_TRACE(path);
    // KEY_NOTIFY alone does not make the key. It is the call to watch(), further down, that does.
    auto key = RegKey::open(hive, path, KEY_READ | KEY_NOTIFY);
    ASSERT_THAT(key, IsOk());
    // The path keeps the caller's letter case even though the key matched a built-in name spelled
    // otherwise.
    EXPECT_EQ(key->path(), std::string(hive_name(hive)) + "\\" + path);
    EXPECT_THAT(key->values(), test::IsOkAndHolds(std::vector<std::pair<std::string, RegValue>>{}));
    EXPECT_THAT(key->subkey_names(), test::IsOkAndHolds(kNoNames));
    // The built-in keys exist but hold no values, so a missing value gives the same code as a
    // missing key.
    EXPECT_EQ(code_of(key->get_dword("TextScaleFactor").error()), ERROR_FILE_NOT_FOUND);
  }
  auto software = RegKey::open(Hive::CurrentUser, "Software", KEY_READ);
  ASSERT_THAT(software, IsOk());
  EXPECT_THAT(software->subkey_names(), test::IsOkAndHolds(std::vector<std::string>{"Microsoft"}));
  auto microsoft = software->open_subkey("microsoft");
  ASSERT_THAT(microsoft, IsOk());
  EXPECT_THAT(microsoft->subkey_names(), test::IsOkAndHolds(std::vector<std::string>{"Accessibility"}));
  EXPECT_THAT(microsoft->open_subkey("Accessibility"), IsOk());
  // Keys beside them are not there, nor under another user's key.
  EXPECT_EQ(code_of(microsoft->open_subkey("Other").error()), ERROR_FILE_NOT_FOUND);
  // The built-in keys end at Accessibility; a name below it is missing like any other unwritten
  // key.
  EXPECT_EQ(code_of(RegKey::open(Hive::CurrentUser, R"(SOFTWARE\Microsoft\Accessibility\Sub)").error()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(code_of(RegKey::open(Hive::Users, R"(S-1-22-1-4242\SOFTWARE)").error()), ERROR_FILE_NOT_FOUND);
  // The built-in set differs by hive: Accessibility belongs to the current user, while
  // HKEY_LOCAL_MACHINE has Windows NT\CurrentVersion.
  EXPECT_EQ(code_of(RegKey::open(Hive::LocalMachine, accessibility).error()), ERROR_FILE_NOT_FOUND);
  // Must stay before the watch below, which writes the first folders of this test.
  EXPECT_FALSE(fs::exists(root_));

  // A watch makes the key; a write through another handle opened the same way reaches it.
  auto watched = RegKey::open(Hive::CurrentUser, accessibility, KEY_NOTIFY | KEY_READ);
  ASSERT_THAT(watched, IsOk());
  auto watch = watched->watch();
  ASSERT_THAT(watch, IsOk());
  auto writer = RegKey::open(Hive::CurrentUser, accessibility, KEY_ALL_ACCESS);
  ASSERT_THAT(writer, IsOk());
  ASSERT_THAT(writer->set_value("TextScaleFactor", RegValue::dword(150)), IsOk());
  EXPECT_THAT(watch->wait(10s), test::IsOkAndHolds(true));
  EXPECT_THAT(watched->get_dword("TextScaleFactor"), test::IsOkAndHolds(150u));
  // Made once, it is listed once, with the spelling it was made with.
  EXPECT_THAT(microsoft->subkey_names(), test::IsOkAndHolds(std::vector<std::string>{"Accessibility"}));
  ASSERT_THAT(RegKey::create(Hive::CurrentUser, R"(SOFTWARE\Microsoft\Zeta)"), IsOk());
  EXPECT_THAT(microsoft->subkey_names(),
              test::IsOkAndHolds(std::vector<std::string>{"Accessibility", "Zeta"}));
  // Deleted, it is an empty key again, and a watch on it ends.
  ASSERT_THAT(
      RegKey::open(Hive::CurrentUser, R"(SOFTWARE\Microsoft)", KEY_ALL_ACCESS)->delete_tree("Accessibility"),
      IsOk());
  // The wait above already took the event of the write, so the next thing this watch can report is
  // the deletion.
  EXPECT_EQ(code_of(watch->wait(10s).error()), ERROR_KEY_DELETED);
  // A built-in key falls back to being empty, so its old handle still answers and only the value
  // is missing. The handle of an ordinary deleted key gets ERROR_KEY_DELETED, as
  // DeleteValuesAndKeys checks.
  EXPECT_EQ(code_of(watched->get_dword("TextScaleFactor").error()), ERROR_FILE_NOT_FOUND);
  EXPECT_THAT(RegKey::open(Hive::CurrentUser, accessibility), IsOk());
}

TEST_F(RegistryTest, TypedReads) {
  RegKey key = create(Hive::LocalMachine, R"(SOFTWARE\Types)");
  // Besides one value of each common type, this holds awkward ones: a REG_DWORD of three bytes, a
  // REG_SZ with a NUL in the middle and a type number that has no reader of its own.
  const std::pair<const char*, RegValue> stored[] = {
      {"dword", RegValue::dword(0xDEADBEEF)},
      {"short dword", RegValue::binary(std::string("\1\0\0", 3), REG_DWORD)},
      {"qword", RegValue::qword(0x0123456789ABCDEFull)},
      {"sz", RegValue::string("Server Core")},
      {"empty sz", RegValue::binary("", REG_SZ)},
      {"expand", RegValue::string("%SystemRoot%\\x", REG_EXPAND_SZ)},
      {"nul inside", RegValue::binary(std::string("ab\0cd", 5), REG_SZ)},
      {"multi", RegValue::multi_string({"one", "two"})},
      {"binary", RegValue::binary(std::string("\0\1\2", 3))},
      {"odd type", RegValue::binary("xyz", 0x4242)},
  };
  for (const auto& [name, value] : stored)
    ASSERT_TRUE(key.set_value(name, value)) << name;

  struct Case {
    const char* name;
    const char* as;    // "dword", "qword", "string", "multi"
    std::string want;  // the value as text, or "error <code>"
  };
  // Error 222 is a stored type other than the one asked for, even where a conversion would be
  // possible: a DWORD is not widened to a QWORD. Error 13 is the right type with the wrong size,
  // and error 2 no value at all. "ab\0cd" reads as "ab", since a string ends at its first NUL, and
  // %SystemRoot% comes back unexpanded.
  const Case cases[] = {
      {"dword", "dword", "3735928559"},
      {"dword", "string", "error 222"},
      {"dword", "qword", "error 222"},
      {"short dword", "dword", "error 13"},
      {"qword", "qword", "81985529216486895"},
      {"qword", "dword", "error 222"},
      {"sz", "string", "Server Core"},
      {"sz", "dword", "error 222"},
      {"empty sz", "string", ""},
      {"expand", "string", "%SystemRoot%\\x"},
      {"nul inside", "string", "ab"},
      {"multi", "multi", "one|two"},
      {"multi", "string", "error 222"},
      {"binary", "dword", "error 222"},
      {"odd type", "string", "error 222"},
      {"missing", "dword", "error 2"},
      {"missing", "string", "error 2"},
  };
  for (const auto& c : cases) {
    std::string as = c.as;
    std::string got;
    // Turns any result into text, so that one table can hold values of four types as well as
    // errors. For example, 0xDEADBEEF becomes "3735928559" and a missing value "error 2".
    auto text_of = [&](const auto& r, auto show) {
      got = r ? show(*r) : "error " + std::to_string(code_of(r.error()));
    };
    if (as == "dword") text_of(key.get_dword(c.name), [](uint32_t v) { return std::to_string(v); });
    if (as == "qword") text_of(key.get_qword(c.name), [](uint64_t v) { return std::to_string(v); });
    if (as == "string") text_of(key.get_string(c.name), [](const std::string& v) { return v; });
    if (as == "multi")
      text_of(key.get_multi_string(c.name), [](const std::vector<std::string>& v) {
        std::string s;
        // The separator goes before each item but the first, so {"one", "two"} gives "one|two".
        for (const auto& item : v)
          s += (s.empty() ? "" : "|") + item;
        return s;
      });
    EXPECT_EQ(got, c.want) << c.name << " as " << c.as;
  }

  // Raw reads give back exactly what was stored, unknown types included, in a fresh handle.
  auto reopened = RegKey::open(Hive::LocalMachine, R"(software\types)");
  ASSERT_TRUE(reopened);
  // value_or turns a failed read into a default RegValue, so a lost value shows up as a mismatch
  // under its name. The three-byte DWORD passes here: size is checked by the typed reads, not by
  // query_value.
  for (const auto& [name, value] : stored)
    EXPECT_EQ(reopened->query_value(name).value_or(RegValue{}), value) << name;
  auto missing = reopened->get_dword("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "The system cannot find the file specified.");
  EXPECT_THAT(missing, tolvane::test::IsErrorOfKind(ErrorKind::NotFound));
}

TEST_F(RegistryTest, AccessRightsOfTheHandle) {
  create(Hive::LocalMachine, "K");
  auto read_only = RegKey::open(Hive::LocalMachine, "K", KEY_READ);
  ASSERT_TRUE(read_only);
  auto denied = read_only->set_value("v", RegValue::dword(1));
  ASSERT_FALSE(denied);
  EXPECT_EQ(code_of(denied.error()), ERROR_ACCESS_DENIED);
  // The right to query values covers neither watching nor listing subkeys; each needs a right of
  // its own.
  auto query_only = RegKey::open(Hive::LocalMachine, "K", KEY_QUERY_VALUE);
  ASSERT_TRUE(query_only);
  EXPECT_FALSE(query_only->watch());
  EXPECT_FALSE(query_only->subkey_names());
  // Writing does not imply reading: this handle stores a value that it may not read back.
  auto writer = RegKey::open(Hive::LocalMachine, "K", KEY_WRITE);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->set_value("v", RegValue::dword(1)));
  EXPECT_FALSE(writer->query_value("v"));
}

TEST_F(RegistryTest, DeleteValuesAndKeys) {
  RegKey parent = create(Hive::LocalMachine, "Parent");
  // Creates Child on the way to Grandchild, which gives the refusal below its reason.
  RegKey child = create(Hive::LocalMachine, R"(Parent\Child\Grandchild)");
  ASSERT_TRUE(child.set_value("v", RegValue::dword(1)));

  EXPECT_EQ(code_of(parent.delete_value("nothing").error()), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(child.delete_value("V"));
  EXPECT_EQ(code_of(child.query_value("v").error()), ERROR_FILE_NOT_FOUND);

  // delete_subkey removes a key without subkeys only. Child still has Grandchild, so it is refused
  // with ERROR_ACCESS_DENIED, and delete_tree is needed.
  auto refused = parent.delete_subkey("child");
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(parent.delete_tree("CHILD"));
  EXPECT_EQ(code_of(RegKey::open(Hive::LocalMachine, R"(Parent\Child)").error()), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(parent.subkey_names().value().empty());
  // The handle of a deleted key stays valid as a handle but refuses work.
  EXPECT_EQ(code_of(child.set_value("v", RegValue::dword(2)).error()), ERROR_KEY_DELETED);
  EXPECT_EQ(code_of(child.query_value("v").error()), ERROR_KEY_DELETED);
  EXPECT_EQ(code_of(parent.delete_subkey("Child").error()), ERROR_FILE_NOT_FOUND);
  // Nothing is left behind in the parent's folder.
  EXPECT_TRUE(fs::is_empty(root_ / "registry" / "HKEY_LOCAL_MACHINE" / "Parent"));
}

TEST_F(RegistryTest, NamesFromOutsideStayInsideTheRegistry) {
  RegKey top = create(Hive::LocalMachine, "Top");
  // Names that mean something to the file system or to the storage itself: parent and current
  // folder, slashes, the name of the values file, text that looks percent-escaped and a control
  // character. All are ordinary key names here.
  const char* names[] = {"..", ".", "a/b", "../../../escaped", ".values", "%2E%2E", "/etc", "x\x01y"};
  for (const char* name : names) {
    auto key = top.create_subkey(name);
    ASSERT_TRUE(key) << name;
    // The same text serves as key name, value name and data, so a mix-up between two names would
    // show when they are read back.
    ASSERT_TRUE(key->set_value(name, RegValue::string(name))) << name;
  }
  ASSERT_TRUE(top.set_value("../../outside", RegValue::dword(1)));
  // A path of many ".." parts is a chain of keys named "..", all inside.
  ASSERT_TRUE(top.create_subkey(R"(..\..\..\..\..\..\deep)"));

  const fs::path top_dir = root_ / "registry" / "HKEY_LOCAL_MACHINE" / "Top";
  // Walks the whole temporary folder, not just the root, so a file that landed beside the root is
  // found too.
  for (const auto& entry : fs::recursive_directory_iterator(base_)) {
    // Compares the paths part by part. If the comparison gets to the end of top_dir, the entry is
    // top_dir itself or lies below it. Giving both end iterators stops it in time for shorter
    // paths.
    auto [end, _] = std::mismatch(top_dir.begin(), top_dir.end(), entry.path().begin(), entry.path().end());
    bool inside = end == top_dir.end();
    // True for the folders on the way down, such as root and root/registry, whose paths are
    // leading parts of top_dir. An "escaped" folder beside the root would be neither inside nor
    // above.
    bool above = top_dir.string().rfind(entry.path().string(), 0) == 0;  // the folders leading to it
    EXPECT_TRUE(inside || above) << entry.path();
  }
  // Every name comes back as given and reaches its own value.
  auto listed = top.subkey_names();
  ASSERT_TRUE(listed);
  // The count shows that no two names share a folder, for instance ".." and "%2E%2E". The chain of
  // ".." keys adds nothing at this level, because its first part is the ".." already created.
  EXPECT_EQ(listed->size(), std::size(names));
  for (const char* name : names) {
    auto key = top.open_subkey(name);
    ASSERT_TRUE(key) << name;
    EXPECT_EQ(key->get_string(name).value_or("?"), name);
    EXPECT_NE(std::find(listed->begin(), listed->end(), name), listed->end()) << name;
  }
  EXPECT_EQ(top.get_dword("../../outside").value_or(0), 1u);

  // A link planted inside the registry is not followed.
  fs::create_directory(base_ / "outside");
  fs::create_directory_symlink(base_ / "outside", root_ / "registry" / "HKEY_LOCAL_MACHINE" / "Top" / "link");
  EXPECT_EQ(code_of(top.open_subkey("link").error()), ERROR_FILE_NOT_FOUND);
  // If the link were followed, "inner" would appear in the outside folder, which the next check
  // expects to be empty.
  EXPECT_FALSE(top.create_subkey(R"(link\inner)"));
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
}

TEST_F(RegistryTest, ACorruptValuesFileIsReported) {
  RegKey key = create(Hive::LocalMachine, "Broken");
  ASSERT_TRUE(key.set_value("v", RegValue::dword(1)));
  auto file = root_ / "registry" / "HKEY_LOCAL_MACHINE" / "Broken" / ".values";
  // Cuts the last byte of the value's data: 4 bytes of tag, 12 of lengths, 1 of name and 4 of data
  // make 21, and 20 remain. The lengths now promise more than the file has, which must be reported
  // as damage and not as a missing value.
  fs::resize_file(file, fs::file_size(file) - 1);
  auto v = key.get_dword("v");
  ASSERT_FALSE(v);
  EXPECT_EQ(code_of(v.error()), ERROR_BADDB);
}

TEST_F(RegistryTest, AValuesFileThatIsNotARegularFileIsReportedAndKept) {
  const fs::path outside = base_ / "outside-values";
  std::ofstream(outside) << "secret";
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas convert to because they capture nothing; the
    // paths are passed in instead.
    void (*plant)(const fs::path& file, const fs::path& outside);
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
      {"symlink", [](const fs::path& file, const fs::path& outside) { fs::create_symlink(outside, file); }},
      {"folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }},
  };
  for (const auto& c : cases) {
    // The key's folder must exist before something can be planted in it. Creating a key writes no
    // ".values" yet, so the name is free for mkfifo and the others.
    RegKey key = create(Hive::LocalMachine, c.name);
    const fs::path file = root_ / "registry" / "HKEY_LOCAL_MACHINE" / c.name / ".values";
    c.plant(file, outside);
    // symlink_status looks at the link itself; status would follow it and report the type of its
    // target.
    const auto planted = fs::symlink_status(file).type();
    // Neither a read nor a write blocks on the FIFO or reaches through the link.
    auto read = key.query_value("v");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(code_of(read.error()), ERROR_BADDB) << c.name;
    // A write has to refuse as well: replacing the odd file with a fresh one would destroy what
    // was planted, which the type check below would notice.
    auto written = key.set_value("v", RegValue::dword(1));
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(code_of(written.error()), ERROR_BADDB) << c.name;
    EXPECT_EQ(fs::symlink_status(file).type(), planted) << c.name;
  }
  // The target of the symlink was not written through.
  EXPECT_EQ(test::read_file(outside), "secret");
}

TEST_F(RegistryTest, AWriteBeyondTheReadLimitIsRefusedAndChangesNothing) {
  // The values file holds a 4-byte tag and, per value, 12 bytes of lengths, the name and the data; it
  // may reach 64 MiB.
  constexpr size_t kLimit = size_t{64} << 20;
  struct Case {
    const char* name;
    size_t data;  // bytes of the value "big", next to the value "small" (a DWORD)
    bool fits;
  };
  // "small" takes 12 + 5 + 4 = 21 bytes and "big" 12 + 3 = 15 plus its data; with the tag that
  // makes 40. So 67108864 - 40 = 67108824 bytes of data fill the file exactly, and one more is too
  // many.
  const Case cases[] = {
      {"at the limit", kLimit - 4 - (12 + 5 + 4) - (12 + 3), true},
      {"one byte over", kLimit - 4 - (12 + 5 + 4) - (12 + 3) + 1, false},
  };
  for (const auto& c : cases) {
    RegKey key = create(Hive::LocalMachine, c.name);
    ASSERT_THAT(key.set_value("small", RegValue::dword(7)), IsOk());
    auto big = key.set_value("big", RegValue{REG_BINARY, std::string(c.data, 'x')});
    EXPECT_EQ(big.has_value(), c.fits) << c.name;
    auto values = key.values();
    ASSERT_THAT(values, IsOk()) << c.name;
    // After the refusal the earlier value must still be there, alone and unchanged.
    ASSERT_EQ(values->size(), c.fits ? 2u : 1u) << c.name;
    EXPECT_EQ((*values)[0].second, RegValue::dword(7)) << c.name;
    if (!c.fits) {
      EXPECT_EQ(code_of(big.error()), ERROR_NO_SYSTEM_RESOURCES) << c.name;
      // The key still takes writes and deletes.
      EXPECT_THAT(key.set_value("small", RegValue::dword(8)), IsOk()) << c.name;
      EXPECT_THAT(key.delete_value("small"), IsOk()) << c.name;
    }
    // The refused write must not leave a partly written file beside the values file either.
    EXPECT_THAT(entries(root_ / "registry" / "HKEY_LOCAL_MACHINE" / c.name), ElementsAre(".values"));
  }
}

TEST_F(RegistryTest, AWriterKilledBeforeItsRenameLeavesNothingInTheWay) {
  RegKey key = create(Hive::LocalMachine, "Killed");
  ASSERT_THAT(key.set_value("kept", RegValue::dword(1)), IsOk());
  // The child is killed (SIGXFSZ) inside its write of the new values file, after creating it.
  for (int round = 0; round < 2; ++round) {
    // The second round starts with whatever the first killed writer left behind, so a leftover
    // must not stop a later writer from getting as far as its own write.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The limit applies to the child alone. Its value of 65536 bytes goes past 4096, so the
      // kernel sends SIGXFSZ, which ends the process by default. The _exit(0) is reached only if
      // that does not happen, and then WIFSIGNALED fails the test.
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      (void)key.set_value("big", RegValue::binary(std::string(size_t{1} << 16, 'x')));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  }
  // The old values stand, and the next writer replaces them and clears what the killed ones left.
  EXPECT_THAT(key.get_dword("kept"), test::IsOkAndHolds(1u));
  ASSERT_THAT(key.set_value("after", RegValue::dword(2)), IsOk());
  EXPECT_THAT(key.get_dword("after"), test::IsOkAndHolds(2u));
  EXPECT_THAT(entries(root_ / "registry" / "HKEY_LOCAL_MACHINE" / "Killed"), ElementsAre(".values"));
}

TEST_F(RegistryTest, ADeletionLeftHalfDoneIsClearedByTheNext) {
  RegKey parent = create(Hive::LocalMachine, "P");
  create(Hive::LocalMachine, R"(P\A)");
  create(Hive::LocalMachine, R"(P\B)");
  // What a deleter killed after moving its key out of sight leaves: the moved folder with its files.
  const fs::path dir = root_ / "registry" / "HKEY_LOCAL_MACHINE" / "P";
  // The nested ".deleted" stands for a deletion cut short inside another one, so the clean-up has
  // to go down the whole tree.
  fs::create_directory(dir / ".deleted");
  std::ofstream(dir / ".deleted" / ".values") << "TRV1";
  fs::create_directory(dir / ".deleted" / ".deleted");
  std::ofstream(dir / ".deleted" / ".deleted" / ".values.new") << "TRV1";

  // Leftovers are hidden from listings even before they are cleared.
  EXPECT_EQ(parent.subkey_names().value(), (std::vector<std::string>{"A", "B"}));
  ASSERT_THAT(parent.delete_subkey("A"), IsOk());
  // Deleting A also removed the old ".deleted" folder. P has no ".values" because no value was set
  // on it.
  EXPECT_THAT(entries(dir), ElementsAre("B"));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
  create(Hive::LocalMachine, "Shared");
  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, as the loop variable changes while the threads
    // run. Half the threads use another spelling, so exclusion between writers must go by the key
    // and not by the text of its path.
    threads.emplace_back([w] {
      // One handle per writer and one shared spelling-agnostic key.
      auto key = RegKey::open(Hive::LocalMachine, w % 2 ? "SHARED" : "shared", KEY_ALL_ACCESS);
      ASSERT_TRUE(key);
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(key->set_value("w" + std::to_string(w) + "-" + std::to_string(i), RegValue::dword(i)));
    });
  }
  for (auto& t : threads)
    t.join();
  auto key = RegKey::open(Hive::LocalMachine, "Shared");
  ASSERT_TRUE(key);
  // Each name, from "w0-0" to "w3-49", is used once, so 4 * 50 = 200 values must remain. A writer
  // saving a stale copy of the values would lose some of the others'.
  EXPECT_EQ(key->values().value().size(), static_cast<size_t>(kWriters * kEach));
}

TEST_F(RegistryTest, AWatchSeesOneEventPerWrite) {
  RegKey key = create(Hive::CurrentUser, R"(SOFTWARE\Microsoft\Accessibility)");
  // Taken before any of the writes below, so that each of them could be noticed.
  auto watch = key.watch();
  ASSERT_TRUE(watch);

  // Writes of other keys, subkeys and reads do not count.
  RegKey other = create(Hive::CurrentUser, R"(SOFTWARE\Microsoft\Other)");
  ASSERT_TRUE(other.set_value("TextScaleFactor", RegValue::dword(1)));
  RegKey sub = create(Hive::CurrentUser, R"(SOFTWARE\Microsoft\Accessibility\Sub)");
  ASSERT_TRUE(sub.set_value("x", RegValue::dword(1)));
  ASSERT_FALSE(key.query_value("TextScaleFactor"));
  // A timeout is a success holding false, while a failed wait is an error; hence one check of the
  // result and another of the value in it.
  auto none = watch->wait(50ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Three sets (one of them unchanged) and a delete, through another handle: four events.
  auto writer = RegKey::open(Hive::CurrentUser, R"(software\microsoft\accessibility)", KEY_ALL_ACCESS);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->set_value("TextScaleFactor", RegValue::dword(150)));
  ASSERT_TRUE(writer->set_value("TextScaleFactor", RegValue::dword(150)));
  ASSERT_TRUE(writer->set_value("Other", RegValue::string("x")));
  ASSERT_TRUE(writer->delete_value("Other"));
  // Counts until a wait of 200 ms brings nothing. The four changes are already made by then, so
  // this also shows that events queue up and are not merged.
  int seen = 0;
  for (;;) {
    auto got = watch->wait(200ms);
    ASSERT_TRUE(got);
    if (!*got) break;
    ++seen;
  }
  EXPECT_EQ(seen, 4);

  // A wait blocks until a write on another thread.
  std::thread later([&] {
    // The pause makes it likely that the main thread is already blocked. If it is not, the event
    // is queued and the wait still returns.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(writer->set_value("TextScaleFactor", RegValue::dword(125)));
  });
  auto woke = watch->wait();
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  later.join();
  ASSERT_TRUE(woke);
  EXPECT_TRUE(*woke);
}

TEST_F(RegistryTest, AWatchEndsWhenTheKeyGoesOrIsCancelled) {
  RegKey parent = create(Hive::LocalMachine, "W");
  RegKey key = create(Hive::LocalMachine, R"(W\Watched)");
  auto watch = key.watch();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(key.set_value("v", RegValue::dword(1)));
  // Both changes are made before the first wait, so the watch has to keep them in order.
  ASSERT_TRUE(parent.delete_tree("Watched"));
  // The write before the deletion is still reported, then the deletion.
  EXPECT_TRUE(watch->wait(1s).value_or(false));
  auto gone = watch->wait(1s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(code_of(gone.error()), ERROR_KEY_DELETED);

  RegKey other = create(Hive::LocalMachine, R"(W\Other)");
  auto second = other.watch();
  ASSERT_TRUE(second);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    // Called from another thread while wait() is blocked without a timeout; the cancellation is
    // what lets that wait return.
    second->cancel();
  });
  auto cancelled = second->wait();
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(code_of(cancelled.error()), ERROR_OPERATION_ABORTED);
  // Cancelling is final. A plain timeout would be a successful result holding false, whereas this
  // result is itself an error.
  EXPECT_FALSE(second->wait(10ms));
}

// Needs no fixture: split_root_key works on the text alone.
TEST(RegistryRootKeyTest, SplitsTheRootKey) {
  struct Case {
    const char* full;
    std::optional<Hive> hive;
    const char* rest;
  };
  // Short and long root names match in any letter case, and the rest loses its leading backslash.
  // A bare root leaves an empty rest, while HKCR and the empty string are refused.
  const Case cases[] = {
      {R"(HKLM\SOFTWARE\X)", Hive::LocalMachine, R"(SOFTWARE\X)"},
      {R"(hkey_local_machine\A)", Hive::LocalMachine, "A"},
      {R"(HKCU\Software)", Hive::CurrentUser, "Software"},
      {"HKEY_CURRENT_USER", Hive::CurrentUser, ""},
      {R"(HKU\S-1-5-18\X)", Hive::Users, R"(S-1-5-18\X)"},
      {R"(HKCR\X)", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = split_root_key(c.full);
    // Stops at a mismatch, so the code below can rely on c.hive being set whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.hive.has_value()) << c.full;
    if (!got) {
      EXPECT_EQ(code_of(got.error()), ERROR_BAD_PATHNAME);
      continue;
    }
    EXPECT_EQ(got->first, *c.hive) << c.full;
    EXPECT_EQ(got->second, c.rest) << c.full;
  }
}

}  // namespace
}  // namespace tolvane::win
