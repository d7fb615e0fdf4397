// What a replay records about one connection: who it joins, what the host and the library did
// with it, in order. Both report formats are rendered from this record.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "host/records.h"
#include "prtc/prtc.h"

namespace prtc::replay {

// Sides as the host numbers them: 1 client, 2 server. Arrays below are indexed by side.
constexpr int32_t kClient = 1;
constexpr int32_t kServer = 2;
inline const char* SideName(int32_t side) { return side == kClient ? "client" : "server"; }

// Names of the host contract's codes as the reports spell them.
inline std::string ProcessModeName(uint32_t mode) {
  switch (mode) {
    case 0: return "none";
    case prtc_pmProcessModeOn: return "process-mode-on";
    case prtc_pmExitProcessMode: return "exit-process-mode";
    case prtc_pmDataBlocked: return "data-blocked";
    default: return "0x" + [&] {
      static const char* digits = "0123456789abcdef";
      std::string hex;
      for (int shift = 28; shift >= 0; shift -= 4) hex += digits[(mode >> shift) & 15];
      return hex;
    }();
  }
}
inline const char* BlockKindName(uint32_t kind) {
  switch (kind) {
    case prtc_bkStart: return "start";
    case prtc_bkRegular: return "regular";
    case prtc_bkLast: return "last";
    default: return "other";
  }
}

struct Endpoint {
  std::string address;  // textual IPv4 or IPv6 address
  uint16_t port = 0;
};

struct ConnectionMeta {
  uint64_t id = 0;        // 1, 2, ... across the whole run
  std::string file;       // capture it came from
  Endpoint client;
  Endpoint server;
  bool ipv6 = false;
  bool midStream = false;        // no handshake seen
  std::string serverChosenBy;    // "syn", "port", "first-sender"
  double startTime = 0;          // capture time of the first packet, seconds
};

// Connection set-up of one protocol.
struct InitEvent {
  std::string protocol;
  int32_t status = 0;   // ConnectionInit's return value
  bool created = false; // a library connection was written
};

// A protocol's final detection answer (detected or unknown).
struct DetectEvent {
  std::string protocol;
  int32_t result = 0;
  int32_t protocolId = -1;
  uint64_t chunks = 0;  // detection calls made on the connection so far
};

struct ModeEvent {
  uint32_t from = 0;
  uint32_t to = 0;
  uint64_t chunk = 0;   // chunks of the connection handled so far
};

struct FtpEvent {
  int32_t direction = 0;
  host::FtpRequest request;   // content is cleared; contentSize keeps its length
  uint64_t contentSize = 0;
  uint32_t hostFileContextReturned = 0;
  int32_t verdict = 0;
  std::string rule;           // the policy option that decided a non-zero verdict
  // Content blocks: bytes the capture missed from the sending side before this block (the
  // library cannot be told, so its offsets from the hole on are short by this much and the file
  // is incomplete).
  uint64_t missingBefore = 0;
  // Content flagged as deflated (MODE Z): what the host inflated it to (the policy matched the
  // inflated bytes); inflateFailed when the stream does not inflate.
  uint64_t inflatedSize = 0;
  bool inflateFailed = false;
};

struct ImEvent {
  int32_t direction = 0;
  host::ImRequest request;
  std::vector<std::string> textsAfter;
  int32_t verdict = 0;
};

// Bytes missing from the capture in one direction; what follows is still delivered.
struct GapEvent {
  int32_t side = 0;     // side the bytes came from
  uint64_t offset = 0;  // position in that side's stream where the gap starts
  uint64_t bytes = 0;
};

// A fault of the library in the callback arguments, or of the host's own bookkeeping.
struct ViolationEvent {
  std::string text;
};

// Delivered against captured bytes, for one destination side.
struct TransparencyEvent {
  int32_t side = 0;        // destination side
  bool identical = true;
  bool explained = false;  // a difference that a verdict or a rule of the library explains
  uint64_t offset = 0;     // first differing byte
  std::string reason;      // what explains it, or what the difference is
  std::string captured;    // a few bytes from the offset, raw
  std::string delivered;
};

using Event = std::variant<InitEvent, DetectEvent, ModeEvent, FtpEvent, ImEvent, GapEvent,
                           ViolationEvent, TransparencyEvent>;

struct ConnectionSummary {
  std::string protocol;           // recognising protocol, empty when none
  uint64_t detectedAfter = 0;     // chunks until recognised
  std::string closeReason;        // "fin", "rst", "end of capture", ...
  std::string finalState;         // "forwarding", "processing", "blocked", ...
  uint64_t chunks[3] = {0, 0, 0};     // chunks from each side
  uint64_t bytesIn[3] = {0, 0, 0};    // captured bytes from each side
  uint64_t bytesOut[3] = {0, 0, 0};   // bytes delivered to each side
  uint64_t byLibrary[3] = {0, 0, 0};  // of bytesOut: delivered through SendBack
  uint64_t gaps = 0;
  uint64_t eventsDropped = 0;     // events beyond the per-connection cap
  bool transparencyFailed = false;
};

struct ConnectionRecord {
  ConnectionMeta meta;
  std::vector<Event> events;
  ConnectionSummary summary;
};

// One capture file's outcome.
struct FileResult {
  std::string file;
  bool usable = true;      // false: the file could not be read to its end
  std::string error;       // one line: what is wrong
  uint64_t packets = 0;
  uint64_t bytes = 0;      // bytes of the file read
  uint64_t tcpPackets = 0;
  uint64_t skippedPackets = 0;  // not TCP, not IP, malformed
  uint64_t connections = 0;
  double seconds = 0;      // wall-clock time of the replay
};

struct RunSummary {
  std::vector<FileResult> files;
  uint64_t connections = 0;
  uint64_t recognised = 0;
  uint64_t transparencyFailures = 0;
  uint64_t payloadBytes = 0;   // captured TCP payload bytes
  double seconds = 0;
  std::vector<std::string> protocols;  // the protocols driven, in order
  std::vector<std::string> skipped;    // named protocols the library does not have
};

}  // namespace prtc::replay
