// Cost per byte of a long hostile stream, at the start of a connection and after it has already
// carried a long stream of the same kind: "HostileStream/<protocol>_<pattern>/<age KiB>".
// The counter time_per_byte is the time per byte fed; for the same pattern it must not grow
// with the age (within 2x of age 0 at 1 MiB and at 4 MiB). A stream that makes the connection
// leave process mode is reported as an error (the library would then do nothing with the
// bytes, which measures nothing). Patterns:
// - tiny_frames: many tiny frames back to back, cut into 1460-byte segments;
// - segmented: back-to-back messages cut into 1460-byte segments, as TCP delivers them;
// - one_short: every chunk ends one byte before the end of a message, so each call completes
//   the message before and holds the next one back;
// - trickled: messages in 7-byte pieces (each held back until it completes);
// - held / held_bytes: a unit announced long (or a head or attribute value that never ends, or
//   a chunked response whose last chunk never comes: held_chunked, held_chunked_bytes, also
//   behind a response whose cut frame it would complete: held_merge_bytes)
//   whose bytes stay held back, in 1460-byte or 1-byte chunks; the age is the bytes held, up to
//   the 4 MiB cap. A framer that resumes where it stopped keeps the cost per byte flat up to the
//   cap; one that re-reads the held bytes costs time quadratic in them. The measured window of a
//   held stream is the 64 KiB after its age.
// "HostileStream/ftp_data_<mode>_<piece>/<age KiB>": an FTP data transfer (block, compressed,
// deflate or stream mode) held back whole by the host's caching limits, fed in 1-byte chunks or
// 1460-byte segments; the age is the bytes held, the measured window the 64 KiB after it. Held
// bytes are decoded once and not copied again when the next chunk joins them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_ftp_session.h"
#include "frame/plugin_context.h"
#include "frame/wire_reader.h"
#include "host/callbacks.h"
#include "host/host_connection.h"
#include "prtc/prtc.h"

namespace {

// Cleared when a delivery says the connection left process mode.
bool processing = true;

int32_t PRTC_CALL NoopSendBack(void*, uint32_t mode, int32_t, const uint8_t* data, uint32_t, uint32_t) {
  benchmark::DoNotOptimize(data);
  if (mode != prtc_pmProcessModeOn) processing = false;
  return 0;
}
int32_t PRTC_CALL NoopAnalyze(void*, int32_t, void* record, uint32_t, uint32_t) {
  benchmark::DoNotOptimize(record);
  return 0;
}

std::string U32(uint32_t v, prtc::ByteOrder order = prtc::ByteOrder::kLittle) {
  std::string out(4, '\0');
  prtc::StoreU32(reinterpret_cast<uint8_t*>(out.data()), v, order);
  return out;
}
std::string U16Be(uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }
std::string MmpPacket(uint32_t service, const std::string& body, uint32_t announced) {
  return U32(0xDEADBEEF) + U32(0x00010013) + U32(1) + U32(service) + U32(announced) +
         std::string(24, '\0') + body;
}
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}
std::string MmpMessage(const std::string& text) {
  const std::string body = U32(0) + U32(5) + "bob@x" + U32(uint32_t(text.size() * 2)) + Utf16(text);
  return MmpPacket(0x1008, body, uint32_t(body.size()));
}
std::string Flap(uint8_t channel, const std::string& data) {
  return "*" + std::string(1, char(channel)) + U16Be(1) + U16Be(uint32_t(data.size())) + data;
}
std::string IcqMessage(const std::string& text) {
  const std::string fragments = std::string("\x05\x01\x00\x01\x01\x01\x01", 7) +
                                U16Be(uint32_t(text.size() + 4)) + std::string(4, '\0') + text;
  const std::string body = std::string("CKCKCK01") + U16Be(1) + "\x03" "bob" + U16Be(2) +
                           U16Be(uint32_t(fragments.size())) + fragments;
  return Flap(2, U16Be(4) + U16Be(6) + U16Be(0) + U32(0, prtc::ByteOrder::kBig) + body);
}
std::string Ymsg(uint16_t service, const std::string& body, uint16_t announced) {
  return "YMSG" + std::string("\x00\x10\x00\x00", 4) + U16Be(announced) + U16Be(service) +
         std::string("\x00\x00\x00\x00\x00\x00\x00\x2A", 8) + body;
}
std::string YahooMessage(const std::string& text) {
  const std::string sep = "\xC0\x80";
  const std::string body = "1" + sep + "me" + sep + "5" + sep + "you" + sep + "14" + sep + text + sep;
  return Ymsg(0x06, body, uint16_t(body.size()));
}

