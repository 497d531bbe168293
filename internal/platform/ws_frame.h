// WebSocket framing (RFC 6455) as the server speaks it: frames from a client
// arrive masked and may be fragmented, with control frames between the
// fragments; frames to a client are unmasked and never fragmented. No
// extension is ever negotiated, so the reserved bits must stay clear.
//
// Pure byte work, no I/O: the connection feeds whatever the socket gave and
// acts on the events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velko::http::wsframe {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes the server sends.
inline constexpr uint16_t kProtocolError = 1002;
inline constexpr uint16_t kInvalidPayload = 1007;
inline constexpr uint16_t kTooBig = 1009;

inline constexpr size_t kMaxHeader = 10;

// Writes the header of a final, unmasked frame carrying `n` payload bytes
// into `out` (at least kMaxHeader bytes); returns its length.
size_t header(uint8_t* out, Opcode op, uint64_t n);

// The payload of a close frame: the code (big-endian), nothing for 0.
std::string closePayload(uint16_t code);

class Reader {
 public:
  enum class Event { NeedMore, Message, Ping, Pong, Close, Error };

  // Messages larger than `maxMessage` bytes end the connection (kTooBig),
  // judged from the frame lengths before the payload is read.
  explicit Reader(size_t maxMessage) : maxMessage_(maxMessage) {}
  // A new bound, for the messages whose first frame is still to come.
  void setMaxMessage(size_t maxMessage) { maxMessage_ = maxMessage; }

  // Consumes bytes from the front of `data` up to the first event and
  // returns it; NeedMore when `data` ran out first (all of it consumed).
  // After Error the reader is spent.
  Event next(std::string_view& data);

  // After Message: the whole message (text is valid UTF-8), moved out.
  std::string takeMessage();
  bool messageIsText() const { return messageText_; }
  // After Ping or Pong: its payload.
  const std::string& control() const { return control_; }
  // After Close: the peer's code (0 when it gave none), already checked.
  uint16_t closeCode() const { return closeCode_; }
  // After Error: the close code to answer with.
  uint16_t errorCode() const { return error_; }

 private:
  Event fail(uint16_t code);
  Event headerDone();
  Event frameDone();

  size_t maxMessage_;
  // The frame being read.
  uint8_t head_[14]{};
  size_t headLen_ = 0;   // bytes of head_ filled
  size_t headNeed_ = 2;  // bytes the whole header takes, once known
  bool inPayload_ = false;
  bool fin_ = false;
  Opcode op_ = Opcode::Continuation;
  uint64_t remaining_ = 0;  // payload bytes still to come
  uint8_t mask_[4]{};
  size_t maskPos_ = 0;
  // The message being assembled across fragments.
  bool inMessage_ = false;
  bool messageText_ = false;
  std::string message_;
  std::string control_;
  uint16_t closeCode_ = 0;
  uint16_t error_ = 0;
};

}  // namespace velko::http::wsframe
