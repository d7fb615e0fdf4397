// The FTP data connection over arbitrary transfers. The first input bytes choose the transfer
// mode, structure, type, the caching limits, a verdict script and events during the transfer
// (a new file on the same connection, a REIN, the plug-in context going first) and how many
// chunks come before the RETR activates the prediction (the host forwards them during detection;
// all of them: the activation comes at the clean-up); the rest is a chunk script. Checks: every content block's bytes are readable and its offsets advance; each
// side receives exactly the bytes sent towards it, in order, unless a blocking verdict cut the
// transfer (then a prefix of them); and the cut does not change the analysis: a one-way
// transfer delivered in one chunk gives the host the same file starts and ends and the same
// content bytes in the same order (checked where no verdict or event acts and both connections
// kept processing with every call done, since those act at a chunk and so depend on the cut),
// and the chunks forwarded before the activation give the same analysis as the transfer
// activated first (the whole transfer in one chunk).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  // What the analysis saw: the content bytes in order, and the file starts ("S") and ends ("L")
  // (how the content is spread over regular and last blocks follows the calls).
  std::string content;
  std::string kinds;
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
  if (r->blockKind == prtc_bkStart) h->kinds.push_back('S');
  if (r->blockKind == prtc_bkLast) h->kinds.push_back('L');
  if (r->contentLength > 0) h->content.append(reinterpret_cast<const char*>(r->content), r->contentLength);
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

struct Setup {
  int32_t mode, structure, type;
  uint32_t maxSize, maxMilliseconds;
  int32_t verdictKind;
  uint32_t verdictAt, eventAt, event;
  int32_t startOffset;
  uint32_t activateAt;  // chunks forwarded during detection before the activation
};

struct Outcome {
  FuzzHost host;
  std::string sent[3];
  bool reinitialized = false;
  bool processing = true;  // never left process mode
  bool steady = true;      // and every process call was done
};

