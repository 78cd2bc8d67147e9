// The codec against protoc's code for the same schema: random messages encoded by one are decoded by the
// other with equal results, concatenations merge alike, and mutated input that the codec accepts is
// read the same way by libprotobuf.

#include <random>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "agent_v1_pb/agent.pb.h"
#include "proto/agent.h"

namespace {

namespace ours = tolvane::agent::v1;
namespace pb = ::agent::v1;

// ---------------------------------------------------------------------------------------------------
// Conversions between the two representations

void to_pb(const ours::Timestamp& t, google::protobuf::Timestamp& out) {
  out.set_seconds(t.seconds);
  out.set_nanos(t.nanos);
}
ours::Timestamp from_pb(const google::protobuf::Timestamp& t) {
  return {t.seconds(), t.nanos()};
}

// Plain fields are set unconditionally, since proto3 leaves a default value off the wire, while
// optional fields are set only when engaged. Setting one to an empty string or false would mark it
// present and change the bytes that check_both_ways compares.
void to_pb(const ours::Notification& n, pb::Notification& out) {
  out.set_id(n.id);
  out.set_type(static_cast<pb::NotificationType>(n.type));
  if (n.policy_id) out.set_policy_id(*n.policy_id);
  // The mutable_ accessor creates the sub-message, so it must stay behind the test. A present
  // timestamp of 0 seconds and 0 nanos is still written, as an empty sub-message, and so stays
  // distinct from an absent one.
  if (n.created_at) to_pb(*n.created_at, *out.mutable_created_at());
  if (n.last_reminded_at) to_pb(*n.last_reminded_at, *out.mutable_last_reminded_at());
  if (n.deadline_at) to_pb(*n.deadline_at, *out.mutable_deadline_at());
  out.set_status(static_cast<pb::NotificationStatus>(n.status));
  if (n.custom_message) out.set_custom_message(*n.custom_message);
  if (n.do_not_disturb) out.set_do_not_disturb(*n.do_not_disturb);
  for (const auto& p : n.packages) {
    auto* q = out.add_packages();
    q->set_name(p.name);
    q->set_version(p.version);
    q->set_is_first_party(p.is_first_party);
  }
}

// The inverse of to_pb. The has_ tests carry presence across, because a getter on an unset field
// returns the default value and would turn "absent" into "present but empty".
ours::Notification from_pb(const pb::Notification& n) {
  ours::Notification out;
  out.id = n.id();
  out.type = n.type();
  if (n.has_policy_id()) out.policy_id = n.policy_id();
  if (n.has_created_at()) out.created_at = from_pb(n.created_at());
  if (n.has_last_reminded_at()) out.last_reminded_at = from_pb(n.last_reminded_at());
  if (n.has_deadline_at()) out.deadline_at = from_pb(n.deadline_at());
  out.status = n.status();
  if (n.has_custom_message()) out.custom_message = n.custom_message();
  if (n.has_do_not_disturb()) out.do_not_disturb = n.do_not_disturb();
  for (const auto& p : n.packages())
    out.packages.push_back({p.name(), p.version(), p.is_first_party()});
  return out;
}

pb::WatchNotificationsResponse to_pb(const ours::WatchNotificationsResponse& m) {
  pb::WatchNotificationsResponse out;
  out.set_action(static_cast<pb::NotificationAction>(m.action));
  for (const auto& n : m.notifications)
    to_pb(n, *out.add_notifications());
  return out;
}
ours::WatchNotificationsResponse from_pb(const pb::WatchNotificationsResponse& m) {
  ours::WatchNotificationsResponse out;
  out.action = m.action();
  for (const auto& n : m.notifications())
    out.notifications.push_back(from_pb(n));
  return out;
}

// Three states must survive: no command, a command with no case set, and a command with a case.
pb::WatchCommandsResponse to_pb(const ours::WatchCommandsResponse& m) {
  pb::WatchCommandsResponse out;
  if (!m.command) return out;
  // Creating the command before the case is looked at keeps a std::monostate command present,
  // encoded as a sub-message of length 0.
  auto* c = out.mutable_command();
  if (const auto* v = std::get_if<ours::CommandSetBrandingMessage>(&m.command->command)) {
    // Taking the mutable case message selects the oneof case by itself, so an empty text still
    // arrives as this case and not as an unset oneof.
    c->mutable_set_branding_message()->set_branding_message(v->branding_message);
  } else if (const auto* v = std::get_if<ours::CommandSetTrayTooltip>(&m.command->command)) {
    c->mutable_set_tray_tooltip()->set_tooltip_text(v->tooltip_text);
  } else if (const auto* v = std::get_if<ours::CommandSetTitlebarTitle>(&m.command->command)) {
    c->mutable_set_titlebar_title()->set_titlebar_title(v->titlebar_title);
  }
  return out;
}
ours::WatchCommandsResponse from_pb(const pb::WatchCommandsResponse& m) {
  ours::WatchCommandsResponse out;
  if (!m.has_command()) return out;
  ours::Command c;
  switch (m.command().command_case()) {
    case pb::Command::kSetBrandingMessage:
      c.command = ours::CommandSetBrandingMessage{m.command().set_branding_message().branding_message()};
      break;
    case pb::Command::kSetTrayTooltip:
      c.command = ours::CommandSetTrayTooltip{m.command().set_tray_tooltip().tooltip_text()};
      break;
    case pb::Command::kSetTitlebarTitle:
      c.command = ours::CommandSetTitlebarTitle{m.command().set_titlebar_title().titlebar_title()};
      break;
    // The variant stays std::monostate here, but the command is still stored after the switch,
    // because has_command() was true.
    case pb::Command::COMMAND_NOT_SET:
      break;
  }
  out.command = c;
  return out;
}

pb::HealthCheckResponse to_pb(const ours::HealthCheckResponse& m) {
  pb::HealthCheckResponse out;
  out.set_version(m.version);
  out.set_healthy(m.healthy);
  return out;
}
ours::HealthCheckResponse from_pb(const pb::HealthCheckResponse& m) {
  return {m.version(), m.healthy()};
}

pb::AcceptNotificationRequest to_pb(const ours::AcceptNotificationRequest& m) {
  pb::AcceptNotificationRequest out;
  out.set_notification_id(m.notification_id);
  if (m.user) {
    // This marks the user as present even if both names turn out empty, which matches an engaged
    // optional holding a default UserInfo.
    auto* u = out.mutable_user();
    if (m.user->real_name) u->set_real_name(*m.user->real_name);
    u->set_username(m.user->username);
  }
  return out;
}
ours::AcceptNotificationRequest from_pb(const pb::AcceptNotificationRequest& m) {
  ours::AcceptNotificationRequest out;
  out.notification_id = m.notification_id();
  if (m.has_user()) {
    ours::UserInfo u;
    if (m.user().has_real_name()) u.real_name = m.user().real_name();
    u.username = m.user().username();
    out.user = u;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Random values

class Random {
 public:
  // The seed drives only gen_; wide_ starts from its own fixed seed in every instance. Values are
  // drawn from one running sequence, so reproducing a failing round means running the rounds
  // before it too.
  explicit Random(uint32_t seed) : gen_(seed) {}

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(gen_) == 1; }
  // Both ends are included: upto(3) yields 0, 1, 2 or 3, so a switch on it has four outcomes. n
  // must not be negative.
  int upto(int n) { return std::uniform_int_distribution<int>(0, n)(gen_); }
  // A quarter of the draws are 0, which a plain field leaves off the wire, a quarter are small
  // numbers and half are any 32-bit pattern, negatives included. Negative int32 values take ten
  // bytes as a varint.
  int32_t int32() {
    switch (upto(3)) {
      case 0:
        return 0;
      case 1:
        // Gives -1 to 5.
        return static_cast<int32_t>(upto(6)) - 1;
      default:
        return static_cast<int32_t>(gen_());
    }
  }
  // Half the values lie in 0 to 2,000,000,000 and half are any 64-bit pattern. gen_ yields only 32
  // bits at a time, hence the second engine.
  int64_t int64() { return coin() ? static_cast<int64_t>(upto(2000000000)) : static_cast<int64_t>(wide_()); }

  // Text of ASCII and of two-, three- and four-byte UTF-8 sequences, often empty.
  std::string text() {
    std::string s;
    // n counts pieces, not bytes: 40 pieces of up to four bytes can reach 160 bytes, past the 127
    // that a one-byte length prefix can hold.
    const int n = upto(3) == 0 ? 0 : upto(40);
    static const char* pieces[] = {
        "a",   "Z", "0", " ", "\"", "\n", "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80", "\xef\xbf\xbd",
        "\x7f"};
    // The index bound 10 must match the eleven entries of pieces. Each entry is a whole UTF-8
    // sequence, so any concatenation stays valid; libprotobuf refuses a proto3 string that is not.
    for (int i = 0; i < n; ++i)
      s += pieces[upto(10)];
    return s;
  }
  // An engaged result may hold an empty string, which has to stay different from an absent one.
  std::optional<std::string> maybe_text() {
    return coin() ? std::optional<std::string>(text()) : std::nullopt;
  }
  std::optional<ours::Timestamp> maybe_time() {
    if (!coin()) return std::nullopt;
    // Braced initialisers are evaluated left to right, so the draws happen in a fixed order. Zero
    // nanos come up often, to exercise leaving that field out.
    return ours::Timestamp{int64(), coin() ? 0 : upto(999999999)};
  }

  ours::Notification notification() {
    ours::Notification n;
    n.id = text();
    n.type = int32();
    n.policy_id = maybe_text();
    n.created_at = maybe_time();
    n.last_reminded_at = maybe_time();
    n.deadline_at = maybe_time();
    n.status = int32();
    n.custom_message = maybe_text();
    // Yields absent, present and false, or present and true; the two middle and last states differ
    // from a plain bool, whose false is not written.
    if (coin()) n.do_not_disturb = coin();
    // The count is drawn once, in the initialiser. Drawing it in the condition would pick a new
    // bound on each pass.
    for (int i = upto(5); i > 0; --i)
      n.packages.push_back({text(), text(), coin()});
    return n;
  }
  ours::WatchNotificationsResponse batch() {
    ours::WatchNotificationsResponse b;
    b.action = int32();
    for (int i = upto(4); i > 0; --i)
      b.notifications.push_back(notification());
    return b;
  }
  ours::WatchCommandsResponse command() {
    ours::WatchCommandsResponse r;
    // One response in five carries no command at all.
    if (upto(4) == 0) return r;
    ours::Command c;
    // A draw of 0 falls to the default and leaves a command without a case, which is not the same
    // as the missing command above.
    switch (upto(3)) {
      case 1:
        c.command = ours::CommandSetBrandingMessage{text()};
        break;
      case 2:
        c.command = ours::CommandSetTrayTooltip{text()};
        break;
      case 3:
        c.command = ours::CommandSetTitlebarTitle{text()};
        break;
      default:
        break;
    }
    r.command = c;
    return r;
  }
  ours::HealthCheckResponse health() { return {text(), coin()}; }
  ours::AcceptNotificationRequest accept() {
    ours::AcceptNotificationRequest a;
    a.notification_id = text();
    if (coin()) a.user = ours::UserInfo{maybe_text(), text()};
    return a;
  }

  // Fields of numbers the schema does not have (9 and 12 and up in a notification; 15 and up anywhere).
  std::string unknown_field() {
    // Numbers run from 15 to 1015, so keys come in both one and two bytes: 15 << 3 is 120 and fits
    // in one, 16 << 3 is 128 and needs two.
    const uint64_t field = 15 + static_cast<uint64_t>(upto(1000));
    std::string s;
    // Base-128 varint, lowest seven bits first, with the top bit set on each byte but the last:
    // 300 becomes 0xAC 0x02. Zero skips the loop and still gets its one byte.
    auto varint = [&](uint64_t v) {
      while (v >= 0x80) {
        s.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
      }
      s.push_back(static_cast<char>(v));
    };
    // One outcome per wire form: varint, 64-bit, length-delimited, 32-bit, and a group, which uses
    // a start key and an end key.
    switch (upto(4)) {
      case 0:
        varint(field << 3);
        varint(wide_());
        break;
      case 1:
        varint(field << 3 | 1);
        // Wire type 1 has no length prefix, so exactly eight bytes must follow; wire type 5 below
        // likewise needs four.
        s += "12345678";
        break;
      case 2: {
        varint(field << 3 | 2);
        // 0xFF cannot occur in UTF-8. That is acceptable here because the field is unknown, so its
        // content is skipped as bytes and not checked as text.
        const std::string bytes(static_cast<size_t>(upto(20)), '\xff');
        varint(bytes.size());
        s += bytes;
        break;
      }
      case 3:
        varint(field << 3 | 5);
        s += "1234";
        break;
      default:
        // The group holds field 1 with the varint 7, so skipping it means reading the keys inside.
        // The end key must carry the same field number as the start key, or the input is
        // malformed.
        varint(field << 3 | 3);
        varint(1 << 3);
        varint(7);
        varint(field << 3 | 4);
        break;
    }
    return s;
  }

  // Gives the mutation test raw engine output for its random bytes, from the same sequence as the
  // other draws.
  std::mt19937& gen() { return gen_; }

 private:
  std::mt19937 gen_;
  // Seeded with a constant, not with the constructor's seed, so the 64-bit values are repeatable
  // as well.
  std::independent_bits_engine<std::mt19937_64, 64, uint64_t> wide_{42};
};

constexpr int kRounds = 400;

template <class Ours, class Pb>
void check_both_ways(const Ours& value, const Pb& reference, const char* what, int round) {
  // libprotobuf encodes, we decode.
  const std::string pb_bytes = reference.SerializeAsString();
  // The reference was built from value by to_pb, so this checks decoding without relying on our
  // own encoder.
  const auto decoded = ours::decode<Ours>(pb_bytes);
  // A failed ASSERT leaves only this helper, before *decoded is read; the calling test goes on
  // with its next check.
  ASSERT_TRUE(decoded.has_value()) << what << " round " << round << ": " << decoded.error().message();
  EXPECT_EQ(*decoded, value) << what << " round " << round;
  // We encode, libprotobuf decodes; both write fields in ascending order, so the bytes agree too.
  const std::string our_bytes = ours::encode(value);
  EXPECT_EQ(our_bytes, pb_bytes) << what << " round " << round;
  Pb parsed;
  ASSERT_TRUE(parsed.ParseFromString(our_bytes)) << what << " round " << round;
  // Comparing through from_pb also covers the conversions themselves: a field dropped by only one
  // of them shows up as a difference.
  EXPECT_EQ(from_pb(parsed), value) << what << " round " << round;
}

TEST(CrossCheck, RandomMessagesBothWays) {
  Random rnd(20261217);
  for (int round = 0; round < kRounds; ++round) {
    const auto batch = rnd.batch();
    check_both_ways(batch, to_pb(batch), "batch", round);
    const auto command = rnd.command();
    check_both_ways(command, to_pb(command), "command", round);
    const auto health = rnd.health();
    check_both_ways(health, to_pb(health), "health", round);
    const auto accept = rnd.accept();
    check_both_ways(accept, to_pb(accept), "accept", round);
  }
}

// Two encodings one after the other read as one message: merge rules (last scalar wins, messages and
// the oneof merge, repeated fields append), with unknown fields in between.
template <class Ours, class Pb>
void check_merge(const Ours& a, const Ours& b, const std::string& unknown, int round) {
  // A default scalar is not written, so it cannot override: action 3 followed by action 0 reads as
  // 3. Notifications of both batches end up in one list, first those of a, then those of b.
  const std::string bytes = to_pb(a).SerializeAsString() + unknown + to_pb(b).SerializeAsString();
  Pb reference;
  ASSERT_TRUE(reference.ParseFromString(bytes)) << round;
  const auto decoded = ours::decode<Ours>(bytes);
  ASSERT_TRUE(decoded.has_value()) << round << ": " << decoded.error().message();
  // The expected value is libprotobuf's reading of the same bytes, so no merge rule is restated
  // here.
  EXPECT_EQ(*decoded, from_pb(reference)) << round;
}

TEST(CrossCheck, ConcatenationsMergeAlike) {
  Random rnd(7);
  for (int round = 0; round < kRounds; ++round) {
    // About half the rounds join the two encodings directly, with nothing in between.
    const std::string unknown = rnd.coin() ? rnd.unknown_field() : std::string();
    // The compiler chooses the order in which function arguments are evaluated, so which batch is
    // drawn first can differ between compilers. Both decoders still see the same bytes.
    check_merge<ours::WatchNotificationsResponse, pb::WatchNotificationsResponse>(rnd.batch(), rnd.batch(),
                                                                                  unknown, round);
    check_merge<ours::WatchCommandsResponse, pb::WatchCommandsResponse>(rnd.command(), rnd.command(), unknown,
                                                                        round);
    check_merge<ours::HealthCheckResponse, pb::HealthCheckResponse>(rnd.health(), rnd.health(), unknown,
                                                                    round);
    check_merge<ours::AcceptNotificationRequest, pb::AcceptNotificationRequest>(rnd.accept(), rnd.accept(),
                                                                                unknown, round);
  }
}

TEST(CrossCheck, NestingLimitAgrees) {
  auto groups = [](int depth, const std::string& inner) {
    std::string s = inner;
    // Each pass wraps the string in one more group. The start key is 20 << 3 | 3 = 163, bytes A3
    // 01, and the end key is 20 << 3 | 4 = 164, bytes A4 01.
    for (int i = 0; i < depth; ++i)
      s = std::string("\xa3\x01") + s + "\xa4\x01";  // field 20
    return s;
  };
  // Depths sit just below, at and just above kRecursionLimit, and one lies far beyond it. Depth
  // 100 is tried with an empty innermost group and with a field in it, since reading a field at
  // the limit could be treated differently.
  for (const auto& [depth, inner] : std::vector<std::pair<int, std::string>>{
           {99, ""}, {100, ""}, {100, "\x08\x01"}, {101, ""}, {150, "\x08\x01"}}) {
    const std::string bytes = groups(depth, inner);
    pb::HealthCheckResponse reference;
    // Only acceptance is compared, with no fixed expectation per depth, so both decoders must draw
    // the line at the same place.
    EXPECT_EQ(ours::decode<ours::HealthCheckResponse>(bytes).has_value(), reference.ParseFromString(bytes))
        << depth;
  }
}

// Mutated encodings: whatever the codec accepts, libprotobuf accepts and reads the same way.
TEST(CrossCheck, MutatedInputAcceptedByTheCodecReadsAlike) {
  google::protobuf::LogSilencer quiet;  // libprotobuf logs every string that is not UTF-8
  Random rnd(99);
  int accepted = 0;
  for (int round = 0; round < 10 * kRounds; ++round) {
    std::string bytes = to_pb(rnd.batch()).SerializeAsString();
    // A batch with action 0 and no notifications encodes to nothing, and upto(-1) below would be
    // an invalid range.
    if (bytes.empty()) continue;
    // Makes one to four edits. Erasing can empty a short string, so the size is tested again
    // before each position is drawn.
    for (int k = rnd.upto(3); k >= 0 && !bytes.empty(); --k) {
      const size_t at = static_cast<size_t>(rnd.upto(static_cast<int>(bytes.size()) - 1));
      // Overwrites, removes or inserts one byte, which shifts or breaks keys, lengths and text. An
      // overwrite may happen to write the value already there.
      switch (rnd.upto(2)) {
        case 0:
          bytes[at] = static_cast<char>(rnd.gen()());
          break;
        case 1:
          bytes.erase(at, 1);
          break;
        default:
          bytes.insert(at, 1, static_cast<char>(rnd.gen()()));
          break;
      }
    }
    const auto decoded = ours::decode<ours::WatchNotificationsResponse>(bytes);
    // The check runs one way only: input the codec refuses is passed over, whatever libprotobuf
    // makes of it.
    if (!decoded) continue;
    ++accepted;
    pb::WatchNotificationsResponse reference;
    ASSERT_TRUE(reference.ParseFromString(bytes)) << round;
    EXPECT_EQ(*decoded, from_pb(reference)) << round;
  }
  // Without this the test would pass with nothing compared if every mutated input were refused.
  EXPECT_GT(accepted, 0);
}

}  // namespace
