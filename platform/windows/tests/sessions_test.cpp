/*
 * Checks how login sessions are read from files named after their session id, and what a user
 * token made from one contains. A test writes session files under a temporary root, then looks at
 * the list from enumerate_sessions() or at the answer of query_user_token() for one id. The two
 * treat bad files differently: the list leaves them out and still succeeds, while the query
 * returns an error that says why.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/sessions.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;
using test::IsErrorWith;
using test::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SessionsTest : public ::testing::Test {
 protected:
  // Makes the folder on each call because a test may have removed it between cases.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(root_.path() / "sessions");
    std::ofstream(root_.path() / "sessions" / name) << text;
  }
  std::vector<std::uint32_t> listed_ids() {
    std::vector<std::uint32_t> ids;
    auto sessions = enumerate_sessions();
    EXPECT_THAT(sessions, IsOk());
    // EXPECT_THAT does not leave the function, so a failed listing must be kept from being
    // dereferenced.
    if (sessions) {
      for (const auto& s : *sessions)
        ids.push_back(s.id);
    }
    return ids;
  }
  test::PlatformRoot root_;
};

TEST_F(SessionsTest, UserIdsAndSessionIdsAreParsedStrictly) {
  struct Case {
    std::string uid;
    bool listed;
  };
  // 4294967294 is the largest id that passes. A sign, a space or a hexadecimal prefix, which a
  // lenient number parser might accept, makes the id invalid.
  const Case cases[] = {
      {"1000", true},
      {"0", true},
      {"4294967294", true},
      {"4294967295", false},  // (uid_t)-1 is no user
      {"4294967296", false},  // would wrap to root
      {"99999999999999999999999", false},
      {"-1", false},
      {"+5", false},
      {" 1000", false},
      {"1000 ", false},
      {"0x10", false},
      {"", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_.path() / "sessions");
    write("7", "UID=" + c.uid + "\nSTATE=active\nDISPLAY=:0\n");
    auto sessions = enumerate_sessions();
    ASSERT_THAT(sessions, IsOk()) << c.uid;
    ASSERT_EQ(sessions->size(), c.listed ? 1u : 0u) << c.uid;
    if (c.listed) {
      EXPECT_EQ(std::to_string(sessions->front().uid), c.uid);
    } else {
      EXPECT_THAT(query_user_token(7), IsErrorWith(::testing::HasSubstr("is not a user id"))) << c.uid;
    }
  }
  fs::remove_all(root_.path() / "sessions");
  // The file name is the session id, so it too must be a plain number within 32 bits. 4294967295
  // passes here though it is refused as a user id.
  for (const char* name : {"4294967296", "99999999999999999999999", "+3", "3.ref", "03x"})
    write(name, "UID=0\nSTATE=active\nDISPLAY=:0\n");
  write("4294967295", "UID=0\nSTATE=active\nDISPLAY=:0\n");
  EXPECT_THAT(listed_ids(), ElementsAre(4294967295u));
}

TEST_F(SessionsTest, OnlyActiveUserSessionsWithADisplayAreActive) {
  struct Case {
    std::string text;
    bool active;
  };
  // These sessions are listed in every case; what differs is the active flag. A missing CLASS
  // counts as a user session, and an empty DISPLAY is the same as none.
  const Case cases[] = {
      {"UID=0\nSTATE=active\nDISPLAY=:0\n", true},
      {"UID=0\nSTATE=active\nCLASS=user\nDISPLAY=:0\n", true},
      {"UID=0\nSTATE=active\n", false},  // a text login: no desktop
      {"UID=0\nSTATE=active\nDISPLAY=\n", false},
      {"UID=0\nSTATE=online\nDISPLAY=:0\n", false},
      {"UID=0\nSTATE=active\nCLASS=greeter\nDISPLAY=:0\n", false},
  };
  for (const auto& c : cases) {
    write("2", c.text);
    auto sessions = enumerate_sessions();
    ASSERT_THAT(sessions, IsOk());
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().active, c.active) << c.text;
  }
}

TEST_F(SessionsTest, PlantedFilesAreSkippedWithoutBlocking) {
  write("1", "UID=0\nSTATE=active\nDISPLAY=:0\n");
  test::TempDir outside;
  std::ofstream(outside / "session") << "UID=0\nSTATE=active\nDISPLAY=:9\n";
  fs::create_symlink(outside / "session", root_.path() / "sessions" / "2");
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait here for ever.
  ASSERT_EQ(::mkfifo((root_.path() / "sessions" / "3").c_str(), 0600), 0);
  // It starts like session 1, so the 71680 bytes of padding must be what keeps it out.
  write("4", "UID=0\nSTATE=active\nDISPLAY=:0\n" + std::string(70 * 1024, '#'));
  fs::create_directory(root_.path() / "sessions" / "5");
  EXPECT_THAT(listed_ids(), ElementsAre(1u));
  EXPECT_THAT(query_user_token(2), IsErrorWith(::testing::HasSubstr("symbolic link")));
  EXPECT_THAT(query_user_token(3), IsErrorWith(::testing::HasSubstr("not a regular file")));
  // No file has this name, which gives a different error from a file that exists but is refused.
  EXPECT_THAT(query_user_token(6), IsErrorWith("The specified session does not exist."));
}

TEST_F(SessionsTest, ATokenCarriesItsSessionsDisplayAttachment) {
  const uid_t me = ::geteuid();
  auto mine = token_for_uid(me);
  ASSERT_THAT(mine, IsOk());
  // The user's own home and authority file, not the starter's.
  const std::string home = "HOME=" + mine->home, own_authority = "XAUTHORITY=" + mine->home + "/.Xauthority";
  test::TempDir runtime;
  // Set to owner-only access explicitly, so the result does not depend on how the temporary folder
  // was made.
  fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
  const std::string uid = "UID=" + std::to_string(me) + "\nSTATE=active\n";
  const std::string bus = (runtime / "bus").string();
  struct Case {
    std::string extra;
    bool with_bus;
    std::vector<std::string> environment;
  };
  // The environments are compared in order. A runtime folder must belong to the user: / belongs to
  // root, so it is passed on when the test runs as root and dropped otherwise.
  const Case cases[] = {
      {"DISPLAY=:5\nXAUTHORITY=/home/u/.Xauthority\nRUNTIME=" + runtime.path().string() + "\n",
       true,
       {"DISPLAY=:5", "XAUTHORITY=/home/u/.Xauthority", home, "XDG_RUNTIME_DIR=" + runtime.path().string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus}},
      // A session that names no authority file (logind's never do).
      {"DISPLAY=:5\nRUNTIME=" + runtime.path().string() + "\n",
       false,
       {"DISPLAY=:5", own_authority, home, "XDG_RUNTIME_DIR=" + runtime.path().string()}},
      // A runtime folder that is not the user's is not handed out.
      {"DISPLAY=:5\nRUNTIME=/\n", false,
       me == 0 ? std::vector<std::string>{"DISPLAY=:5", own_authority, home, "XDG_RUNTIME_DIR=/"}
               : std::vector<std::string>{"DISPLAY=:5", own_authority, home}},
      {"DISPLAY=:5\nRUNTIME=" + (runtime / "missing").string() + "\n",
       false,
       {"DISPLAY=:5", own_authority, home}},
      // No display: nothing of one.
      {"XAUTHORITY=/home/u/.Xauthority\nRUNTIME=" + (runtime / "missing").string() + "\n", false, {home}},
  };
  for (const auto& c : cases) {
    // Closing a bound socket leaves its file behind. Without this removal a later bind would fail,
    // and cases that expect no bus address would find one.
    fs::remove(bus);
    int sock = -1;
    if (c.with_bus) {
      // Binding creates the socket file, and that is enough for the bus address to be handed out;
      // nobody listens on it.
      sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bus.c_str());
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    write("4", uid + c.extra);
    auto token = query_user_token(4);
    ASSERT_THAT(token, IsOk());
    EXPECT_EQ(token->uid, me);
    EXPECT_EQ(token->session_environment, c.environment) << c.extra;
    if (sock >= 0) ::close(sock);
  }
  // Made from the user id alone, the token has no session whose display or runtime folder it could
  // carry.
  auto plain = token_for_uid(me);
  ASSERT_THAT(plain, IsOk());
  EXPECT_THAT(plain->session_environment, IsEmpty());
}

}  // namespace
}  // namespace tolvane::win
