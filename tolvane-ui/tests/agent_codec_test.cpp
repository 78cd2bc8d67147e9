/*
 * Checks how agent messages are read from and written to protobuf bytes: error texts, nesting
 * limits, merging, presence and heap use. Most tests are tables whose input is assembled by small
 * wire-building helpers, which can also form bytes that no proper encoder would write. Replaced
 * global operator new and delete keep a live count and a peak for the whole program, and peak_heap
 * reads them around a single call. Each table row carries a name that is printed when it fails.
 */
#include "proto/agent.h"
#include "testing/matchers.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

// The heap this test program holds, and the most it has held, counted by its own operator new and
// delete (glibc's usable sizes on both sides, so that they match).
namespace {
// Atomic because any thread may allocate, and constant-initialised, so it is ready for allocations
// made before main.
std::atomic<size_t> g_heap_live{0};
// Raised by operator new and never lowered by delete; peak_heap sets it back to the live count
// before measuring.
std::atomic<size_t> g_heap_peak{0};
}  // namespace

// Replaces the global operator for the whole program. The standard array form forwards to it, so
// vectors, strings and arrays are counted alike.
void* operator new(std::size_t size) {
  // malloc(0) may return null, which would look like a failure, while new must give a valid
  // pointer even for size zero.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  // The usable size can exceed the size asked for. Delete subtracts the same measure, so a block
  // that is allocated and freed leaves the live count unchanged.
  const size_t n = malloc_usable_size(p);
  // fetch_add returns the count from before the addition, hence the second n.
  const size_t live = g_heap_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_heap_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends either when this thread has stored its
  // value or when another has stored one at least as high.
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, after which the block may no longer be inspected.
  g_heap_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  // The size passed in is the one requested, not the usable one, so it is ignored and the block is
  // measured again.
  operator delete(p);
}

