/*
 * Converts the agent's messages between their structs and the Protobuf wire format. Decoding runs
 * one Reader over the input: merge_body reads a key, the message's merge_field overload picks the
 * target by field number, and merge_message goes back into merge_body for a nested message with
 * one level less of the recursion budget. A failure is recorded where it happens, gains a path
 * entry at each level as the calls return false, and becomes an Error at the top. Encoding goes
 * through body_size and then write_body, which must agree to the byte because the write cursor
 * checks no bounds.
 */
#include "proto/agent.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tolvane::agent::v1 {
namespace {

// The low three bits of a field's key. The numbers are fixed by the wire format, so they must not
// be renumbered; 6 and 7 have no meaning and read_key rejects them.
enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  // Groups are read only to be skipped as unknown fields; no message here has a group field, and
  // the encoder writes none.
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// The default stands for kThirtyTwoBit alone, since read_key lets no value above 5 through to the
// callers.
const char* wire_type_name(int wire_type) {
  switch (wire_type) {
    case kVarint:
      return "Varint";
    case kSixtyFourBit:
      return "SixtyFourBit";
    case kLengthDelimited:
      return "LengthDelimited";
    case kStartGroup:
      return "StartGroup";
    case kEndGroup:
      return "EndGroup";
    default:
      return "ThirtyTwoBit";
  }
}

// ---------------------------------------------------------------------------------------------------
// Decoding

struct PathEntry {
  // Plain pointers without ownership: the merge_field overloads pass string literals, which
  // outlive the Failure. Text built at run time would have to be stored differently.
  const char* message;
  const char* field;
};

// The failure of one decode: what went wrong and the fields it happened in, innermost first. Both stay
// empty (no allocation) while decoding succeeds.
struct Failure {
  std::string text;
  std::vector<PathEntry> path;
};

// Reads run up to the end of the whole input, not of the enclosing message: a nested message's fields
// may overrun its declared length, which is reported once the nested message ends.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  Failure failure;
  // Used only to judge how much room a repeated field needs; reads are bounded by `end`, and
  // merge_body gets its stopping point as a parameter. merge_message keeps it in step with the
  // nesting.
  const uint8_t* limit = nullptr;  // end of the message being decoded

  size_t remaining() const { return static_cast<size_t>(end - p); }

  // Returns false so that a caller can record the text and give up in one return statement. Kept
  // out of line so that building error texts does not weigh on the inlined readers.
  [[gnu::cold, gnu::noinline]] bool fail(std::string text) {
    failure.text = std::move(text);
    return false;
  }
  // Adds the field being decoded to the path of a failure from below; always false.
  [[gnu::cold, gnu::noinline]] bool at(const char* message, const char* field) {
    // Runs as the right side of `||` after a failed read, so entries are added while the calls
    // unwind, the innermost field first.
    failure.path.push_back({message, field});
    return false;
  }
};

// Takes seven bits from each byte, the lowest group first, until a byte without the high bit. For
// AC 02 that is 0x2C plus 2 << 7, or 44 + 256 = 300. Ten bytes are the most a 64-bit value needs,
// so a tenth byte that still asks for more is an error, as is input that ends midway.
[[gnu::noinline]] bool read_varint_slow(Reader& r, uint64_t& out) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.p == r.end) return r.fail("invalid varint");
    const uint8_t b = *r.p++;
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      out = value;
      return true;
    }
  }
  return r.fail("invalid varint");
}

// Values below 128, which include the keys of fields 1 to 15, take one byte and are done here.
// Empty input also goes to the slow path, which reports it.
inline bool read_varint(Reader& r, uint64_t& out) {
  if (r.p != r.end && *r.p < 0x80) [[likely]] {
    out = *r.p++;
    return true;
  }
  return read_varint_slow(r, out);
}

// Splits a key into field number and wire type. The byte 0x5A is 90: 90 & 7 gives 2,
// length-delimited, and 90 >> 3 gives field 11.
inline bool read_key(Reader& r, uint32_t& field, int& wire_type) {
  uint64_t key = 0;
  if (!read_varint(r, key)) return false;
  // Tested on the full 64 bits, before the narrowing below could turn an oversized key into a
  // valid-looking field number.
  if (key > 0xFFFFFFFFu) [[unlikely]]
    return r.fail(fmt::format("invalid key value: {}", key));
  wire_type = static_cast<int>(key & 7);
  if (wire_type > kThirtyTwoBit) [[unlikely]]
    return r.fail(fmt::format("invalid wire type value: {}", wire_type));
  field = static_cast<uint32_t>(key >> 3);
  if (field == 0) [[unlikely]]
    return r.fail("invalid tag value: 0");
  return true;
}

