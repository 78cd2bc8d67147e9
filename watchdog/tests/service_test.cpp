/*
 * Exercises the service wrapper with in-memory programs that count their calls and can be told to
 * fail. One test queues control codes and lets Execute work through them on the same thread,
 * comparing the reported states and the exit code. Another runs console mode and ends it with a
 * real SIGINT. The rest cover creation errors, the displayed name and the joining of logged
 * values. Which service system is in use is state outside the service objects, set by ChooseSystem
 * and Initialize, so their order relative to New matters.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "service/service.h"

namespace watchdog::service {
namespace {

// Has no Shutdown, so a shutdown control must end in Stop. The counters go up before the error is
// looked at, so a failed call is counted too.
struct Program : Interface {
  std::optional<tolvane::Error> start_error, stop_error;
  int starts = 0, stops = 0;
  tolvane::Status Start(Service&) override {
    ++starts;
    if (start_error) return tolvane::fail(*start_error);
    return {};
  }
  tolvane::Status Stop(Service&) override {
    ++stops;
    if (stop_error) return tolvane::fail(*stop_error);
    return {};
  }
};

// Counts Shutdown and Stop apart, which shows which of the two a shutdown control reached.
struct ShutdownProgram : Shutdowner {
  int shutdowns = 0, stops = 0;
  tolvane::Status Start(Service&) override { return {}; }
  tolvane::Status Stop(Service&) override {
    ++stops;
    return {};
  }
  tolvane::Status Shutdown(Service&) override {
    ++shutdowns;
    return {};
  }
};

const Status kStartPending{SERVICE_START_PENDING, 0, 0, 0};
const Status kRunning{SERVICE_RUNNING, 5, 0, 0};
const Status kStopPending{SERVICE_STOP_PENDING, 0, 0, 0};

TEST(Execute, ControlsAndTheirReports) {
  struct Case {
    const char* name;
    bool start_fails, stop_fails;
    std::vector<std::uint32_t> controls;
    bool dispatcher_gone;  // the requests' channel closes after the controls
    std::vector<Status> reports;
    bool specific;
    std::uint32_t code;
    int stops;
  };
  // A failed start ends with the service-specific code 1 after the first report, without Stop
  // being called, although a stop control is queued. A failed stop ends with code 2 after all
  // three reports. Clean ends give code 0 and no specific flag.
  const Case cases[] = {
      {"stop",
       false,
       false,
       {SERVICE_CONTROL_STOP},
       false,
       {kStartPending, kRunning, kStopPending},
       false,
       0,
       1},
      {"interrogate then stop",
       false,
       false,
       {SERVICE_CONTROL_INTERROGATE, 200, SERVICE_CONTROL_STOP},
       false,
       {kStartPending, kRunning, kRunning, kStopPending},
       false,
       0,
       1},
      {"shutdown without Shutdown",
       false,
       false,
       {SERVICE_CONTROL_SHUTDOWN},
       false,
       {kStartPending, kRunning, kStopPending},
       false,
       0,
       1},
      {"failed start", true, false, {SERVICE_CONTROL_STOP}, false, {kStartPending}, true, 1, 0},
      {"failed stop",
       false,
       true,
       {SERVICE_CONTROL_STOP},
       false,
       {kStartPending, kRunning, kStopPending},
       true,
       2,
       1},
      // Nobody is left to ask: taken as the stop, so that the program's clean-up still runs.
      {"dispatcher gone",
       false,
       false,
       {SERVICE_CONTROL_INTERROGATE},
       true,
       {kStartPending, kRunning, kRunning, kStopPending},
       false,
       0,
       1},
  };
  for (const auto& c : cases) {
    Program p;
    if (c.start_fails) p.start_error = tolvane::Error("no start");
    if (c.stop_fails) p.stop_error = tolvane::Error("no stop");
    Config config;
    config.Name = "watchdog";
    windowsService s(p, &config);
    // The channel holds as many requests as the case has controls, so all sends complete before
    // Execute begins to receive.
    auto [requests, received] = tolvane::rt::channel<ChangeRequest>(c.controls.size());
    std::vector<Status> reports;
    // An interrogate adds one more kRunning report, while the control 200 adds none: interrogate,
    // 200, stop gives two kRunning entries in a row.
    for (auto control : c.controls)
      ASSERT_TRUE(requests.send({control, 0, kRunning}));
    // Closing does not drop what is queued: the interrogate is still answered before the closed
    // channel is taken as a stop.
    if (c.dispatcher_gone) requests.close();
    auto r = s.Execute({}, received, [&](Status st) { reports.push_back(st); });
    EXPECT_EQ(reports, c.reports) << c.name;
    EXPECT_EQ(r.ServiceSpecific, c.specific) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(p.stops, c.stops) << c.name;
  }
  // With a program that has Shutdown, the same control calls it in place of Stop, not in addition
  // to it.
  ShutdownProgram sp;
  Config config;
  config.Name = "watchdog";
  windowsService s(sp, &config);
  auto [requests, received] = tolvane::rt::channel<ChangeRequest>(1);
  ASSERT_TRUE(requests.send({SERVICE_CONTROL_SHUTDOWN, 0, kRunning}));
  s.Execute({}, received, [](Status) {});
  EXPECT_EQ(sp.shutdowns, 1);
  EXPECT_EQ(sp.stops, 0);
}

TEST(ConsoleRun, InterruptStopsOnceAndStartFailureSkipsStop) {
  Initialize();  // console mode here: blocks SIGINT and SIGQUIT for sigwait
  ASSERT_TRUE(Interactive());

  Program p;
  // The error from Stop has to come back as the result of Run, which shows that the interrupt led
  // to Stop.
  p.stop_error = tolvane::Error("stop failed");
  Config config;
  config.Name = "watchdog";
  auto s = New(p, &config);
  ASSERT_TRUE(s);
  // Run blocks this thread until a signal comes, so another thread sends it. The thread starts
  // after Initialize and inherits the blocked signal mask; a SIGINT that arrives before Run waits
  // for it stays pending instead of ending the process.
  std::thread interrupt([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(getpid(), SIGINT);
  });
  auto st = (*s)->Run();
  interrupt.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop failed");
  EXPECT_EQ(p.starts, 1);
  EXPECT_EQ(p.stops, 1);

  // No signal is sent for this one: Run has to return by itself when Start fails, or the test
  // would hang.
  Program failing;
  failing.start_error = tolvane::Error("start failed");
  auto f = New(failing, &config);
  auto fst = (*f)->Run();
  ASSERT_FALSE(fst);
  EXPECT_EQ(fst.error().message(), "start failed");
  EXPECT_EQ(failing.stops, 0);
}

TEST(ServiceNew, NamesAndErrors) {
  Program p;
  // An empty choice leaves New without a system, and it fails even though the name is valid.
  ChooseSystem({});
  Config nameless_host;
  nameless_host.Name = "watchdog";
  auto no_host = New(p, &nameless_host);
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message(), "No service system detected.");
  // Puts a system back in place; without it the cases below would all fail with the error above.
  Initialize();
  Config empty;
  // A display name does not make up for a missing Name.
  empty.DisplayName = "x";
  auto none = New(p, &empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Config.Name field is required.");
  Config named;
  named.Name = "watchdog";
  EXPECT_EQ((*New(p, &named))->String(), "watchdog");
  // String prefers DisplayName and falls back to Name when it is not set.
  Config full;
  full.Name = "watchdog";
  full.DisplayName = "Tray Watchdog Service";
  EXPECT_EQ((*New(p, &full))->String(), "Tray Watchdog Service");
  auto logger = (*New(p, &full))->Logger({});
  ASSERT_TRUE(logger);
  EXPECT_EQ(*logger, ConsoleLogger());
}

// A blank goes between two neighbours when neither is a string; an Error counts as a non-string.
// In the last line "a" and 1 are parted, but "x" touches both 1 and 2, giving "a 1x2".
TEST(LoggerValues, BlanksOnlyBetweenNonTexts) {
  EXPECT_EQ(values_text({std::int64_t(3), std::int64_t(4)}), "3 4");
  EXPECT_EQ(values_text({std::string("failed: "), tolvane::Error("boom")}), "failed: boom");
  EXPECT_EQ(values_text({tolvane::Error("a"), std::int64_t(1), std::string("x"), std::int64_t(2)}), "a 1x2");
}

}  // namespace
}  // namespace watchdog::service