const char* kIcqMonitor = "GET /monitor?sid=abc HTTP/1.1\r\nHost: h\r\n\r\n";

std::string JabberMessage(const std::string& text) {
  return "<message to='bob@x' type='chat'><body>" + text + "</body></message>";
}

const char* kJabberHeader =
    "<?xml version='1.0' ?><stream:stream to='example.com' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

struct Stream {
  std::string protocol;
  std::string pattern;
  std::string start;                // the chunk that gets the connection recognised (client)
  std::vector<std::string> chunks;  // repeated in turn, client to server
  int32_t direction = 1;
  // Instead of `start`: a dialogue, detected chunk by chunk and processed once recognised.
  std::vector<std::pair<int32_t, std::string>> opening = {};
};

const uint16_t kFtpServer[] = {'1', '0', '.', '0', '.', '0', '.', '5', 0};
int32_t PRTC_CALL FtpInfo(void*, ConnectionInfoBlock* block) {
  block->plainAddress = kFtpServer;
  block->plainPort = 21;
  return 0;
}
const std::vector<std::pair<int32_t, std::string>> kFtpLogin = {
    {2, "220 Welcome\r\n"}, {1, "USER anonymous\r\n"}, {2, "331 Password required\r\n"},
    {1, "PASS guest\r\n"}, {2, "230 Logged in\r\n"}};

std::vector<std::string> Cut(const std::string& bytes, size_t piece) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size(); i += piece) out.push_back(bytes.substr(i, piece));
  return out;
}
std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Messages back to back, cut so that every chunk ends one byte before a message's end: the
// first chunk, then the one that is repeated (the last byte of a message and all but the last
// byte of the next).
std::vector<std::string> OneShort(const std::string& message) {
  const std::string most = message.substr(0, message.size() - 1);
  return {most, message.substr(message.size() - 1) + most};
}

// A chunked OSCAR-over-HTTP response whose last chunk never comes: its head, then 256-byte
// chunks for ever, in `piece`-byte pieces.
std::vector<std::string> ChunkedResponse(size_t piece) {
  const std::string chunk = "100\r\n" + std::string(256, 'a') + "\r\n";
  std::vector<std::string> out = {
      "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nServer: AIM HTTP/1.0 (aim_http_proxy)\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"};
  // The pieces of `piece` chunks repeat in turn without a seam.
  for (std::string& p : Cut(Repeat(chunk, piece), piece)) out.push_back(std::move(p));
  return out;
}

// An OSCAR-over-HTTP response whose last frame its end cuts, in front of the chunked response
// of ChunkedResponse(1) that would complete it: the first response waits in front of it for
// the merge.
std::vector<std::string> CutResponseAndChunked() {
  const std::string frame = IcqMessage("Are we still meeting at noon tomorrow?").substr(0, 30);
  const std::string body = U16Be(uint32_t(12 + frame.size())) + U16Be(0x0443) + U16Be(5) + std::string(8, '\0') + frame;
  std::vector<std::string> out = ChunkedResponse(1);
  out[0] = "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nServer: AIM HTTP/1.0 (aim_http_proxy)\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + out[0];
  return out;
}

