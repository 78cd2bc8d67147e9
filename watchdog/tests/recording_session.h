/*
 * Both ways of starting a process store their arguments in public fields, count the call and
 * return an error, so a test can check the request without launching anything.
 */
#pragma once
// A session that records how a resource asks it to start something, and refuses.

#include <map>
#include <string>
#include <vector>

#include "internal/system/system.h"

namespace watchdog::testing {

// `args` is shared by both kinds of start and holds those of the last call; the two counters tell
// which kind was asked for.
struct RecordingSession : system::ProcessCreator {
  std::string cmd, service;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int creates = 0, service_starts = 0;

  void Close(const ContextPtr&) override {}
  tolvane::Result<system::ProcessPtr> CreateUserProcess(
      const ContextPtr&, const std::string& c, const std::vector<std::string>& a,
      const std::map<std::string, std::string>& e) override {
    ++creates;
    cmd = c, args = a, env = e;
    return tolvane::fail("Access is denied.");
  }
  std::vector<tolvane::slog::Attr> LogAttributes() const override { return {}; }
  tolvane::Result<system::ProcessPtr> StartServiceProcess(const ContextPtr&, const std::string& name,
                                                          const std::vector<std::string>& a) override {
    ++service_starts;
    service = name, args = a;
    return tolvane::fail("failed to connect to service manager: Access is denied.");
  }
  // Succeeds, unlike the starts, so code that needs the user's id first still gets as far as
  // asking for a process.
  tolvane::Result<std::string> UserID() override { return std::string("S-1-22-1-1000"); }
};

}  // namespace watchdog::testing
