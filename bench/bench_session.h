// Set-up the protocol benchmarks share: a host whose SendBack and Analyze do nothing, and one
// connection recognised through a protocol's exported entry points.
//
//   prtc::bench::DetectedConnection mmp(PRTC_BENCH_ENTRY_POINTS(mmp), hello);
//   for (auto _ : state) mmp.Process(chunk);
#ifndef PRTC_BENCH_BENCH_SESSION_H
#define PRTC_BENCH_BENCH_SESSION_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "prtc/prtc.h"

namespace prtc::bench {

inline int32_t PRTC_CALL NoopSendBack(void*, uint32_t, int32_t, const uint8_t* data, uint32_t, uint32_t) {
  benchmark::DoNotOptimize(data);
  return 0;
}

inline int32_t PRTC_CALL NoopAnalyze(void*, int32_t, void* record, uint32_t, uint32_t) {
  benchmark::DoNotOptimize(record);
  return 0;
}

inline const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The six exported entry points of one protocol.
struct EntryPoints {
  decltype(&prtc_ftp_Init) init;
  decltype(&prtc_ftp_Done) done;
  decltype(&prtc_ftp_ConnectionInit) connectionInit;
  decltype(&prtc_ftp_ConnectionDetect) connectionDetect;
  decltype(&prtc_ftp_ConnectionProcess) connectionProcess;
  decltype(&prtc_ftp_ConnectionDone) connectionDone;
};

#define PRTC_BENCH_ENTRY_POINTS(p)                                                                 \
  ::prtc::bench::EntryPoints {                                                                     \
    &prtc_##p##_Init, &prtc_##p##_Done, &prtc_##p##_ConnectionInit, &prtc_##p##_ConnectionDetect, \
        &prtc_##p##_ConnectionProcess, &prtc_##p##_ConnectionDone                                  \
  }

// A plug-in context and one connection of it, recognised on `hello` (sent by the client) and fed
// chunks from `direction` with the no-op host. Close and Open start a new connection.
class DetectedConnection {
 public:
  DetectedConnection(const EntryPoints& api, std::string hello, int32_t direction = 1)
      : m_api(api), m_hello(std::move(hello)), m_direction(direction) {
    m_api.init(nullptr, &m_plugin, nullptr);
    Open();
  }
  ~DetectedConnection() {
    Close();
    m_api.done(m_plugin);
  }
  DetectedConnection(const DetectedConnection&) = delete;
  DetectedConnection& operator=(const DetectedConnection&) = delete;

  void Open() {
    m_api.connectionInit(m_plugin, this, nullptr, &m_connection);
    int32_t id = 0;
    int32_t result = 0;
    m_api.connectionDetect(m_connection, 1, Bytes(m_hello), uint32_t(m_hello.size()), &id, &result);
  }
  void Close() { m_api.connectionDone(m_connection, &NoopSendBack, &NoopAnalyze); }
  void Process(const std::string& chunk) {
    m_api.connectionProcess(m_connection, m_direction, Bytes(chunk), uint32_t(chunk.size()), &NoopSendBack,
                            &NoopAnalyze);
  }

 private:
  EntryPoints m_api;
  std::string m_hello;
  int32_t m_direction;
  void* m_plugin = nullptr;
  void* m_connection = nullptr;
};

// One `packet` per call on a recognised connection: packets and bytes per second.
inline void RunPacketPerCall(benchmark::State& state, DetectedConnection& connection, const std::string& packet) {
  for (auto _ : state) connection.Process(packet);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(packet.size()));
}

// A whole short connection per iteration: init, detection, `count` packets, done.
inline void RunShortConnections(benchmark::State& state, DetectedConnection& connection, const std::string& packet,
                                int count) {
  for (auto _ : state) {
    connection.Close();
    connection.Open();
    for (int i = 0; i < count; ++i) connection.Process(packet);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * int64_t(packet.size()));
}

// The memcpy of `bytes`, counted like RunPacketPerCall.
inline void RunMemcpy(benchmark::State& state, const std::string& bytes) {
  std::vector<uint8_t> target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}

}  // namespace prtc::bench

#endif  // PRTC_BENCH_BENCH_SESSION_H
