/*
 * Drives the watchdog's reconcile loop against an in-memory machine and checks its log lines,
 * tracked PIDs and call counters. A test lists sessions on a fake resource, puts processes into a
 * world, and builds the watchdog with process lookup and registry reads replaced by lambdas over
 * that state. What a resource starts goes into its world, where the next lookup can find it. A
 * pass is driven either by calling reconcileState directly or by running the loop on manual time
 * and advancing to a tick once the loop waits for it. A world numbers processes from 100 in
 * creation order.
 */
#include <gtest/gtest.h>

#include <deque>

#include "internal/cmd/watchdog/watchdog.h"
#include "internal/system/system.h"
#include "internal/watchdog/watchdog.h"
#include "slog/slog.h"
#include "testing/log_capture.h"

namespace watchdog {

namespace slog = tolvane::slog;
namespace {

using namespace std::chrono;
using system::ProcessPtr;
using system::SessionPtr;
using tolvane::Error;
using tolvane::Result;
using tolvane::Status;

// ---- fakes

struct World;

// A successful Kill marks the process dead, so World::find stops returning it; a Kill that fails
// leaves it alive and still to be found by the next pass.
struct FakeProcess : system::ProcessStatusKiller {
  std::uint32_t pid;
  std::string user;
  bool user_fails = false;
  bool dead = false;
  std::optional<std::string> kill_error;
  int kills = 0;
  // Decides whether log lines carry user_id. It is false for a process a test puts into the world,
  // and turns true once UserID has succeeded or Start has set it.
  bool user_known = false;

  FakeProcess(std::uint32_t p, std::string u, bool known) : pid(p), user(std::move(u)), user_known(known) {}
  bool IsDead(const ContextPtr&) override { return dead; }
  Status Kill(const ContextPtr&) override {
    // Counted before the failure check, so refused kills count as well.
    ++kills;
    if (kill_error) return tolvane::fail(*kill_error);
    dead = true;
    return {};
  }
  std::vector<slog::Attr> LogAttributes() const override {
    std::vector<slog::Attr> a{slog::i64("process_id", pid)};
    if (user_known) a.push_back(slog::str("user_id", user));
    return a;
  }
  std::uint32_t PID() const override { return pid; }
  Result<std::string> UserID(const ContextPtr&) override {
    if (user_fails) return tolvane::fail("access is denied");
    user_known = true;
    return user;
  }
};

struct FakeSession : system::ProcessCreator {
  std::uint32_t id;
  std::optional<std::string> user;  // none: the token cannot be had
  // Borrowed from the resource or the test that made the session, so the count can still be read
  // after the session is gone; the counter has to outlive the session.
  int* closes;
  FakeSession(std::uint32_t i, std::optional<std::string> u, int* c) : id(i), user(std::move(u)), closes(c) {}
  // Does nothing but count, so a session closed twice shows up as a total that is too high.
  void Close(const ContextPtr&) override { ++*closes; }
  Result<ProcessPtr> CreateUserProcess(const ContextPtr&, const std::string&, const std::vector<std::string>&,
                                       const std::map<std::string, std::string>&) override {
    return tolvane::fail("unused");
  }
  std::vector<slog::Attr> LogAttributes() const override { return {slog::i64("session_id", id)}; }
  Result<ProcessPtr> StartServiceProcess(const ContextPtr&, const std::string&,
                                         const std::vector<std::string>&) override {
    return tolvane::fail("unused");
  }
  Result<std::string> UserID() override {
    if (!user)
      return tolvane::fail("failed to get user token for session " + std::to_string(id) + ": no token");
    return *user;
  }
};

// The machine: running processes by executable name, and the listed sessions.
struct World {
  // In start order, and dead processes are kept, so a test can still reach the first one as
  // running[0] after it was killed or ended.
  std::vector<std::pair<std::string, std::shared_ptr<FakeProcess>>> running;
  std::uint32_t next_pid = 100;

