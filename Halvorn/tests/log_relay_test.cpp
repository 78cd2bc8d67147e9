/*
 * Exercises the relay that carries a copy's log lines back to the process that started it. Lines
 * go in at the descriptor "theirs", RelayLog reads them from "ours" and hands the accepted ones to
 * a callback, until a second descriptor signals that the copy has ended. The first two tests run
 * this on a thread and compare the collected lines; the last one checks how the copy picks up its
 * descriptor from the environment and sends through it.
 */
#include "src/log_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/test_env.h"

namespace halvorn {
namespace {

using tolvane::UniqueFd;
using tolvane::test::eventually;
using tolvane::test::IsOk;
using tolvane::test::ScopedEnv;

// RelayLog on a thread of its own, with a pipe standing in for the copy's pidfd.
class Relaying {
 public:
  Relaying() {
    auto made = MakeLogRelay();
    EXPECT_THAT(made, IsOk());
    relay_ = std::move(*made);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ended_read_.reset(fds[0]);
    ended_write_.reset(fds[1]);
    // Started last, because the thread uses the relay and the pipe through this as soon as it
    // runs.
    thread_ = std::thread([this] {
      RelayLog(relay_.ours.get(), ended_read_.get(), [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        return true;
      });
    });
  }
  // A std::thread that is still joinable when destroyed terminates the program, so a test that
  // leaves early must also pass through end().
  ~Relaying() { end(); }

  void send(std::string_view line) {
    // MSG_NOSIGNAL turns a closed reader into a failed expectation instead of a SIGPIPE that kills
    // the test program. An empty line returns 0, which equals its size.
    EXPECT_EQ(::send(relay_.theirs.get(), line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()))
        << line;
  }
  void close_theirs() { relay_.theirs.reset(); }
  // The copy ends; RelayLog returns.
  void end() {
    // Makes a second call harmless: tests call end() themselves and the destructor calls it again.
    if (!thread_.joinable()) return;
    EXPECT_EQ(::write(ended_write_.get(), "x", 1), 1);
    thread_.join();
  }
  // Returns a copy made under the lock, since the relay thread may append while a test is polling.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  LogRelay relay_;
  UniqueFd ended_read_, ended_write_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST(LogRelayTest, PassesOnLinesOfTheLogsFormOnly) {
  // The prefix "INFO: " takes 6 characters, so this line is exactly kMaxRelayedLine long; the case
  // with one more x is just over the limit.
  const std::string longest = "INFO: " + std::string(kMaxRelayedLine - 6, 'x');
  struct Case {
    std::string line;
    bool passed;
  };
  // The nul case gives its length of 20 explicitly, as a plain literal would end at the nul and
  // become an acceptable line.
  const Case cases[] = {
      {"INFO: Setting up notification dialog", true},
      {"ERROR: Unable to write to output file", true},
      {"WARN: not a level of the log", false},
      {"a line of its own making", false},
      {"INFO: two\r\nINFO: lines", false},
      {std::string("INFO: a nul \0 inside", 20), false},
      {"INFO: caf\xc3\xa9", false},
      {"", false},
      {longest, true},
      {longest + "x", false},
  };
  Relaying relaying;
  std::vector<std::string> passed;
  for (const auto& c : cases) {
    relaying.send(c.line);
    if (c.passed) passed.push_back(c.line);
  }
  // A line sent after the others shows they have all been read.
  relaying.send("INFO: last");
  passed.push_back("INFO: last");
  // Waiting for the count comes before end(), and the full comparison after it then proves both
  // the order and that no refused line slipped in.
  EXPECT_TRUE(eventually([&] { return relaying.lines().size() == passed.size(); }));
  relaying.end();
  EXPECT_EQ(relaying.lines(), passed);
}

TEST(LogRelayTest, TakesWhatWasSentBeforeTheEndAndNoMoreThanItsShare) {
  {
    Relaying relaying;
    relaying.send("INFO: one");
    relaying.send("INFO: two");
    // With the sending side already closed, the two queued lines must still be delivered before
    // RelayLog returns.
    relaying.close_theirs();
    relaying.end();
    EXPECT_EQ(relaying.lines(), (std::vector<std::string>{"INFO: one", "INFO: two"}));
  }
  {
    Relaying relaying;
    std::vector<std::string> sent;
    for (int i = 0; i < kMaxRelayedLines + 5; ++i) {
      sent.push_back("INFO: line " + std::to_string(i));
      relaying.send(sent.back());
    }
    relaying.end();
    // The first kMaxRelayedLines lines are the ones kept; the 5 sent beyond them are dropped,
    // though sending them succeeded.
    sent.resize(kMaxRelayedLines);
    EXPECT_EQ(relaying.lines(), sent);
  }
}

TEST(LogRelayTest, TheCopyTakesTheRelayItsEnvironmentNames) {
  auto relay = MakeLogRelay();
  ASSERT_THAT(relay, IsOk());
  // As the copy has it: inherited, so not closed on exec.
  ASSERT_EQ(::fcntl(relay->theirs.get(), F_SETFD, 0), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd pipe_read(fds[0]), pipe_write(fds[1]);
  struct Case {
    std::string value;
    bool taken;
  };
  const Case cases[] = {
      {std::to_string(relay->theirs.get()), true},
      {std::to_string(relay->theirs.get()) + "x", false},
      {"", false},
      {"1", false},
      {std::to_string(pipe_write.get()), false},  // not a relay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env;
    env.set(kLogRelayVariable, c.value);
    // Whatever it names, the variable goes with the copy's own start.
    UniqueFd taken = TakeLogRelay();
    EXPECT_EQ(std::getenv(kLogRelayVariable), nullptr);
    EXPECT_EQ(bool(taken), c.taken);
    if (!taken) continue;
    // The descriptor is taken over under its own number, not duplicated, so two owners would close
    // it twice without the release below.
    EXPECT_EQ(taken.get(), relay->theirs.get());
    // The flag cleared above is set again on taking, so programs the copy starts later do not
    // inherit the relay.
    EXPECT_NE(::fcntl(taken.get(), F_GETFD) & FD_CLOEXEC, 0);
    (void)taken.release();  // relay->theirs owns it
  }
  ScopedEnv env;
  env.unset(kLogRelayVariable);
  EXPECT_FALSE(TakeLogRelay());
  EXPECT_TRUE(SendLogLine(relay->theirs.get(), "INFO: sent"));
  // Zero-filled so that the 10 bytes received, which carry no terminator or line end, compare as a
  // C string.
  char got[64] = {};
  EXPECT_EQ(::recv(relay->ours.get(), got, sizeof got, MSG_DONTWAIT), 10);
  EXPECT_STREQ(got, "INFO: sent");
  // Without a reader, sending must report false and not raise SIGPIPE.
  relay->ours.reset();
  EXPECT_FALSE(SendLogLine(relay->theirs.get(), "INFO: nobody reads"));
}

}  // namespace
}  // namespace halvorn
