// The FTP rows of the workload table: a control dialogue of commands and replies, one line per
// call, and RETR data in stream, block and compressed mode in 16 KiB chunks, without caching
// limits and with a size limit of 64 KiB (four chunks are held back, then analysed at once).
// The host lets everything pass; a verdict of 1 would block the transfer or the command rather
// than change a text, so FTP has no rewriting rows.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_ftp_session.h"
#include "bench_util.h"
#include "frame/entry_points.h"
#include "ftp/data_connection.h"
#include "ftp/prediction_base.h"
#include "prtc/prtc.h"

namespace {

using namespace prtc;
using namespace prtc::ftp;
using prtc::bench::RegisterTableWorkload;

using Control = prtc::bench::FtpControl;
using prtc::bench::BoundTransfer;

// Commands with their replies; CWD and CDUP send a URL check to the host.
const std::vector<std::pair<int32_t, std::string>> kDialogue = {
    {1, "CWD pub/releases\r\n"},      {2, "250 Directory successfully changed.\r\n"},
    {1, "PWD\r\n"},                   {2, "257 \"/pub/releases\" is the current directory\r\n"},
    {1, "TYPE I\r\n"},                {2, "200 Switching to Binary mode.\r\n"},
    {1, "SIZE archive-2026.tar.gz\r\n"}, {2, "213 104857600\r\n"},
    {1, "MDTM archive-2026.tar.gz\r\n"}, {2, "213 20261222120000\r\n"},
    {1, "NOOP\r\n"},                  {2, "200 NOOP ok.\r\n"},
    {1, "SYST\r\n"},                  {2, "215 UNIX Type: L8\r\n"},
    {1, "CDUP\r\n"},                  {2, "250 Directory successfully changed.\r\n"},
};

// A chunk of `size` bytes: the file itself (stream), whole blocks (block) or literal units of
// at most 127 bytes (compressed).
std::string Chunk(int32_t mode, size_t size) {
  return mode == kModeStream ? prtc::bench::FileBytes(size) : prtc::bench::FramedChunk(mode, size);
}

constexpr size_t kChunk = 16384;

// The ratio to memcpy a stream-mode row without caching should reach, per chunk size.
double StreamTarget(size_t chunkSize) { return chunkSize <= 1024 ? 0.5 : chunkSize <= 4096 ? 0.8 : 0.5; }

[[maybe_unused]] const bool kRegistered = [] {
  std::size_t dialogueBytes = 0;
  for (const auto& line : kDialogue) dialogueBytes += line.second.size();
  RegisterTableWorkload("FTP", "control dialogue, line per call", "no-op", "lines", dialogueBytes,
                        double(kDialogue.size()), dialogueBytes / kDialogue.size(), [] {
                          auto control = std::make_shared<Control>();
                          return [control] {
                            for (const auto& [direction, line] : kDialogue) control->Feed(direction, line);
                          };
                        });
  const std::pair<int32_t, const char*> modes[] = {
      {kModeStream, "stream"}, {kModeBlock, "block"}, {kModeCompressed, "compressed"}};
  for (const auto& [mode, name] : modes) {
    for (const size_t chunkSize : {size_t(1024), size_t(4096), kChunk}) {
      // Small chunks in stream mode only: the framed modes cost the same per byte at any size.
      if (chunkSize != kChunk && mode != kModeStream) continue;
      for (const bool limits : {false, true}) {
        const std::string workload = std::string("data ") + name + " " + std::to_string(chunkSize / 1024) +
                                     " KiB, " + (limits ? "64 KiB cache" : "no caching");
        const std::string chunk = Chunk(mode, chunkSize);
        RegisterTableWorkload("FTP", workload, "no-op", "chunks", chunk.size(), 1, chunk.size(),
                              [mode = mode, limits, chunk] {
                                auto transfer = std::make_shared<BoundTransfer>(mode, limits ? 3600000u : 0u,
                                                                                limits ? 65536u : 0u);
                                return [transfer, chunk] { transfer->Feed(chunk); };
                              })
            .target = mode == kModeStream && !limits ? StreamTarget(chunkSize) : 0;
      }
    }
  }
  return true;
}();

}  // namespace
