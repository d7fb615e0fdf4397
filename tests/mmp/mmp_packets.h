#pragma once
// Builders of MMP wire bytes for the tests: little-endian words, length-prefixed strings,
// UTF-16 texts and whole packets.
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/wire_reader.h"
#include "mmp/packet.h"
#include "platform/utf.h"
#include "im/rewrite.h"
#include <zlib.h>

namespace prtc::mmp::test {

inline std::string U32(uint32_t v) {
  std::string out(4, '\0');
  StoreU32(reinterpret_cast<uint8_t*>(out.data()), v, ByteOrder::kLittle);
  return out;
}
inline std::string Lps(std::string_view bytes) { return U32(uint32_t(bytes.size())).append(bytes); }
inline std::string Utf16(std::string_view utf8) {
  return platform::Utf8ToUtf16LeBytes(utf8.data(), utf8.size());
}
inline std::string Utf8(std::string_view utf16) {
  return platform::Utf16LeBytesToUtf8(reinterpret_cast<const uint8_t*>(utf16.data()), utf16.size());
}
inline std::string Packet(uint32_t service, std::string_view body, uint32_t senderAddress = 0,
                          uint32_t senderPort = 0) {
  std::string out = U32(kMagic) + U32(0x00010013) + U32(7) + U32(service) +
                    U32(uint32_t(body.size())) + U32(senderAddress) + U32(senderPort) +
                    std::string(16, '\0');
  return out.append(body);
}
// A header announcing `bodyLength` bytes, without the body.
inline std::string Header(uint32_t service, uint32_t bodyLength, uint32_t senderAddress = 0) {
  std::string out = Packet(service, "", senderAddress);
  StoreU32(reinterpret_cast<uint8_t*>(out.data()) + kBodyLengthOffset, bodyLength, ByteOrder::kLittle);
  return out;
}
inline uint32_t Word(std::string_view bytes, size_t offset) {
  return LoadU32(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, ByteOrder::kLittle);
}

// `text` is the message LPS's content as carried (UTF-16 for plain messages).
inline std::string Message(uint32_t flags, std::string_view to, std::string_view text,
                           std::string_view rtf = {}) {
  std::string body = U32(flags) + Lps(to) + Lps(text);
  if (!rtf.empty()) body += Lps(rtf);
  return Packet(kServiceMessage, body);
}
inline std::string MessageAck(uint32_t flags, std::string_view from, std::string_view text) {
  return Packet(kServiceMessageAck, U32(42) + U32(flags) + Lps(from) + Lps(text));
}
// Base64 of a zlib stream of the inflated RTF payload: count, text length, text, `tail`.
inline std::string RtfPayload(std::string_view text, std::string_view tail = std::string_view("\x04\0\0\0\0\0\0\0", 8),
                              uint32_t count = 2) {
  const std::string payload = U32(count) + Lps(text) + std::string(tail);
  uLongf size = compressBound(uLong(payload.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(payload.data()),
           uLong(payload.size()));
  out.resize(size);
  return Base64Encode(out);
}
inline std::string Hello() { return Packet(kServiceHello, ""); }

}  // namespace prtc::mmp::test
