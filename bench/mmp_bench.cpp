// MMP message packets through the exported entry points with a host that does nothing: each
// packet is framed, parsed by the MESSAGE service, its UTF-16 text converted and handed to
// Analyze, and delivered through SendBack. Compared with a memcpy of the same bytes.
#include <cstring>
#include <string>
#include <vector>

#include "bench_session.h"
#include "bench_util.h"
#include "frame/wire_reader.h"
#include "platform/utf.h"
#include "prtc/prtc.h"

namespace {

std::string U32(uint32_t v) {
  std::string out(4, '\0');
  prtc::StoreU32(reinterpret_cast<uint8_t*>(out.data()), v, prtc::ByteOrder::kLittle);
  return out;
}
std::string Lps(const std::string& bytes) { return U32(uint32_t(bytes.size())) + bytes; }
std::string Packet(uint32_t service, const std::string& body) {
  return U32(0xDEADBEEF) + U32(0x00010013) + U32(1) + U32(service) + U32(uint32_t(body.size())) +
         std::string(24, '\0') + body;
}
std::string Message(const std::string& text) {
  return Packet(0x1008, U32(0) + Lps("bob@example.org") + Lps(prtc::platform::Utf8ToUtf16LeBytes(text.data(), text.size())));
}

struct MmpConnection : prtc::bench::DetectedConnection {
  MmpConnection() : DetectedConnection(PRTC_BENCH_ENTRY_POINTS(mmp), Packet(0x1001, "")) {}
};

const std::string kTypicalMessage = Message("Are we still meeting at noon tomorrow? I'll bring the slides.");

// One typical message per call on a recognised connection (packets per second).
void BM_MmpMessage(benchmark::State& state) {
  MmpConnection mmp;
  prtc::bench::RunPacketPerCall(state, mmp, kTypicalMessage);
}
BENCHMARK(BM_MmpMessage);

// A whole short connection per iteration: init, detection, ten messages, done.
void BM_MmpConnectionOfTenMessages(benchmark::State& state) {
  MmpConnection mmp;
  prtc::bench::RunShortConnections(state, mmp, kTypicalMessage, 10);
}
BENCHMARK(BM_MmpConnectionOfTenMessages);

// The memcpy of the same bytes.
void BM_MmpMessageMemcpy(benchmark::State& state) { prtc::bench::RunMemcpy(state, kTypicalMessage); }
BENCHMARK(BM_MmpMessageMemcpy);

}  // namespace

// A message packet of exactly `size` bytes (at least 59): the address takes what the even
// UTF-16 text cannot.
std::string MessageOfSize(std::size_t size) {
  const std::size_t room = size - 56;  // header, flags and the two length words
  const std::size_t address = room >= 17 ? 15 : 1 + room % 2;
  const std::size_t text = room - address;
  return Packet(0x1008, U32(0) + Lps(std::string(address, 'b')) + Lps(std::string(text, 'x')));
}

// Chunks of the given size made of typical message packets and one that fills the rest.
PRTC_THROUGHPUT_BENCHMARK(MmpMessages, "memcpy", [](benchmark::State& state, std::size_t size) {
  std::string chunk;
  while (chunk.size() + 2 * kTypicalMessage.size() <= size) chunk += kTypicalMessage;
  chunk += MessageOfSize(size - chunk.size());
  MmpConnection mmp;
  for (auto _ : state) mmp.Process(chunk);
});
