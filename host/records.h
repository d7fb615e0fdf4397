// Plain C++ values the host simulator records: deliveries and decoded analysis requests.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace prtc::host {

// Byte strings are held in std::string (binary-safe, easy to compare with literals).
using Bytes = std::string;

enum class DeliverySource {
  Library,        // handed to SendBack by the library
  HostForwarded,  // forwarded by the host itself (detection, unknown protocol, exit process mode)
};

struct Delivery {
  DeliverySource source = DeliverySource::Library;
  int32_t side = 0;          // destination: 1 client, 2 server
  uint32_t processMode = 0;  // as passed to SendBack; 0 for host-forwarded chunks
  Bytes bytes;
  std::thread::id thread;
};

// A chunk the host dropped after the library reported prtc_pmDataBlocked.
struct DroppedChunk {
  int32_t direction = 0;  // side the chunk came from
  Bytes bytes;
};

// Decoded SAnalyzeBlockFTP.
struct FtpRequest {
  uint32_t hostFileContext = 0;
  uint32_t fileId = 0;
  std::string url;
  bool hasContent = false;  // content pointer was not null
  Bytes content;
  uint32_t urlCheck = 0;
  uint32_t fileOffset = 0;
  uint32_t blockKind = 0;
  uint32_t deflateMode = 0;
};

// A rendered party name of SAnalyzeBlock3.
struct ImParty {
  std::string text;     // read up to the zero terminator
  uint32_t length = 0;  // length field as passed
  uint16_t charset = 0;
};

struct ImField {
  std::string name;
  std::string text;  // normalised text as handed to the host
  uint32_t contentType = 0;
  uint32_t messageFormat = 0;
  uint16_t charset = 0;
};

// Decoded SAnalyzeBlock3 (one group of texts).
struct ImRequest {
  ImParty sender;
  ImParty recipient;
  std::vector<ImField> fields;
};

enum class RecordKind { Ftp, Im, Unknown };

struct AnalyzeEvent {
  RecordKind kind = RecordKind::Unknown;
  int32_t direction = 0;
  uint32_t recordSize = 0;
  int32_t verdict = 0;
  FtpRequest ftp;                        // kind Ftp
  uint32_t hostFileContextReturned = 0;  // kind Ftp: the field after the policy ran
  ImRequest im;                          // kind Im
  std::vector<std::string> textsAfter;   // kind Im: texts after the policy ran
  std::string problem;                   // kind Unknown: why the record was not decoded
  std::thread::id thread;
};

}  // namespace prtc::host
