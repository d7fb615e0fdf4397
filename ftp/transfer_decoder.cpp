#include "ftp/transfer_decoder.h"

#include <algorithm>
#include <cstring>

#include "frame/diagnostics.h"
#include "frame/wire_reader.h"

namespace prtc::ftp {

namespace {

constexpr uint32_t kOutputSlack = 20480;

// Grows by half the capacity at least: content decoded for held bytes is appended call by call,
// and copying it again on each growth must cost amortised time linear in its length.
void Reserve(std::vector<uint8_t>& out, size_t more) {
  if (out.size() + more > out.capacity()) {
    out.reserve(std::max(out.size() + more + kOutputSlack, out.capacity() + out.capacity() / 2));
  }
}

void Append(std::vector<uint8_t>& out, const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;
  Reserve(out, length);
  out.insert(out.end(), bytes, bytes + length);
}

void AppendRun(std::vector<uint8_t>& out, uint8_t value, uint32_t length) {
  if (length == 0) return;
  Reserve(out, length);
  out.insert(out.end(), length, value);
}

void AppendLineEnd(std::vector<uint8_t>& out) {
  static const uint8_t kCrLf[2] = {'\r', '\n'};
  Append(out, kCrLf, 2);
}

// Record structure in block or compressed mode: 0xFF with 1, 2 or 3 ends a record, the file or
// both. Returns true when such a pair starts here.
bool RecordPair(const uint8_t* bytes, uint32_t count, bool& endOfRecord, bool& endOfFile) {
  if (count < 2 || bytes[0] != 0xFF || bytes[1] < 1 || bytes[1] > 3) return false;
  endOfRecord = (bytes[1] & 1) != 0;
  endOfFile = (bytes[1] & 2) != 0;
  return true;
}

void RecordMarker(RestartMarkerSink* markers, const uint8_t* text, uint32_t length,
                  uint32_t fileOffset, size_t decoded) {
  PRTC_LOG(LogChannel::Ftp, "DATA CONNECTION: Data is Marker - Adding it into the Markers List\n");
  if (markers != nullptr) {
    markers->OnRestartMarker(std::string_view(reinterpret_cast<const char*>(text), length),
                             fileOffset + static_cast<uint32_t>(decoded));
  }
}

DecodeOutcome Incomplete(DecodeOutcome outcome, uint32_t position, uint32_t size,
                         const std::vector<uint8_t>& output) {
  PRTC_LOG(LogChannel::Ftp, "DATA CONNECTION: Data is Incompleted (Uncompressing/Unblocking)\n");
  outcome.result = DecodeResult::kIncomplete;
  outcome.consumed = position;
  outcome.restLength = size - position;
  outcome.content = output.data();
  outcome.contentLength = static_cast<uint32_t>(output.size());
  return outcome;
}

// A malformed unit: the content decoded before it stays (the peer receives it, so it is
// analysed), and `consumed` says where the unit starts.
DecodeOutcome Malformed(std::vector<uint8_t>& output, uint32_t position = 0) {
  PRTC_DUMP(LogChannel::Ftp, "DC\\MALFORMED");
  PRTC_LOG(LogChannel::Ftp, "DATA CONNECTION: Data is malformed\n");
  DecodeOutcome outcome;
  outcome.consumed = position;
  outcome.content = output.data();
  outcome.contentLength = static_cast<uint32_t>(output.size());
  return outcome;
}

// The unit walk of block and compressed mode: record pairs (when `records`) are handled here,
// every other unit is parsed by `parse(bytes, left)` (a result with `status` and `consumed`)
// and decoded by `decode(unit, outcome)`. A unit cut short ends the walk incomplete, a
// malformed one ends it malformed.
template <class Parse, class Decode>
DecodeOutcome DecodeUnits(const uint8_t* data, uint32_t size, bool records,
                          std::vector<uint8_t>& output, Parse&& parse, Decode&& decode) {
  DecodeOutcome outcome;
  outcome.result = DecodeResult::kContent;
  uint32_t position = 0;
  while (position < size) {
    const uint8_t* unit = data + position;
    const uint32_t left = size - position;
    bool endOfRecord = false;
    bool endOfFile = false;
    if (records && RecordPair(unit, left, endOfRecord, endOfFile)) {
      if (endOfRecord) AppendLineEnd(output);
      outcome.endOfFile |= endOfFile;
      position += 2;
      if (outcome.endOfFile) break;
      continue;
    }
    // A last 0xFF may begin a record pair: what it is waits for the next byte, so the cut of
    // the stream cannot change the decoding.
    if (records && left == 1 && unit[0] == 0xFF) return Incomplete(outcome, position, size, output);
    const auto parsed = parse(unit, left);
    if (parsed.status == UnitStatus::kIncomplete) return Incomplete(outcome, position, size, output);
    if (parsed.status != UnitStatus::kOk) return Malformed(output, position);
    decode(parsed, outcome);
    position += parsed.consumed;
    // Bytes behind the end of file are no content of the file, in this call as in later ones.
    if (outcome.endOfFile) break;
  }
  outcome.consumed = size;
  return outcome;
}

DecodeOutcome DecodeBlocks(const uint8_t* data, uint32_t size, bool records, uint32_t fileOffset,
                           RestartMarkerSink* markers, std::vector<uint8_t>& output) {
  const auto parse = [](const uint8_t* unit, uint32_t left) { return ParseBlockHeader(unit, left); };
  const auto decode = [&](const BlockHeader& block, DecodeOutcome& outcome) {
    // Only the first descriptor bit found counts: end of record, marker, errors, end of file.
    const uint8_t d = block.descriptor;
    if (d & kDescEndOfRecord) {
      Append(output, block.data, block.dataLength);
    } else if (d & kDescRestartMarker) {
      RecordMarker(markers, block.data, block.dataLength, fileOffset, output.size());
    } else if (d & kDescSuspectedErrors) {
      PRTC_LOG(LogChannel::Ftp, "DATA CONNECTION: Data is Error Block\n");
    } else if (d & kDescEndOfFile) {
      PRTC_LOG(LogChannel::Ftp, "DATA CONNECTION: This is the last block of the file (check #2)\n");
      Append(output, block.data, block.dataLength);
      outcome.endOfFile = true;
    } else {
      Append(output, block.data, block.dataLength);
    }
  };
  return DecodeUnits(data, size, records, output, parse, decode);
}

DecodeOutcome DecodeCompressed(const uint8_t* data, uint32_t size, bool records, uint8_t filler,
                               uint32_t fileOffset, RestartMarkerSink* markers,
                               std::vector<uint8_t>& output) {
  const auto parse = [filler](const uint8_t* unit, uint32_t left) {
    return ParseCompressedUnit(unit, left, filler);
  };
  const auto decode = [&](const CompressedUnit& parsed, DecodeOutcome& outcome) {
    switch (parsed.kind) {
      case CompressedKind::kLiteral:
        Append(output, parsed.data, parsed.length);
        break;
      case CompressedKind::kRepeat:
        AppendRun(output, parsed.repeated, parsed.length);
        break;
      case CompressedKind::kFiller:
        AppendRun(output, filler, parsed.length);
        break;
      case CompressedKind::kEscape: {
        const uint8_t d = parsed.descriptor;
        if (d & kDescEndOfRecord) {
          AppendLineEnd(output);
          // End of record together with a marker: the marker's offset includes the line end.
          if (d & kDescRestartMarker) {
            RecordMarker(markers, parsed.data, parsed.length, fileOffset, output.size());
          }
        } else if (d & kDescRestartMarker) {
          RecordMarker(markers, parsed.data, parsed.length, fileOffset, output.size());
        } else if (d & kDescSuspectedErrors) {
          PRTC_LOG(LogChannel::Ftp, "DATA CONNECTION: Data is Error Block\n");
        } else if (d & kDescEndOfFile) {
          PRTC_LOG(LogChannel::Ftp,
                   "DATA CONNECTION: This is the last block of the file (check #2)\n");
          outcome.endOfFile = true;
        }
        break;
      }
    }
  };
  return DecodeUnits(data, size, records, output, parse, decode);
}

}  // namespace

uint8_t CompressedFiller(int32_t type) {
  if (type & kTypeEbcdic) return 0x40;
  if (type & (kTypeImage | kTypeLocal)) return 0x00;
  return ' ';
}

BlockHeader ParseBlockHeader(const uint8_t* bytes, uint32_t count) {
  BlockHeader header;
  if (bytes == nullptr || count == 0) return header;
  WireReader reader(bytes, count);
  uint8_t descriptor = 0;
  uint16_t length = 0;
  if (!reader.ReadU8(descriptor) || !reader.ReadU16(length, ByteOrder::kBig)) {
    header.status = UnitStatus::kIncomplete;
    return header;
  }
  header.descriptor = descriptor;
  if (descriptor & kDescUndefined) {
    header.status = UnitStatus::kInvalid;
    return header;
  }
  uint32_t n = length;
  if (!reader.ReadBytes(n, header.data)) {
    header.status = UnitStatus::kIncomplete;
    return header;
  }
  header.status = UnitStatus::kOk;
  header.dataLength = n;
  header.consumed = count - reader.Remaining();
  return header;
}

CompressedUnit ParseCompressedUnit(const uint8_t* bytes, uint32_t count, uint8_t /*filler*/) {
  CompressedUnit unit;
  if (bytes == nullptr || count == 0) return unit;
  WireReader reader(bytes, count);
  uint8_t first = 0;
  reader.ReadU8(first);
  unit.status = UnitStatus::kIncomplete;
  if (first >= 0xC0) {
    unit.kind = CompressedKind::kFiller;
    unit.length = first & 0x3F;
  } else if (first >= 0x80) {
    unit.kind = CompressedKind::kRepeat;
    unit.length = first & 0x3F;
    if (!reader.ReadU8(unit.repeated)) return unit;
  } else if (first != 0) {
    unit.kind = CompressedKind::kLiteral;
    uint32_t n = first;
    if (!reader.ReadBytes(n, unit.data)) return unit;
    unit.length = n;
  } else {
    unit.kind = CompressedKind::kEscape;
    if (!reader.ReadU8(unit.descriptor)) return unit;
    if (unit.descriptor & kDescUndefined) {
      unit.status = UnitStatus::kInvalid;
      return unit;
    }
    if (unit.descriptor & kDescRestartMarker) {
      uint16_t length = 0;
      if (!reader.ReadU16(length, ByteOrder::kBig)) return unit;
      uint32_t n = length;
      if (!reader.ReadBytes(n, unit.data)) return unit;
      unit.length = n;
    }
  }
  unit.status = UnitStatus::kOk;
  unit.consumed = count - reader.Remaining();
  return unit;
}

uint32_t ParseRecordStream(const uint8_t* bytes, uint32_t count, std::vector<uint8_t>& out) {
  uint32_t flags = 0;
  if (bytes == nullptr) return flags;
  uint32_t position = 0;
  while (position < count) {
    // Copy the run up to the next escape byte at once.
    const void* escape = std::memchr(bytes + position, 0xFF, count - position);
    const uint32_t runEnd =
        escape ? static_cast<uint32_t>(static_cast<const uint8_t*>(escape) - bytes) : count;
    Append(out, bytes + position, runEnd - position);
    position = runEnd;
    if (position == count) break;
    if (position + 1 == count) {
      flags |= kRecordIncomplete;
      break;
    }
    const uint8_t code = bytes[position + 1];
    if (code == 0xFF) {
      AppendRun(out, 0xFF, 1);
    } else if (code >= 1 && code <= 3) {
      if (code & 1) {
        AppendLineEnd(out);
        flags |= kRecordEndOfRecord;
      }
      if (code & 2) {
        flags |= kRecordEndOfFile;
        break;  // the bytes behind it are no content of the file
      }
    } else {
      // Not a control pair: both bytes are data.
      Append(out, bytes + position, 2);
    }
    position += 2;
  }
  return flags;
}

namespace {

// Decodes `data` (`size` bytes, at least one) behind the content already in `output`.
DecodeOutcome DecodeFramed(const uint8_t* data, uint32_t size, const TransferParameters& parameters,
                           uint32_t fileOffset, RestartMarkerSink* markers,
                           std::vector<uint8_t>& output) {
  const bool records = parameters.structure == kStructureRecord;
  if (parameters.mode == kModeBlock) {
    return DecodeBlocks(data, size, records, fileOffset, markers, output);
  }
  if (parameters.mode == kModeCompressed) {
    return DecodeCompressed(data, size, records, CompressedFiller(parameters.type), fileOffset,
                            markers, output);
  }
  DecodeOutcome outcome;
  outcome.result = DecodeResult::kContent;
  const uint32_t flags = ParseRecordStream(data, size, output);
  outcome.consumed = size;
  if (flags & kRecordEndOfFile) {
    PRTC_LOG(LogChannel::Ftp, "DATA CONNECTION: This is the last block of the file (check #1)\n");
    outcome.endOfFile = true;
  }
  if (flags & kRecordIncomplete) {
    PRTC_LOG(LogChannel::Ftp, "DATA CONNECTION: Data is incompleted (Unrecording)\n");
    outcome.result = DecodeResult::kIncomplete;
    outcome.consumed = size - 1;
    outcome.restLength = 1;
  }
  return outcome;
}

}  // namespace

DecodeOutcome DecodeTransferData(const uint8_t* data, uint32_t size,
                                 const TransferParameters& parameters, uint32_t fileOffset,
                                 RestartMarkerSink* markers, std::vector<uint8_t>& output,
                                 uint32_t resumeAt) {
  const bool framed = parameters.mode == kModeBlock || parameters.mode == kModeCompressed ||
                      (parameters.structure == kStructureRecord && parameters.mode != kModeDeflate);
  if (!framed || resumeAt >= size) resumeAt = 0;
  if (resumeAt == 0) output.clear();
  if (data == nullptr || size == 0) {
    output.clear();
    return Malformed(output);
  }
  if (!framed) {
    // Stream mode with file structure, and deflate: the bytes are the content.
    DecodeOutcome outcome;
    outcome.result = DecodeResult::kContent;
    outcome.content = data;
    outcome.contentLength = size;
    outcome.consumed = size;
    PRTC_LOG(LogChannel::Ftp, "DATA CONNECTION: Completed\n");
    return outcome;
  }
  DecodeOutcome outcome =
      DecodeFramed(data + resumeAt, size - resumeAt, parameters, fileOffset, markers, output);
  if (outcome.result == DecodeResult::kMalformed) {
    outcome.consumed += resumeAt;
    return outcome;
  }
  if (outcome.result != DecodeResult::kIncomplete) {
    outcome.result = outcome.endOfFile ? DecodeResult::kEndOfFile : DecodeResult::kContent;
  }
  // The outcome speaks of all of `data`.
  outcome.consumed += resumeAt;
  outcome.content = output.data();
  outcome.contentLength = static_cast<uint32_t>(output.size());
  PRTC_LOG(LogChannel::Ftp, "DATA CONNECTION: Completed\n");
  return outcome;
}

}  // namespace prtc::ftp
