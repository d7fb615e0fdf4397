// The FTP data connection over arbitrary transfers. The first input bytes choose the transfer
// mode, structure, type, the caching limits, a verdict script and events during the transfer
// (a new file on the same connection, a REIN, the plug-in context going first); the rest is a
// chunk script. Checks: every content block's bytes are readable and its offsets advance; each
// side receives exactly the bytes sent towards it, in order, unless a blocking verdict cut the
// transfer (then a prefix of them).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/chunk_script.h"
#include "frame/entry_points.h"
#include "ftp/data_connection.h"
#include "ftp/prediction_base.h"
#include "ftp/transfer_decoder.h"

namespace {

using namespace prtc;
using namespace prtc::ftp;

struct FuzzHost {
  std::string toSide[3];
  uint32_t requests = 0;
  int32_t verdictKind = 0;  // 0 clear, 1 block, 2 ignore
  uint32_t verdictAt = 0;
  bool blocked = false;
  uint32_t nextOffset = 0;
  bool haveOffset = false;
};

int32_t PRTC_CALL FuzzSendBack(void* host, uint32_t, int32_t side, const uint8_t* data, uint32_t length,
                               uint32_t reserved) {
  auto* h = static_cast<FuzzHost*>(host);
  if (reserved != 0 || (side != 1 && side != 2) || data == nullptr || length == 0) std::abort();
  h->toSide[side].append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int32_t PRTC_CALL FuzzAnalyze(void* host, int32_t, void* record, uint32_t size, uint32_t) {
  auto* h = static_cast<FuzzHost*>(host);
  if (size != sizeof(SAnalyzeBlockFTP)) std::abort();
  auto* r = static_cast<SAnalyzeBlockFTP*>(record);
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < r->urlLength; ++i) sink = sink + r->url[i];
  for (uint32_t i = 0; i < r->contentLength; ++i) sink = sink + r->content[i];
  if (r->blockKind != prtc_bkStart && r->blockKind != prtc_bkRegular && r->blockKind != prtc_bkLast) {
    std::abort();
  }
  if (r->blockKind == prtc_bkStart) {
    h->haveOffset = true;
    h->nextOffset = r->fileOffset;
  } else if (h->haveOffset) {
    if (r->fileOffset != h->nextOffset) std::abort();
    h->nextOffset += r->contentLength;
  }
  const uint32_t index = h->requests++;
  if (h->verdictKind != 0 && index == h->verdictAt) {
    if (h->verdictKind == 1 && r->blockKind != prtc_bkStart) h->blocked = true;
    return h->verdictKind;
  }
  return 0;
}

bool IsPrefix(const std::string& prefix, const std::string& whole) {
  return prefix.size() <= whole.size() && whole.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int32_t mode = data[0] & 3;
  const int32_t structure = (data[0] >> 2) & 1;
  static const int32_t kTypes[] = {kTypeImage, kTypeAscii | kTypeNonPrint, kTypeEbcdic, kTypeLocal};
  const int32_t type = kTypes[(data[0] >> 3) & 3];
  const uint32_t cachingKind = (data[0] >> 5) & 3;
  const uint32_t maxSize = cachingKind & 1 ? 64u * (data[1] + 1u) : 0;
  const uint32_t maxMilliseconds = cachingKind & 2 ? 60000u : 0;
  FuzzHost host;
  host.verdictKind = data[2] % 3;
  host.verdictAt = (data[2] >> 2) & 7;
  const uint32_t eventAt = data[3];
  const uint32_t event = data[4] & 3;  // 0 none, 1 new file, 2 REIN, 3 plug-in context first
  const int32_t startOffset = data[5] & 1 ? int32_t(data[5]) * 100 : -1;

  auto plugin = std::make_unique<FtpPluginContext>();
  PredictionHandle prediction = plugin->CreatePrediction("10.0.0.5", 40000);
  plugin->SetTransferParameters(prediction, structure, type, mode, 0);
  plugin->SetUrlAndOffset(prediction, startOffset, "10.0.0.5/f");
  plugin->ActivatePrediction(prediction);
  std::unique_ptr<FtpDataConnection> connection =
      TryBindDataConnection(plugin.get(), &host, "10.0.0.5", 40000, 0, maxMilliseconds, maxSize);
  if (!connection) std::abort();
  plugin->AddConnection(connection.get());
  int32_t id = 0;
  int32_t result = 0;
  frame::DetectEntry(connection.get(), 2, nullptr, 0, &id, &result, prtc_piFtp);
  if (result != prtc_dcProtocolDetected) std::abort();

  std::string sent[3];
  const auto chunks = prtc::fuzz::ParseChunkScript(std::span<const uint8_t>(data + 6, size - 6));
  bool reinitialized = false;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i == eventAt && plugin) {
      if (event == 1) plugin->SetUrlAndOffset(prediction, -1, "10.0.0.5/g");
      if (event == 2) {
        plugin->MarkReinitialized(prediction);
        reinitialized = true;
      }
      if (event == 3) {
        prediction.Abandon();  // the predictions go with the plug-in context
        plugin.reset();
      }
    }
    const prtc::fuzz::Chunk& c = chunks[i];
    sent[3 - c.direction].append(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    if (connection->m_processMode == prtc_pmExitProcessMode) {
      // Given up: the host forwards the connection's chunks itself.
      host.toSide[3 - c.direction].append(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
      continue;
    }
    frame::ProcessEntry(connection.get(), c.direction, c.bytes.data(), uint32_t(c.bytes.size()),
                        &FuzzSendBack, &FuzzAnalyze);
  }
  connection->Cleanup(2, &FuzzSendBack, &FuzzAnalyze);
  connection.reset();
  prediction.Reset();

  const bool cut = host.blocked || reinitialized;
  for (int side = 1; side <= 2; ++side) {
    if (cut ? !IsPrefix(host.toSide[side], sent[side]) : host.toSide[side] != sent[side]) {
      fprintf(stderr, "side %d sent %zu got %zu blocked %d reqs %u mode %d\n", side, sent[side].size(), host.toSide[side].size(), int(host.blocked), host.requests, mode);
      std::abort();
    }
  }
  return 0;
}
