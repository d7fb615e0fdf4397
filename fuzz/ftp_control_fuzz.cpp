// An FTP control connection driven through the exported entry points by the host simulator,
// with both directions interleaved as the chunk script says.
// The first input byte picks the set-up: bit 0 starts from a recognised dialogue (greeting,
// USER, 331), bit 1 makes the host block every URL check, bit 2 lowers the hold-back cap to
// 256 bytes, bit 3 binds a stand-in data connection to the default prediction (so transfer
// replies wait, for at most 1 ms).
// Checks: no contract violation in the callbacks; the client receives every server byte
// unchanged and in order, plus only the library's own replies, each delivered whole while
// a client chunk is processed; the server receives the client's bytes in order with nothing
// added, and all of them when the library sent no reply of its own.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/chunk_script.h"
#include "ftp/control_connection.h"
#include "ftp/prediction_base.h"
#include "host/host.h"
#include "host/scripted_policy.h"
#include "prtc/prtc.h"

namespace {

bool IsLibraryReply(std::string_view bytes) {
  using namespace prtc::ftp;
  for (std::string_view reply : {kReplyActiveMode, kReplyPageStructure, kReplyDeflateRestart,
                                 kReplyInvalidMarker, kReplyBlocked}) {
    if (bytes == reply) return true;
  }
  return false;
}

bool IsSubsequence(std::string_view part, std::string_view whole) {
  size_t at = 0;
  for (char c : part) {
    while (at < whole.size() && whole[at] != c) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace prtc::host;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const auto chunks = prtc::fuzz::ParseChunkScript({data + 1, size - 1});

  Host host(PRTC_HOST_API(ftp, prtc_piFtp));
  auto* plugin = static_cast<prtc::ftp::FtpPluginContext*>(host.PluginContext());
  plugin->m_dataWaitTimeoutMs = 1;
  if (mode & 4) plugin->m_controlHoldBackCap = 256;
  auto policy = std::make_shared<ScriptedPolicy>();
  policy->SetDefaultVerdict(RequestKind::UrlCheck, (mode & 2) ? 1 : 0);
  ConnectionInfo info;
  info.plainAddress = "10.0.0.5";
  info.plainPort = 21;
  info.processId = 4711;
  HostConnection connection(info);
  connection.SetPolicy(policy);

  std::string sent[3];  // what each side sent
  // Deliveries to the client made while a client chunk was processed: [first, last) indexes.
  std::vector<std::pair<uint64_t, uint64_t>> duringClient;
  prtc::ftp::PredictionHandle dataHold;
  {
    ConnectionHandle handle = host.Connect(connection);
    auto feed = [&](int32_t direction, std::string_view bytes) {
      const uint64_t before = connection.DeliveryCount(1);
      host.Feed(handle, direction, bytes);
      if (direction == 1) duringClient.emplace_back(before, connection.DeliveryCount(1));
      sent[direction] += bytes;
    };
    if (mode & 1) {
      feed(2, "220 Welcome\r\n");
      feed(1, "USER anonymous\r\n");
      feed(2, "331 Password required\r\n");
      if (handle.state != ConnectionState::Processing) std::abort();
      if (mode & 8) {
        int32_t state = 0;
        dataHold = plugin->AcquirePrediction("10.0.0.5", 20, 4711, &state);
        if (dataHold == nullptr) std::abort();
        plugin->BindPrediction(dataHold);
      }
    }
    for (const prtc::fuzz::Chunk& chunk : chunks) {
      feed(chunk.direction, std::string_view(reinterpret_cast<const char*>(chunk.bytes.data()),
                                             chunk.bytes.size()));
    }
  }
  dataHold.Reset();
  if (plugin->PredictionCount() != 0 || plugin->ConnectionCount() != 0) std::abort();

  if (!connection.Violations().empty()) std::abort();
  const auto toClient = connection.Deliveries(1);
  std::string serverBytes;
  size_t replies = 0;
  size_t range = 0;
  for (size_t i = 0; i < toClient.size(); ++i) {
    while (range < duringClient.size() && duringClient[range].second <= i) ++range;
    const bool inClientCall = range < duringClient.size() && duringClient[range].first <= i;
    const Delivery& d = toClient[i];
    if (inClientCall && d.source == DeliverySource::Library &&
        d.processMode == prtc_pmProcessModeOn) {
      if (!IsLibraryReply(d.bytes)) std::abort();
      ++replies;
    } else {
      serverBytes += d.bytes;
    }
  }
  if (serverBytes != sent[2]) std::abort();
  const std::string toServer = connection.Delivered(2);
  if (replies == 0 ? toServer != sent[1] : !IsSubsequence(toServer, sent[1])) std::abort();
  return 0;
}
