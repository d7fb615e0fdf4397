// ICQ processing through prtc_icq_ConnectionProcess with a host that does nothing: every chunk
// is assembled, cut into FLAP frames, each SNAC dispatched, its texts normalised and handed to
// Analyze, and the bytes delivered through SendBack.
#include <cstdint>
#include <string>

#include "bench_session.h"
#include "bench_util.h"
#include "prtc/prtc.h"

namespace {

std::string U8(uint32_t v) { return std::string(1, char(v & 0xFF)); }
std::string Be16(uint32_t v) { return U8(v >> 8) + U8(v); }
std::string Tlv(uint16_t type, const std::string& value) { return Be16(type) + Be16(uint32_t(value.size())) + value; }
std::string Frame(uint16_t family, uint16_t subtype, const std::string& body) {
  const std::string snac = Be16(family) + Be16(subtype) + Be16(0) + Be16(0) + Be16(0) + body;
  return "*" + U8(2) + Be16(1) + Be16(uint32_t(snac.size())) + snac;
}
// An outgoing channel-1 ICBM as clients send it: capabilities fragment and text fragment.
std::string Message(const std::string& text) {
  const std::string fragments = U8(5) + U8(1) + Be16(1) + U8(1) + U8(1) + U8(1) + Be16(uint32_t(text.size() + 4)) +
                                Be16(0) + Be16(0) + text;
  return Frame(0x0004, 0x0006, "CKCKCK01" + Be16(1) + U8(9) + "123456789" + Tlv(0x0002, fragments) + Tlv(0x0006, ""));
}

struct IcqConnection : prtc::bench::DetectedConnection {
  IcqConnection() : DetectedConnection(PRTC_BENCH_ENTRY_POINTS(icq), Frame(0x0001, 0x0002, "")) {}
};

void BM_IcqTypicalMessage(benchmark::State& state) {
  IcqConnection icq;
  const std::string frame = Message("Are we still meeting at noon tomorrow?");
  for (auto _ : state) icq.Process(frame);
  state.SetItemsProcessed(state.iterations());  // message frames per second
  state.SetBytesProcessed(state.iterations() * int64_t(frame.size()));
}
BENCHMARK(BM_IcqTypicalMessage);

}  // namespace

// Chunks of the given size filled with message frames (the last one padded to fit).
PRTC_THROUGHPUT_BENCHMARK(IcqMessageFrames, "memcpy", [](benchmark::State& state, std::size_t size) {
  const std::string words = "the quick brown fox jumps over the lazy dog. ";
  std::string chunk;
  const std::size_t overhead = Message("").size();
  while (chunk.size() + overhead + 1 <= size) {
    const std::size_t left = size - chunk.size() - overhead;
    std::string text;
    const std::size_t textSize = left < 2 * 60 ? left : 60;
    while (text.size() < textSize) text += words[text.size() % words.size()];
    chunk += Message(text);
  }
  IcqConnection icq;
  for (auto _ : state) icq.Process(chunk);
});