void RunTransfer(const Setup& setup, const std::vector<prtc::fuzz::Chunk>& chunks, Outcome& out) {
  FuzzHost& host = out.host;
  host.verdictKind = setup.verdictKind;
  host.verdictAt = setup.verdictAt;
  auto plugin = std::make_unique<FtpPluginContext>();
  PredictionHandle prediction = plugin->CreatePrediction("10.0.0.5", 40000);
  plugin->SetTransferParameters(prediction, setup.structure, setup.type, setup.mode, 0);
  std::unique_ptr<FtpDataConnection> connection = TryBindDataConnection(
      plugin.get(), &host, "10.0.0.5", 40000, 0, setup.maxMilliseconds, setup.maxSize);
  if (!connection) std::abort();
  plugin->AddConnection(connection.get());
  const auto activate = [&] {
    if (!plugin) return;
    plugin->SetUrlAndOffset(prediction, setup.startOffset, "10.0.0.5/f");
    plugin->ActivatePrediction(prediction);
  };
  int32_t id = 0;
  int32_t result = 0;
  if (setup.activateAt == 0) {
    activate();
    frame::DetectEntry(connection.get(), 2, nullptr, 0, &id, &result, prtc_piFtp);
    if (result != prtc_dcProtocolDetected) std::abort();
  }

  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i == setup.eventAt && plugin) {
      if (setup.event == 1) plugin->SetUrlAndOffset(prediction, -1, "10.0.0.5/g");
      if (setup.event == 2) {
        plugin->MarkReinitialized(prediction);
        out.reinitialized = true;
      }
      if (setup.event == 3) {
        prediction.Abandon();  // the predictions go with the plug-in context
        plugin.reset();
      }
    }
    const prtc::fuzz::Chunk& c = chunks[i];
    out.sent[3 - c.direction].append(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    if (setup.activateAt != 0 && connection->m_processMode == 0) {
      // In detection: the host forwards the chunk itself.
      if (i == setup.activateAt) activate();
      frame::DetectEntry(connection.get(), c.direction, c.bytes.data(), uint32_t(c.bytes.size()), &id,
                         &result, prtc_piFtp);
      const bool detected = result == prtc_dcProtocolDetected;
      if ((detected && i < setup.activateAt) || (!detected && i == setup.activateAt && plugin)) std::abort();
      host.toSide[3 - c.direction].append(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
      continue;
    }
    if (connection->m_processMode == prtc_pmExitProcessMode) {
      // Given up: the host forwards the connection's chunks itself.
      out.processing = false;
      host.toSide[3 - c.direction].append(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
      continue;
    }
    frame::ProcessEntry(connection.get(), c.direction, c.bytes.data(), uint32_t(c.bytes.size()),
                        &FuzzSendBack, &FuzzAnalyze);
    // An undecided call (a malformed unit, bytes after the end of file) loses the framing at
    // a place that depends on the cut.
    if (connection->m_passCounter != 0) out.steady = false;
  }
  if (setup.activateAt >= chunks.size()) activate();  // the activation comes after the whole transfer
  if (connection->m_processMode == prtc_pmExitProcessMode) out.processing = false;
  connection->Cleanup(2, &FuzzSendBack, &FuzzAnalyze);
  connection.reset();
  prediction.Reset();

  const bool cut = host.blocked || out.reinitialized;
  for (int side = 1; side <= 2; ++side) {
    if (cut ? !IsPrefix(host.toSide[side], out.sent[side]) : host.toSide[side] != out.sent[side]) {
      fprintf(stderr, "side %d sent %zu got %zu blocked %d reqs %u mode %d\n", side, out.sent[side].size(),
              host.toSide[side].size(), int(host.blocked), host.requests, setup.mode);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const int32_t kTypes[] = {kTypeImage, kTypeAscii | kTypeNonPrint, kTypeEbcdic, kTypeLocal};
  const uint32_t cachingKind = (data[0] >> 5) & 3;
  Setup setup{};
  setup.mode = data[0] & 3;
  setup.structure = (data[0] >> 2) & 1;
  setup.type = kTypes[(data[0] >> 3) & 3];
  setup.maxSize = cachingKind & 1 ? 64u * (data[1] + 1u) : 0;
  setup.maxMilliseconds = cachingKind & 2 ? 60000u : 0;
  setup.verdictKind = data[2] % 3;
  setup.verdictAt = (data[2] >> 2) & 7;
  setup.eventAt = data[3];
  setup.event = data[4] & 3;  // 0 none, 1 new file, 2 REIN, 3 plug-in context first
  setup.startOffset = data[5] & 1 ? int32_t(data[5]) * 100 : -1;
  setup.activateAt = (data[4] >> 2) & 7;

  const auto chunks = prtc::fuzz::ParseChunkScript(std::span<const uint8_t>(data + 6, size - 6));
  Outcome cut;
  RunTransfer(setup, chunks, cut);
  if (setup.verdictKind != 0 || (setup.event != 0 && setup.eventAt < chunks.size())) return 0;
  // A transfer goes one way; bytes from both sides make one file whose order between the sides
  // follows the calls, so the property is checked on one-way transfers.
  size_t forwarded = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].direction != chunks.front().direction) return 0;
    if (i < setup.activateAt) forwarded += chunks[i].bytes.size();
  }
  // Beyond the keep cap the forwarded bytes leave a gap in the file.
  if (forwarded > kForwardedKeepCap) return 0;

  // The same transfer in one chunk.
  std::vector<std::pair<int32_t, std::string>> runs;
  for (const prtc::fuzz::Chunk& c : chunks) {
    if (runs.empty() || runs.back().first != c.direction) runs.emplace_back(c.direction, std::string());
    runs.back().second.append(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
  }
  std::vector<prtc::fuzz::Chunk> joined;
  for (const auto& [direction, bytes] : runs) {
    joined.push_back({direction, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
  }
  Outcome whole;
  Setup first = setup;
  first.activateAt = 0;
  RunTransfer(first, joined, whole);
  if (cut.processing && whole.processing && cut.steady && whole.steady &&
      (cut.host.content != whole.host.content || cut.host.kinds != whole.host.kinds)) {
    fprintf(stderr, "joined chunks gave other analysis: content %zu / %zu bytes, kinds %s / %s\n",
            cut.host.content.size(), whole.host.content.size(), cut.host.kinds.c_str(),
            whole.host.kinds.c_str());
    std::abort();
  }
  return 0;
}