  std::shared_ptr<FakeProcess> run(const std::string& exe, const std::string& user) {
    auto p = std::make_shared<FakeProcess>(next_pid++, user, false);
    running.emplace_back(exe, p);
    return p;
  }
  Result<std::vector<ProcessPtr>> find(const ContextPtr&, const std::string& name) {
    std::vector<ProcessPtr> out;
    for (auto& [exe, p] : running) {
      // The name has to match exactly, and dead processes are passed over, as they would be
      // missing from a real process list.
      if (exe == name && !p->dead) out.push_back(p);
    }
    return out;
  }
};

// Scripted by its public fields between passes and inspected through its counters. It refers to
// its World without owning it, so a local World is declared before the resource that uses it.
struct FakeResource : watchdog::Resource {
  World& world;
  watchdog::ResourceConfig config;
  bool enabled = true;
  std::deque<Status> setup_results;  // empty: success
  int setups = 0;
  int enabled_asks = 0;
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> sessions;
  int enumerations = 0;
  int closes = 0;
  std::vector<std::string> started_for;
  std::function<void()> on_setup;
  std::function<void()> on_enumerate;

  FakeResource(World& w, std::string name, std::string exe) : world(w) {
    config.Name = std::move(name);
    config.Process = std::move(exe);
  }
  watchdog::ResourceConfig Config() const override { return config; }
  bool IsEnabled() override {
    ++enabled_asks;
    return enabled;
  }
  system::SessionEnumerator SessionEnumerator() override {
    // The enumerator captures the resource and makes new session objects on each call, all of them
    // counting into the same closes field. Two sessions listed in two passes therefore give 4
    // closes when each is closed once.
    return [this]() -> Result<std::vector<SessionPtr>> {
      ++enumerations;
      // Runs before any session is made, so a hook that throws leaves nothing to close.
      if (on_enumerate) on_enumerate();
      std::vector<SessionPtr> out;
      for (auto& [id, user] : sessions)
        out.push_back(std::make_shared<FakeSession>(id, user, &closes));
      return out;
    };
  }
  Status Setup(const ContextPtr&) override {
    ++setups;
    // The hook runs before the result is chosen, so it can move time on or fill setup_results for
    // this very call.
    if (on_setup) on_setup();
    if (setup_results.empty()) return {};
    // Each call uses up one queued result, and success follows once the queue is empty: two queued
    // failures make the third call the first success.
    auto r = setup_results.front();
    setup_results.pop_front();
    return r;
  }
  Result<ProcessPtr> Start(const ContextPtr&, const SessionPtr& session) override {
    // The result is dereferenced without a check, so a session whose user cannot be read has to be
    // turned away before Start is called.
    auto user = *session->UserID();
    started_for.push_back(user);
    auto p = world.run(config.Process, user);
    // Start knows the user already, so the line about the new process can show user_id without a
    // UserID call.
    p->user_known = true;
    return ProcessPtr(p);
  }
};

struct Fixture : ::testing::Test {
  // Declared first and so destroyed last, after the runtime and the other members.
  std::unique_ptr<tolvane::test::LogCapture> log = std::make_unique<tolvane::test::LogCapture>();
  World world;
  // The loop runs on a task of a runtime on manual time: its wait for the next tick shows as the one
  // pending timer, and the test moves time on to that tick.
  std::shared_ptr<tolvane::rt::ManualTime> time = std::make_shared<tolvane::rt::ManualTime>();
  std::shared_ptr<tolvane::rt::Runtime> runtime = tolvane::rt::Runtime::create({"loop", time, nullptr});
  std::string installation_type = "Client";
  std::optional<Error> registry_error;
  ContextPtr ctx = Context::with_cancel(Context::background());

