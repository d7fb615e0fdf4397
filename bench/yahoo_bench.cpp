// YMSG message packets through the exported entry points with a host that does nothing: each
// packet is framed, its pairs read, its text named by the service table and handed to
// Analyze, and delivered through SendBack. Compared with a memcpy of the same bytes.
#include <cstring>
#include <string>
#include <vector>

#include "bench_session.h"
#include "bench_util.h"
#include "prtc/prtc.h"

namespace {

std::string Ymsg(uint16_t service, const std::string& body) {
  std::string out = "YMSG";
  out += std::string("\x00\x10\x00\x00", 4);
  out.push_back(char(body.size() >> 8));
  out.push_back(char(body.size() & 0xFF));
  out.push_back(char(service >> 8));
  out.push_back(char(service & 0xFF));
  out += std::string(8, '\0');
  return out + body;
}
std::string Message(const std::string& text) {
  const std::string sep = "\xC0\x80";
  return Ymsg(0x06, "1" + sep + "alice_w" + sep + "5" + sep + "bob_k" + sep + "97" + sep + "1" + sep + "14" + sep +
                        text + sep + "63" + sep + ";0" + sep + "64" + sep + "0" + sep);
}

struct YahooConnection : prtc::bench::DetectedConnection {
  YahooConnection() : DetectedConnection(PRTC_BENCH_ENTRY_POINTS(yho), Ymsg(0x4C, "")) {}
};

const std::string kTypicalMessage = Message("Are we still meeting at noon tomorrow? I'll bring the slides.");

// One typical message per call on a recognised connection (packets per second).
void BM_YahooMessage(benchmark::State& state) {
  YahooConnection yahoo;
  prtc::bench::RunPacketPerCall(state, yahoo, kTypicalMessage);
}
BENCHMARK(BM_YahooMessage);

// A whole short connection per iteration: init, detection, ten messages, done.
void BM_YahooConnectionOfTenMessages(benchmark::State& state) {
  YahooConnection yahoo;
  prtc::bench::RunShortConnections(state, yahoo, kTypicalMessage, 10);
}
BENCHMARK(BM_YahooConnectionOfTenMessages);

// The memcpy of the same bytes.
void BM_YahooMessageMemcpy(benchmark::State& state) { prtc::bench::RunMemcpy(state, kTypicalMessage); }
BENCHMARK(BM_YahooMessageMemcpy);

}  // namespace

// Chunks of the given size made of typical message packets and one that fills the rest
// (a YMSG body holds at most 65535 bytes).
PRTC_THROUGHPUT_BENCHMARK(YahooMessages, "memcpy", [](benchmark::State& state, std::size_t size) {
  const std::size_t overhead = Message("").size();
  const std::string big = size >= 16384 ? Message(std::string(16384 - overhead, 'x')) : kTypicalMessage;
  std::string chunk;
  while (chunk.size() + 2 * big.size() <= size) chunk += big;
  const std::size_t rest = size - chunk.size();
  chunk += Message(std::string(rest > overhead ? rest - overhead : 1, 'x'));
  YahooConnection yahoo;
  for (auto _ : state) yahoo.Process(chunk);
});
