/*
 * Turns a JSON script into protobuf messages and plays them through a FakeAgent. Parsing is strict
 * and reports by Result: each object's keys are checked before its fields are read, and an
 * exception on the way becomes one InvalidInput error. ScriptedAgent then installs the health
 * answer, the commands and the batches as default scripts, and listens for AcceptNotification
 * requests. An acceptance edits the last batch in place, replaces the default for new streams and
 * pushes the same batch to the open ones. The batches and the accepted flag are shared by these
 * steps, so acceptances run under one mutex.
 */
#include "fake-agent/script_file.h"

#include <ostream>
#include <set>
#include <string>
#include <utility>

namespace tolvane::fake_agent {
namespace {

using Json = nlohmann::json;

// Refuses keys the format does not have, so that a misspelt key is not silently ignored.
void check_keys(const Json& object, const std::set<std::string>& allowed, const std::string& where) {
  if (!object.is_object()) throw std::runtime_error(where + " must be an object");
  for (const auto& [key, value] : object.items()) {
    if (!allowed.count(key)) throw std::runtime_error(where + ": unknown key \"" + key + "\"");
  }
}

std::chrono::milliseconds delay_of(const Json& object) {
  return std::chrono::milliseconds(object.value("delay_ms", int64_t{0}));
}

// "<name>_at" holds Unix seconds, "<name>_in" seconds from now; neither leaves the timestamp absent.
void timestamp(const Json& n, const std::string& name, int64_t now,
               google::protobuf::Timestamp* (*mutable_field)(::agent::v1::Notification&),
               ::agent::v1::Notification& out) {
  if (n.contains(name + "_at") && n.contains(name + "_in"))
    throw std::runtime_error("notification: both " + name + "_at and " + name + "_in");
  // The mutable accessor creates the submessage, so it is called only when the key is there;
  // otherwise has_..._at() would turn true with a time of 0.
  if (n.contains(name + "_at")) mutable_field(out)->set_seconds(n.at(name + "_at").get<int64_t>());
  // With now = 5000, "deadline_in": 60 gives 5060. A negative value gives a time in the past.
  if (n.contains(name + "_in")) mutable_field(out)->set_seconds(now + n.at(name + "_in").get<int64_t>());
}

void notification(const Json& n, int64_t now, ::agent::v1::Notification& out) {
  check_keys(
      n,
      {"id", "type", "status", "policy_id", "created_at", "created_in", "last_reminded_at",
       "last_reminded_in", "deadline_at", "deadline_in", "custom_message", "do_not_disturb", "packages"},
      "notification");
  out.set_id(n.value("id", std::string()));
  // The enums are written as plain numbers in the script and cast without a range check; a missing
  // key gives 0.
  out.set_type(static_cast<::agent::v1::NotificationType>(n.value("type", 0)));
  out.set_status(static_cast<::agent::v1::NotificationStatus>(n.value("status", 0)));
  // Optional fields are set whenever the key is present, even to "" or false, so that a script can
  // tell an empty value from an absent one.
  if (n.contains("policy_id")) out.set_policy_id(n.at("policy_id").get<std::string>());
  timestamp(
      n, "created", now, [](::agent::v1::Notification& m) { return m.mutable_created_at(); }, out);
  timestamp(
      n, "last_reminded", now, [](::agent::v1::Notification& m) { return m.mutable_last_reminded_at(); },
      out);
  timestamp(
      n, "deadline", now, [](::agent::v1::Notification& m) { return m.mutable_deadline_at(); }, out);
  if (n.contains("custom_message")) out.set_custom_message(n.at("custom_message").get<std::string>());
  if (n.contains("do_not_disturb")) out.set_do_not_disturb(n.at("do_not_disturb").get<bool>());
  for (const auto& p : n.value("packages", Json::array())) {
    check_keys(p, {"name", "version", "is_first_party"}, "package");
    auto* package = out.add_packages();
    package->set_name(p.value("name", std::string()));
    package->set_version(p.value("version", std::string()));
    package->set_is_first_party(p.value("is_first_party", false));
  }
}

}  // namespace

Result<ScriptFile> parse_script_file(const Json& doc, int64_t now) {
  try {
    check_keys(doc, {"health", "notifications", "commands"}, "script");
    ScriptFile script;
    const Json health = doc.value("health", Json::object());
    check_keys(health, {"version", "healthy"}, "health");
    script.health.set_version(health.value("version", std::string("0.0.0-fake")));
    script.health.set_healthy(health.value("healthy", true));

    for (const auto& b : doc.value("notifications", Json::array())) {
      check_keys(b, {"delay_ms", "action", "notifications"}, "batch");
      TimedBatch batch;
      batch.delay = delay_of(b);
      batch.batch.set_action(static_cast<::agent::v1::NotificationAction>(b.value("action", 0)));
      for (const auto& n : b.value("notifications", Json::array())) {
        notification(n, now, *batch.batch.add_notifications());
      }
      script.batches.push_back(std::move(batch));
    }

    for (const auto& c : doc.value("commands", Json::array())) {
      check_keys(c, {"delay_ms", "set_branding_message", "set_tray_tooltip", "set_titlebar_title", "empty"},
                 "command");
      TimedCommand command;
      command.delay = delay_of(c);
      // Creates the command submessage before looking at the keys, so that {} still yields a
      // message that has a command, only with no case set. If several set_ keys are given, the
      // first one tested below wins.
      auto* cmd = command.command.mutable_command();
      if (c.contains("set_branding_message")) {
        cmd->mutable_set_branding_message()->set_branding_message(
            c.at("set_branding_message").get<std::string>());
      } else if (c.contains("set_tray_tooltip")) {
        cmd->mutable_set_tray_tooltip()->set_tooltip_text(c.at("set_tray_tooltip").get<std::string>());
      } else if (c.contains("set_titlebar_title")) {
        cmd->mutable_set_titlebar_title()->set_titlebar_title(c.at("set_titlebar_title").get<std::string>());
      }
      script.commands.push_back(std::move(command));
    }
    return script;
  } catch (const std::exception& e) {
    // Catches the errors of check_keys and timestamp as well as the JSON library's own, such as a
    // type error for "id": 5, so callers only have to look at the Result.
    return fail(ErrorKind::InvalidInput, std::string("bad script file: ") + e.what());
  }
}

ScriptedAgent::ScriptedAgent(FakeAgent& agent, ScriptFile script, std::ostream& log)
    : agent_(agent), script_(std::move(script)), log_(log) {
  agent_.set_default(Method::HealthCheck, Script::reply(script_.health));
  Script commands;
  for (const auto& c : script_.commands)
    commands.delay(c.delay).message(c.command);
  agent_.set_default(Method::WatchCommands, std::move(commands.open()));
  // Runs without the mutex, which is fine only because the request callback is not registered
  // until the next statement.
  install_notification_script();
  // The callback keeps `this`, so this object must exist for as long as the agent may report
  // requests.
  agent_.on_request([this](const RecordedRequest& request) {
    if (request.path == path(Method::AcceptNotification)) accepted(request);
  });
}

// Reads the batches and accepted_any_, so the caller holds mu_ once the callback is registered.
void ScriptedAgent::install_notification_script() {
  Script notifications;
  if (accepted_any_) {
    // After an acceptance new streams get the current state only.
    if (!script_.batches.empty()) notifications.message(script_.batches.back().batch);
  } else {
    for (const auto& b : script_.batches)
      notifications.delay(b.delay).message(b.batch);
  }
  agent_.set_default(Method::WatchNotifications, std::move(notifications.open()));
}

void ScriptedAgent::accepted(const RecordedRequest& request) {
  ::agent::v1::AcceptNotificationRequest accept;
  if (!request.message || !accept.ParseFromString(*request.message)) {
    log_ << "accept: undecodable request" << std::endl;
    return;
  }
  // Held to the end, so that the log line, the edit, the new default and the push of one
  // acceptance are not mixed with those of another.
  std::lock_guard lock(mu_);
  log_ << "accepted notification \"" << accept.notification_id() << "\" by \"" << accept.user().username()
       << "\"" << (accept.user().has_real_name() ? " (" + accept.user().real_name() + ")" : std::string())
       << std::endl;
  // back() needs at least one batch; without any, the acceptance is logged and nothing is pushed.
  if (script_.batches.empty()) return;
  auto* list = script_.batches.back().batch.mutable_notifications();
  for (int i = 0; i < list->size(); ++i) {
    // Only the first match is removed, and the loop ends there because the indexes have shifted.
    // An unknown id removes nothing, yet the batch is still pushed below.
    if (list->Get(i).id() == accept.notification_id()) {
      list->DeleteSubrange(i, 1);
      break;
    }
  }
  accepted_any_ = true;
  // Comes before the push: a stream that opens between the two then starts from the reduced batch,
  // where the reverse order could leave it with the old one.
  install_notification_script();
  agent_.push(Method::WatchNotifications, script_.batches.back().batch);
}

}  // namespace tolvane::fake_agent