// A known field with another wire type fails the decode instead of being skipped like an unknown
// one, so the path can name the field.
inline bool check_wire_type(Reader& r, int found, int expected) {
  if (found == expected) [[likely]]
    return true;
  return r.fail(
      fmt::format("invalid wire type: {} (expected {})", wire_type_name(found), wire_type_name(expected)));
}

// The length and the UTF-8 check come before the assignment, so `out` keeps its former value on
// failure. A field that occurs twice ends with the later string, and a length of 0 gives an empty
// one.
inline bool read_string(Reader& r, int wire_type, std::string& out) {
  if (!check_wire_type(r, wire_type, kLengthDelimited)) return false;
  uint64_t len = 0;
  if (!read_varint(r, len)) return false;
  // Compares lengths rather than pointers: adding a huge `len` to r.p first could overflow before
  // the test.
  if (len > r.remaining()) return r.fail("buffer underflow");
  if (!tolvane::is_valid_utf8({reinterpret_cast<const char*>(r.p), len}))
    return r.fail("invalid string value: data is not UTF-8 encoded");
  out.assign(reinterpret_cast<const char*>(r.p), len);
  r.p += len;
  return true;
}

inline bool read_varint_field(Reader& r, int wire_type, uint64_t& out) {
  return check_wire_type(r, wire_type, kVarint) && read_varint(r, out);
}

inline bool read_int32(Reader& r, int wire_type, int32_t& out) {
  uint64_t v = 0;
  if (!read_varint_field(r, wire_type, v)) return false;
  // Keeps the low 32 bits. A negative number arrives sign-extended to 64 bits, so the ten bytes
  // for -1 become -1 again.
  out = static_cast<int32_t>(v);
  return true;
}

