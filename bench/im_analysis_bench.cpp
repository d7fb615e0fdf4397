// AnalyzeTextFields on packets of 1, 5 and 20 length-prefixed 32-byte texts under one outer
// length, with verdict 0 (nothing changed) and verdict 1 (the host leaves the texts, so every
// field is encoded again and written in place). Reported as nanoseconds per field.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/plugin_context.h"
#include "frame/protocoller_context.h"
#include "frame/wire_reader.h"
#include "im/analysis_request.h"

namespace {

using namespace prtc;

class BenchConnection : public ProtocollerContext {
 public:
  BenchConnection(void* host, PluginContext* context) : ProtocollerContext(host, context, LogChannel::Mmp) {}
  int32_t DetectProcedure(int32_t, const uint8_t*, uint32_t, int32_t*, bool) override { return 0; }
  ProcessOutcome Work(const uint8_t*, uint32_t) override { return ProcessOutcome::kDone; }
};

int32_t PRTC_CALL Answer(void* host, int32_t, void*, uint32_t, uint32_t) {
  return *static_cast<int32_t*>(host);
}

constexpr uint32_t kTextSize = 32;

void AnalyzeFields(benchmark::State& state, int32_t verdict, uint16_t charset) {
  const auto fields = static_cast<uint32_t>(state.range(0));
  PluginContext context(kPluginKindMmp);
  int32_t answer = verdict;
  BenchConnection connection(&answer, &context);
  connection.m_analyze = &Answer;
  connection.m_direction = 1;
  const uint32_t size = 4 + fields * (2 + kTextSize);
  std::vector<uint8_t> packet(size, 0);
  uint8_t* data = packet.data();
  StoreU32(data, size - 4, ByteOrder::kBig);
  for (uint32_t i = 0; i < fields; ++i) {
    uint8_t* field = data + 4 + i * (2 + kTextSize);
    StoreU16(field, kTextSize, ByteOrder::kBig);
    for (uint32_t j = 0; j < kTextSize; ++j) {
      // UTF-16 little-endian text for charset 4 (letter, zero), else letters.
      field[2 + j] = charset == 4 && j % 2 == 1 ? 0 : static_cast<uint8_t>('a' + (i + j) % 26);
    }
  }
  connection.m_data.Assign(packet.data(), size, 16);
  data = connection.m_data.Data();

  // The request is built once, as a protocoller would per packet; the analysis changes it only
  // where running it again gives the same result (no size changes here).
  AnalysisRequest request;
  request.sender.text = "sender@example.org";
  request.recipient.text = "recipient@example.org";
  LengthField* outer = AddLengthField(request, nullptr, data, 0, 4, false);
  for (uint32_t i = 0; i < fields; ++i) {
    uint8_t* field = data + 4 + i * (2 + kTextSize);
    request.currentLengthField = AddLengthField(request, outer, field, 0, 2, false);
    AddTextField(request, field + 2, kTextSize, "Message Body", 0, 0, charset, 0);
  }
  for (auto _ : state) {
    uint8_t* newData = nullptr;
    const int32_t change = AnalyzeTextFields(request, connection, &newData, "me", nullptr);
    benchmark::DoNotOptimize(change);
  }
  // A rate of fields per nanosecond, inverted: nanoseconds per field.
  state.counters["ns_per_field"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * fields * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Register(const char* name, int32_t verdict, uint16_t charset) {
  benchmark::RegisterBenchmark(name, [verdict, charset](benchmark::State& state) {
    AnalyzeFields(state, verdict, charset);
  })->Arg(1)->Arg(5)->Arg(20);
}

[[maybe_unused]] const bool kRegistered = [] {
  Register("ImAnalyzeTextFields/verdict0", 0, 1);
  Register("ImAnalyzeTextFields/verdict1", 1, 1);
  Register("ImAnalyzeTextFields/verdict0_utf16le", 0, 4);
  Register("ImAnalyzeTextFields/verdict1_utf16le", 1, 4);
  return true;
}();

}  // namespace
