/*
 * Tests message framing, where a flag byte and a four-byte big-endian length precede the message,
 * and the helpers around call statuses: parsing, rendering, base64 and the HTTP mapping. The
 * framing tests feed frames to a MessageDecoder and check the queue it fills. A decoder carries
 * state from one feed() to the next, so each piece size and each bad frame gets a new one. The
 * status tests are tables of input and wanted result, with nullopt for input that is not accepted.
 */
#include "grpc/framing.h"

#include <gtest/gtest.h>

#include "grpc/status.h"

namespace tolvane::grpc {
namespace {

// Builds the prefix by hand, so that the tests do not depend on frame_message() for the byte
// order. Each cast keeps the low eight bits: 0x010203 becomes 00 01 02 03 after the flag.
std::string header(uint8_t flag, uint32_t length) {
  return std::string{static_cast<char>(flag), static_cast<char>(length >> 24),
                     static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)};
}

TEST(Framing, FramesAnUncompressedMessageWithItsLength) {
  EXPECT_EQ(frame_message(""), header(0, 0));
  EXPECT_EQ(frame_message("abc"), header(0, 3) + "abc");
  // Three different non-zero length bytes, so that a swap among the upper ones shows, which a
  // length of 3 would hide.
  EXPECT_EQ(frame_message(std::string(0x010203, 'x')).substr(0, 5), header(0, 0x010203));
}

// Every way of cutting the same body into pieces yields the same messages.
TEST(Framing, ReassemblesMessagesWhateverThePieces) {
  // 10 + 5 + 305 = 320 bytes. The empty message has to come out on its header alone, as no payload
  // byte follows to trigger it.
  std::string body = frame_message("first") + frame_message("") + frame_message(std::string(300, 'z'));
  // Pieces of 1, 2 and 4 bytes cut through the first header, 5 cuts right after it, and
  // body.size() brings all three messages in one call.
  for (size_t piece :
       {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{6}, size_t{7}, size_t{64}, body.size()}) {
    MessageDecoder decoder;
    std::deque<std::string> out;
    for (size_t at = 0; at < body.size(); at += piece) {
      // feed() returns a Status only when it refuses; an empty result means the piece was taken.
      EXPECT_FALSE(decoder.feed(std::string_view(body).substr(at, piece), out)) << piece;
    }
    ASSERT_EQ(out.size(), 3u) << piece;
    EXPECT_EQ(out[0], "first");
    EXPECT_EQ(out[1], "");
    EXPECT_EQ(out[2], std::string(300, 'z'));
    EXPECT_TRUE(decoder.at_boundary());
  }
}

TEST(Framing, ReportsAPartFrame) {
  MessageDecoder decoder;
  std::deque<std::string> out;
  // Stops inside the header, then inside the payload: both count as a part frame, though no length
  // is known yet in the first case.
  decoder.feed(header(0, 4).substr(0, 3), out);
  EXPECT_FALSE(decoder.at_boundary());
  decoder.feed(header(0, 4).substr(3) + "ab", out);
  EXPECT_FALSE(decoder.at_boundary());
  decoder.feed("cd", out);
  EXPECT_TRUE(decoder.at_boundary());
  EXPECT_EQ(out, std::deque<std::string>{"abcd"});
}

TEST(Framing, RefusesFramesItCannotTake) {
  struct Case {
    std::string bytes;
    Status want;
  };
  // The oversized cases carry no payload, so the refusal has to come from the length alone.
  // 0xffffffff also checks that the length is treated as unsigned.
  const Case cases[] = {
      {header(0, 4 * 1024 * 1024 + 1),
       Status(Code::ResourceExhausted, "Received message larger than max (4194305 vs. 4194304)")},
      {header(0, 0xffffffff),
       Status(Code::ResourceExhausted, "Received message larger than max (4294967295 vs. 4194304)")},
      {header(1, 3) + "abc",
       Status(Code::Internal, "Received a compressed message, but compression is not supported")},
      {header(2, 0), Status(Code::Internal, "Invalid message compression flag: 2")},
  };
  for (const auto& c : cases) {
    MessageDecoder decoder;
    std::deque<std::string> out;
    // The good and the bad frame arrive in one call, so feed() both delivers a message and returns
    // a refusal.
    auto refused = decoder.feed(frame_message("ok") + c.bytes, out);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, c.want);
    EXPECT_EQ(out, std::deque<std::string>{"ok"});  // messages before the bad frame are kept
    // Nothing more is taken after a refusal.
    EXPECT_FALSE(decoder.feed(frame_message("late"), out));
    EXPECT_EQ(out.size(), 1u);
  }
}

