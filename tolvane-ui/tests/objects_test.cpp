/*
 * Follows a notification from the agent's message to the text made for the page.
 * convert_notification turns a v1::Notification into a Notification or fails, and json_text and
 * debug then write the result in two forms. An unknown type fails the conversion, whereas an
 * unknown status is mapped to Failed. Both text forms are compared character by character, so the
 * order and names of the fields count as well as their values.
 */
#include "src/event/objects.h"

#include <gtest/gtest.h>

namespace tolvane::event {
namespace {

namespace v1 = agent::v1;

// Sets the id and the type and leaves the rest at its defaults, so a test names just the fields it
// is about.
v1::Notification agent_notification(int32_t type) {
  v1::Notification n;
  n.id = "n-1";
  n.type = type;
  return n;
}

// Type 2 gives InstallUpdates, while 0, 1 and 3 give RestartRequired. The numbers tried outside
// that range fail, and the message repeats the number with its sign, down to the smallest 32-bit
// value.
TEST(ConvertNotification, TypeNumberChoosesTheViewOrFails) {
  struct Case {
    int32_t type;
    std::optional<NotificationTitle> title;  // nullopt: the conversion fails
    std::string error;
  };
  const Case cases[] = {
      {0, NotificationTitle::RestartRequired, ""},
      {1, NotificationTitle::RestartRequired, ""},
      {2, NotificationTitle::InstallUpdates, ""},
      {3, NotificationTitle::RestartRequired, ""},
      {4, std::nullopt, "Unknown notification type: 4"},
      {-1, std::nullopt, "Unknown notification type: -1"},
      {INT32_MIN, std::nullopt, "Unknown notification type: -2147483648"},
  };
  for (const auto& c : cases) {
    auto n = agent_notification(c.type);
    // With the other fields filled in, a failure can only come from the type.
    n.custom_message = "all other fields valid";
    n.packages.push_back({"p", "1", true});
    const auto result = convert_notification(n);
    if (c.title) {
      ASSERT_TRUE(result.has_value()) << c.type;
      EXPECT_EQ(result->title, *c.title) << c.type;
    } else {
      ASSERT_FALSE(result.has_value()) << c.type;
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// The type is valid throughout, so the status is all that varies. Once converted, 5 or -1 can't be
// told from a real 3, since all of them read as Failed.
TEST(ConvertNotification, StatusNumbersOutsideTheKnownOnesReadAsFailed) {
  const std::pair<int32_t, NotificationStatus> cases[] = {
      {0, NotificationStatus::Unspecified}, {1, NotificationStatus::Pending},
      {2, NotificationStatus::InProgress},  {3, NotificationStatus::Failed},
      {4, NotificationStatus::Awaiting},    {5, NotificationStatus::Failed},
      {-1, NotificationStatus::Failed},     {INT32_MAX, NotificationStatus::Failed},
  };
  for (const auto& [number, status] : cases) {
    auto n = agent_notification(1);
    n.status = number;
    const auto result = convert_notification(n);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, status) << number;
  }
}

TEST(ConvertNotification, CarriesEveryFieldAndDropsNanosAndPolicy) {
  v1::Notification n = agent_notification(2);
  n.id = "abc";
  n.policy_id = "policy-secret";
  // Zero is a time like others here and must come back as 0, not as an absent value. The empty
  // message and the false flag below check the same for their types.
  n.created_at = v1::Timestamp{0, 0};
  n.deadline_at = v1::Timestamp{1700000000, 999999999};
  // The nanoseconds are dropped without rounding. This value means -4.5 seconds and becomes -5,
  // just as 1700000000 with 999999999 nanoseconds stays 1700000000.
  n.last_reminded_at = v1::Timestamp{-5, 500000000};
  n.status = 1;
  n.custom_message = "";
  n.do_not_disturb = false;
  // The names are out of alphabetical order on purpose: the packages must keep the order in which
  // they came.
  n.packages = {{"Zeta", "2.0", false}, {"alpha", "1.0", true}};

  const auto result = convert_notification(n);
  ASSERT_TRUE(result.has_value());
  Notification expected{
      .id = "abc",
      .title = NotificationTitle::InstallUpdates,
      .status = NotificationStatus::Pending,
      .created_at = 0,
      .deadline_at = 1700000000,
      .last_reminded_at = -5,
      .custom_message = "",
      .honor_focus_mode = false,
      .packages = {{"Zeta", "2.0", false}, {"alpha", "1.0", true}},
  };
  EXPECT_EQ(*result, expected);
  // The search word is part of both the field's name and its value, so either one slipping into
  // the text would be found.
  EXPECT_EQ(debug(*result).find("policy"), std::string::npos);
  EXPECT_EQ(json_text(std::vector<Notification>{*result}).find("policy"), std::string::npos);
}

TEST(ConvertNotification, AbsentStaysAbsent) {
  const auto result = convert_notification(agent_notification(0));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->created_at);
  EXPECT_FALSE(result->deadline_at);
  EXPECT_FALSE(result->last_reminded_at);
  EXPECT_FALSE(result->custom_message);
  // This asks whether the optional holds a value, not what the value is. A flag wrongly filled in
  // as false would hold one and fail here.
  EXPECT_FALSE(result->honor_focus_mode);
  EXPECT_TRUE(result->packages.empty());

  auto with_true = agent_notification(0);
  with_true.do_not_disturb = true;
  EXPECT_EQ(convert_notification(with_true)->honor_focus_mode, std::optional<bool>(true));
}

// Mixes absent and present values. The last reminder is at 0, so a writer that took zero for
// absent would be noticed.
Notification sample() {
  return Notification{
      .id = "id-1",
      .title = NotificationTitle::RestartRequired,
      .status = NotificationStatus::Awaiting,
      .created_at = std::nullopt,
      .deadline_at = 1700000000,
      .last_reminded_at = 0,
      .custom_message = std::nullopt,
      .honor_focus_mode = std::nullopt,
      .packages = {{"Browser", "120.1", true}},
  };
}

// Absent values are written as null, so a notification has the same keys whatever it holds. The
// packages' is_first_party does not appear in the JSON, though debug shows it.
TEST(PageObjects, JsonForms) {
  Notification all_set = sample();
  all_set.created_at = -7;
  all_set.custom_message = "Say \"hi\"\n";
  all_set.honor_focus_mode = false;
  all_set.title = NotificationTitle::InstallUpdates;
  all_set.status = NotificationStatus::InProgress;
  all_set.packages.push_back({"Editor", "", false});

  struct Case {
    std::string name;
    std::string json;
    std::string expected;
  };
  // The texts are produced while this table is built, so all_set has to be complete by now.
  // Changes made to it further down would have no effect.
  const Case cases[] = {
      {"empty batch", json_text(EmitNotifications{{}, false}),
       R"({"notifications":[],"should_display_reminder":false})"},
      {"batch of one with nulls", json_text(EmitNotifications{{sample()}, true}),
       R"({"notifications":[{"id":"id-1","title":"RestartRequired","status":"Awaiting","created_at":null,)"
       R"("deadline_at":1700000000,"last_reminded_at":0,"custom_message":null,"honor_focus_mode":null,)"
       R"("packages":[{"name":"Browser","version":"120.1"}]}],"should_display_reminder":true})"},
      {"list with every field set", json_text(std::vector<Notification>{all_set}),
       R"([{"id":"id-1","title":"InstallUpdates","status":"InProgress","created_at":-7,)"
       R"("deadline_at":1700000000,"last_reminded_at":0,"custom_message":"Say \"hi\"\n",)"
       R"("honor_focus_mode":false,"packages":[{"name":"Browser","version":"120.1"},)"
       R"({"name":"Editor","version":""}]}])"},
      {"empty list", json_text(std::vector<Notification>{}), "[]"},
      {"starting health", json_text(AgentHealth{}), R"({"healthy":false,"version":"Unknown","error":null})"},
      {"failed health", json_text(AgentHealth{false, "Unknown", "status: Unavailable"}),
       R"({"healthy":false,"version":"Unknown","error":"status: Unavailable"})"},
      {"good health", json_text(AgentHealth{true, "2.6.13", std::nullopt}),
       R"({"healthy":true,"version":"2.6.13","error":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.json, c.expected) << c.name;
}

// Enumeration values are written by name, not by number, and both forms use the same word. A new
// value needs a row here, since the loops check just what the tables list.
TEST(PageObjects, JsonNamesEveryEnumerationValue) {
  const std::pair<NotificationTitle, const char*> titles[] = {
      {NotificationTitle::Unassigned, "Unassigned"},
      {NotificationTitle::NoUpdates, "NoUpdates"},
      {NotificationTitle::RestartRequired, "RestartRequired"},
      {NotificationTitle::RestartInitiated, "RestartInitiated"},
      {NotificationTitle::InstallUpdates, "InstallUpdates"},
      {NotificationTitle::InstallStarted, "InstallStarted"},
      {NotificationTitle::SomethingFailed, "SomethingFailed"},
  };
  for (const auto& [title, text] : titles) {
    // The JSON form of a name is a string with its quotes, whereas debug gives the bare word.
    EXPECT_EQ(nlohmann::ordered_json(title).dump(), std::string("\"") + text + "\"");
    EXPECT_EQ(debug(title), text);
  }
  const std::pair<NotificationStatus, const char*> statuses[] = {
      {NotificationStatus::Unspecified, "Unspecified"}, {NotificationStatus::Pending, "Pending"},
      {NotificationStatus::InProgress, "InProgress"},   {NotificationStatus::Failed, "Failed"},
      {NotificationStatus::Awaiting, "Awaiting"},
  };
  for (const auto& [status, text] : statuses) {
    EXPECT_EQ(nlohmann::ordered_json(status).dump(), std::string("\"") + text + "\"");
    EXPECT_EQ(debug(status), text);
  }
}

// By default the JSON library throws when it writes a string that is not UTF-8. Here the bad byte
// has to be replaced by U+FFFD, which is EF BF BD in UTF-8, and the text around it kept.
TEST(PageObjects, JsonOfTextThatIsNotUtf8DoesNotThrow) {
  AgentHealth h{false, "Unknown", std::string("bad \xff byte")};
  // The space after \xBD also ends the escape. A hexadecimal digit directly behind it would be
  // read as part of the number.
  EXPECT_EQ(json_text(h), "{\"healthy\":false,\"version\":\"Unknown\",\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

// Present values are wrapped in Some and absent ones are None, which keeps Some("") and Some(0)
// apart from a missing value. Strings are quoted and enumeration names are not.
TEST(PageObjects, DebugForms) {
  Notification all_set = sample();
  all_set.created_at = -7;
  all_set.custom_message = "";
  all_set.honor_focus_mode = true;
  // The name contains a quote and a backslash, and each must come out with a backslash in front of
  // it.
  all_set.packages.push_back({"Ed\"it\\or", "1", false});

  struct Case {
    std::string name;
    std::string debug;
    std::string expected;
  };
  const Case cases[] = {
      {"empty batch", debug(EmitNotifications{{}, true}),
       "EmitNotifications { notifications: [], should_display_reminder: true }"},
      {"package", debug(PackageInfo{"Browser", "120.1", false}),
       R"(PackageInfo { name: "Browser", version: "120.1", is_first_party: false })"},
      {"notification with absent values", debug(sample()),
       R"(Notification { id: "id-1", title: RestartRequired, status: Awaiting, created_at: None, )"
       R"(deadline_at: Some(1700000000), last_reminded_at: Some(0), custom_message: None, )"
       R"(honor_focus_mode: None, packages: [PackageInfo { name: "Browser", version: "120.1", )"
       R"(is_first_party: true }] })"},
      {"batch with present values", debug(EmitNotifications{{all_set}, false}),
       R"(EmitNotifications { notifications: [Notification { id: "id-1", title: RestartRequired, )"
       R"(status: Awaiting, created_at: Some(-7), deadline_at: Some(1700000000), last_reminded_at: Some(0), )"
       R"(custom_message: Some(""), honor_focus_mode: Some(true), packages: [PackageInfo { name: "Browser", )"
       R"(version: "120.1", is_first_party: true }, PackageInfo { name: "Ed\"it\\or", version: "1", )"
       R"(is_first_party: false }] }], should_display_reminder: false })"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.debug, c.expected) << c.name;
}

}  // namespace
}  // namespace tolvane::event