std::vector<Stream> Streams() {
  const std::string text = "Are we still meeting at noon tomorrow?";
  const std::string mmpHello = MmpPacket(0x1001, "", 0);
  const std::string icqStart = Flap(2, std::string("\x00\x01\x00\x02\x00\x00\x00\x00\x00\x00", 10));
  const std::string yahooStart = Ymsg(0x4C, "", 0);
  std::vector<Stream> out = {
      {"mmp", "tiny_frames", mmpHello, Cut(Repeat(mmpHello, 1000), 1460)},
      {"mmp", "trickled", mmpHello, Cut(Repeat(MmpMessage(text), 20), 7)},
      {"mmp", "held", mmpHello, {MmpPacket(0x1008, "", 0x7FFFFFF0)}},
      {"mmp", "held_bytes", mmpHello, {MmpPacket(0x1008, "", 0x7FFFFFF0)}},
      {"mmp", "segmented", mmpHello, Cut(Repeat(MmpMessage(text), 200), 1460)},
      {"mmp", "one_short", mmpHello, OneShort(MmpMessage(text))},
      {"icq", "segmented", icqStart, Cut(Repeat(IcqMessage(text), 200), 1460)},
      {"icq", "one_short", icqStart, OneShort(IcqMessage(text))},
      {"icq_http", "held_bytes", kIcqMonitor, {"POST /data?sid=abc HTTP/1.1\r\nHost: h\r\nX-Long: "}},
      {"icq_http", "held_merge_bytes", kIcqMonitor, CutResponseAndChunked(), 2},
      {"icq_http", "held_chunked", kIcqMonitor, ChunkedResponse(1460), 2},
      {"icq_http", "held_chunked_bytes", kIcqMonitor, ChunkedResponse(1), 2},
      {"yahoo", "segmented", yahooStart, Cut(Repeat(YahooMessage(text), 200), 1460)},
      {"yahoo", "one_short", yahooStart, OneShort(YahooMessage(text))},
      {"jabber", "segmented", kJabberHeader, Cut(Repeat(JabberMessage(text), 200), 1460)},
      {"jabber", "one_short", kJabberHeader, OneShort(JabberMessage(text))},
      {"ftp", "segmented", "", Cut(Repeat("CWD pub/noon\r\nPWD\r\nNOOP\r\n", 200), 1460), 1, kFtpLogin},
      {"ftp", "one_short", "", OneShort("CWD pub/noon\r\n"), 1, kFtpLogin},
      // A line that never ends: beyond the control cap it goes on unparsed up to its end.
      {"ftp", "held_bytes", "", {"CWD "}, 1, kFtpLogin},
      {"icq", "tiny_frames", icqStart, Cut(Repeat(icqStart, 1000), 1460)},
      {"icq", "trickled", icqStart, Cut(Repeat(IcqMessage(text), 20), 7)},
      {"yahoo", "tiny_frames", yahooStart, Cut(Repeat(yahooStart, 1000), 1460)},
      {"yahoo", "trickled", yahooStart, Cut(Repeat(YahooMessage(text), 20), 7)},
      {"jabber", "tiny_frames", kJabberHeader, Cut(Repeat("<presence/>", 1000), 1460)},
      {"jabber", "trickled", kJabberHeader,
       {"<message to=", "'bob@x'><bo", "dy>" + text + "</bo", "dy></mess", "age>"}},
      {"jabber", "held", kJabberHeader, {"<message><body"}},
      // An attribute value that never closes, one byte per chunk.
      {"jabber", "held_attribute_bytes", kJabberHeader, {"<message to='"}},
  };
  // After the first chunk of a held stream, the same filler follows for ever.
  for (Stream& s : out) {
    if (s.pattern == "held") s.chunks.push_back(std::string(1460, 'a'));
    if (s.pattern == "held_attribute_bytes" || s.pattern == "held_bytes") s.chunks.push_back("a");
  }
  return out;
}

struct Api {
  int32_t(PRTC_CALL* Init)(const uint8_t*, void**, void**);
  int32_t(PRTC_CALL* Done)(void*);
  int32_t(PRTC_CALL* ConnectionInit)(void*, void*, GetConnectionInfo, void**);
  int32_t(PRTC_CALL* ConnectionDetect)(void*, int32_t, const uint8_t*, uint32_t, int32_t*, int32_t*);
  int32_t(PRTC_CALL* ConnectionProcess)(void*, int32_t, const uint8_t*, uint32_t, SendBack, Analyze);
  int32_t(PRTC_CALL* ConnectionDone)(void*, SendBack, Analyze);
};

