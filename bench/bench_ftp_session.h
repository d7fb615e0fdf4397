// FTP set-up the benchmarks share: a logged-in control connection and a data connection bound to
// an activated prediction, both with the no-op host, and the file bytes a transfer carries.
#ifndef PRTC_BENCH_BENCH_FTP_SESSION_H
#define PRTC_BENCH_BENCH_FTP_SESSION_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bench_session.h"
#include "frame/entry_points.h"
#include "ftp/data_connection.h"
#include "ftp/prediction_base.h"
#include "prtc/prtc.h"

namespace prtc::bench {

inline const uint16_t kFtpServerAddress[] = {'1', '0', '.', '0', '.', '0', '.', '5', 0};

inline int32_t PRTC_CALL FtpControlInfo(void*, ConnectionInfoBlock* block) {
  block->plainAddress = kFtpServerAddress;
  block->plainPort = 21;
  return 0;
}

// A logged-in control connection of its own plug-in context.
class FtpControl {
 public:
  FtpControl() {
    prtc_ftp_Init(nullptr, &m_plugin, nullptr);
    prtc_ftp_ConnectionInit(m_plugin, nullptr, &FtpControlInfo, &m_connection);
    Detect(2, "220 Welcome\r\n");
    Detect(1, "USER anonymous\r\n");
    Detect(2, "331 Password required\r\n");
    Feed(1, "PASS guest\r\n");
    Feed(2, "230 Logged in\r\n");
  }
  ~FtpControl() {
    prtc_ftp_ConnectionDone(m_connection, &NoopSendBack, &NoopAnalyze);
    prtc_ftp_Done(m_plugin);
  }
  FtpControl(const FtpControl&) = delete;
  FtpControl& operator=(const FtpControl&) = delete;

  void Feed(int32_t direction, const std::string& chunk) {
    prtc_ftp_ConnectionProcess(m_connection, direction, Bytes(chunk), uint32_t(chunk.size()), &NoopSendBack,
                               &NoopAnalyze);
  }

 private:
  void Detect(int32_t direction, const std::string& chunk) {
    int32_t result = 0;
    prtc_ftp_ConnectionDetect(m_connection, direction, Bytes(chunk), uint32_t(chunk.size()), nullptr, &result);
  }
  void* m_plugin = nullptr;
  void* m_connection = nullptr;
};

// One plug-in context with an activated prediction and a data connection bound to it, with the
// given caching limits (0 and 0: no caching).
struct BoundTransfer {
  explicit BoundTransfer(int32_t mode, uint32_t maxMilliseconds = 0, uint32_t maxSize = 0) {
    plugin = std::make_unique<ftp::FtpPluginContext>();
    prediction = plugin->CreatePrediction("10.0.0.5", 40000);
    plugin->SetTransferParameters(prediction, ftp::kStructureFile, ftp::kTypeImage, mode, 0);
    plugin->SetUrlAndOffset(prediction, -1, "10.0.0.5/pub/large.iso");
    plugin->ActivatePrediction(prediction);
    connection = ftp::TryBindDataConnection(plugin.get(), nullptr, "10.0.0.5", 40000, 0, maxMilliseconds, maxSize);
    plugin->AddConnection(connection.get());
    int32_t id = 0;
    int32_t result = 0;
    frame::DetectEntry(connection.get(), 2, nullptr, 0, &id, &result, prtc_piFtp);
  }
  ~BoundTransfer() {
    connection->Cleanup(2, &NoopSendBack, &NoopAnalyze);
    connection.reset();
    prediction.Reset();
  }
  BoundTransfer(const BoundTransfer&) = delete;
  BoundTransfer& operator=(const BoundTransfer&) = delete;

  void Feed(const std::string& chunk) {
    frame::ProcessEntry(connection.get(), 2, Bytes(chunk), uint32_t(chunk.size()), &NoopSendBack, &NoopAnalyze);
  }

  std::unique_ptr<ftp::FtpPluginContext> plugin;
  ftp::PredictionHandle prediction;
  std::unique_ptr<ftp::FtpDataConnection> connection;
};

// `size` bytes of pseudo-random file content, the same on every call.
inline std::string FileBytes(size_t size) {
  std::string out(size, '\0');
  uint32_t seed = 1;
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 16);
  }
  return out;
}

// A chunk of `size` bytes made of complete blocks (block mode) or literal units of at most 127
// bytes (compressed).
inline std::string FramedChunk(int32_t mode, size_t size) {
  const std::string data = FileBytes(size);
  std::string out;
  size_t i = 0;
  while (out.size() < size) {
    const size_t left = size - out.size();
    if (mode == ftp::kModeBlock) {
      if (left < 4) {
        out.append(left, ' ');  // never reached for the sizes measured
        break;
      }
      const size_t n = std::min<size_t>(left - 3, 0xFFFF);
      out.push_back('\0');
      out.push_back(char(n >> 8));
      out.push_back(char(n & 0xFF));
      out.append(data, i, n);
      i += n;
    } else {
      const size_t n = std::min<size_t>(left - 1, 127);
      if (n == 0) {
        out.push_back(char(0xC1));  // one filler byte
        break;
      }
      out.push_back(char(n));
      out.append(data, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace prtc::bench

#endif  // PRTC_BENCH_BENCH_FTP_SESSION_H
