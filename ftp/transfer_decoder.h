#pragma once
// Removes the framing of FTP block mode, compressed mode and record structure from the bytes of
// a data connection, so that the file content can be handed to the host. The received bytes are
// never changed: they are what the data connection delivers; the decoded content is a view (the
// input itself in stream and deflate mode) or a copy in the caller's output buffer.
//
// Output cap: a compressed unit of one or two bytes expands to at most 63 bytes, so one call's
// decoded content is at most 63 times its input, and its input is bounded by the hold-back cap
// of the connection.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ftp/transfer_parameters.h"

namespace prtc::ftp {

// Block and escape descriptor bits.
inline constexpr uint8_t kDescEndOfRecord = 0x80;
inline constexpr uint8_t kDescEndOfFile = 0x40;
inline constexpr uint8_t kDescSuspectedErrors = 0x20;
inline constexpr uint8_t kDescRestartMarker = 0x10;
// Bits no descriptor may carry.
inline constexpr uint8_t kDescUndefined = 0x0F;

enum class DecodeResult : int32_t {
  kMalformed = -2,   // a unit is invalid; the content before it is given, `consumed` is where it starts
  kIncomplete = -1,  // a unit is cut; the rest from `consumed` on is not decoded yet
  kContent = 0,
  kEndOfFile = 1,
};

// Receives the restart markers found while decoding: the marker text and the file offset reached
// before it.
class RestartMarkerSink {
 public:
  virtual void OnRestartMarker(std::string_view marker, uint32_t fileOffset) = 0;

 protected:
  ~RestartMarkerSink() = default;
};

struct DecodeOutcome {
  DecodeResult result = DecodeResult::kMalformed;
  // True when an end of file was seen; the bytes behind it are not decoded (no content).
  bool endOfFile = false;
  // Decoded content: points into the input (stream and deflate mode) or into the output buffer.
  const uint8_t* content = nullptr;
  uint32_t contentLength = 0;
  // Input bytes up to the end of the last complete unit; on kIncomplete the rest starts here.
  uint32_t consumed = 0;
  uint32_t restLength = 0;
};

// Decodes one buffer of received bytes. `output` is the caller's reusable content buffer (its
// contents are replaced). `markers` may be null.
//
// `resumeAt` > 0 resumes an earlier decoding of the same bytes: the first `resumeAt` bytes of
// `data` are whole units decoded before (no end of file among them), `output` still holds their
// content, and only the bytes from `resumeAt` on are decoded and appended to it. The outcome is
// the one of decoding all of `data` from its start.
DecodeOutcome DecodeTransferData(const uint8_t* data, uint32_t size,
                                 const TransferParameters& parameters, uint32_t fileOffset,
                                 RestartMarkerSink* markers, std::vector<uint8_t>& output,
                                 uint32_t resumeAt = 0);

// The filler byte of compressed mode for a representation type.
uint8_t CompressedFiller(int32_t type);

// --- the unit parsers ---
enum class UnitStatus { kOk, kNoInput, kIncomplete, kInvalid };

// A block-mode block: descriptor, 16-bit big-endian count, data.
struct BlockHeader {
  UnitStatus status = UnitStatus::kNoInput;
  uint8_t descriptor = 0;
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  uint32_t consumed = 0;
};
BlockHeader ParseBlockHeader(const uint8_t* bytes, uint32_t count);

enum class CompressedKind {
  kLiteral,  // `data` points at `length` literal bytes
  kRepeat,   // `repeated` repeated `length` times
  kFiller,   // the filler repeated `length` times
  kEscape,   // `descriptor`; a marker's text in `data`/`length`
};
struct CompressedUnit {
  UnitStatus status = UnitStatus::kNoInput;
  CompressedKind kind = CompressedKind::kLiteral;
  uint8_t descriptor = 0;
  uint8_t repeated = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t consumed = 0;
};
CompressedUnit ParseCompressedUnit(const uint8_t* bytes, uint32_t count, uint8_t filler);

// Record structure in stream mode; flags of the result.
inline constexpr uint32_t kRecordEndOfFile = 0x02;
inline constexpr uint32_t kRecordIncomplete = 0x20;
inline constexpr uint32_t kRecordEndOfRecord = 0x40;
// Appends the data of a record stream to `out` (an end of record as CR LF); a final lone 0xFF is
// left out and reported as incomplete.
uint32_t ParseRecordStream(const uint8_t* bytes, uint32_t count, std::vector<uint8_t>& out);

}  // namespace prtc::ftp
