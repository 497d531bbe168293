/*
 * Feeds client frames to the frame reader and checks the events it reports, then checks the header
 * and close bytes produced for the server's direction. Table rows are encoded into one byte
 * stream, which run() hands to a Reader slice by slice and turns into strings such as "text hello"
 * or "error 1002". The same row is replayed with several slice sizes and must give the same events
 * each time, so a result may not depend on where the input was cut.
 */
#include "internal/platform/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/net.h"

namespace velko::http::wsframe {
namespace {

using F = velko::testing::ClientFrame;
using velko::testing::encodeFrame;

// The code goes first, high byte before low, so 1000 (0x03e8) becomes the bytes 03 e8, followed by
// the reason.
std::string closeBody(uint16_t code, std::string reason = "") {
  return std::string{char(code >> 8), char(code & 0xff)} + reason;
}

// What the reader reported, one line per event.
std::vector<std::string> run(const std::string& bytes, size_t maxMessage, size_t chunk) {
  // One reader lives for the whole stream, since a frame or message may span slices. chunk must be
  // above zero, or the outer loop would never advance.
  Reader r(maxMessage);
  std::vector<std::string> events;
  for (size_t at = 0; at < bytes.size();) {
    std::string_view data(bytes.data() + at, std::min(chunk, bytes.size() - at));
    size_t before = data.size();
    // One slice can complete several events, so the reader is asked again until it reports
    // NeedMore.
    for (bool more = true; more;) {
      switch (r.next(data)) {
        case Reader::Event::NeedMore:
          more = false;
          break;
        case Reader::Event::Message:
          events.push_back(std::string(r.messageIsText() ? "text " : "binary ") + r.takeMessage());
          break;
        case Reader::Event::Ping:
          events.push_back("ping " + r.control());
          break;
        case Reader::Event::Pong:
          events.push_back("pong " + r.control());
          break;
        case Reader::Event::Close:
          events.push_back("close " + std::to_string(r.closeCode()));
          // Close and Error end the run with the remaining bytes unread, which is why the frame
          // after a close in the table yields no event.
          return events;
        case Reader::Event::Error:
          events.push_back("error " + std::to_string(r.errorCode()));
          return events;
      }
    }
    // next() shortens data from the front, so the difference is what it consumed. Bytes it left
    // are offered again at the start of the next slice.
    at += before - data.size();
  }
  return events;
}

struct Case {
  const char* name;
  std::vector<F> frames;
  std::vector<std::string> expected;
  // The default of 1 MiB leaves room for the longest length-form row; the size-limit rows override
  // it with 100.
  size_t maxMessage = 1 << 20;
};

TEST(WebSocketFrames, ClientFramesInAnySlicing) {
  // These sit on both sides of each change of length encoding: 125 is the last to fit the 7-bit
  // field, 126 to 65535 take 16 bits, and 65536 needs 64.
  const std::string len125(125, 'a'), len126(126, 'b'), len65535(65535, 'c'), len65536(65536, 'd');
  const std::string e = "\xc3\xa9";  // é
  const std::vector<Case> cases = {
      {"text", {{1, "hello"}}, {"text hello"}},
      {"empty text", {{1, ""}}, {"text "}},
      {"binary", {{2, std::string("\x00\xff", 2)}}, {"binary " + std::string("\x00\xff", 2)}},
      {"length forms",
       {{1, len125}, {1, len126}, {1, len65535}, {1, len65536}},
       {"text " + len125, "text " + len126, "text " + len65535, "text " + len65536}},
      {"fragments with a ping between",
       {{1, "ab", false}, {9, "p"}, {0, "", false}, {0, "cd"}},
       {"ping p", "text abcd"}},
      {"a character split across fragments", {{1, e.substr(0, 1), false}, {0, e.substr(1)}}, {"text " + e}},
      {"pong", {{10, "x"}, {1, "after"}}, {"pong x", "text after"}},
      {"two messages back to back", {{1, "one"}, {2, "two"}}, {"text one", "binary two"}},
      {"close with code and reason", {{8, closeBody(1000, "bye")}, {1, "ignored"}}, {"close 1000"}},
      {"close without code", {{8, ""}}, {"close 0"}},
      {"close with an application code", {{8, closeBody(4000)}}, {"close 4000"}},
      {"unmasked", {{F{1, "x", true, false}}}, {"error 1002"}},
      {"reserved bit", {{F{1, "x", true, true, 0x40}}}, {"error 1002"}},
      {"unknown opcode", {{3, "x"}}, {"error 1002"}},
      {"continuation first", {{0, "x"}}, {"error 1002"}},
      {"new message inside a fragmented one", {{1, "a", false}, {1, "b"}}, {"error 1002"}},
      {"fragmented ping", {{9, "p", false}}, {"error 1002"}},
      {"long ping", {{9, len126}}, {"error 1002"}},
      {"length not in its shortest form", {{F{1, "abc", true, true, 0, 126}}}, {"error 1002"}},
      {"64-bit length not in its shortest form", {{F{1, "abc", true, true, 0, 127}}}, {"error 1002"}},
      {"invalid UTF-8 text", {{1, "a\xff"}}, {"error 1007"}},
      {"truncated character at the end of a text", {{1, "a\xc3"}}, {"error 1007"}},
      {"the same bytes as binary", {{2, "a\xff"}}, {"binary a\xff"}},
      {"close of one byte", {{8, "x"}}, {"error 1002"}},
      {"close with a local-only code", {{8, closeBody(1005)}}, {"error 1002"}},
      {"close with a bad reason", {{8, closeBody(1000, "\xff")}}, {"error 1007"}},
      {"too big", {{1, std::string(101, 'x')}}, {"error 1009"}, 100},
      {"too big across fragments", {{1, std::string(60, 'x'), false}, {0, std::string(60, 'y')}}, {"error 1009"}, 100},
      {"exactly the limit", {{1, std::string(100, 'x')}}, {"text " + std::string(100, 'x')}, 100},
  };
  for (const auto& c : cases) {
    std::string bytes;
    for (const auto& f : c.frames) bytes += encodeFrame(f);
    // Single bytes cut inside every header and multi-byte character, 7 makes cuts that drift
    // across frame boundaries, and size + 1 delivers the whole stream at once.
    for (size_t chunk : {size_t(1), size_t(7), bytes.size() + 1}) {
      EXPECT_EQ(run(bytes, c.maxMessage, chunk), c.expected) << c.name << ", fed " << chunk << " bytes at a time";
    }
  }
}

TEST(WebSocketFrames, MessageStopsAtItsLastByte) {
  std::string bytes = encodeFrame({1, "first"}) + encodeFrame({1, "second"});
  Reader r(1024);
  std::string_view data(bytes);
  ASSERT_EQ(r.next(data), Reader::Event::Message);
  EXPECT_EQ(r.takeMessage(), "first");
  // Only sizes are compared: exactly one encoded frame must be left in the view.
  EXPECT_EQ(data.size(), encodeFrame({1, "second"}).size());  // the rest waits for the next call
  ASSERT_EQ(r.next(data), Reader::Event::Message);
  EXPECT_EQ(r.takeMessage(), "second");
  EXPECT_TRUE(data.empty());
}

TEST(WebSocketFrames, ServerHeaders) {
  // Expected values containing a zero byte are built with an explicit length, because a plain
  // literal would stop at the first zero.
  struct {
    uint64_t n;
    std::string expected;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    uint8_t h[kMaxHeader];
    size_t n = header(h, Opcode::Text, c.n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), n), c.expected) << c.n;
  }
  uint8_t h[kMaxHeader];
  // 0x88 is the final-fragment bit 0x80 plus opcode 8. header() fills h before the string is
  // constructed, as arguments are evaluated first.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), header(h, Opcode::Close, 2)), "\x88\x02");
  EXPECT_EQ(closePayload(1002), "\x03\xea");
  // Code 0 stands for no code and gives an empty body, matching the reader's "close 0" for an
  // empty close frame.
  EXPECT_EQ(closePayload(0), "");
}

}  // namespace
}  // namespace velko::http::wsframe