  // The lambdas read the fixture's fields when they are called, so a change made after make still
  // takes effect. Lookup searches the fixture's own world: a resource built on another World would
  // start processes that are not found here, and the tests that do this list no sessions.
  watchdog::ProcessWatchdog make(std::vector<std::shared_ptr<FakeResource>> resources) {
    // The watchdog gets pointers to the same objects, so the test can go on scripting them and
    // reading their counters through its own pointers.
    std::vector<watchdog::ResourcePtr> rs(resources.begin(), resources.end());
    return watchdog::NewProcessWatchdog(
        rs, {[this](watchdog::ProcessWatchdog& w) {
          w.findProcessesByName = [this](const ContextPtr& c, const std::string& n) {
            return world.find(c, n);
          };
          w.getStringValue = [this](const ContextPtr&, const std::string&,
                                    const std::string&) -> Result<std::string> {
            if (registry_error) return tolvane::fail(*registry_error);
            return installation_type;
          };
        }});
  }
  // Runs the loop for `passes` passes (plus the clean-up at cancellation): each further pass at the next
  // tick, on the whole periods from the start; the cancellation while it waits after the last.
  void run(watchdog::ProcessWatchdog& w, int passes) {
    const auto start = time->now();
    auto loop = runtime->spawn([&] { w.Run(ctx); });
    for (int pass = 1; pass <= passes; ++pass) {
      // The pending timer is the meeting point with the loop's task: it shows that the pass is
      // over, so neither the advance nor the cancellation can fall in the middle of one.
      ASSERT_TRUE(time->wait_for_pending(1)) << "the loop waits after pass " << pass;
      if (pass == passes) break;
      // Set-up may have moved time off the grid, so this goes to the next multiple of the period
      // and not a full period on. With 30 s periods and 40 s elapsed, 40 % 30 is 10, so it
      // advances 20 s to 60; exactly on a multiple it advances the full 30 s.
      time->advance(w.pollInterval - (time->now() - start) % w.pollInterval);
    }
    ctx->cancel();
    ASSERT_TRUE(loop.join());
  }
};

TEST_F(Fixture, AdoptsARunningCopyThenStartsForTheOtherUser) {
  auto ui = std::make_shared<FakeResource>(world, "TolvaneUI", "tolvane-ui.exe");
  ui->sessions = {{1, "S-A"}, {2, "S-B"}};
  auto existing = world.run("tolvane-ui.exe", "S-A");
  // Takes PID 101 and belongs to S-B but has another executable name, so it does not count as
  // S-B's copy; the one started for S-B gets 102.
  world.run("other.exe", "S-B");
  auto w = make({ui});
  run(w, 2);
  EXPECT_EQ(ui->started_for, std::vector<std::string>{"S-B"});
  EXPECT_EQ(ui->enumerations, 2);
  EXPECT_EQ(ui->closes, 4);  // every listed session, both passes
  auto lines = log->entries();
  std::vector<std::string> expected{
      "INFO watchdog started",
      "INFO found existing process process_id=100 user_id=S-A",
      "INFO started new process process_id=102 user_id=S-B",
      "INFO monitor tolvane UI exiting due to context canceled",
  };
  // The clean-up stops both in no fixed order.
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected);
  // An adopted process is stopped at cancellation just like one the watchdog started itself.
  EXPECT_EQ(existing->kills, 1);
  EXPECT_TRUE(w.monitoredResourcePIDs["TolvaneUI"].empty());
}

TEST_F(Fixture, PrunesADeadProcessAndRestartsItInTheSamePass) {
  auto ui = std::make_shared<FakeResource>(world, "TolvaneUI", "tolvane-ui.exe");
  ui->sessions = {{1, "S-A"}};
  int pass = 0;
  ui->on_enumerate = [&] {
    // Nothing has been logged when the first pass lists its sessions, so there is no last line to
    // look at. In the second pass the pruning line must already be there, which proves that dead
    // entries go before sessions are matched.
    if (++pass == 1) return;
    EXPECT_EQ(log->entries().back(), "INFO pruning dead process user_id=S-A");
  };
  auto w = make({ui});
  w.reconcileState(ctx);
  ASSERT_EQ(world.running.size(), 1u);
  world.running[0].second->dead = true;  // the first copy ends behind the loop's back
  w.reconcileState(ctx);
  EXPECT_EQ(ui->started_for, (std::vector<std::string>{"S-A", "S-A"}));
  // The first copy was 100; the entry for the same user now holds its replacement.
  EXPECT_EQ(w.monitoredResourcePIDs["TolvaneUI"].at("S-A")->PID(), 101u);
}

// Adoption comes before the enabled check takes effect, so a copy left running from earlier is
// stopped although nothing was tracked when the pass began. Set-up and session listing are skipped
// for a disabled resource.
TEST_F(Fixture, DisabledResourceIsAdoptedAndKilledInTheSamePass) {
  auto ui = std::make_shared<FakeResource>(world, "TolvaneUI", "tolvane-ui.exe");
  ui->enabled = false;
  ui->sessions = {{1, "S-A"}};
  auto stray = world.run("tolvane-ui.exe", "S-A");
  auto w = make({ui});
  w.reconcileState(ctx);
  EXPECT_EQ(log->entries(), (std::vector<std::string>{
                                "INFO found existing process process_id=100 user_id=S-A",
                                "INFO stopped active process user_id=S-A process_id=100 resource=TolvaneUI",
                            }));
  EXPECT_EQ(stray->kills, 1);
  EXPECT_EQ(ui->setups, 0);
  EXPECT_EQ(ui->enumerations, 0);
  EXPECT_TRUE(w.monitoredResourcePIDs["TolvaneUI"].empty());
}

TEST_F(Fixture, FailedKillStillDropsTheEntryAndIsAdoptedAgain) {
  auto ui = std::make_shared<FakeResource>(world, "TolvaneUI", "tolvane-ui.exe");
  ui->enabled = false;
  auto stubborn = world.run("tolvane-ui.exe", "S-A");
  stubborn->kill_error = "Access is denied.";
  auto w = make({ui});
  w.reconcileState(ctx);
  EXPECT_EQ(log->entries(),
            (std::vector<std::string>{
                "INFO found existing process process_id=100 user_id=S-A",
                "WARN failed to kill process user_id=S-A error=Access is denied. resource=TolvaneUI",
                "WARN failed to stop active processes reason=Access is denied. resource=TolvaneUI",
            }));
  EXPECT_TRUE(w.monitoredResourcePIDs["TolvaneUI"].empty());
  // The process survived and is no longer tracked, so this pass finds it like a new one, adopts it
  // and tries the kill a second time.
  w.reconcileState(ctx);
  EXPECT_EQ(stubborn->kills, 2);
}

TEST_F(Fixture, OneUserInTwoSessionsIsStartedInBothAndTheLaterIsTracked) {
  auto ui = std::make_shared<FakeResource>(world, "TolvaneUI", "tolvane-ui.exe");
  ui->sessions = {{1, "S-A"}, {3, "S-A"}};
  auto w = make({ui});
  w.reconcileState(ctx);
  EXPECT_EQ(ui->started_for, (std::vector<std::string>{"S-A", "S-A"}));
  // Tracking is keyed by user, so the second start, 101, takes the place of 100 under S-A.
  EXPECT_EQ(w.monitoredResourcePIDs["TolvaneUI"].at("S-A")->PID(), 101u);
  w.reconcileState(ctx);  // tracked: nothing more, the untracked copy is left alone
  EXPECT_EQ(ui->started_for.size(), 2u);
  EXPECT_EQ(world.running[0].second->kills, 0);
}

TEST_F(Fixture, FailuresOfOnePassStayWithTheirResource) {
  auto ui = std::make_shared<FakeResource>(world, "TolvaneUI", "tolvane-ui.exe");
  ui->sessions = {{1, std::nullopt}, {2, "S-B"}};
  // The strays take PIDs 100 and 101. Both user lookups fail and their errors are joined by a line
  // break in one warning, yet the pass goes on and starts 102 for S-B.
  world.run("tolvane-ui.exe", "S-C")->user_fails = true;
  world.run("tolvane-ui.exe", "S-D")->user_fails = true;
  auto w = make({ui});
  w.reconcileState(ctx);
  EXPECT_EQ(log->entries(),
            (std::vector<std::string>{
                "WARN failed to sync existing process reason=failed to check for existing process: failed "
                "indexing 1 "
                "or more existing processes: access is denied\naccess is denied resource=TolvaneUI",
                "INFO started new process process_id=102 user_id=S-B",
                "WARN failed to start process reason=failed to get user token for session 1: no token "
                "resource=TolvaneUI",
            }));
  // The session without a token is closed too, though no process could be started for it.
  EXPECT_EQ(ui->closes, 2);
}

TEST_F(Fixture, SetupFailureAtStartStopsTheLoop) {
  auto ui = std::make_shared<FakeResource>(world, "TolvaneUI", "tolvane-ui.exe");
  auto agent = std::make_shared<FakeResource>(world, "AgentService", "tolvane.exe");
  ui->setup_results = {tolvane::fail("environment variable SystemRoot not found")};
  ui->sessions = {{1, "S-A"}};
  world.run("tolvane.exe", "S-1-5-18");
  auto w = make({ui, agent});
  ASSERT_TRUE(runtime->spawn([&] { w.Run(ctx); }).join());  // returns on its own, not cancelled
  EXPECT_FALSE(ctx->is_cancelled());
  EXPECT_EQ(log->entries(), (std::vector<std::string>{
                                "INFO watchdog started",
                                "ERROR Failed to initialize resource setup, preventing watchdog from running "
                                "reason=failed to setup monitored resource 'TolvaneUI': environment variable "
                                "SystemRoot not found",
                            }));
  // Resources are set up in the order given, so the failure of the first one ends the run before
  // the second is even asked whether it is enabled.
  EXPECT_EQ(agent->enabled_asks, 0);
  EXPECT_EQ(agent->setups, 0);
  EXPECT_EQ(ui->enumerations, 0);
  // The running copy was not adopted before the loop gave up, so there was nothing to stop.
  EXPECT_EQ(world.running[0].second->kills, 0);
}

TEST_F(Fixture, ResourceEnabledLaterIsSetUpThenAndRetriedWhileSetupFails) {
  auto ui = std::make_shared<FakeResource>(world, "TolvaneUI", "tolvane-ui.exe");
  ui->enabled = false;
  ui->sessions = {{1, "S-A"}};
  auto w = make({ui});
  // A disabled resource is passed over without failing the start.
  ASSERT_TRUE(w.setupEnabledResources(ctx));
  EXPECT_EQ(ui->setups, 0);
  ui->enabled = true;
  ui->setup_results = {tolvane::fail("no network"), tolvane::fail("no network")};
  w.reconcileState(ctx);
  w.reconcileState(ctx);
  EXPECT_EQ(log->entries(), (std::vector<std::string>{
                                "WARN failed to setup resource reason=no network resource=TolvaneUI",
                                "WARN failed to setup resource reason=no network resource=TolvaneUI",
                            }));
  EXPECT_TRUE(ui->started_for.empty());
  // The queue is empty by now: this third set-up succeeds and the process is started in the same
  // pass. The fourth pass then asks for no set-up and starts nothing more.
  w.reconcileState(ctx);
  w.reconcileState(ctx);
  EXPECT_EQ(ui->setups, 3);  // never again after the first success
  EXPECT_EQ(ui->started_for, std::vector<std::string>{"S-A"});
}

TEST_F(Fixture, PassTimes) {
  struct Case {
    seconds setup;
    std::vector<seconds> passes;
  };
  // The timer starts before the set-up: a set-up longer than the period leaves a tick pending, so the
  // second pass follows the first at once; the ticks stay on whole multiples of the period.
  const Case cases[] = {
      {seconds(0), {seconds(0), seconds(30), seconds(60), seconds(90)}},
      {seconds(40), {seconds(40), seconds(40), seconds(60), seconds(90)}},
      {seconds(75), {seconds(75), seconds(75), seconds(90), seconds(120)}},
  };
  // With a 75 s set-up the ticks at 30 and 60 have both gone by but leave a single extra pass:
  // passes fall at 75, 75, 90 and 120. With 40 s they fall at 40, 40, 60 and 90.
  for (const auto& c : cases) {
    World local;
    time = std::make_shared<tolvane::rt::ManualTime>();
    runtime = tolvane::rt::Runtime::create({"loop", time, nullptr});
    const auto start = time->now();
    auto ui = std::make_shared<FakeResource>(local, "TolvaneUI", "tolvane-ui.exe");
    std::vector<seconds> at;
    ui->on_setup = [&] { time->advance(c.setup); };
    ui->on_enumerate = [&] { at.push_back(duration_cast<seconds>(time->now() - start)); };
    auto w = make({ui});
    // The run before has cancelled its context, so each case needs a new one.
    ctx = Context::with_cancel(Context::background());
    // A pass that follows at once does not wait for a tick.
    run(w, 4 - (c.setup > seconds(30) ? 1 : 0));
    EXPECT_EQ(at, c.passes) << c.setup.count();
  }
}

TEST_F(Fixture, CancellationStopsEveryTrackedProcessInResourceOrder) {
  auto ui = std::make_shared<FakeResource>(world, "TolvaneUI", "tolvane-ui.exe");
  auto agent = std::make_shared<FakeResource>(world, "AgentService", "tolvane.exe");
  ui->sessions = {{1, "S-A"}};
  agent->sessions = {{0, "S-1-5-18"}};
  auto w = make({ui, agent});
  run(w, 1);
  auto lines = log->entries();
  ASSERT_GE(lines.size(), 3u);
  // The exit line comes before the clean-up, and the stops follow the order in which the resources
  // were given, not a sorted one: TolvaneUI stands before AgentService.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{
                "INFO monitor tolvane UI exiting due to context canceled",
                "INFO stopped active process user_id=S-A process_id=100 resource=TolvaneUI",
                "INFO stopped active process user_id=S-1-5-18 process_id=101 resource=AgentService",
            }));
  EXPECT_TRUE(w.monitoredResourcePIDs["TolvaneUI"].empty());
  EXPECT_TRUE(w.monitoredResourcePIDs["AgentService"].empty());
}

