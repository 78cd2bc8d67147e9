/*
 * Runs SpawnInActiveSession against a scripted system that records what is asked of it. The search
 * makes up to four attempts, taking the first active session other than 0 or else the session of
 * the first readable explorer.exe, and sleeps 5 seconds after each failed attempt. A found session
 * leads in order to its user token, the program's path, the command line without its last entry,
 * the new process and the wait for it. The tests compare log lines, recorded calls and live
 * tokens; the last two cover the command line helpers on their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/relaunch.h"
#include "src/relaunch_system.h"
#include "windows/launch.h"

namespace halvorn {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using tolvane::Error;
using tolvane::ErrorKind;
using tolvane::fail;

// A machine whose sessions and processes change from one search attempt to the next.
struct FakeSystem : RelaunchSystem {
  // What one search attempt finds. The defaults describe a machine with no sessions and no
  // processes, so a case names only what matters to it.
  struct Attempt {
    std::vector<SessionEntry> sessions = {};
    bool enumeration_fails = false;
    std::vector<ProcessEntry> processes = {};
  };
  std::vector<Attempt> attempts;                      // the last one repeats
  std::map<std::uint32_t, std::uint32_t> session_of;  // pid -> session; missing: the lookup fails
  bool token_fails = false;
  bool module_fails = false;
  bool create_fails = false;
  // Ends in "spawn", the entry that the copy's command line must no longer have.
  std::string command_line = "\"C:\\Program Files\\Halvorn.exe\" C:\\a.html C:\\out.txt 30 spawn";

  // Counts attempts and also selects the script entry that current() returns.
  int enumerations = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::uint32_t> token_sessions;
  // Raised by each Token's constructor and lowered by its destructor, so 0 after a run proves that
  // the token was released.
  int tokens_alive = 0;
  struct Created {
    std::uint32_t session;
    std::string application, command_line;
    bool token_alive;
  };
  std::vector<Created> created;
  int waits = 0;

  // The attempt count starts at 1, hence the subtraction; past the end the index stays on the last
  // entry. With a single entry, the third attempt gives min(2, 0) = 0. The list must hold at least
  // one entry.
  const Attempt& current() const { return attempts[std::min<size_t>(enumerations - 1, attempts.size() - 1)]; }

  tolvane::Result<std::vector<SessionEntry>> EnumerateSessions() override {
    // Counted before current() is read and before a failure is returned, so a failed enumeration
    // is an attempt too, and the process snapshot that follows it sees the same entry.
    ++enumerations;
    if (current().enumeration_fails) return fail(ErrorKind::Io, "enumeration refused");
    return current().sessions;
  }
  tolvane::Result<std::vector<ProcessEntry>> ProcessSnapshot() override { return current().processes; }
  tolvane::Result<std::uint32_t> ProcessIdToSessionId(std::uint32_t pid) override {
    auto it = session_of.find(pid);
    // An unknown process is an error and not session 0: the search passes over the former but ends
    // its attempt on the latter.
    if (it == session_of.end()) return fail(ErrorKind::NotFound, "no such process");
    return it->second;
  }
  struct Token : UserTokenHandle {
    Token(int& alive, std::uint32_t session) : alive(alive), session(session) { ++alive; }
    ~Token() override { --alive; }
    // Refers to the counter inside FakeSystem, so the system must outlive its tokens.
    int& alive;
    std::uint32_t session;
  };
  tolvane::Result<std::unique_ptr<UserTokenHandle>> QueryUserToken(std::uint32_t session) override {
    // Recorded before the failure check, so a refused request is visible as well.
    token_sessions.push_back(session);
    if (token_fails)
      return fail(ErrorKind::PermissionDenied, "A required privilege is not held by the client.");
    return std::unique_ptr<UserTokenHandle>(std::make_unique<Token>(tokens_alive, session));
  }
  tolvane::Result<std::string> ModuleFileName() override {
    if (module_fails) return fail(ErrorKind::InvalidInput, "too long");
    return std::string("C:\\Program Files\\Halvorn.exe");
  }
  std::string CommandLine() override { return command_line; }
  struct Child : ChildProcess {
    explicit Child(FakeSystem& s) : s(s) {}
    // The copy's lines go to the relaunch's own log while it waits.
    void Wait(const LogWriter& log) override {
      ++s.waits;
      log("(a line of the copy's)");
    }
    FakeSystem& s;
  };
  tolvane::Result<std::unique_ptr<ChildProcess>> CreateProcessAsUser(const UserTokenHandle& token,
                                                                     const std::string& application,
                                                                     const std::string& line) override {
    // The cast holds because QueryUserToken above hands out nothing but Token objects. The last
    // field is true only while exactly one token is alive, which shows that the token is kept
    // until the process is created.
    created.push_back({static_cast<const Token&>(token).session, application, line, tokens_alive == 1});
    if (create_fails) return fail(ErrorKind::PermissionDenied, "Access is denied.");
    return std::unique_ptr<ChildProcess>(std::make_unique<Child>(*this));
  }
  // Only records the time, so a search that would sleep 4 x 5 = 20 seconds finishes at once.
  void Sleep(std::chrono::milliseconds d) override { sleeps.push_back(d); }
};

struct Relaunched {
  bool result;
  std::vector<std::string> log;
};

Relaunched run(FakeSystem& system) {
  Relaunched r;
  r.result = SpawnInActiveSession(system, [&](std::string_view line) {
    r.log.emplace_back(line);
    return true;
  });
  return r;
}

// The copy's own line sits between the waiting and the releasing lines, which shows that Wait
// receives the relaunch's log writer and that cleanup starts after it returns.
const std::vector<std::string> kSuccessLog = {
    "INFO: Enumerating sessions",
    "INFO: Querying user token",
    "INFO: Retrieving module filename",
    "INFO: Preparing active session notification command",
    "INFO: Creating notification process as active session user",
    "INFO: Creating job",
    "INFO: Assigning process to job",
    "INFO: Waiting for job process to finish",
    "(a line of the copy's)",
    "INFO: Releasing command line buffer",
    "INFO: Closing handle to user token",
};

TEST(RelaunchTest, SessionSearch) {
  struct Case {
    const char* name;
    std::vector<FakeSystem::Attempt> attempts;
    std::map<std::uint32_t, std::uint32_t> session_of;
    std::uint32_t session;  // 0: none found
    int sleeps;
    int explorer_errors;  // "Unable to get session id" lines
  };
  using A = FakeSystem::Attempt;
  // Order decides, not the number: of the active sessions 2 and 1, listed that way, 2 is taken. A
  // search that finds nothing sleeps 4 times, after the last attempt too, while success on the
  // third attempt means 2 sleeps. An explorer in session 0 ends its attempt even though a later
  // one is in session 9.
  const Case cases[] = {
      {"first active session in the system's order",
       {A{.sessions = {{0, false}, {3, false}, {2, true}, {1, true}}}},
       {},
       2,
       0,
       0},
      {"an active session 0 is none", {A{.sessions = {{0, true}}}}, {}, 0, 4, 0},
      {"explorer's session when no session is active",
       {A{.sessions = {{4, false}}, .processes = {{1, "init"}, {20, "explorer.exe"}, {30, "explorer.exe"}}}},
       {{20, 5}, {30, 6}},
       5,
       0,
       0},
      {"explorer after a failed enumeration",
       {A{.enumeration_fails = true, .processes = {{20, "explorer.exe"}}}},
       {{20, 7}},
       7,
       0,
       0},
      {"an explorer whose session cannot be read is passed over",
       {A{.processes = {{20, "explorer.exe"}, {30, "explorer.exe"}}}},
       {{30, 8}},
       8,
       0,
       1},
      {"explorer's name is matched exactly",
       {A{.processes = {{20, "Explorer.exe"}, {21, "explorer.exe.bak"}, {22, "explorer"}}}},
       {{20, 5}, {21, 5}, {22, 5}},
       0,
       4,
       0},
      {"the first explorer decides even in session 0",
       {A{.processes = {{20, "explorer.exe"}, {30, "explorer.exe"}}}},
       {{20, 0}, {30, 9}},
       0,
       4,
       0},
      {"a session that appears on the third attempt", {A{}, A{}, A{.sessions = {{6, true}}}}, {}, 6, 2, 0},
      {"nobody logged on", {A{}}, {}, 0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.attempts = c.attempts;
    system.session_of = c.session_of;
    Relaunched r = run(system);
    EXPECT_EQ(system.sleeps,
              std::vector<std::chrono::milliseconds>(c.sleeps, std::chrono::milliseconds(5000)));
    const int errors =
        int(std::count(r.log.begin(), r.log.end(), "ERROR: Unable to get session id from explorer process."));
    // Explorer errors repeat with each attempt, so an unsuccessful search would log them 4 times
    // over. The one case with an error finds session 8 on its first attempt, giving 1 x 1.
    EXPECT_EQ(errors, c.explorer_errors * (c.session == 0 ? 4 : 1));
    if (c.session == 0) {
      EXPECT_FALSE(r.result);
      EXPECT_EQ(system.enumerations, 4);
      EXPECT_EQ(r.log.front(), "INFO: Enumerating sessions");
      EXPECT_EQ(r.log.back(), "ERROR: Invalid session ID encountered");
      // The enumeration line appears once for the whole search and not per attempt; with the
      // closing error that makes 2 lines plus any explorer errors.
      EXPECT_EQ(r.log.size(), 2u + errors);
      // Without a valid session the search must stop before asking for a token.
      EXPECT_TRUE(system.token_sessions.empty());
    } else {
      EXPECT_TRUE(r.result);
      EXPECT_THAT(system.token_sessions, ElementsAre(c.session));
      ASSERT_EQ(system.created.size(), 1u);
      EXPECT_EQ(system.created[0].session, c.session);
    }
  }
}

TEST(RelaunchTest, StartsTheCopyAndWaitsForIt) {
  FakeSystem system;
  system.attempts = {FakeSystem::Attempt{.sessions = {{1, true}}}};
  Relaunched r = run(system);
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.log, kSuccessLog);
  ASSERT_EQ(system.created.size(), 1u);
  EXPECT_EQ(system.created[0].application, "C:\\Program Files\\Halvorn.exe");
  // The program's quoted path and the other arguments stay byte for byte; only " spawn" is cut
  // from the end.
  EXPECT_EQ(system.created[0].command_line, "\"C:\\Program Files\\Halvorn.exe\" C:\\a.html C:\\out.txt 30");
  EXPECT_TRUE(system.created[0].token_alive);
  EXPECT_EQ(system.waits, 1);
  // The token was alive at creation and must be gone once the relaunch returns.
  EXPECT_EQ(system.tokens_alive, 0);
}

TEST(RelaunchTest, Failures) {
  auto lines = [](std::initializer_list<const char*> l) {
    return std::vector<std::string>(l.begin(), l.end());
  };
  struct Case {
    const char* name;
    bool token_fails, module_fails, create_fails;
    std::vector<std::string> log;
  };
  // Each case fails one step. Token and path failures end the log at their error, with no line
  // about closing the token. A failed creation still logs the job and cleanup lines, but not the
  // waiting line.
  const Case cases[] = {
      {"token", true, false, false,
       lines({"INFO: Enumerating sessions", "INFO: Querying user token",
              "ERROR: Unable to retrieve primary access token for active session"})},
      {"program path", false, true, false,
       lines({"INFO: Enumerating sessions", "INFO: Querying user token", "INFO: Retrieving module filename",
              "ERROR: Unable to retrieve module filename"})},
      {"creation", false, false, true,
       lines({"INFO: Enumerating sessions", "INFO: Querying user token", "INFO: Retrieving module filename",
              "INFO: Preparing active session notification command",
              "INFO: Creating notification process as active session user",
              "ERROR: Unable to create notification process as active session user", "INFO: Creating job",
              "INFO: Assigning process to job", "INFO: Releasing command line buffer",
              "INFO: Closing handle to user token"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.attempts = {FakeSystem::Attempt{.sessions = {{1, true}}}};
    system.token_fails = c.token_fails;
    system.module_fails = c.module_fails;
    system.create_fails = c.create_fails;
    Relaunched r = run(system);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.log, c.log);
    // No process was started, so there is nothing to wait for.
    EXPECT_EQ(system.waits, 0);
    // Holds for the path failure too, where the token had been obtained but its closing is not
    // logged.
    EXPECT_EQ(system.tokens_alive, 0);
  }
}

TEST(RelaunchTest, RemoveLastEntry) {
  struct Case {
    std::string line, copy;
  };
  // The cut is at the last space outside quotes, and that one space goes with it: of the two in
  // "30  spawn" one remains. An escaped quote does not end a quoted part, while a quote after two
  // backslashes does. A line whose only space is inside quotes comes back unchanged.
  const Case cases[] = {
      {R"(C:\Halvorn.exe C:\a.html C:\out.txt 30 spawn)", R"(C:\Halvorn.exe C:\a.html C:\out.txt 30)"},
      {R"("C:\Program Files\Halvorn.exe" "C:\my spawn files\a.html" "C:\x spawn\out.txt" 30 spawn)",
       R"("C:\Program Files\Halvorn.exe" "C:\my spawn files\a.html" "C:\x spawn\out.txt" 30)"},
      {R"(h.exe a.html out.txt 30  spawn)", R"(h.exe a.html out.txt 30 )"},
      {R"(h.exe a.html out.txt 30 "spawn")", R"(h.exe a.html out.txt 30)"},
      {R"(h.exe "a \" spawn.html" out.txt 30 spawn)", R"(h.exe "a \" spawn.html" out.txt 30)"},
      {R"(h.exe a.html "out\\" 30 spawn)", R"(h.exe a.html "out\\" 30)"},
      {R"("C:\h spawn.exe")", R"("C:\h spawn.exe")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RemoveLastEntry(c.line), c.copy) << c.line;
}

TEST(RelaunchTest, QuotedCommandLineSplitsBackIntoTheArguments) {
  // Covers what quoting can lose: inner and leading spaces, a tab, an empty argument, quotes, and
  // backslashes at the end or before a quote.
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/halvorn/Halvorn", "/tmp/a.html", "/tmp/out.txt", "30", "spawn"},
      {"/opt/my halvorn/Halvorn", "/tmp/my spawn files/a #1.html", "out put.txt", " 15", "spawn"},
      {"/h", "", "a\"b", "c\\", "d\\\\\"e\\", "tab\there", "spawn"},
      {"/h", "\\\\server\\share\\", "\"quoted\"", "x", "spawn"},
  };
  for (const auto& args : cases) {
    const std::string line = QuoteCommandLine(args);
    // Compares after splitting, so the exact style of quoting is free as long as the arguments
    // survive.
    EXPECT_THAT(tolvane::win::split_command_line(line), ElementsAreArray(args)) << line;
    // Less "spawn", the copy sees the first four entries.
    EXPECT_THAT(tolvane::win::split_command_line(RemoveLastEntry(line)),
                ElementsAreArray(args.begin(), args.end() - 1))
        << line;
  }
}

}  // namespace
}  // namespace halvorn