namespace tolvane::agent::v1 {
namespace {

// Wire-building helpers: each returns the bytes of one field.
std::string varint(uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit set on all bytes but the last: 300
  // becomes 0xAC 0x02. Zero still gives one byte.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string key(uint64_t field, int wire_type) {
  // Field 1 with wire type 2 gives (1 << 3) | 2 = 0x0a. Nothing is checked, so tests can also make
  // keys with the invalid wire types 6 and 7.
  return varint((field << 3) | static_cast<uint64_t>(wire_type));
}
std::string vi(uint64_t field, uint64_t v) {
  // Wire type 0: vi(2, 1) is the two bytes 0x10 0x01.
  return key(field, 0) + varint(v);
}
std::string ld(uint64_t field, const std::string& bytes) {
  // The length written is the true one, as in 0x0a 0x01 'a' for ld(1, "a"). Cases that need a
  // false length join key, varint and text by hand.
  return key(field, 2) + varint(bytes.size()) + bytes;
}
std::string group(uint64_t field, const std::string& inner) {
  // A group has no length; it runs from a start key (wire type 3) to an end key (wire type 4) with
  // the same field number.
  return key(field, 3) + inner + key(field, 4);
}
std::string nested_groups(int depth, const std::string& innermost) {
  // Built from the inside out; a depth of 0 returns `innermost` unchanged. Field 20 is unknown to
  // the messages decoded here, so the groups are skipped, not stored.
  std::string s = innermost;
  for (int i = 0; i < depth; ++i)
    s = group(20, s);
  return s;
}
// A notification batch of one notification whose body is given.
std::string batch_of(const std::string& notification) {
  // Field 2 is the repeated notification, so two results joined together make a batch of two.
  return ld(2, notification);
}
std::string repeat(const std::string& bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += bytes;
  return out;
}

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

template <class M>
std::string decode_error(const std::string& bytes) {
  // Each message type gives a function of the same signature, so a table can hold pointers to
  // them. "(decoded)" cannot match an expected text, since those begin with kPrefix, so an
  // unexpected success fails the comparison.
  auto result = decode<M>(bytes);
  if (result) return "(decoded)";
  EXPECT_THAT(result, tolvane::test::IsErrorOfKind(ErrorKind::InvalidData));
  return result.error().message();
}

// The path runs from the innermost field outwards, as in "Timestamp.nanos:
// Notification.deadline_at: ...". A fault in a key itself has no field to name, so only the
// enclosing fields appear, and none at the top level.
TEST(AgentCodec, DecodeErrorsNameTheFieldPathAndTheFault) {
  struct Case {
    std::string name;
    std::string (*decode)(const std::string&);
    std::string bytes;
    std::string expected;  // after the common prefix
  };
  const auto health = &decode_error<HealthCheckResponse>;
  const auto batch = &decode_error<WatchNotificationsResponse>;
  const auto command = &decode_error<WatchCommandsResponse>;
  const auto accept = &decode_error<AcceptNotificationRequest>;
  const auto empty = &decode_error<AcceptNotificationResponse>;
  const std::string not_utf8 = "invalid string value: data is not UTF-8 encoded";
  // Holds ten bytes, each with the continuation bit set; the case that uses it appends 0x01 as the
  // eleventh, one more than a 64-bit varint may take.
  const std::string eleven_bytes(10, '\xff');

  // Two length faults differ by where the bytes run out. "String past the end" claims 5 bytes with
  // 2 left in the input: buffer underflow. "String overruns its notification" gives the
  // notification 2 bytes, which the string's key and length use up, so its 3 bytes exist but lie
  // outside the notification: delimited length exceeded. A group that is never closed ends as
  // "invalid varint", because the next key is read at the end of the input.
  const Case cases[] = {
      // keys
      {"field number 0", health, std::string(1, '\0'), "invalid tag value: 0"},
      {"field number 0 in a nested message", batch, batch_of(std::string(1, '\0')),
       "WatchNotificationsResponse.notifications: invalid tag value: 0"},
      {"key above 32 bits", health, varint(1ull << 32), "invalid key value: 4294967296"},
      {"largest key", empty, varint(UINT64_MAX), "invalid key value: 18446744073709551615"},
      {"wire type 6", health, key(1, 6), "invalid wire type value: 6"},
      {"wire type 7 in a package", batch, batch_of(ld(11, key(3, 7))),
       "Notification.packages: WatchNotificationsResponse.notifications: invalid wire type value: 7"},
      {"key cut off", health, "\x80", "invalid varint"},
      // wire type of a known field
      {"string as varint", health, vi(1, 1),
       "HealthCheckResponse.version: invalid wire type: Varint (expected LengthDelimited)"},
      {"bool as length-delimited", health, ld(2, ""),
       "HealthCheckResponse.healthy: invalid wire type: LengthDelimited (expected Varint)"},
      {"bool as end group", health, key(2, 4),
       "HealthCheckResponse.healthy: invalid wire type: EndGroup (expected Varint)"},
      {"message as start group", batch, key(2, 3) + key(2, 4),
       "WatchNotificationsResponse.notifications: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"timestamp nanos as 32-bit", batch, batch_of(ld(6, key(2, 5) + "abcd")),
       "Timestamp.nanos: Notification.deadline_at: WatchNotificationsResponse.notifications: "
       "invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"package flag as 64-bit", batch, batch_of(ld(11, key(3, 1) + "12345678")),
       "Package.is_first_party: Notification.packages: WatchNotificationsResponse.notifications: "
       "invalid wire type: SixtyFourBit (expected Varint)"},
      {"oneof case as varint", command, ld(1, vi(2, 1)),
       "Command.command: WatchCommandsResponse.command: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      // varints
      {"varint of eleven bytes", health, key(2, 0) + eleven_bytes + "\x01",
       "HealthCheckResponse.healthy: invalid varint"},
      {"varint cut off", health, key(2, 0) + "\x80\x80", "HealthCheckResponse.healthy: invalid varint"},
      {"length cut off", health, key(1, 2) + "\x80", "HealthCheckResponse.version: invalid varint"},
      {"unknown varint cut off", health, key(15, 0) + "\xff", "invalid varint"},
      // lengths
      {"string past the end", health, key(1, 2) + varint(5) + "ab",
       "HealthCheckResponse.version: buffer underflow"},
      {"message past the end", batch, key(2, 2) + varint(10) + "ab",
       "WatchNotificationsResponse.notifications: buffer underflow"},
      {"unknown 64-bit past the end", health, key(15, 1) + "abc", "buffer underflow"},
      {"unknown 32-bit past the end", health, key(15, 5) + "abc", "buffer underflow"},
      {"unknown length past the end", empty, key(15, 2) + varint(1000), "buffer underflow"},
      {"huge length", health, key(1, 2) + varint(UINT64_MAX),
       "HealthCheckResponse.version: buffer underflow"},
      {"string overruns its notification", batch, key(2, 2) + varint(2) + key(1, 2) + varint(3) + "abc",
       "WatchNotificationsResponse.notifications: delimited length exceeded"},
      {"string overruns its package", batch, batch_of(key(11, 2) + varint(2) + key(1, 2) + varint(3) + "abc"),
       "Notification.packages: WatchNotificationsResponse.notifications: delimited length exceeded"},
      // nesting
      {"101 groups", empty, nested_groups(101, ""), "recursion limit reached"},
      {"100 groups inside a notification", batch, batch_of(nested_groups(100, "")),
       "WatchNotificationsResponse.notifications: recursion limit reached"},
      // UTF-8
      {"package name not UTF-8", batch, batch_of(ld(11, ld(1, "ok\xff"))),
       "Package.name: Notification.packages: WatchNotificationsResponse.notifications: " + not_utf8},
      {"surrogate", health, ld(1, "\xed\xa0\x80"), "HealthCheckResponse.version: " + not_utf8},
      {"overlong", health, ld(1, "\xc0\x80"), "HealthCheckResponse.version: " + not_utf8},
      {"above U+10FFFF", health, ld(1, "\xf4\x90\x80\x80"), "HealthCheckResponse.version: " + not_utf8},
      {"sequence cut off", health, ld(1, "abcdefgh\xe2\x82"), "HealthCheckResponse.version: " + not_utf8},
      {"optional text", batch, batch_of(ld(8, "\x80")),
       "Notification.custom_message: "
       "WatchNotificationsResponse.notifications: " +
           not_utf8},
      {"tooltip", command, ld(1, ld(2, ld(1, "\xfe"))),
       "CommandSetTrayTooltip.tooltip_text: Command.command: WatchCommandsResponse.command: " + not_utf8},
      {"display name", accept, ld(2, ld(1, "\xff")),
       "UserInfo.real_name: AcceptNotificationRequest.user: " + not_utf8},
      // groups
      {"end group with none open", health, key(15, 4), "unexpected end group tag"},
      {"end group of another field", empty, key(15, 3) + key(16, 4), "unexpected end group tag"},
      {"end group of another field, nested", batch, batch_of(key(12, 3) + vi(1, 1) + key(13, 4)),
       "WatchNotificationsResponse.notifications: unexpected end group tag"},
      {"group never closed", empty, key(15, 3) + vi(1, 1), "invalid varint"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.decode(c.bytes), kPrefix + c.expected) << c.name;
}

// Pins the limit from both sides, since a count that is off by one would pass a test of only deep
// or only shallow input.
TEST(AgentCodec, NestingUpToTheLimitDecodes) {
  // 100 levels from the top-level message: the last group may hold scalars but no further group.
  EXPECT_TRUE(decode<AcceptNotificationResponse>(nested_groups(100, vi(1, 7) + ld(2, "x"))));
  // The notification uses one of the 100 levels, which leaves 99 for groups.
  EXPECT_TRUE(decode<WatchNotificationsResponse>(batch_of(nested_groups(99, vi(1, 7)))));
  // The notification and the package use two levels, so 98 groups fit and the 99 on the next line
  // are one too many.
  EXPECT_TRUE(decode<WatchNotificationsResponse>(batch_of(ld(11, nested_groups(98, "")))));
  EXPECT_FALSE(decode<WatchNotificationsResponse>(batch_of(ld(11, nested_groups(99, "")))));
}

// Decoding follows protobuf's merge rules: a later scalar or string replaces the earlier one, a
// message seen again is merged into the held one, and repeated fields append.
TEST(AgentCodec, MergeRules) {
  struct Case {
    std::string name;
    std::string bytes;
    WatchNotificationsResponse expected;
  };
  // Makes the expected batch of one notification, in which all that `edit` does not touch keeps
  // its default; the batch's action stays 0.
  const auto with = [](auto&& edit) {
    Notification n;
    edit(n);
    WatchNotificationsResponse r;
    r.notifications.push_back(std::move(n));
    return r;
  };
  // The last case mixes in unknown fields of each wire type, among them a group within a group and
  // the largest legal field number, 536870911 (2^29 - 1). They leave no trace in the result, and
  // the bytes 0xff inside them are accepted because only known text fields are checked for UTF-8.
  const Case cases[] = {
      {"empty input", "", {}},
      {"action alone is an empty batch", vi(1, 3), {3, {}}},
      {"string twice keeps the last", batch_of(ld(1, "a") + ld(1, "b")),
       with([](Notification& n) { n.id = "b"; })},
      {"scalar twice keeps the last", batch_of(vi(7, 2) + vi(7, 4)),
       with([](Notification& n) { n.status = 4; })},
      {"timestamp twice merges field by field",
       batch_of(ld(6, vi(1, 5)) + ld(6, vi(2, 7)) + ld(4, vi(1, 1)) + ld(4, vi(1, 2))),
       with([](Notification& n) {
         // Field 6 arrives first with seconds 5, then with nanos 7; the second message keeps the
         // seconds it does not mention.
         n.deadline_at = Timestamp{5, 7};
         // Field 4 arrives with seconds 1, then 2: the same scalar twice, so the later one stands.
         n.created_at = Timestamp{2, 0};
       })},
      {"empty timestamp is present", batch_of(ld(5, "")),
       with([](Notification& n) { n.last_reminded_at = Timestamp{}; })},
      {"repeated fields append in wire order, fields in any order",
       batch_of(ld(11, ld(1, "b")) + ld(1, "id") + ld(11, ld(1, "a") + vi(3, 1))) + batch_of(ld(1, "second")),
       [] {
         WatchNotificationsResponse r;
         Notification first;
         first.id = "id";
         // The id arrives between the two packages without splitting the list, and "b" stays ahead
         // of "a" because wire order is kept.
         first.packages = {{"b", "", false}, {"a", "", true}};
         Notification second;
         second.id = "second";
         r.notifications = {first, second};
         return r;
       }()},
      {"optional fields present with default values", batch_of(ld(3, "") + ld(8, "") + vi(10, 0)),
       with([](Notification& n) {
         // Being on the wire is what sets an optional field, even with an empty text or a zero;
         // left out, these three would hold no value.
         n.policy_id = "";
         n.custom_message = "";
         n.do_not_disturb = false;
       })},
      {"negative and wide enumeration numbers",
       batch_of(vi(2, static_cast<uint64_t>(-1)) + vi(7, (1ull << 32) | 5)), with([](Notification& n) {
         // Sent as a 64-bit varint with all bits set; the low 32 bits read as -1.
         n.type = -1;
         // The varint is 4294967301, that is 2^32 + 5, and only its low 32 bits are kept.
         n.status = 5;
       })},
      {"negative seconds", batch_of(ld(4, vi(1, static_cast<uint64_t>(int64_t{-5})) + vi(2, 500000000))),
       with([](Notification& n) {
         // Negative seconds travel as a plain 64-bit two's complement varint, not zigzag encoded.
         n.created_at = Timestamp{-5, 500000000};
       })},
      {"unknown fields of every wire type",
       batch_of(vi(9, 1) + ld(9, "x") + key(12, 1) + "12345678" + key(13, 5) + "1234" +
                group(14, vi(1, 1) + group(2, ld(3, "\xff")) + key(4, 1) + "abcdefgh") + vi(536870911, 9) +
                ld(1, "kept")) +
           vi(3, 1) + ld(15, "\xff\xfe"),
       with([](Notification& n) { n.id = "kept"; })},
  };
  for (const auto& c : cases) {
    const auto result = decode<WatchNotificationsResponse>(c.bytes);
    // Stops the test here, because reading the value of a failed result below would be invalid.
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

TEST(AgentCodec, OneofCaseMergesOrReplaces) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<Command> expected;
  };
  // Field 2 of a command is the tooltip case and field 1 inside it the text, so the outer ld picks
  // the case and the inner one fills it.
  const auto tooltip = [](const std::string& text) { return ld(2, ld(1, text)); };
  const auto title = [](const std::string& text) { return ld(3, ld(1, text)); };
  // A case is merged only while it is the one held. Tooltip "a" followed by an empty tooltip keeps
  // "a", but with a title in between the "a" is gone and the empty tooltip starts from "". A
  // command without a case is still present, unlike no command at all, and leaves a case held
  // earlier as it is.
  const Case cases[] = {
      {"no command", "", std::nullopt},
      {"command with no case", ld(1, ""), Command{}},
      {"case 2 then case 3 ends as case 3", ld(1, tooltip("a") + title("b")),
       Command{CommandSetTitlebarTitle{"b"}}},
      {"case 2 twice keeps the later text", ld(1, tooltip("a") + tooltip("b")),
       Command{CommandSetTrayTooltip{"b"}}},
      {"case 2 again, empty, merges into the held value", ld(1, tooltip("a") + ld(2, "")),
       Command{CommandSetTrayTooltip{"a"}}},
      {"another case starts from its default", ld(1, tooltip("a") + title("t") + ld(2, "")),
       Command{CommandSetTrayTooltip{""}}},
      {"command twice merges, and its oneof with it", ld(1, tooltip("a")) + ld(1, ld(1, ld(1, "brand"))),
       Command{CommandSetBrandingMessage{"brand"}}},
      {"command twice, second without a case", ld(1, title("t")) + ld(1, ""),
       Command{CommandSetTitlebarTitle{"t"}}},
  };
  for (const auto& c : cases) {
    const auto result = decode<WatchCommandsResponse>(c.bytes);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->command, c.expected) << c.name;
  }
}

// The most heap `f` holds at once beyond what was in use before it.
template <class F>
size_t peak_heap(F&& f) {
  // Whatever is live now becomes the zero point. The counters are process-wide, so allocations by
  // another thread during `f` would be counted too.
  const size_t before = g_heap_live.load();
  g_heap_peak.store(before);
  f();
  return g_heap_peak.load() - before;
}

// A repeated field makes its room once, or once more when its first element misled the guess, and for
// the elements there are rather than by doubling. At its peak a decode holds no more than a copy of what
// it returns (whose lists have room for their elements exactly) plus 8 bytes per byte of input: 64 KiB of
// elements as small as they come cost their own size, where lists grown by doubling took up to 2.7 times
// that.
TEST(AgentCodec, RepeatedFieldsMakeRoomForTheElementsThereAre) {
  struct Case {
    std::string name;
    std::string bytes;
    WatchNotificationsResponse expected;
    // Zero means a fresh decode; any other number makes the test call merge on a batch of that
    // size.
    size_t merged_into = 0;  // notifications the batch holds before the bytes are merged into it
  };
  const auto notifications = [](size_t n, const Notification& each) {
    WatchNotificationsResponse r;
    r.notifications.assign(n, each);
    return r;
  };
  // Long enough that each copy needs a heap block of its own, which makes such an element far more
  // costly than an empty one.
  const std::string large(1000, 'x');
  const std::string medium(250, 'x');
  Notification with_large;
  with_large.id = large;
  Notification with_medium;
  with_medium.id = medium;
  Notification with_packages;
  with_packages.packages.resize(32767);

  // One large element and 32000 empty ones: a guess based on the first element's size would expect
  // far too few.
  auto large_first = notifications(32001, Notification{});
  large_first.notifications[0] = with_large;
  // The reverse: an empty element first, then 256 of 250 characters, so a guess based on the first
  // would expect too many.
  auto medium_after = notifications(257, with_medium);
  medium_after.notifications[0] = Notification{};

  // An empty notification takes 2 bytes, key and length 0, so 32768 of them make 65536 bytes, the
  // 64 KiB named above. In the case with groups each pair takes 8 bytes, 2 for the notification
  // and 6 for the group, so 16384 pairs make 131072 bytes that yield only half as many elements.
  const Case cases[] = {
      {"empty notifications", repeat(ld(2, ""), 32768), notifications(32768, {})},
      {"empty packages in one notification", batch_of(repeat(ld(11, ""), 32767)),
       notifications(1, with_packages)},
      {"a large notification, then empty ones", ld(2, ld(1, large)) + repeat(ld(2, ""), 32000), large_first},
      {"an empty notification, then larger ones", ld(2, "") + repeat(ld(2, ld(1, medium)), 256),
       medium_after},
      {"empty notifications between unknown groups", repeat(ld(2, "") + group(20, vi(1, 1)), 16384),
       notifications(16384, {})},
      {"empty notifications merged into a batch that holds one", repeat(ld(2, ""), 32767),
       notifications(32768, {}), 1},
  };
  for (const auto& c : cases) {
    // Copying the expected value gives the yardstick: a copied vector asks for room for its
    // elements and no spare.
    const size_t held = peak_heap([&] { WatchNotificationsResponse copy = c.expected; });
    WatchNotificationsResponse decoded = notifications(c.merged_into, {});
    // Asks for spare room to be given up, so that the merge below has to pay for its growth inside
    // the measurement.
    decoded.notifications.shrink_to_fit();
    Status status;
    // Only the decoding runs inside the measured call. The outcome goes into `status` and is
    // asserted afterwards, because building failure texts would allocate as well.
    const size_t peak = peak_heap([&] {
      if (c.merged_into > 0) {
        status = merge(decoded, c.bytes);
      } else if (auto result = decode<WatchNotificationsResponse>(c.bytes)) {
        // Moved, not copied: a second set of lists alive at the same time would raise the peak.
        decoded = std::move(*result);
      } else {
        status = tl::unexpected(result.error());
      }
    });
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
    EXPECT_EQ(decoded, c.expected) << c.name;
    // For 65536 bytes of input the peak may exceed the plain copy by 8 * 65536 = 524288 bytes.
    EXPECT_LE(peak, held + 8 * c.bytes.size()) << c.name << ": the value itself takes " << held;
  }
}

TEST(AgentCodec, HealthAndEmptyResponses) {
  // Field 2 comes as 1 and then 0, so the later false wins, and field 3 is unknown and skipped.
  const auto health = decode<HealthCheckResponse>(ld(1, "2.6.13") + vi(2, 1) + vi(2, 0) + vi(3, 1));
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(*health, (HealthCheckResponse{"2.6.13", false}));
  // This response has no fields, so anything well formed is accepted and dropped.
  EXPECT_TRUE(decode<AcceptNotificationResponse>(ld(1, "ignored") + vi(2, 5)).has_value());
}

TEST(AgentCodec, AcceptNotificationRequestEncoding) {
  struct Case {
    std::string name;
    AcceptNotificationRequest request;
    std::string expected;
  };
  const std::string long_id(200, 'x');
  // An id or logon name that is empty is left out, while a display name that is present is written
  // even when empty. In the third case the id takes 5 bytes, then 0x12 0x07 opens a user of 7
  // bytes: 0x0a 0x00 for the empty display name and 0x12 0x03 "bob", 14 in all. Explicit lengths
  // are needed because the bytes contain zeros, and the literals are split because the b of "bob"
  // would otherwise be read as part of the hex escape. A length of 200 needs two bytes, 0xC8 0x01.
  const Case cases[] = {
      {"empty id, no user", {"", std::nullopt}, ""},
      {"id, no user", {"n-1", std::nullopt}, std::string("\x0a\x03n-1", 5)},
      {"display name present but empty, logon name set",
       {"n-1", UserInfo{"", "bob"}},
       std::string("\x0a\x03n-1\x12\x07\x0a\x00\x12\x03"
                   "bob",
                   14)},
      {"display name absent, logon name empty",
       {"n-1", UserInfo{std::nullopt, ""}},
       std::string("\x0a\x03n-1\x12\x00", 7)},
      {"display name set, logon name empty",
       {"", UserInfo{"Ann", ""}},
       std::string("\x12\x05\x0a\x03"
                   "Ann",
                   7)},
      {"two-byte length prefix", {long_id, std::nullopt}, std::string("\x0a\xc8\x01", 3) + long_id},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.request), c.expected) << c.name;
    // Decodes the expected bytes, not the encoder's output, so an encoder and decoder that share a
    // mistake cannot agree their way past the test.
    const auto back = decode<AcceptNotificationRequest>(c.expected);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.request) << c.name;
  }
}

TEST(AgentCodec, MergeIntoAnExistingValue) {
  WatchNotificationsResponse batch;
  ASSERT_TRUE(merge(batch, batch_of(ld(1, "a"))).has_value());
  // The second merge appends "b" to the list that holds "a" and sets the action, which the first
  // input did not carry.
  ASSERT_TRUE(merge(batch, vi(1, 2) + batch_of(ld(1, "b"))).has_value());
  ASSERT_EQ(batch.notifications.size(), 2u);
  EXPECT_EQ(batch.notifications[1].id, "b");
  EXPECT_EQ(batch.action, 2);
  // One zero byte, built by count because a literal would end at its first zero. It is a key with
  // field number 0, so the merge must fail; what the batch holds afterwards is not checked.
  EXPECT_FALSE(merge(batch, std::string(1, '\0')).has_value());
}

}  // namespace
}  // namespace tolvane::agent::v1
