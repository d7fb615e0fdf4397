// Reads one capture file (pcap or pcapng, through libpcap), decodes each frame in place,
// reassembles every TCP connection per direction and feeds the engine in capture order. The file
// is streamed: only the connections alive and their out-of-order segments are held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "connection_record.h"
#include "engine.h"

namespace prtc::replay {

struct ReadProgress {
  std::string file;
  uint64_t bytesRead = 0;
  uint64_t fileSize = 0;
  uint64_t packets = 0;
  size_t openConnections = 0;
};

struct ReaderSettings {
  // Out-of-order bytes held for one direction before the missing bytes are taken as lost.
  uint32_t maxOutOfOrderBytes = 1u << 20;
  // Called now and then while reading (on the reading thread); may be empty.
  std::function<void(const ReadProgress&)> progress;
};

// Replays the file into the engine: BeginFile, the connections, EndFile. The result tells whether
// the file was read to its end; what was read before a fault is replayed and reported.
FileResult ReplayCaptureFile(const std::string& path, Engine& engine,
                             const ReaderSettings& settings = {});

// Which end of a connection seen without its handshake is the server, from the ports alone:
// true when the first sender's port looks like the service port. (Exposed for tests.)
bool FirstSenderLooksLikeServer(uint16_t senderPort, uint16_t receiverPort);

}  // namespace prtc::replay