TEST_F(Fixture, PlatformCheck) {
  struct Case {
    std::optional<std::string> installation_type;  // none: the value cannot be read
    std::vector<std::string> lines;
    int setups;
  };
  // The comparison minds case: "Server Core" ends the run before set-up, while "server core" lets
  // it go on. A value that cannot be read also ends it, with an error line.
  const Case cases[] = {
      {"Server Core",
       {"INFO watchdog started", "INFO process watchdog is not supported on this platform"},
       0},
      {std::nullopt,
       {"INFO watchdog started",
        "ERROR failed to check if process watchdog should run reason=failed to get installation type: failed "
        "to "
        "get string value for key InstallationType: not found"},
       0},
      {"server core",
       {"INFO watchdog started", "INFO monitor tolvane UI exiting due to context canceled"},
       1},
      {"", {"INFO watchdog started", "INFO monitor tolvane UI exiting due to context canceled"}, 1},
  };
  for (const auto& c : cases) {
    log->clear();
    World local;
    auto ui = std::make_shared<FakeResource>(local, "TolvaneUI", "tolvane-ui.exe");
    registry_error.reset();
    if (c.installation_type) {
      installation_type = *c.installation_type;
    } else {
      registry_error = Error("failed to get string value for key InstallationType: not found");
    }
    auto w = make({ui});
    ctx = Context::with_cancel(Context::background());
    // The supported cases run until cancelled. In the others the loop never gets as far as a
    // timer, so run would wait for one in vain.
    if (c.setups > 0) {
      run(w, 1);
    } else {
      ASSERT_TRUE(runtime->spawn([&] { w.Run(ctx); }).join());  // returns on its own
    }
    EXPECT_EQ(log->entries(), c.lines);
    EXPECT_EQ(ui->setups, c.setups);
    if (c.installation_type) {
      ASSERT_FALSE(log->records().empty());
      // Passing true brings in the debug lines, which the plain entries call above leaves out; the
      // value read is logged right after the start line.
      EXPECT_EQ(log->entries(true)[1], "DEBUG InstallationType value=" + *c.installation_type);
    }
  }
}