Api ApiOf(const std::string& protocol) {
  if (protocol == "ftp")
    return {prtc_ftp_Init, prtc_ftp_Done, prtc_ftp_ConnectionInit, prtc_ftp_ConnectionDetect,
            prtc_ftp_ConnectionProcess, prtc_ftp_ConnectionDone};
  if (protocol == "mmp")
    return {prtc_mmp_Init, prtc_mmp_Done, prtc_mmp_ConnectionInit, prtc_mmp_ConnectionDetect,
            prtc_mmp_ConnectionProcess, prtc_mmp_ConnectionDone};
  if (protocol == "icq" || protocol == "icq_http")
    return {prtc_icq_Init, prtc_icq_Done, prtc_icq_ConnectionInit, prtc_icq_ConnectionDetect,
            prtc_icq_ConnectionProcess, prtc_icq_ConnectionDone};
  if (protocol == "yahoo")
    return {prtc_yho_Init, prtc_yho_Done, prtc_yho_ConnectionInit, prtc_yho_ConnectionDetect,
            prtc_yho_ConnectionProcess, prtc_yho_ConnectionDone};
  return {prtc_jbr_Init, prtc_jbr_Done, prtc_jbr_ConnectionInit, prtc_jbr_ConnectionDetect,
          prtc_jbr_ConnectionProcess, prtc_jbr_ConnectionDone};
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void BM_HostileStream(benchmark::State& state, const Stream& stream) {
  const uint64_t age = uint64_t(state.range(0)) << 10;
  processing = true;
  const Api api = ApiOf(stream.protocol);
  void* plugin = nullptr;
  api.Init(nullptr, &plugin, nullptr);
  void* connection = nullptr;
  int32_t result = 0;
  auto open = [&] {
    api.ConnectionInit(plugin, nullptr, &FtpInfo, &connection);
    const std::vector<std::pair<int32_t, std::string>> opening =
        stream.opening.empty() ? std::vector<std::pair<int32_t, std::string>>{{1, stream.start}} : stream.opening;
    bool detected = false;
    for (const auto& [direction, chunk] : opening) {
      if (detected) {
        api.ConnectionProcess(connection, direction, Bytes(chunk), uint32_t(chunk.size()), &NoopSendBack,
                              &NoopAnalyze);
        continue;
      }
      int32_t id = 0;
      api.ConnectionDetect(connection, direction, Bytes(chunk), uint32_t(chunk.size()), &id, &result);
      detected = result == prtc_dcProtocolDetected;
    }
    return detected;
  };
  if (!open()) state.SkipWithError("not recognised");
  const bool held = stream.pattern.starts_with("held");
  // After the first chunk these streams repeat the others in turn.
  const bool repeatsSecond = held || stream.pattern == "one_short";
  size_t next = 0;
  auto feed = [&] {
    const std::string& chunk = stream.chunks[next];
    next = (next + 1) % stream.chunks.size();
    if (repeatsSecond && next == 0) next = 1;
    api.ConnectionProcess(connection, stream.direction, Bytes(chunk), uint32_t(chunk.size()),
                          &NoopSendBack, &NoopAnalyze);
    return chunk.size();
  };
  for (uint64_t fed = 0; fed < age;) fed += feed();  // the connection's past, untimed
  // A held stream measures a window of 64 KiB after its age (then starts over from that age).
  uint64_t bytes = 0;
  uint64_t window = 0;
  for (auto _ : state) {
    const size_t n = feed();
    bytes += n;
    if (held && (window += n) >= (64u << 10)) {
      state.PauseTiming();
      api.ConnectionDone(connection, &NoopSendBack, &NoopAnalyze);
      open();
      next = 0;
      for (uint64_t fed = 0; fed < age;) fed += feed();
      window = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["time_per_byte"] =
      benchmark::Counter(double(bytes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (!processing) state.SkipWithError("the connection left process mode");
  api.ConnectionDone(connection, &NoopSendBack, &NoopAnalyze);
  api.Done(plugin);
}

const bool kRegistered = [] {
  for (const Stream& s : Streams()) {
    auto* b = benchmark::RegisterBenchmark(("HostileStream/" + s.protocol + "_" + s.pattern).c_str(),
                                           [s](benchmark::State& state) { BM_HostileStream(state, s); });
    // Ages in KiB. Held streams: up to the 4 MiB cap less the measured window and a chunk; the others age
    // by 32 MiB.
    if (s.pattern.starts_with("held")) {
      b->Arg(0)->Arg(1024)->Arg(4000);
    } else {
      b->Arg(0)->Arg(1024)->Arg(32768);
    }
    b->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// An FTP transfer held back by caching: blocks (or compressed units, or the file itself in
// stream and deflate mode) back to back, cut into `piece`-byte chunks; the caching size holds all
// of it beyond the oldest age plus the window. The window is measured `windows` times, each on a
// new transfer aged anew (untimed).
void BM_HostileFtpData(benchmark::State& state, int32_t mode, size_t piece) {
#ifdef __GLIBC__
  // Each window frees the held buffers (the main data and the decoded content, up to the 8 MiB
  // caching size each) and ages a new transfer: kept in the heap, their memory is reused as the
  // small buffers of the age-0 window are, instead of being returned to the system and faulted
  // in anew page by page within the window.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
  const uint64_t age = uint64_t(state.range(0)) << 10;
  constexpr uint64_t kWindow = 64u << 10;
  const bool framed = mode == prtc::ftp::kModeBlock || mode == prtc::ftp::kModeCompressed;
  const std::string unit = framed ? prtc::bench::FramedChunk(mode, 1000) : prtc::bench::FileBytes(1000);
  const std::string file = Repeat(unit, size_t((age + 2 * kWindow) / unit.size() + 2));
  constexpr uint32_t kHour = 3600u * 1000u;
  constexpr uint32_t kCachingSize = 8u << 20;
  std::unique_ptr<prtc::bench::BoundTransfer> transfer;
  size_t position = 0;
  auto feed = [&] {
    const size_t n = std::min(piece, file.size() - position);
    transfer->Feed(file.substr(position, n));
    position += n;
    return n;
  };
  auto start = [&] {
    transfer.reset();
    transfer = std::make_unique<prtc::bench::BoundTransfer>(mode, kHour, kCachingSize);
    position = 0;
    while (position < age) feed();  // the bytes held before the window, untimed
  };
  start();
  uint64_t bytes = 0;
  uint64_t window = 0;
  for (auto _ : state) {
    const size_t n = feed();
    bytes += n;
    if ((window += n) >= kWindow) {
      state.PauseTiming();
      start();
      window = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["time_per_byte"] =
      benchmark::Counter(double(bytes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const bool kFtpDataRegistered = [] {
  struct Row {
    const char* name;
    int32_t mode;
    size_t piece;
  };
  for (const Row& row : {Row{"block_bytes", prtc::ftp::kModeBlock, 1},
                         Row{"compressed_bytes", prtc::ftp::kModeCompressed, 1},
                         Row{"deflate_bytes", prtc::ftp::kModeDeflate, 1},
                         Row{"stream_bytes", prtc::ftp::kModeStream, 1},
                         Row{"block_segmented", prtc::ftp::kModeBlock, 1460},
                         Row{"compressed_segmented", prtc::ftp::kModeCompressed, 1460}}) {
    auto* b = benchmark::RegisterBenchmark(
        (std::string("HostileStream/ftp_data_") + row.name).c_str(),
        [row](benchmark::State& state) { BM_HostileFtpData(state, row.mode, row.piece); });
    // Windows of 64 KiB after the age: two of 1-byte chunks (each takes 65,536 calls), thirty of
    // 1460-byte segments (45 calls each, too short to time alone).
    const int64_t calls = int64_t((64u << 10) / row.piece) + (row.piece > 1 ? 1 : 0);
    b->Arg(0)->Arg(1024)->Arg(4000);
    b->Iterations(calls * (row.piece == 1 ? 2 : 30));
    b->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
