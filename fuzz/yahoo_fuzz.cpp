// A whole YMSG connection driven through the exported entry points by the host simulator.
// The first input byte picks the set-up: bit 0 starts from a recognised packet (else the
// chunks must be recognised themselves), bit 1 makes the host rewrite texts, bit 2 puts a
// header announcing the rest of the chunk in front of every chunk whose first byte is odd
// (its service taken from that byte). The rest is a chunk script (both directions).
// Checks: no contract violation in the callbacks; from a recognised start, the same chunks with
// each run from one side joined give the host the same requests; without rewriting, every
// side receives the bytes sent to it, less whole peer-to-peer packets: exactly those bytes
// while no peer-to-peer packet was seen, and never more.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "common/im_host.h"
#include "prtc/prtc.h"
#include "yahoo/yahoo_connection.h"

namespace {

std::string Header(uint16_t service, size_t bodyLength) {
  std::string out = "YMSG";
  out += std::string("\x00\x10\x00\x00", 4);
  out.push_back(char((bodyLength >> 8) & 0xFF));
  out.push_back(char(bodyLength & 0xFF));
  out.push_back(char(service >> 8));
  out.push_back(char(service & 0xFF));
  return out + std::string(8, '\0');
}

constexpr uint16_t kServices[] = {0x06, 0x0B, 0x18, 0x1A, 0x1D, 0x4F, 0x55, 0x57,
                                  0x83, 0x98, 0xA8, 0xC6, 0xD3, 0xD6, 0xF1, 0x99};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace prtc::host;
  if (size == 0) return 0;
  const prtc::fuzz::ImInput input = prtc::fuzz::ParseImInput(data, size);
  const bool frame = (input.mode & 4) != 0;

  prtc::fuzz::ImHost im(PRTC_HOST_API(yho, prtc_piYahoo), 4096);
  if (input.rewrite) {
    im.RewriteTexts("<&>bb");
    im.policy->SetDefaultVerdict(RequestKind::ImGroup, 1);
  }
  bool peerPackets = false;
  {
    ConnectionHandle handle = im.host.Connect(im.connection);
    if (input.start) im.Feed(handle, 1, Header(0x4C, 0));
    for (const prtc::fuzz::Chunk& chunk : input.chunks) {
      std::string bytes(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size());
      if (frame && (bytes[0] & 1) != 0) {
        const uint16_t service = kServices[(uint8_t(bytes[0]) >> 1) % std::size(kServices)];
        bytes = Header(service, std::min<size_t>(bytes.size() - 1, 0xFFFF)) + bytes.substr(1);
      }
      im.Feed(handle, chunk.direction, bytes);
    }
    if (handle.connection != nullptr) {
      peerPackets = static_cast<prtc::yahoo::YahooProtocollerContext*>(
                        static_cast<prtc::ProtocollerContext*>(handle.connection))
                        ->peerPacketMode != 0;
    }
  }
  prtc::fuzz::AbortOnViolations(im.connection);
  if (input.start) {
    prtc::fuzz::ImHost joined(PRTC_HOST_API(yho, prtc_piYahoo), 4096);
    if (input.rewrite) {
      joined.RewriteTexts("<&>bb");
      joined.policy->SetDefaultVerdict(RequestKind::ImGroup, 1);
    }
    im.AbortUnlessJoinedRunsAgree(joined);
  }
  if (input.rewrite) return 0;
  for (int side : {1, 2}) {
    const std::string delivered = im.connection.Delivered(side);
    const std::string& expected = im.sent[side == 1 ? 2 : 1];
    if (!peerPackets && delivered != expected) std::abort();
    if (delivered.size() > expected.size()) std::abort();
  }
  return 0;
}