TEST_F(Fixture, AnExceptionInAPassStillStopsWhatIsTrackedAndEndsTheWorker) {
  auto ui = std::make_shared<FakeResource>(world, "TolvaneUI", "tolvane-ui.exe");
  ui->sessions = {{1, "S-A"}};
  int pass = 0;
  // The first pass starts a process, so there is something to stop when the second one throws.
  ui->on_enumerate = [&] {
    if (++pass == 2) throw std::runtime_error("broken session list");
  };
  auto w = make({ui});
  cmd::program worker([&](const ContextPtr& c) { w.Run(c); }, runtime);
  service::Config config;
  config.Name = "watchdog";
  service::windowsService svc(worker, &config);
  ASSERT_TRUE(worker.Start(svc));
  ASSERT_TRUE(time->wait_for_pending(1));  // after the first pass
  time->advance(w.pollInterval);
  // No one cancels here: the worker has to end because the exception ended the loop.
  ASSERT_TRUE(worker.WaitForWorker(seconds(10)));
  auto lines = log->entries();
  ASSERT_GE(lines.size(), 2u);
  // The tracked process is stopped before the error is reported, so the exception does not skip
  // the clean-up.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{
                "INFO stopped active process user_id=S-A process_id=100 resource=TolvaneUI",
                "ERROR the reconcile loop ended with an exception reason=broken session list",
            }));
  EXPECT_EQ(world.running[0].second->kills, 1);
}

TEST(FilterSessions, DropsOnlyTrackedUsers) {
  int closes = 0;
  auto a1 = std::make_shared<FakeSession>(1, "S-A", &closes);
  auto b = std::make_shared<FakeSession>(2, "S-B", &closes);
  auto unknown = std::make_shared<FakeSession>(3, std::nullopt, &closes);
  auto a2 = std::make_shared<FakeSession>(4, "s-a", &closes);  // SIDs compare case-sensitively
  system::TrackedProcesses tracked{{"S-A", std::make_shared<FakeProcess>(1, "S-A", true)}};
  // Order is kept, and a session whose user cannot be read stays in, so its failure comes up later
  // when a process is to be started for it. Dropped sessions are not closed here; that stays with
  // the caller.
  auto out = system::FilterSessions({a1, b, unknown, a2}, tracked);
  EXPECT_EQ(out, (std::vector<SessionPtr>{b, unknown, a2}));
  EXPECT_EQ(system::FilterSessions({a1, b}, {}).size(), 2u);
  EXPECT_EQ(closes, 0);
}

}  // namespace
}  // namespace watchdog