inline bool read_int64(Reader& r, int wire_type, int64_t& out) {
  uint64_t v = 0;
  if (!read_varint_field(r, wire_type, v)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

inline bool read_bool(Reader& r, int wire_type, bool& out) {
  uint64_t v = 0;
  if (!read_varint_field(r, wire_type, v)) return false;
  // Any nonzero varint counts as true, not just 1.
  out = v != 0;
  return true;
}

inline bool advance(Reader& r, uint64_t len) {
  if (len > r.remaining()) return r.fail("buffer underflow");
  r.p += len;
  return true;
}

// Skips one field of an unknown number. A group costs one level of the budget, like a nested message.
bool skip_field(Reader& r, int wire_type, uint32_t field, int budget) {
  // Moves the reader past the value only; the key was read by the caller. Even a skipped value
  // must be well formed and lie within the input, or the whole decode fails.
  switch (wire_type) {
    case kVarint: {
      uint64_t v = 0;
      return read_varint(r, v);
    }
    case kSixtyFourBit:
      return advance(r, 8);
    case kThirtyTwoBit:
      return advance(r, 4);
    case kLengthDelimited: {
      uint64_t len = 0;
      return read_varint(r, len) && advance(r, len);
    }
    case kStartGroup:
      // Groups can nest, and each one is a recursive call, so the budget bounds the stack depth
      // that input can cause.
      if (budget <= 0) return r.fail("recursion limit reached");
      // A group carries no length, so its end is found only by walking its fields up to the end
      // key with the same number. For field 5 the start key is 0x2B and the end key 0x2C; an inner
      // group is consumed whole by the recursive call.
      for (;;) {
        uint32_t inner_field = 0;
        int inner_wire_type = 0;
        if (!read_key(r, inner_field, inner_wire_type)) return false;
        if (inner_wire_type == kEndGroup) {
          if (inner_field != field) return r.fail("unexpected end group tag");
          return true;
        }
        if (!skip_field(r, inner_wire_type, inner_field, budget - 1)) return false;
      }
    default:  // kEndGroup
      // An end key that reaches this point closes no open group, since the loop above takes the
      // ones that do.
      return r.fail("unexpected end group tag");
  }
}

// Decodes fields until `limit`. The test is made only between fields, so the last one may carry
// r.p beyond `limit`; merge_message checks for that afterwards. The merge_field overloads are
// defined further down and are found at instantiation by argument-dependent lookup, because Reader
// lives in the same unnamed namespace.
template <class M>
bool merge_body(Reader& r, M& m, const uint8_t* limit, int budget) {
  while (r.p < limit) {
    uint32_t field = 0;
    int wire_type = 0;
    if (!read_key(r, field, wire_type)) return false;
    if (!merge_field(r, m, field, wire_type, budget)) return false;
  }
  return true;
}

// A length-delimited sub-message, merged into `m`.
template <class M>
bool merge_message(Reader& r, M& m, int wire_type, int budget) {
  if (!check_wire_type(r, wire_type, kLengthDelimited)) return false;
  // Checked before descending, so input nested too deeply ends in an error rather than in
  // exhausted stack.
  if (budget <= 0) return r.fail("recursion limit reached");
  uint64_t len = 0;
  if (!read_varint(r, len)) return false;
  if (len > r.remaining()) return r.fail("buffer underflow");
  const uint8_t* limit = r.p + len;
  const uint8_t* outer = r.limit;
  // room_for and count_repeats must see the end of this message while its fields are read, and the
  // outer end again afterwards. The failing returns skip the restoring, which does no harm as a
  // failure ends the whole decode.
  r.limit = limit;
  if (!merge_body(r, m, limit, budget - 1)) return false;
  // Catches a last field that ran over. With a declared length of 2 holding a string's key and its
  // length of 5, the loop is entered once and leaves r.p five bytes past `limit`.
  if (r.p != limit) return r.fail("delimited length exceeded");
  r.limit = outer;
  return true;
}

// A repeated message field makes room when it is full and its next element, whose length starts at r.p,
// arrives. For the first element of a usual batch the room is a guess that needs no scan of what follows:
// half as many again as the rest of the enclosing message would hold if each had this one's size on the
// wire (a repeated field is written in one run; the first element may be the largest). The guess stands
// while it costs at most kRoomPerByte bytes of memory per byte left. Small elements, and a list that the
// guess left full, have the field's occurrences counted instead: the room is made once more at most, for
// the elements there are, so that a batch of empty elements costs their own size and is not copied while
// a list doubles.
constexpr size_t kRoomPerByte = 8;

// How many times the field occurs as a length-delimited value from r.p's element (included) to the end
// of the enclosing message: the decode's own key reading and skipping on a copy of the reader that ends
// there, which stops where the decode proper would fail.
size_t count_repeats(const Reader& r, uint32_t field) {
  Reader scan{r.p, std::min(r.limit, r.end), {}, nullptr};
  size_t n = 0;
  uint32_t found = field;
  int wire_type = kLengthDelimited;
  // The body comes before the test because the first element's key has already been read: the scan
  // starts at its length, so the count is at least 1. Occurrences need not be adjacent, as other
  // fields are stepped over.
  do {
    if (found == field && wire_type == kLengthDelimited) ++n;
    if (!skip_field(scan, wire_type, found, kRecursionLimit)) break;
  } while (scan.p < scan.end && read_key(scan, found, wire_type));
  return n;
}

// The capacity for a full list of `have` elements of `element_size` bytes, before its next element.
size_t room_for(const Reader& r, uint32_t field, size_t have, size_t element_size) {
  // Take ten elements of 20 bytes each, with the first key already read: 199 bytes are left and
  // the first length byte says 18, so `each` is 1 + 1 + 18 = 20. `alike` is 218 / 20 = 10 and the
  // guess 10 + 5 + 1 = 16. It is taken if 16 elements cost at most 8 * 199 = 1592 bytes, which
  // means up to 99 bytes per element; otherwise the elements are counted.
  if (have == 0) {
    const uint8_t* end = std::min(r.limit, r.end);
    const uint8_t* p = r.p;
    uint32_t len = 0;
    for (int shift = 0;; shift += 7) {
      if (p == end || shift > 21) return 1;  // a length past 256 MiB is no batch to size for
      const uint8_t b = *p++;
      len |= static_cast<uint32_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    const auto left = static_cast<size_t>(end - r.p);
    const size_t each = 1 + static_cast<size_t>(p - r.p) + len;  // a one-byte key, the length, the body
    // `left` lacks the key already read while `each` includes one, so a lone element that exactly
    // fills the message is one byte too big and gets room for just itself.
    if (each > left) return 1;
    // Rounded up, which also makes good the first element's missing key.
    const size_t alike = (left + each - 1) / each;
    const size_t guess = alike + alike / 2 + 1;
    if (guess * element_size <= kRoomPerByte * left) return guess;
  }
  // Growth stays geometric should the same list be merged into again and again.
  return std::max(have + count_repeats(r, field), 2 * have);
}

// The next element of a repeated message field.
template <class T>
T& next_element(Reader& r, std::vector<T>& list, uint32_t field, int wire_type) {
  // Growth is decided here, before emplace_back would apply its own. With another wire type r.p
  // does not point at a length, so nothing is measured; an element is still appended, and the
  // merge_message that follows rejects the field.
  if (list.size() == list.capacity() && wire_type == kLengthDelimited) [[unlikely]]
    list.reserve(room_for(r, field, list.size(), sizeof(T)));
  // The reference holds until this list grows again. Callers fill the element at once, and nothing
  // nested inside it appends to the same list.
  return list.emplace_back();
}

template <class T>
inline T& present(std::optional<T>& value) {
  // A value already held is kept, so a sub-message that occurs twice is merged field by field
  // instead of starting over.
  if (!value) value.emplace();
  return *value;
}

// Messages without fields.
bool merge_field(Reader& r, HealthCheckRequest&, uint32_t field, int wire_type, int budget) {
  // With no known fields, whatever arrives is treated as unknown: checked for form, then dropped.
  return skip_field(r, wire_type, field, budget);
}
bool merge_field(Reader& r, WatchNotificationsRequest&, uint32_t field, int wire_type, int budget) {
  return skip_field(r, wire_type, field, budget);
}
bool merge_field(Reader& r, WatchCommandsRequest&, uint32_t field, int wire_type, int budget) {
  return skip_field(r, wire_type, field, budget);
}
bool merge_field(Reader& r, AcceptNotificationResponse&, uint32_t field, int wire_type, int budget) {
  return skip_field(r, wire_type, field, budget);
}

// The pattern for the overloads below: a known number reads into its member, and only a failed
// read goes on to r.at, which adds the path entry and stays false. Unknown numbers are skipped and
// not kept, so encoding the message again loses them; a failure inside one adds no entry at this
// level.
bool merge_field(Reader& r, Timestamp& m, uint32_t field, int wire_type, int budget) {
  switch (field) {
    case 1:
      return read_int64(r, wire_type, m.seconds) || r.at("Timestamp", "seconds");
    case 2:
      return read_int32(r, wire_type, m.nanos) || r.at("Timestamp", "nanos");
    default:
      return skip_field(r, wire_type, field, budget);
  }
}

bool merge_field(Reader& r, HealthCheckResponse& m, uint32_t field, int wire_type, int budget) {
  switch (field) {
    case 1:
      return read_string(r, wire_type, m.version) || r.at("HealthCheckResponse", "version");
    case 2:
      return read_bool(r, wire_type, m.healthy) || r.at("HealthCheckResponse", "healthy");
    default:
      return skip_field(r, wire_type, field, budget);
  }
}

bool merge_field(Reader& r, Package& m, uint32_t field, int wire_type, int budget) {
  switch (field) {
    case 1:
      return read_string(r, wire_type, m.name) || r.at("Package", "name");
    case 2:
      return read_string(r, wire_type, m.version) || r.at("Package", "version");
    case 3:
      return read_bool(r, wire_type, m.is_first_party) || r.at("Package", "is_first_party");
    default:
      return skip_field(r, wire_type, field, budget);
  }
}

bool merge_field(Reader& r, Notification& m, uint32_t field, int wire_type, int budget) {
  switch (field) {
    case 1:
      return read_string(r, wire_type, m.id) || r.at("Notification", "id");
    case 2:
      // The number is stored as it comes, without a check against known values.
      return read_int32(r, wire_type, m.type) || r.at("Notification", "type");
    case 3:
      // The optional is engaged before the read, so a received empty string differs from a field
      // that was absent.
      return read_string(r, wire_type, present(m.policy_id)) || r.at("Notification", "policy_id");
    case 4:
      return merge_message(r, present(m.created_at), wire_type, budget) || r.at("Notification", "created_at");
    case 5:
      return merge_message(r, present(m.last_reminded_at), wire_type, budget) ||
             r.at("Notification", "last_reminded_at");
    case 6:
      return merge_message(r, present(m.deadline_at), wire_type, budget) ||
             r.at("Notification", "deadline_at");
    case 7:
      return read_int32(r, wire_type, m.status) || r.at("Notification", "status");
    case 8:
      return read_string(r, wire_type, present(m.custom_message)) || r.at("Notification", "custom_message");
    // Number 9 has no case and is skipped like an unknown field.
    case 10:
      return read_bool(r, wire_type, present(m.do_not_disturb)) || r.at("Notification", "do_not_disturb");
    case 11:
      // next_element runs as an argument, before merge_message consumes anything, so r.p is still
      // at the element's length as room_for expects. The element is appended even if its decoding
      // then fails.
      return merge_message(r, next_element(r, m.packages, 11, wire_type), wire_type, budget) ||
             r.at("Notification", "packages");
    default:
      return skip_field(r, wire_type, field, budget);
  }
}

bool merge_field(Reader& r, WatchNotificationsResponse& m, uint32_t field, int wire_type, int budget) {
  switch (field) {
    case 1:
      return read_int32(r, wire_type, m.action) || r.at("WatchNotificationsResponse", "action");
    case 2:
      return merge_message(r, next_element(r, m.notifications, 2, wire_type), wire_type, budget) ||
             r.at("WatchNotificationsResponse", "notifications");
    default:
      return skip_field(r, wire_type, field, budget);
  }
}

bool merge_field(Reader& r, CommandSetBrandingMessage& m, uint32_t field, int wire_type, int budget) {
  if (field == 1)
    return read_string(r, wire_type, m.branding_message) ||
           r.at("CommandSetBrandingMessage", "branding_message");
  return skip_field(r, wire_type, field, budget);
}

bool merge_field(Reader& r, CommandSetTrayTooltip& m, uint32_t field, int wire_type, int budget) {
  if (field == 1)
    return read_string(r, wire_type, m.tooltip_text) || r.at("CommandSetTrayTooltip", "tooltip_text");
  return skip_field(r, wire_type, field, budget);
}

bool merge_field(Reader& r, CommandSetTitlebarTitle& m, uint32_t field, int wire_type, int budget) {
  if (field == 1)
    return read_string(r, wire_type, m.titlebar_title) || r.at("CommandSetTitlebarTitle", "titlebar_title");
  return skip_field(r, wire_type, field, budget);
}

// The same case again merges into the value held; another case starts from that case's default.
template <size_t I>
bool merge_case(Reader& r, Command::Case& oneof, int wire_type, int budget) {
  // The alternative's index equals the field number, with index 0 for no command. Input with field
  // 1 followed by field 2 ends up holding only case 2. The switch happens before the new value is
  // read, so a failure there has already discarded the former case.
  if (oneof.index() != I) oneof.emplace<I>();
  return merge_message(r, std::get<I>(oneof), wire_type, budget);
}

bool merge_field(Reader& r, Command& m, uint32_t field, int wire_type, int budget) {
  switch (field) {
    case 1:
      // The three cases report the same name, so the error path does not tell which command was
      // being read.
      return merge_case<1>(r, m.command, wire_type, budget) || r.at("Command", "command");
    case 2:
      return merge_case<2>(r, m.command, wire_type, budget) || r.at("Command", "command");
    case 3:
      return merge_case<3>(r, m.command, wire_type, budget) || r.at("Command", "command");
    default:
      return skip_field(r, wire_type, field, budget);
  }
}

bool merge_field(Reader& r, WatchCommandsResponse& m, uint32_t field, int wire_type, int budget) {
  if (field == 1)
    return merge_message(r, present(m.command), wire_type, budget) ||
           r.at("WatchCommandsResponse", "command");
  return skip_field(r, wire_type, field, budget);
}

bool merge_field(Reader& r, UserInfo& m, uint32_t field, int wire_type, int budget) {
  switch (field) {
    case 1:
      return read_string(r, wire_type, present(m.real_name)) || r.at("UserInfo", "real_name");
    case 2:
      return read_string(r, wire_type, m.username) || r.at("UserInfo", "username");
    default:
      return skip_field(r, wire_type, field, budget);
  }
}

bool merge_field(Reader& r, AcceptNotificationRequest& m, uint32_t field, int wire_type, int budget) {
  switch (field) {
    case 1:
      return read_string(r, wire_type, m.notification_id) ||
             r.at("AcceptNotificationRequest", "notification_id");
    case 2:
      return merge_message(r, present(m.user), wire_type, budget) ||
             r.at("AcceptNotificationRequest", "user");
    default:
      return skip_field(r, wire_type, field, budget);
  }
}

// Joins the path in its stored order, innermost first, and puts the cause last. A package name
// that is cut short gives "failed to decode Protobuf message: Package.name: Notification.packages:
// WatchNotificationsResponse.notifications: buffer underflow".
[[gnu::cold]] Error decode_error(const Failure& failure) {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& entry : failure.path) {
    text += entry.message;
    text += '.';
    text += entry.field;
    text += ": ";
  }
  text += failure.text;
  return Error(ErrorKind::InvalidData, std::move(text));
}

// ---------------------------------------------------------------------------------------------------
// Encoding: the size of the whole message is computed first, then the bytes are written through a cursor
// into a buffer of that size.

// A write cursor into room made beforehand.
struct Out {
  // Neither method checks for space. The buffer must hold at least what body_size counted and must
  // not be reallocated while the cursor is in use.
  char* p;
  void push_back(char c) { *p++ = c; }
  void append(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
};

// Must count the bytes put_varint writes: 127 takes 1, 128 and 300 take 2, and a value with the
// top bit set takes 10.
inline size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the lowest seven bits first and sets the high bit on every byte but the last, so 300
// becomes AC 02. Zero still takes one byte.
inline void put_varint(Out& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void put_key(Out& out, uint32_t field, int wire_type) {
  put_varint(out, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type));
}

// int32 and enumeration values travel sign-extended to 64 bits.
inline uint64_t int32_wire(int32_t v) {
  // A negative value therefore takes ten bytes, even for a small number such as -1. Sizes and
  // writes must both go through this, or they would disagree.
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

// The wire type is left out because it fills only the three low bits and cannot change the length.
// Fields 1 to 15 have one-byte keys (15 << 3 is 120); from 16 on (128) they take two.
inline size_t key_size(uint32_t field) {
  return varint_size(static_cast<uint64_t>(field) << 3);
}
// Key, length prefix and content: three bytes of text in field 1 take 1 + 1 + 3 = 5.
inline size_t delimited_size(uint32_t field, size_t len) {
  return key_size(field) + varint_size(len) + len;
}

inline void put_string(Out& out, uint32_t field, std::string_view s) {
  put_key(out, field, kLengthDelimited);
  put_varint(out, s.size());
  out.append(s);
}

// Each message's encoded size and its fields, without a key or length prefix of its own.
size_t body_size(const HealthCheckRequest& m);
void write_body(Out& out, const HealthCheckRequest& m);
size_t body_size(const HealthCheckResponse& m);
void write_body(Out& out, const HealthCheckResponse& m);
size_t body_size(const WatchNotificationsRequest& m);
void write_body(Out& out, const WatchNotificationsRequest& m);
size_t body_size(const WatchNotificationsResponse& m);
void write_body(Out& out, const WatchNotificationsResponse& m);
size_t body_size(const Notification& m);
void write_body(Out& out, const Notification& m);
size_t body_size(const Package& m);
void write_body(Out& out, const Package& m);
size_t body_size(const Timestamp& m);
void write_body(Out& out, const Timestamp& m);
size_t body_size(const WatchCommandsRequest& m);
void write_body(Out& out, const WatchCommandsRequest& m);
size_t body_size(const WatchCommandsResponse& m);
void write_body(Out& out, const WatchCommandsResponse& m);
size_t body_size(const Command& m);
void write_body(Out& out, const Command& m);
size_t body_size(const CommandSetBrandingMessage& m);
void write_body(Out& out, const CommandSetBrandingMessage& m);
size_t body_size(const CommandSetTrayTooltip& m);
void write_body(Out& out, const CommandSetTrayTooltip& m);
size_t body_size(const CommandSetTitlebarTitle& m);
void write_body(Out& out, const CommandSetTitlebarTitle& m);
size_t body_size(const AcceptNotificationRequest& m);
void write_body(Out& out, const AcceptNotificationRequest& m);
size_t body_size(const AcceptNotificationResponse& m);
void write_body(Out& out, const AcceptNotificationResponse& m);
size_t body_size(const UserInfo& m);
void write_body(Out& out, const UserInfo& m);

// Zero is the default and is left out, so an all-zero Timestamp has an empty body. With seconds 1
// and nanos 0 it is the two bytes 08 01. Each condition here must be repeated exactly in
// write_body.
size_t body_size(const Timestamp& m) {
  size_t n = 0;
  if (m.seconds != 0) n += key_size(1) + varint_size(static_cast<uint64_t>(m.seconds));
  if (m.nanos != 0) n += key_size(2) + varint_size(int32_wire(m.nanos));
  return n;
}
void write_body(Out& out, const Timestamp& m) {
  if (m.seconds != 0) {
    put_key(out, 1, kVarint);
    put_varint(out, static_cast<uint64_t>(m.seconds));
  }
  if (m.nanos != 0) {
    put_key(out, 2, kVarint);
    put_varint(out, int32_wire(m.nanos));
  }
}

// The body_size declarations above have to come before this template: the message types are not
// members of the unnamed namespace, so argument-dependent lookup would not find overloads declared
// later.
template <class M>
inline size_t message_size(uint32_t field, const M& m) {
  return delimited_size(field, body_size(m));
}
template <class M>
inline void put_message(Out& out, uint32_t field, const M& m) {
  put_key(out, field, kLengthDelimited);
  // The length goes in front of the body, so the body is measured again at each level. A Package
  // inside a Notification inside a response is sized three times; deeper nesting would add to
  // that.
  put_varint(out, body_size(m));
  write_body(out, m);
}

size_t body_size(const HealthCheckRequest&) {
  return 0;
}
void write_body(Out&, const HealthCheckRequest&) {}
size_t body_size(const WatchNotificationsRequest&) {
  return 0;
}
void write_body(Out&, const WatchNotificationsRequest&) {}
size_t body_size(const WatchCommandsRequest&) {
  return 0;
}
void write_body(Out&, const WatchCommandsRequest&) {}
size_t body_size(const AcceptNotificationResponse&) {
  return 0;
}
void write_body(Out&, const AcceptNotificationResponse&) {}

size_t body_size(const HealthCheckResponse& m) {
  size_t n = 0;
  if (!m.version.empty()) n += delimited_size(1, m.version.size());
  // One byte of key and one of value. The constant holds only while the field number stays below
  // 16.
  if (m.healthy) n += 2;
  return n;
}
void write_body(Out& out, const HealthCheckResponse& m) {
  if (!m.version.empty()) put_string(out, 1, m.version);
  if (m.healthy) {
    put_key(out, 2, kVarint);
    put_varint(out, 1);
  }
}

size_t body_size(const Package& m) {
  size_t n = 0;
  if (!m.name.empty()) n += delimited_size(1, m.name.size());
  if (!m.version.empty()) n += delimited_size(2, m.version.size());
  if (m.is_first_party) n += 2;
  return n;
}
void write_body(Out& out, const Package& m) {
  if (!m.name.empty()) put_string(out, 1, m.name);
  if (!m.version.empty()) put_string(out, 2, m.version);
  if (m.is_first_party) {
    put_key(out, 3, kVarint);
    put_varint(out, 1);
  }
}

// Plain members are left out at their default, but optional ones are written whenever they are
// set, so that presence survives the round trip: an empty policy_id still takes two bytes, key and
// zero length.
size_t body_size(const Notification& m) {
  size_t n = 0;
  if (!m.id.empty()) n += delimited_size(1, m.id.size());
  if (m.type != 0) n += key_size(2) + varint_size(int32_wire(m.type));
  if (m.policy_id) n += delimited_size(3, m.policy_id->size());
  if (m.created_at) n += message_size(4, *m.created_at);
  if (m.last_reminded_at) n += message_size(5, *m.last_reminded_at);
  if (m.deadline_at) n += message_size(6, *m.deadline_at);
  if (m.status != 0) n += key_size(7) + varint_size(int32_wire(m.status));
  if (m.custom_message) n += delimited_size(8, m.custom_message->size());
  // Tests presence, not the value: a set `false` is sent as well, which write_body mirrors by
  // writing 0.
  if (m.do_not_disturb) n += 2;
  for (const auto& p : m.packages)
    n += message_size(11, p);
  return n;
}
void write_body(Out& out, const Notification& m) {
  if (!m.id.empty()) put_string(out, 1, m.id);
  if (m.type != 0) {
    put_key(out, 2, kVarint);
    put_varint(out, int32_wire(m.type));
  }
  if (m.policy_id) put_string(out, 3, *m.policy_id);
  if (m.created_at) put_message(out, 4, *m.created_at);
  if (m.last_reminded_at) put_message(out, 5, *m.last_reminded_at);
  if (m.deadline_at) put_message(out, 6, *m.deadline_at);
  if (m.status != 0) {
    put_key(out, 7, kVarint);
    put_varint(out, int32_wire(m.status));
  }
  if (m.custom_message) put_string(out, 8, *m.custom_message);
  if (m.do_not_disturb) {
    put_key(out, 10, kVarint);
    put_varint(out, *m.do_not_disturb ? 1 : 0);
  }
  // An element is written even when its body is empty, as key and zero length, so the number of
  // packages is preserved.
  for (const auto& p : m.packages)
    put_message(out, 11, p);
}

size_t body_size(const WatchNotificationsResponse& m) {
  size_t n = 0;
  if (m.action != 0) n += key_size(1) + varint_size(int32_wire(m.action));
  for (const auto& item : m.notifications)
    n += message_size(2, item);
  return n;
}
void write_body(Out& out, const WatchNotificationsResponse& m) {
  if (m.action != 0) {
    put_key(out, 1, kVarint);
    put_varint(out, int32_wire(m.action));
  }
  for (const auto& item : m.notifications)
    put_message(out, 2, item);
}

size_t body_size(const CommandSetBrandingMessage& m) {
  return m.branding_message.empty() ? 0 : delimited_size(1, m.branding_message.size());
}
void write_body(Out& out, const CommandSetBrandingMessage& m) {
  if (!m.branding_message.empty()) put_string(out, 1, m.branding_message);
}
size_t body_size(const CommandSetTrayTooltip& m) {
  return m.tooltip_text.empty() ? 0 : delimited_size(1, m.tooltip_text.size());
}
void write_body(Out& out, const CommandSetTrayTooltip& m) {
  if (!m.tooltip_text.empty()) put_string(out, 1, m.tooltip_text);
}
size_t body_size(const CommandSetTitlebarTitle& m) {
  return m.titlebar_title.empty() ? 0 : delimited_size(1, m.titlebar_title.size());
}
void write_body(Out& out, const CommandSetTitlebarTitle& m) {
  if (!m.titlebar_title.empty()) put_string(out, 1, m.titlebar_title);
}

// A set oneof case is written even when its message is empty; field number = alternative index.
size_t body_size(const Command& m) {
  return std::visit(
      [&](const auto& value) -> size_t {
        // No command set adds nothing. A set case takes at least two bytes: an empty
        // CommandSetTrayTooltip, alternative 2, is 12 00.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::monostate>) {
          return 0;
        } else {
          return message_size(static_cast<uint32_t>(m.command.index()), value);
        }
      },
      m.command);
}
void write_body(Out& out, const Command& m) {
  std::visit(
      [&](const auto& value) {
        // The index doubles as the field number on the wire, so reordering the variant's
        // alternatives would change the format; merge_field relies on the same match.
        if constexpr (!std::is_same_v<std::decay_t<decltype(value)>, std::monostate>) {
          put_message(out, static_cast<uint32_t>(m.command.index()), value);
        }
      },
      m.command);
}

size_t body_size(const WatchCommandsResponse& m) {
  // A Command that is present but holds no case still takes two bytes, 0A 00, and so decodes as
  // present again.
  return m.command ? message_size(1, *m.command) : 0;
}
void write_body(Out& out, const WatchCommandsResponse& m) {
  if (m.command) put_message(out, 1, *m.command);
}

// An empty real_name is sent if set, while an empty username is left out and comes back as the
// default empty string.
size_t body_size(const UserInfo& m) {
  size_t n = 0;
  if (m.real_name) n += delimited_size(1, m.real_name->size());
  if (!m.username.empty()) n += delimited_size(2, m.username.size());
  return n;
}
void write_body(Out& out, const UserInfo& m) {
  if (m.real_name) put_string(out, 1, *m.real_name);
  if (!m.username.empty()) put_string(out, 2, m.username);
}

size_t body_size(const AcceptNotificationRequest& m) {
  size_t n = 0;
  if (!m.notification_id.empty()) n += delimited_size(1, m.notification_id.size());
  if (m.user) n += message_size(2, *m.user);
  return n;
}
void write_body(Out& out, const AcceptNotificationRequest& m) {
  if (!m.notification_id.empty()) put_string(out, 1, m.notification_id);
  if (m.user) put_message(out, 2, *m.user);
}

}  // namespace

// Appends the encoded message behind what `out` already holds, adding no length or separator of
// its own.
template <class M>
void encode_to(std::string& out, const M& m) {
  const size_t at = out.size();
  const size_t n = body_size(m);
  out.resize(at + n);
  // Taken only after the resize, which may move the string's storage. write_body then fills
  // exactly the `n` new bytes.
  Out cursor{out.data() + at};
  write_body(cursor, m);
}

// Adds to what `into` already holds: single values are replaced, repeated fields extended and
// sub-messages merged. On failure it keeps whatever was read up to the error; decode is the choice
// when a partial message must not be seen.
template <class M>
Status merge(M& into, std::string_view bytes) {
  const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  Reader r{begin, begin + bytes.size(), {}, begin + bytes.size()};
  if (!merge_body(r, into, r.end, kRecursionLimit)) return tl::unexpected<Error>(decode_error(r.failure));
  return {};
}

// Starts from a default-constructed message built inside the result. On failure that partly filled
// message is dropped and only the error is returned. Empty input succeeds and yields the defaults.
template <class M>
Result<M> decode(std::string_view bytes) {
  Result<M> result(tl::in_place);
  const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  Reader r{begin, begin + bytes.size(), {}, begin + bytes.size()};
  if (!merge_body(r, *result, r.end, kRecursionLimit)) return tl::unexpected<Error>(decode_error(r.failure));
  return result;
}

// The templates are defined in this source file, so other translation units can link only against
// the instantiations made here. A new message type needs a line in the list below besides its
// merge_field, body_size and write_body.
#define TOLVANE_AGENT_MESSAGE(M)                             \
  std::string encode(const M& m) {                           \
    std::string out;                                         \
    encode_to(out, m);                                       \
    return out;                                              \
  }                                                          \
  template void encode_to<M>(std::string & out, const M& m); \
  template Result<M> decode<M>(std::string_view bytes);      \
  template Status merge<M>(M & into, std::string_view bytes);

TOLVANE_AGENT_MESSAGE(HealthCheckRequest)
TOLVANE_AGENT_MESSAGE(HealthCheckResponse)
TOLVANE_AGENT_MESSAGE(WatchNotificationsRequest)
TOLVANE_AGENT_MESSAGE(WatchNotificationsResponse)
TOLVANE_AGENT_MESSAGE(Notification)
TOLVANE_AGENT_MESSAGE(Package)
TOLVANE_AGENT_MESSAGE(Timestamp)
TOLVANE_AGENT_MESSAGE(WatchCommandsRequest)
TOLVANE_AGENT_MESSAGE(WatchCommandsResponse)
TOLVANE_AGENT_MESSAGE(Command)
TOLVANE_AGENT_MESSAGE(CommandSetBrandingMessage)
TOLVANE_AGENT_MESSAGE(CommandSetTrayTooltip)
TOLVANE_AGENT_MESSAGE(CommandSetTitlebarTitle)
TOLVANE_AGENT_MESSAGE(AcceptNotificationRequest)
TOLVANE_AGENT_MESSAGE(AcceptNotificationResponse)
TOLVANE_AGENT_MESSAGE(UserInfo)

#undef TOLVANE_AGENT_MESSAGE

}  // namespace tolvane::agent::v1