TEST(Framing, AcceptsAMessageOfExactlyTheLimit) {
  // The limit itself is allowed: 8 bytes pass and 9 are refused, with the decoder's own limit in
  // the text.
  MessageDecoder decoder(8);
  std::deque<std::string> out;
  EXPECT_FALSE(decoder.feed(frame_message("12345678"), out));
  ASSERT_EQ(out.size(), 1u);
  auto refused = decoder.feed(frame_message("123456789"), out);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "Received message larger than max (9 vs. 8)");
}

TEST(Status, ParsesGrpcStatusValues) {
  // "17" is a well-formed number just past the last code, 16, and becomes Unknown; text that is
  // not a plain number, or is too large for one, gives nullopt.
  const std::pair<std::string, std::optional<Code>> cases[] = {
      {"0", Code::Ok},       {"5", Code::NotFound}, {"16", Code::Unauthenticated},
      {"17", Code::Unknown}, {"", std::nullopt},    {"-1", std::nullopt},
      {"1a", std::nullopt},  {" 1", std::nullopt},  {"99999999999", std::nullopt},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(parse_code(in), want) << in;
}

// The rendering logs and the page show: every part on one line, texts escaped.
TEST(Status, RendersCodeMessageDetailsAndMetadata) {
  const std::pair<Status, std::string> cases[] = {
      {Status(Code::Unavailable, "transport error: connection closed"),
       R"(status: UNAVAILABLE, message: "transport error: connection closed", details: "", metadata: {})"},
      {Status(Code::Internal, "say \"hi\"\n\tbye\x01 \\ \xE2\x9C\x93"),
       "status: INTERNAL, message: \"say \\\"hi\\\"\\n\\tbye\\u{1} \\\\ \xE2\x9C\x93\", details: \"\", "
       "metadata: {}"},
      {Status(Code::NotFound, "gone", std::string("\x08\x05\"\\z", 5), {{"x-id", "7"}, {"x-note", "a\"b"}}),
       R"(status: NOT_FOUND, message: "gone", details: "\x08\x05\"\\z", metadata: {"x-id": "7", "x-note": "a\"b"})"},
  };
  for (const auto& [status, want] : cases)
    EXPECT_EQ(status.debug(), want);
}

TEST(Status, DecodesBase64WithOrWithoutPadding) {
  // Two characters carry 12 bits, enough for one byte, so "Zg" decodes; a lone "Z" has only 6 and
  // is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zg==", "f"},
      {"Zm9v", "foo"},
      {"CAUSBGdvbmU", std::string("\x08\x05\x12\x04gone")},
      {"+/8", "\xfb\xff"},
      {"Z", std::nullopt},
      {"Zm9v!", std::nullopt},
      {"Zm 9v", std::nullopt},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(decode_base64(in), want) << in;
}

TEST(Status, MapsHttpStatuses) {
  // 500 gives Unknown although 502 to 504 give Unavailable, so the mapping goes by single status
  // and not by the 5xx class.
  const std::pair<int, Code> cases[] = {
      {400, Code::Internal},      {401, Code::Unauthenticated}, {403, Code::PermissionDenied},
      {404, Code::Unimplemented}, {429, Code::Unavailable},     {502, Code::Unavailable},
      {503, Code::Unavailable},   {504, Code::Unavailable},     {500, Code::Unknown},
      {302, Code::Unknown},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(code_for_http_status(in), want) << in;
}

}  // namespace
}  // namespace tolvane::grpc
