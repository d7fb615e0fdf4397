// An ICQ connection carried in HTTP, driven through the exported entry points by the host
// simulator. The first input byte picks the set-up: bit 0 starts from a web-API request
// instead of a monitor request, bit 1 makes the host rewrite texts, bit 2 first feeds an empty
// data-accepted response (so parted client streams can be recovered). The rest is a chunk
// script (both directions). Checks: no contract violation in the callbacks; the same chunks
// with each run from one side joined (the first client run joined with the recognised request
// or not) give the host the same requests, unless a message's body
// runs to the end of the data it arrives with (a response without a length, a chunked
// request), so that where it ends depends on the cut by design. Merges, held-back messages,
// dropped responses and de-chunking change the bytes on purpose, so the delivered bytes are not
// compared with the sent ones.
#include <string>
#include <string_view>

#include "common/im_host.h"
#include "prtc/prtc.h"

namespace {
const std::string kMonitor = "GET /monitor?sid=abc HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kWebApi = "GET /lifestream/addComment?comment=hi&x=1 HTTP/1.1\r\nHost: api.icq.net\r\n\r\n";
const std::string kAccepted =
    "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nServer: AIM HTTP/1.0 (aim_http_proxy)\r\nContent-Length: 0\r\n\r\n";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return out;
}

// Whether `test` holds for some head in `bytes`: the text from an occurrence of `start` to the
// blank line after it, in lower case. Generous: any such text counts as a head.
template <class Test>
bool SomeHead(const std::string& bytes, std::string_view start, Test test) {
  const std::string text = Lower(bytes);
  for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    if (test(std::string_view(text).substr(at, text.find("\r\n\r\n", at) - at))) return true;
  }
  return false;
}

// A body that runs to the end of the data it arrives with: a response without a length, or a
// chunked request.
bool BodyRunsToTheChunkEnd(const prtc::fuzz::ImHost& im) {
  auto has = [](std::string_view head, std::string_view what) { return head.find(what) != std::string_view::npos; };
  return SomeHead(im.sent[2], "http/", [&](std::string_view head) {
           return !has(head, "content-length") && !has(head, "chunked");
         }) ||
         SomeHead(im.sent[1], " http/", [&](std::string_view head) { return has(head, "chunked"); });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace prtc::host;
  if (size == 0) return 0;
  const prtc::fuzz::ImInput input = prtc::fuzz::ParseImInput(data, size);
  prtc::fuzz::ImHost im(PRTC_HOST_API(icq, prtc_piIcq), 8192);
  if ((input.mode & 2) != 0) im.RewriteTexts("bbb");
  {
    ConnectionHandle handle = im.host.Connect(im.connection);
    im.Feed(handle, 1, (input.mode & 1) != 0 ? kWebApi : kMonitor);
    if ((input.mode & 4) != 0) im.Feed(handle, 2, kAccepted);
    for (const prtc::fuzz::Chunk& chunk : input.chunks) {
      im.Feed(handle, chunk.direction,
              std::string_view(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size()));
    }
  }
  prtc::fuzz::AbortOnViolations(im.connection);
  if (BodyRunsToTheChunkEnd(im)) return 0;
  // Joined after the recognised request, and joined with it: the messages that follow it in
  // the chunk detection answers on went to the server already and are analysed all the same.
  for (const bool joinFirst : {false, true}) {
    prtc::fuzz::ImHost joined(PRTC_HOST_API(icq, prtc_piIcq), 8192);
    if ((input.mode & 2) != 0) joined.RewriteTexts("bbb");
    im.AbortUnlessJoinedRunsAgree(joined, joinFirst);
  }
  return 0;
}
