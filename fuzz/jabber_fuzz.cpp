// A whole Jabber connection driven through the exported entry points by the host simulator.
// The first input byte picks the set-up: bit 0 starts from a recognised stream header, bit 1
// makes the host rewrite texts, bit 2 negotiates stream compression and deflates every chunk as
// a peer would. The rest is a chunk script (both directions).
// Checks: see LLVMFuzzerTestOneInput.
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/im_host.h"
#include "jabber/jabber_connection.h"
#include "prtc/prtc.h"

namespace {

constexpr const char* kHeader =
    "<?xml version='1.0' ?><stream:stream to='example.com' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
constexpr const char* kCompress =
    "<compress xmlns='http://jabber.org/protocol/compress'><method>zlib</method></compress>";
constexpr const char* kCompressed = "<compressed xmlns='http://jabber.org/protocol/compress'/>";

struct Zlib {
  explicit Zlib(bool deflating) : deflating(deflating) {
    if (deflating) {
      deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    } else {
      inflateInit(&stream);
    }
  }
  ~Zlib() {
    if (deflating) {
      deflateEnd(&stream);
    } else {
      inflateEnd(&stream);
    }
  }
  std::string Deflate(std::string_view text) {
    std::string out(text.size() * 2 + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_SYNC_FLUSH);
    out.resize(out.size() - stream.avail_out);
    return out;
  }
  bool Inflate(std::string_view bytes, std::string& text) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    char buffer[4096];
    for (;;) {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof(buffer);
      const int status = inflate(&stream, Z_SYNC_FLUSH);
      text.append(buffer, sizeof(buffer) - stream.avail_out);
      if (status == Z_BUF_ERROR) return true;
      if (status != Z_OK) return false;
      if (stream.avail_in == 0 && stream.avail_out != 0) return true;
    }
  }
  bool deflating;
  z_stream stream{};
};

// One session over the input. `bytewise` feeds every chunk one byte at a time.
struct Outcome {
  std::vector<std::string> requests;  // each analysis call rendered
  std::string plain[3];               // what each side sent, uncompressed
  std::string read[3];                // what each side received (inflated when compressed)
  bool everCompressed = false;
  bool leftProcessMode = false;
};

Outcome RunSession(const prtc::fuzz::ImInput& input, bool start, bool compress, bool rewrite, bool bytewise) {
  using namespace prtc::host;
  Outcome out;
  prtc::fuzz::ImHost im(PRTC_HOST_API(jbr, prtc_piJabber), 4096);
  if (rewrite) im.RewriteTexts("<&>bb");
  Host& host = im.host;
  HostConnection& connection = im.connection;
  size_t marks[3] = {0, 0, 0};
  {
    ConnectionHandle handle = host.Connect(connection);
    if (start) {
      host.Feed(handle, 1, kHeader);
      out.plain[1] += kHeader;
    }
    if (compress) {
      host.Feed(handle, 1, kCompress);
      host.Feed(handle, 2, kCompressed);
      marks[1] = connection.Deliveries(1).size();
      marks[2] = connection.Deliveries(2).size();
    }
    Zlib deflaters[3] = {Zlib(true), Zlib(true), Zlib(true)};
    for (const prtc::fuzz::Chunk& chunk : input.chunks) {
      const std::string_view bytes(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size());
      const std::string packed = compress ? deflaters[chunk.direction].Deflate(bytes) : std::string(bytes);
      if (bytewise) {
        for (char byte : packed) host.Feed(handle, chunk.direction, std::string_view(&byte, 1));
      } else {
        host.Feed(handle, chunk.direction, packed);
      }
      out.plain[chunk.direction] += bytes;
    }
    if (handle.connection != nullptr) {
      auto* jabber = static_cast<prtc::jabber::JabberProtocollerContext*>(
          static_cast<prtc::ProtocollerContext*>(handle.connection));
      out.everCompressed = jabber->compressionActive;
      out.leftProcessMode = jabber->leftProcessMode || handle.state != ConnectionState::Processing;
    }
  }
  // Party names come from "from"/"to" values.
  prtc::fuzz::AbortOnViolations(connection);
  for (const AnalyzeEvent& e : connection.Events()) {
    std::string line = std::to_string(e.direction) + " " + e.im.sender.text + " > " + e.im.recipient.text;
    for (const ImField& f : e.im.fields) line += " | " + f.name + "=" + f.text;
    out.requests.push_back(std::move(line));
  }
  for (int side : {1, 2}) {
    if (!compress) {
      out.read[side] = connection.Delivered(side);
      continue;
    }
    const auto deliveries = connection.Deliveries(side);
    Zlib peer(false);
    for (size_t i = marks[side]; i < deliveries.size(); ++i) {
      if (!peer.Inflate(deliveries[i].bytes, out.read[side])) std::abort();
    }
  }
  return out;
}

}  // namespace

// Checks, besides the callback contract: without rewriting, every side receives exactly the
// bytes sent to it (uncompressed), or a zlib stream that inflates to them (compressed); and a
// session that stays in process mode gives the same analysis and the same bytes when every
// chunk comes one byte at a time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const prtc::fuzz::ImInput input = prtc::fuzz::ParseImInput(data, size);
  const bool start = (input.mode & 5) != 0;
  const bool rewrite = input.rewrite;
  const bool compress = (input.mode & 4) != 0;
  const Outcome whole = RunSession(input, start, compress, rewrite, false);
  if (start && !whole.leftProcessMode && (compress || !whole.everCompressed)) {
    const Outcome cut = RunSession(input, start, compress, rewrite, true);
    if (!cut.leftProcessMode &&
        (cut.requests != whole.requests || cut.read[1] != whole.read[1] || cut.read[2] != whole.read[2])) {
      std::abort();
    }
  }
  if (rewrite) return 0;
  if (!compress) {
    if (whole.everCompressed) return 0;  // the chunks themselves negotiated compression
    if (whole.read[2] != whole.plain[1]) std::abort();
    if (whole.read[1] != whole.plain[2]) std::abort();
    return 0;
  }
  if (!whole.everCompressed) std::abort();
  for (int side : {1, 2}) {
    const std::string& expected = whole.plain[side == 1 ? 2 : 1];
    const std::string sentAfterNegotiation =
        side == 2 ? expected.substr(std::string(kHeader).size()) : expected;
    if (whole.read[side] != sentAfterNegotiation) std::abort();
  }
  return 0;
}
