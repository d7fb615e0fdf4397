// A whole MMP connection driven through the exported entry points by the host simulator.
// The first input byte picks the set-up: bit 0 starts from a recognised hello packet (else the
// chunks must be recognised themselves), bit 1 makes the host rewrite texts. The rest is a
// chunk script (both directions); chunks that start with the magic are likely to frame, so
// bit 2 puts a header in front of every chunk of the script whose first byte is odd.
// Checks: no contract violation in the callbacks; from a recognised start, the same chunks with
// each run from one side joined give the host the same requests; without rewriting, every
// side receives exactly the bytes sent to it (MMP never drops or changes bytes without a
// verdict).
#include <iterator>
#include <string>

#include "common/im_host.h"
#include "frame/wire_reader.h"
#include "prtc/prtc.h"

namespace {

std::string Header(uint32_t service, uint32_t bodyLength) {
  std::string out(44, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  prtc::StoreU32(p, 0xDEADBEEF, prtc::ByteOrder::kLittle);
  prtc::StoreU32(p + 12, service, prtc::ByteOrder::kLittle);
  prtc::StoreU32(p + 16, bodyLength, prtc::ByteOrder::kLittle);
  return out;
}

// Services with parsers, picked by a byte of the chunk.
constexpr uint32_t kServices[] = {0x1038, 0x1078, 0x1008, 0x1009, 0x100F, 0x1022, 0x101D,
                                  0x1037, 0x1015, 0x1028, 0x1019, 0x1064, 0x1063, 0x1048};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace prtc::host;
  if (size == 0) return 0;
  const prtc::fuzz::ImInput input = prtc::fuzz::ParseImInput(data, size);
  const bool frame = (input.mode & 4) != 0;

  prtc::fuzz::ImHost im(PRTC_HOST_API(mmp, prtc_piMmp), 4096);
  if (input.rewrite) {
    im.RewriteTexts("<&>bb");
    im.policy->SetDefaultVerdict(RequestKind::ImGroup, 1);
  }
  {
    ConnectionHandle handle = im.host.Connect(im.connection);
    if (input.start) im.Feed(handle, 1, Header(0x1001, 0));
    for (const prtc::fuzz::Chunk& chunk : input.chunks) {
      std::string bytes(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size());
      if (frame && (bytes[0] & 1) != 0) {
        const uint32_t service = kServices[uint8_t(bytes[0]) % std::size(kServices)];
        bytes = Header(service, uint32_t(bytes.size() - 1)) + bytes.substr(1);
      }
      im.Feed(handle, chunk.direction, bytes);
    }
  }
  prtc::fuzz::AbortOnViolations(im.connection);
  if (input.start) {
    prtc::fuzz::ImHost joined(PRTC_HOST_API(mmp, prtc_piMmp), 4096);
    if (input.rewrite) {
      joined.RewriteTexts("<&>bb");
      joined.policy->SetDefaultVerdict(RequestKind::ImGroup, 1);
    }
    im.AbortUnlessJoinedRunsAgree(joined);
  }
  if (input.rewrite) return 0;
  im.AbortUnlessDeliveredAsSent();
  return 0;
}
