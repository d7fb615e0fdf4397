// A whole ICQ connection driven through the exported entry points by the host simulator. The
// first input byte picks the set-up: bit 0 starts from a recognised FLAP frame, bit 1 makes the
// host rewrite texts. The rest is a chunk script (both directions).
// Checks: no contract violation in the callbacks; from a recognised start, the same chunks with
// each run from one side joined give the host the same requests; without rewriting, every side
// of a FLAP or ODC2 connection receives exactly the bytes sent to it.
#include <string>
#include <string_view>

#include "common/im_host.h"
#include "prtc/prtc.h"

namespace {
// A channel-2 FLAP frame with SNAC 0x0001/0x0002 and no body.
const std::string kStart("*\x02\x00\x01\x00\x0A\x00\x01\x00\x02\x00\x00\x00\x00\x00\x00", 16);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace prtc::host;
  if (size == 0) return 0;
  const prtc::fuzz::ImInput input = prtc::fuzz::ParseImInput(data, size);

  prtc::fuzz::ImHost im(PRTC_HOST_API(icq, prtc_piIcq), 8192);
  if (input.rewrite) im.RewriteTexts("bbb");
  {
    ConnectionHandle handle = im.host.Connect(im.connection);
    if (input.start) im.Feed(handle, 1, kStart);
    for (const prtc::fuzz::Chunk& chunk : input.chunks) {
      im.Feed(handle, chunk.direction,
              std::string_view(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size()));
    }
  }
  // Party names may hold zero bytes (screen names are binary); the host reads them up to the
  // zero while the record carries their full length.
  prtc::fuzz::AbortOnViolations(im.connection);
  // OSCAR carried in HTTP is changed on purpose (de-chunked responses, merged parted frames,
  // dropped surplus responses); icq_http_fuzz covers that transport.
  for (const std::string& sent : im.sent) {
    if (sent.find("HTTP/") != std::string::npos) return 0;
  }
  if (input.start) {
    prtc::fuzz::ImHost joined(PRTC_HOST_API(icq, prtc_piIcq), 8192);
    if (input.rewrite) joined.RewriteTexts("bbb");
    im.AbortUnlessJoinedRunsAgree(joined);
  }
  if (input.rewrite) return 0;
  im.AbortUnlessDeliveredAsSent();
  return 0;
}
