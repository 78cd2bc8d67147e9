#include "src/relaunch.h"

#include <optional>

namespace halvorn {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The first active session in the system's order, or the session of the first "explorer.exe" (a session
// id of 0 means none).
std::uint32_t search_once(RelaunchSystem& system, const LogWriter& log) {
  std::uint32_t id = 0;
  if (auto sessions = system.EnumerateSessions()) {
    for (const SessionEntry& s : *sessions) {
      if (s.active) {
        id = s.id;
        break;
      }
    }
  }
  if (id != 0) return id;
  if (auto processes = system.ProcessSnapshot()) {
    for (const ProcessEntry& p : *processes) {
      if (p.exe_name != "explorer.exe") continue;
      auto session = system.ProcessIdToSessionId(p.pid);
      if (!session) {
        log("ERROR: Unable to get session id from explorer process.");
        continue;
      }
      // The first explorer whose session is known decides, even when that is session 0.
      id = *session;
      break;
    }
  }
  return id;
}

}  // namespace

std::string RemoveLastEntry(std::string_view line) {
  // Entry boundaries as the system's parser finds them (the same rules that split the copy's command
  // line): the program name runs to its closing quote or to the first blank; in the other entries a
  // blank ends the entry outside quotes, and a quote after an odd number of backslashes is literal.
  size_t i = 0;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"')
      ++i;
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !is_blank(line[i]))
      ++i;
  }
  std::optional<size_t> last_start;
  for (;;) {
    while (i < line.size() && is_blank(line[i]))
      ++i;
    if (i >= line.size()) break;
    last_start = i;
    int quotes = 0;
    size_t backslashes = 0;
    while (i < line.size() && (quotes != 0 || !is_blank(line[i]))) {
      const char c = line[i++];
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        if (backslashes % 2 == 0) ++quotes;
        while (i < line.size() && line[i] == '"') {
          if (++quotes == 3) quotes = 0;
          ++i;
        }
        if (quotes == 2) quotes = 0;
      }
      backslashes = 0;
    }
  }
  // Nothing but the program: there is no entry to remove.
  if (!last_start) return std::string(line);
  const size_t cut = *last_start - (is_blank(line[*last_start - 1]) ? 1 : 0);
  return std::string(line.substr(0, cut));
}

bool SpawnInActiveSession(RelaunchSystem& system, const LogWriter& log) {
  log("INFO: Enumerating sessions");
  std::uint32_t session_id = 0;
  for (int attempt = 0; attempt < kSessionSearchAttempts; ++attempt) {
    session_id = search_once(system, log);
    if (session_id != 0) break;
    system.Sleep(kSessionSearchPause);
  }
  if (session_id == 0) {
    log("ERROR: Invalid session ID encountered");
    return false;
  }

  log("INFO: Querying user token");
  auto token = system.QueryUserToken(session_id);
  if (!token) {
    log("ERROR: Unable to retrieve primary access token for active session");
    return false;
  }
  log("INFO: Retrieving module filename");
  auto program = system.ModuleFileName();
  if (!program) {
    log("ERROR: Unable to retrieve module filename");
    return false;
  }

  const std::string command_line = RemoveLastEntry(system.CommandLine());
  log("INFO: Preparing active session notification command");

  log("INFO: Creating notification process as active session user");
  auto child = system.CreateProcessAsUser(**token, *program, command_line);
  if (!child) log("ERROR: Unable to create notification process as active session user");
  // The copy's tie to this process's life (a job that kills it when its last handle closes) is made as
  // it is created; these two steps keep their log lines.
  log("INFO: Creating job");
  log("INFO: Assigning process to job");
  if (child) {
    log("INFO: Waiting for job process to finish");
    (*child)->Wait(log);
  }
  log("INFO: Releasing command line buffer");
  log("INFO: Closing handle to user token");
  token->reset();
  return child.has_value();
}

}  // namespace halvorn
