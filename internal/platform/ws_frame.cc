/*
 * Builds the headers of outgoing WebSocket frames and parses incoming ones as a state machine that
 * can stop at any byte. Reader::next alternates between collecting a header, which headerDone
 * checks, and unmasking payload, which frameDone turns into an event once the frame is complete.
 * Control payloads go to their own buffer, so a ping between two fragments leaves the message
 * intact. Violations pass through fail, after which next returns Error.
 */
#include "internal/platform/ws_frame.h"

#include <algorithm>

#include "internal/platform/text.h"

namespace velko::http::wsframe {
namespace {

bool isControl(Opcode op) { return uint8_t(op) >= 8; }

bool knownOpcode(uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

// Codes a peer may send: the defined ones that mean something on the wire
// (not 1004-1006 or 1015, which only ever describe a local condition) and
// the ranges left to libraries and applications.
bool validCloseCode(uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

uint64_t bigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

size_t header(uint8_t* out, Opcode op, uint64_t n) {
  out[0] = uint8_t(0x80 | uint8_t(op));
  if (n < 126) {
    out[1] = uint8_t(n);
    return 2;
  }
  if (n <= 0xffff) {
    out[1] = 126;
    out[2] = uint8_t(n >> 8);
    out[3] = uint8_t(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = uint8_t(n >> (56 - 8 * i));
  return 10;
}

std::string closePayload(uint16_t code) {
  if (code == 0) return {};
  return std::string{char(code >> 8), char(code & 0xff)};
}

Reader::Event Reader::fail(uint16_t code) {
  // A non-zero error_ is what makes every later call of next return Error at once.
  error_ = code;
  message_ = std::string();
  control_ = std::string();
  return Event::Error;
}

Reader::Event Reader::next(std::string_view& data) {
  if (error_) return Event::Error;
  // The second condition lets a frame with an empty payload finish although `data` ran out with
  // its header; otherwise its event would wait for bytes of the next frame.
  while (!data.empty() || (inPayload_ && remaining_ == 0)) {
    if (!inPayload_) {
      while (headLen_ < headNeed_ && !data.empty()) {
        head_[headLen_++] = uint8_t(data.front());
        data.remove_prefix(1);
        if (headLen_ == 2) {
          // Every frame from a client is masked; the mask key ends the header.
          if (!(head_[1] & 0x80)) return fail(kProtocolError);
          uint8_t len7 = head_[1] & 0x7f;
          // Extended length plus the four mask bytes: a 7-bit length of 126 needs 2 + 2 + 4 = 8
          // bytes, and 127 needs 14, the size of head_.
          headNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        }
      }
      if (headLen_ < headNeed_) return Event::NeedMore;
      if (Event e = headerDone(); e != Event::NeedMore) return e;
      continue;
    }
    size_t take = size_t(std::min<uint64_t>(remaining_, data.size()));
    std::string& dst = isControl(op_) ? control_ : message_;
    size_t at = dst.size();
    dst.append(data.data(), take);
    char* p = dst.data() + at;
    // maskPos_ carries the key position across calls, so a payload cut after 5 bytes resumes with
    // mask_[1].
    for (size_t i = 0; i < take; ++i) p[i] = char(uint8_t(p[i]) ^ mask_[(maskPos_ + i) & 3]);
    maskPos_ = (maskPos_ + take) & 3;
    remaining_ -= take;
    data.remove_prefix(take);
    if (remaining_ == 0) {
      inPayload_ = false;
      headLen_ = 0;
      headNeed_ = 2;
      if (Event e = frameDone(); e != Event::NeedMore) return e;
    }
  }
  return Event::NeedMore;
}

Reader::Event Reader::headerDone() {
  const uint8_t b0 = head_[0], b1 = head_[1];
  if (b0 & 0x70) return fail(kProtocolError);  // reserved bits without an extension
  if (!knownOpcode(b0 & 0x0f)) return fail(kProtocolError);
  fin_ = b0 & 0x80;
  op_ = Opcode(b0 & 0x0f);
  uint64_t len = b1 & 0x7f;
  size_t at = 2;
  if (len == 126) {
    len = bigEndian(head_ + 2, 2);
    at = 4;
    if (len < 126) return fail(kProtocolError);  // lengths use their shortest form
  } else if (len == 127) {
    len = bigEndian(head_ + 2, 8);
    at = 10;
    if (len >> 63 || len <= 0xffff) return fail(kProtocolError);
  }
  std::copy(head_ + at, head_ + at + 4, mask_);
  if (isControl(op_)) {
    if (!fin_ || len > 125) return fail(kProtocolError);
    control_.clear();
  } else if (op_ == Opcode::Continuation) {
    if (!inMessage_) return fail(kProtocolError);
  } else {
    if (inMessage_) return fail(kProtocolError);  // a new message inside a fragmented one
    inMessage_ = true;
    // Kept apart from op_, which continuation and control frames overwrite before the message
    // ends.
    messageText_ = op_ == Opcode::Text;
    message_.clear();
  }
  if (!isControl(op_)) {
    // Taking the difference avoids the overflow that adding the sizes could cause: with a limit of
    // 100 and 70 bytes held, a fragment of 40 exceeds the remaining 30 and is refused.
    if (len > maxMessage_ - std::min(maxMessage_, message_.size())) return fail(kTooBig);
    // Only the first frame reserves: growing to each fragment's exact size
    // would copy the message once per fragment.
    if (op_ != Opcode::Continuation) message_.reserve(size_t(len));
  }
  remaining_ = len;
  maskPos_ = 0;
  inPayload_ = true;
  return Event::NeedMore;
}

Reader::Event Reader::frameDone() {
  switch (op_) {
    case Opcode::Ping:
      return Event::Ping;
    case Opcode::Pong:
      return Event::Pong;
    case Opcode::Close:
      // Stays 0 when the peer sends a close frame with no payload.
      closeCode_ = 0;
      if (control_.size() == 1) return fail(kProtocolError);
      if (control_.size() >= 2) {
        closeCode_ = uint16_t(bigEndian(reinterpret_cast<const uint8_t*>(control_.data()), 2));
        if (!validCloseCode(closeCode_)) return fail(kProtocolError);
        if (!validUTF8(std::string_view(control_).substr(2))) return fail(kInvalidPayload);
      }
      return Event::Close;
    default:
      break;
  }
  if (!fin_) return Event::NeedMore;
  inMessage_ = false;
  // Checked on the whole message, because a character may be split between fragments.
  if (messageText_ && !validUTF8(message_)) return fail(kInvalidPayload);
  return Event::Message;
}

std::string Reader::takeMessage() {
  std::string m = std::move(message_);
  // A moved-from string has an unspecified value, so the buffer is reset explicitly.
  message_ = std::string();
  return m;
}

}  // namespace velko::http::wsframe
