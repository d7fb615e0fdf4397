// An FTP control connection driven through the exported entry points by the host simulator,
// with both directions interleaved as the chunk script says.
// The first input byte picks the set-up: bit 0 starts from a recognised dialogue (greeting,
// USER, 331), bit 1 makes the host block every URL check, bit 2 lowers the hold-back cap to
// 256 bytes, bit 3 binds a stand-in data connection to the default prediction (so transfer
// replies wait, for at most 1 ms).
// Checks: no contract violation in the callbacks; the client receives every server byte
// unchanged and in order, plus only the library's own replies, each delivered whole while
// a client chunk is processed; the server receives the client's bytes in order with nothing
// added, and all of them when the library sent no reply of its own. From a recognised start,
// the same chunks with each run from one side joined into one chunk give the same URL checks,
// where every process call of both runs was done (a call in which no line parsed forgets the
// command awaiting its reply, so where such calls fall depends on the cut by design). A reply
// of the library's own replaces its whole chunk, so the lines after the refused one in that
// chunk never reach the server and are not checked: where a run replied, the checks agree up
// to the first reply (made on the same line in both runs).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/chunk_script.h"
#include "frame/protocoller_context.h"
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

struct Run {
  std::vector<std::string> urlChecks;  // the URLs checked, in order
  // URL checks made up to the first call in which the library replied; npos: it never did.
  size_t checksAtFirstReply = std::string::npos;
  bool steady = true;  // every process call done, and the connection still processing
};

using Script = std::vector<std::pair<int32_t, std::string_view>>;

Run Drive(uint8_t mode, const Script& script) {
  using namespace prtc::host;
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

  Run run;
  std::string sent[3];  // what each side sent
  // Deliveries to the client made while a client chunk was processed: [first, last) indexes.
  std::vector<std::pair<uint64_t, uint64_t>> duringClient;
  prtc::ftp::PredictionHandle dataHold;
  size_t replies = 0;
  {
    ConnectionHandle handle = host.Connect(connection);
    auto feed = [&](int32_t direction, std::string_view bytes) {
      const uint64_t before = connection.DeliveryCount(1);
      const bool processing = handle.state == ConnectionState::Processing;
      host.Feed(handle, direction, bytes);
      if (direction == 1) {
        duringClient.emplace_back(before, connection.DeliveryCount(1));
        if (run.checksAtFirstReply == std::string::npos) {
          const auto toClient = connection.Deliveries(1);
          for (uint64_t i = before; i < toClient.size(); ++i) {
            if (toClient[i].source == DeliverySource::Library) {
              run.checksAtFirstReply = connection.FtpRequests().size();
              break;
            }
          }
        }
      }
      if (handle.state == ConnectionState::Processing) {
        if (static_cast<prtc::ProtocollerContext*>(handle.connection)->m_passCounter != 0) {
          run.steady = false;
        }
      } else if (processing) {
        run.steady = false;
      }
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
    for (const auto& [direction, bytes] : script) feed(direction, bytes);
  }
  dataHold.Reset();
  if (plugin->PredictionCount() != 0 || plugin->ConnectionCount() != 0) std::abort();

  if (!connection.Violations().empty()) std::abort();
  const auto toClient = connection.Deliveries(1);
  std::string serverBytes;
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
  for (const auto& request : connection.FtpRequests()) {
    if (request.urlCheck != 1) continue;
    run.urlChecks.push_back(request.url);
  }
  if (run.checksAtFirstReply != std::string::npos) {
    // Counted over all requests; the target makes URL checks only.
    run.checksAtFirstReply = std::min(run.checksAtFirstReply, run.urlChecks.size());
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  Script script;
  for (const prtc::fuzz::Chunk& chunk : prtc::fuzz::ParseChunkScript({data + 1, size - 1})) {
    script.emplace_back(chunk.direction, std::string_view(reinterpret_cast<const char*>(chunk.bytes.data()),
                                                          chunk.bytes.size()));
  }
  const Run cut = Drive(mode, script);
  if (!(mode & 1)) return 0;
  // Each run of chunks from one side joined into one chunk.
  std::vector<std::string> runs;
  Script joined;
  for (size_t i = 0; i < script.size(); ++i) {
    if (i == 0 || script[i].first != script[i - 1].first) {
      runs.emplace_back();
      joined.emplace_back(script[i].first, std::string_view());
    }
    runs.back() += script[i].second;
  }
  for (size_t i = 0; i < runs.size(); ++i) joined[i].second = runs[i];
  const Run whole = Drive(mode, joined);
  if (!cut.steady || !whole.steady) return 0;
  bool agree = cut.checksAtFirstReply == whole.checksAtFirstReply;
  if (agree && cut.checksAtFirstReply == std::string::npos) {
    agree = cut.urlChecks == whole.urlChecks;
  } else if (agree) {
    const size_t n = cut.checksAtFirstReply;
    agree = std::equal(cut.urlChecks.begin(), cut.urlChecks.begin() + n, whole.urlChecks.begin());
  }
  if (!agree) {
    std::fprintf(stderr, "the joined chunks gave other URL checks\n");
    std::abort();
  }
  return 0;
}
