#include "icq/http_transport.h"

#include <algorithm>
#include <functional>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "frame/wire_reader.h"
#include "icq/flap.h"
#include "icq/icq_connection.h"
#include "icq/snac_dispatch.h"
#include "icq/web_api.h"
#include "im/analysis_request.h"

namespace prtc::icq {

namespace {
#define ICQ_LOG(...) PRTC_LOG(LogChannel::Icq, __VA_ARGS__)

constexpr uint16_t kWrapperVersion = 0x0443;
constexpr uint16_t kWrapperData = 5;
constexpr uint32_t kWrapperMinHeader = 12;

// One HTTP wrapper of the OSCAR HTTP proxy protocol; offsets are into the main data.
struct Wrapper {
  uint32_t start = 0;
  uint16_t length = 0;  // bytes after the length field
  uint16_t type = 0;
  uint32_t headerSize = 0;
  uint32_t dataStart = 0;
  uint32_t dataLength = 0;

  uint32_t End() const { return start + 2 + length; }
};

enum class WrapperRead { kOk, kMalformed, kIncomplete };

// Reads the wrapper at `start`, with the bytes up to `end` available.
WrapperRead ReadWrapper(const uint8_t* data, uint32_t start, uint32_t end, Wrapper& w) {
  if (start >= end) return WrapperRead::kMalformed;
  WireReader reader(data + start, end - start);
  uint16_t version = 0, unused = 0, flags = 0;
  if (!reader.Has(kWrapperMinHeader)) return WrapperRead::kMalformed;
  reader.ReadU16(w.length);
  reader.ReadU16(version);
  reader.ReadU16(w.type);
  reader.ReadU16(unused);
  reader.ReadU16(flags);
  if (version != kWrapperVersion || w.type < 2 || w.type > 5 || (flags != 0 && flags != 0x8000)) {
    return WrapperRead::kMalformed;
  }
  w.start = start;
  w.headerSize = w.type == 2 ? 12 : 14;
  if (uint32_t(w.length) + 2 < w.headerSize) return WrapperRead::kMalformed;
  w.dataStart = start + w.headerSize;
  w.dataLength = uint32_t(w.length) + 2 - w.headerSize;
  if (uint32_t(w.length) + 2 > end - start) return WrapperRead::kIncomplete;
  return WrapperRead::kOk;
}

// A FLAP frame whose data lies within `left` bytes.
bool FlapComplete(const uint8_t* p, uint32_t left, FlapHeader& header) {
  WireReader reader(p, left);
  return ReadFlapHeader(reader, header) && reader.Remaining() >= header.dataLength;
}
// Channel 2 with a readable SNAC of a non-zero family.
bool FlapCarriesSnac(const uint8_t* p, const FlapHeader& header) {
  if (header.channel != 2) return false;
  WireReader reader(p + kFlapHeaderSize, header.dataLength);
  SnacHeader snac;
  return ReadSnacHeader(reader, snac) && snac.family != 0;
}

// Empties what the request holds so far (texts and lengths).
void ClearRequest(AnalysisRequest& request) {
  request.textFields.clear();
  request.fieldSenders.clear();
  request.fieldRecipients.clear();
  request.currentLengthField = nullptr;
  request.lengthFields.clear();
}

uint32_t OffsetOf(IcqProtocollerContext& c, const uint8_t* p) { return uint32_t(p - c.m_data.Data()); }
bool InMain(IcqProtocollerContext& c, const uint8_t* p) {
  const uint8_t* base = c.m_data.Data();
  return p != nullptr && base != nullptr && std::less_equal<const uint8_t*>()(base, p) &&
         std::less<const uint8_t*>()(p, base + c.m_data.Size());
}

// Parses the message at `offset` again (after its bytes were moved or rewritten).
bool Reparse(IcqProtocollerContext& c, HttpMessage& message, uint32_t offset, int32_t direction) {
  if (offset >= c.m_data.Size()) return false;
  return message.Parse(c.m_data.Data() + offset, c.m_data.Size() - offset, direction == Side::kServer, true,
                       kAcceptCompleteOnly) == kHttpComplete;
}

// Removes `count` bytes at `at` from the main data; the freed tail becomes zero bytes again.
void RemoveBytes(IcqProtocollerContext& c, uint32_t at, uint32_t count) { c.m_data.Erase(at, count); }

// Registers the body's length: the Content-Length value, or for the JSON interface without one,
// digits of the main data's size written into the spare zero bytes behind it.
LengthField* RegisterBodyLength(IcqProtocollerContext& c, const HttpMessage& message, int32_t mode) {
  AnalysisRequest& request = c.Request();
  const HttpItem* header = message.FindHeader("Content-Length");
  if (header != nullptr && header->valueLength > 0) {
    request.currentLengthField = AddLengthField(request, nullptr, header->value, 1, header->valueLength, false);
    return request.currentLengthField;
  }
  if (mode != kModeJson) return nullptr;
  const std::string digits = std::to_string(c.m_data.Size());
  const uint32_t at = c.m_data.Size() + 1;
  if (c.m_data.Capacity() < at + digits.size() + 1) return nullptr;  // no spare bytes after a rewrite
  std::memcpy(c.m_data.Data() + at, digits.data(), digits.size());
  request.currentLengthField =
      AddLengthField(request, nullptr, c.m_data.Data() + at, 1, uint32_t(digits.size()), false);
  return request.currentLengthField;
}

// Merges the message at `offset` into the base message that ends with the incomplete data
// wrapper at `wrapper`: this message's head and first wrapper header go, the base wrapper and
// the base's Content-Length grow. On success both messages describe the merged one.
bool Merge(IcqProtocollerContext& c, uint32_t wrapperOffset, uint32_t offset, int32_t direction) {
  HttpTransportState& t = c.transport;
  HttpMessage& base = t.baseMessage;
  HttpMessage& message = *c.httpMessage;
  uint8_t* data = c.m_data.Data();
  if (!base.valid || !message.valid || base.data != data + t.baseOffset || message.data != data + offset ||
      t.baseOffset + base.totalLength != offset || wrapperOffset >= c.m_data.Size()) {
    return false;
  }
  const uint32_t baseEnd = offset;
  Wrapper first, next;
  if (wrapperOffset < OffsetOf(c, base.body) ||
      ReadWrapper(data, wrapperOffset, baseEnd, first) == WrapperRead::kMalformed || first.End() != baseEnd) {
    return false;
  }
  // The continuation is this message's first wrapper, a data wrapper within its body.
  const uint32_t bodyStart = OffsetOf(c, message.body);
  if (ReadWrapper(data, bodyStart, offset + message.totalLength, next) != WrapperRead::kOk ||
      next.type != kWrapperData) {
    return false;
  }
  const uint32_t united = uint32_t(first.length) + next.dataLength;
  const HttpItem* contentLength = base.FindHeader("Content-Length");
  if (united > 0xFFFF || contentLength == nullptr || contentLength->valueLength == 0) return false;
  const uint32_t newBody = base.contentLength + message.contentLength - next.headerSize;
  const uint32_t removed = next.dataStart - baseEnd;
  // The Content-Length value may grow by up to 10 digits into the bytes the merge frees.
  if (c.m_data.Capacity() < c.m_data.Size() - removed + 11) return false;

  RemoveBytes(c, baseEnd, removed);
  StoreU16(data + wrapperOffset, uint16_t(united), ByteOrder::kBig);
  const uint32_t baseBody = OffsetOf(c, base.body);
  uint32_t growth = 0;
  base.SetContentLength(newBody, c.m_data.Size() - baseBody, growth);
  c.m_data.Extend(growth);
  if (!Reparse(c, base, t.baseOffset, direction) || !Reparse(c, message, t.baseOffset, direction)) return false;
  t.mergedStart = t.baseOffset;
  return true;
}

// Unites the data wrapper `next` with the one before it, `first`, within the message at
// `messageOffset`: `next`'s data follows `first`'s, and the Content-Length value shrinks.
bool Unite(IcqProtocollerContext& c, uint32_t messageOffset, const Wrapper& first, const Wrapper& next,
           int32_t direction) {
  HttpMessage& message = *c.httpMessage;
  const uint32_t united = uint32_t(first.length) + next.dataLength;
  if (next.start != first.End() || united > 0xFFFF || message.body == nullptr) return false;
  uint8_t* data = c.m_data.Data();
  RemoveBytes(c, next.start, next.headerSize);
  StoreU16(data + first.start, uint16_t(united), ByteOrder::kBig);
  uint32_t growth = 0;
  message.SetContentLength(message.contentLength - next.headerSize, 0, growth);
  return growth == 0 && Reparse(c, message, messageOffset, direction);
}

// Where the packet loop goes on after the message.
uint32_t MessageEnd(IcqProtocollerContext& c, uint32_t offset) {
  const HttpMessage* message = c.httpMessage.get();
  uint64_t end = uint64_t(offset) + 1;
  if (message != nullptr && InMain(c, message->data)) {
    end = uint64_t(OffsetOf(c, message->data)) + message->totalLength;
  } else if (message != nullptr) {
    end = uint64_t(offset) + std::max<uint32_t>(1, message->wireLength);
  }
  return uint32_t(std::min<uint64_t>(end, c.m_data.Size()));
}

// Merges the message at `offset` into the held base message whose cut data wrapper it
// continues; `offset` becomes the merged message's start. False when they cannot be merged:
// the message then goes on unanalysed, and on the client side the held-back one goes as it is.
bool MergeWithBase(IcqProtocollerContext& c, int32_t direction, uint32_t& offset) {
  HttpTransportState& t = c.transport;
  ICQ_LOG("HTTP packets needs to be merged - merging...\r\n");
  const uint32_t wrapper = c.mergeWrapper;
  c.mergeWrapper = IcqProtocollerContext::kNoMerge;
  bool ok = false;
  if (t.baseMessage.valid) {
    if (direction == Side::kClient) {
      const HttpMessage& m = *c.httpMessage;
      c.mergedPackets.emplace_back(m.data, m.data + m.totalLength);
    }
    ok = Merge(c, wrapper, offset, direction);
    ICQ_LOG(ok ? "HTTP packets merged successfully\r\n" : "HTTP packets merging failed - leaving this packet\r\n");
  } else {
    ICQ_LOG("HTTP Base Packet was not parsed successfully. Recovery process can not be continued\r\n");
  }
  t.baseMessage.Reset();
  if (!ok) {
    if (direction == Side::kClient) {
      // The held-back message goes to the server as it is: its answer is surplus.
      c.mergedPackets.clear();
      c.responsesToDrop += t.acceptedResponsesSent;
      t.acceptedResponsesSent = 0;
    }
    return false;
  }
  offset = t.mergedStart;
  return true;
}

// The state the phases of the walk over an OSCAR message's wrappers share.
struct OscarWalk {
  OscarWalk(IcqProtocollerContext& context, int32_t side, uint32_t at, LengthField* body)
      : c(context), direction(side), offset(at), message(*context.httpMessage), request(context.Request()),
        data(context.m_data.Data()), bodyField(body), outer(request.currentLengthField),
        bodyEnd(BodyEnd()), pos(OffsetOf(c, message.body)) {}

  uint32_t BodyEnd() const { return std::min(OffsetOf(c, message.body) + message.contentLength, c.m_data.Size()); }

  IcqProtocollerContext& c;
  const int32_t direction;
  const uint32_t offset;  // the message's start in the main data
  HttpMessage& message;
  AnalysisRequest& request;
  uint8_t* const data;
  LengthField* const bodyField;  // the body's length
  LengthField* const outer;      // the length field current before the walk
  uint32_t bodyEnd;
  uint32_t pos;  // the next wrapper
  bool stop = false;
  bool lastParsed = false;
  // A wrapper whose last frame continues in the next wrapper.
  bool waiting = false;
  Wrapper waitingWrapper;
  LengthField* waitingField = nullptr;
  uint32_t cutFrame = 0;
  // After uniting: the united wrapper's frames go on with the frame that was cut.
  bool resume = false;
};

// Moves the walk to the next data wrapper, past any other kind; false when none is left or a
// wrapper is malformed.
bool FindDataWrapper(OscarWalk& walk, Wrapper& w) {
  while (true) {
    if (ReadWrapper(walk.data, walk.pos, walk.bodyEnd, w) != WrapperRead::kOk) {
      ICQ_LOG("Malformed HTTP-Wrapped OSCAR data found\r\n");
      return false;
    }
    if (w.type == kWrapperData) return true;
    walk.pos = w.End();
    if (walk.pos >= walk.bodyEnd) {
      ICQ_LOG("HTTP-Wrapped data was extracted but no OSCAR packets were found\r\n");
      return false;
    }
  }
}

// `w` holds the rest of the waiting wrapper's cut frame: the two are united, and the walk goes
// on in the united wrapper with the frame that was cut.
bool UniteWithWaiting(OscarWalk& walk, const Wrapper& w) {
  ICQ_LOG("The next wrapper that should be appended is found\r\n");
  if (!Unite(walk.c, walk.offset, walk.waitingWrapper, w, walk.direction)) {
    ICQ_LOG("Unable to unite two last wrappers. Impossible to continue parse this HTTP-packet\r\n");
    return false;
  }
  ICQ_LOG("Two last wrappers are united successfully\r\n");
  walk.pos = walk.waitingWrapper.start;
  walk.bodyEnd = walk.BodyEnd();
  walk.waiting = false;
  walk.resume = true;
  return true;
}

// The rest of the cut frame is in the next message: the saved request that makes the peer send
// it goes back to the side this message came from, and the message is held back. False when no
// such request was saved or nothing can be sent.
bool AskPeerForRest(OscarWalk& walk) {
  IcqProtocollerContext& c = walk.c;
  const bool fromServer = walk.direction == Side::kServer;
  const std::vector<uint8_t>& ask = fromServer ? c.savedMonitorRequest : c.savedDataAcceptedResponse;
  if (ask.empty() || c.m_sendBack == nullptr) return false;
  c.SendTo(walk.direction, ask.data(), uint32_t(ask.size()));
  if (fromServer) {
    ICQ_LOG("Saved \"Monitor Request\" is sent to the server to request the next part of the stream\r\n");
  } else {
    ++c.transport.acceptedResponsesSent;
    ICQ_LOG("Saved \"Data Accepted Server Response\" is sent to the client to request the next part of "
            "the stream\r\n");
  }
  c.HoldBackFrom(walk.offset);
  ICQ_LOG("Incompleted HTTP-Wrapped OSCAR data CACHED\r\n");
  return true;
}

// The message has bytes behind it but the cut frame's rest is not among them: it becomes the
// base the next message is merged into, cut at wrapper `w`.
void KeepAsMergeBase(OscarWalk& walk, const Wrapper& w) {
  IcqProtocollerContext& c = walk.c;
  HttpTransportState& t = c.transport;
  ICQ_LOG("HTTP-Wrapped OSCAR data is not completed: looking for a data to merge it with this one\r\n");
  if (walk.direction == Side::kClient && c.mergedPackets.empty()) {
    c.mergedPackets.emplace_back(walk.data + walk.offset, walk.data + walk.offset + walk.message.totalLength);
  }
  c.mergeWrapper = w.start;
  t.baseOffset = walk.offset;
  if (Reparse(c, t.baseMessage, walk.offset, walk.direction)) ICQ_LOG("Base Packet Storage is Initialized\r\n");
}

// A frame at `frame` cut by the end of wrapper `w`: it waits for the next wrapper of this
// message, for the next message (asked of the peer), or for a message to be merged with this one.
void HandleCutFrame(OscarWalk& walk, const Wrapper& w, LengthField* wrapperField, uint32_t frame) {
  IcqProtocollerContext& c = walk.c;
  ICQ_LOG("OSCAR-Packet is incompleted\r\n");
  if (w.dataStart + w.dataLength < walk.bodyEnd) {
    // The rest is in the next wrapper of this message.
    walk.waiting = true;
    walk.waitingWrapper = w;
    walk.waitingField = wrapperField;
    walk.cutFrame = frame;
    ICQ_LOG("OSCAR-Packet is not completed and the next wrapper is in this packet\r\n");
    return;
  }
  if (c.transport.forwarded) {
    // The message went to the peer already: the frame's rest is not joined to it, and the
    // frames before it stay analysed.
    ICQ_LOG("OSCAR-Packet is not completed in a forwarded HTTP-Packet\r\n");
    walk.stop = true;
    return;
  }
  if (c.m_data.Size() - walk.offset <= walk.message.totalLength) {
    if (!AskPeerForRest(walk)) {
      ICQ_LOG("OSCAR-Packet is malformed\r\n");
      walk.lastParsed = false;
      return;
    }
  } else {
    KeepAsMergeBase(walk, w);
  }
  ClearRequest(walk.request);
  walk.stop = true;
}

// Analyses the frames of data wrapper `w` from `frame` on, until its data ends, a frame is not a
// sound SNAC frame, or a frame is cut by the wrapper's end.
void WalkFrames(OscarWalk& walk, const Wrapper& w, LengthField* wrapperField, uint32_t frame) {
  const uint32_t dataEnd = w.dataStart + w.dataLength;
  while (frame < dataEnd) {
    ICQ_LOG("OSCAR-Packet is found. Checking it's structure\r\n");
    if (walk.data[frame] != kFlapStart) {
      ICQ_LOG("The Data is not OSCAR-Packet! Moving to the next HTTP-Wrapper\r\n");
      walk.lastParsed = false;
      return;
    }
    FlapHeader flap;
    if (!FlapComplete(walk.data + frame, dataEnd - frame, flap)) {
      HandleCutFrame(walk, w, wrapperField, frame);
      return;
    }
    if (!FlapCarriesSnac(walk.data + frame, flap)) {
      ICQ_LOG("OSCAR-Packet is malformed\r\n");
      walk.lastParsed = false;
      return;
    }
    ICQ_LOG("OSCAR-Packet is found. Parsing...\r\n");
    walk.request.currentLengthField = wrapperField;
    uint32_t consumed = 0;
    if (!DispatchSnac(walk.c, frame, dataEnd - frame, consumed)) {
      ICQ_LOG("OSCAR-Packet parsing FAILED\r\n");
      walk.lastParsed = false;
      return;
    }
    ICQ_LOG("OSCAR-Packet was parsed successfully\r\n");
    walk.lastParsed = true;
    frame += std::max<uint32_t>(consumed, kFlapHeaderSize);
  }
}

// Walks the message's data wrappers in order, each with a length field of its own, until the
// body ends or a phase stops the walk.
void WalkWrappers(OscarWalk& walk) {
  while (walk.pos < walk.bodyEnd && !walk.stop) {
    ICQ_LOG("Trying to parse an HTTP-Wrapper\r\n");
    Wrapper w;
    if (!FindDataWrapper(walk, w)) break;
    LengthField* wrapperField = walk.waitingField;
    if (!walk.resume && !walk.waiting) {
      walk.request.currentLengthField = walk.outer;
      wrapperField = AddLengthField(walk.request, walk.bodyField, walk.data + w.start, 0, 2, false);
    }
    ICQ_LOG("HTTP-Wrapped OSCAR data was extracted successfully\r\n");
    if (walk.waiting && !walk.resume) {
      if (!UniteWithWaiting(walk, w)) break;
      continue;
    }
    const uint32_t frame = walk.resume ? walk.cutFrame : w.dataStart;
    walk.resume = false;
    WalkFrames(walk, w, wrapperField, frame);
    if (walk.stop) break;
    ICQ_LOG("Moving to the next HTTP-Wrapper\r\n");
    walk.pos = w.End();
  }
}

// The walk over the wrappers of the OSCAR message at `offset`, merged first with a held base
// message it continues.
bool ProcessOscar(IcqProtocollerContext& c, int32_t direction, uint32_t offset) {
  bool merged = false;
  if (c.mergeWrapper != IcqProtocollerContext::kNoMerge && !c.transport.forwarded) {
    if (!MergeWithBase(c, direction, offset)) return false;
    merged = true;
  }
  LengthField* bodyField = RegisterBodyLength(c, *c.httpMessage, kModeHttpOscar);
  ICQ_LOG("HTTP packet carries OSCAR packets - parse and process it\r\n");
  OscarWalk walk(c, direction, offset, bodyField);
  WalkWrappers(walk);
  if (direction == Side::kClient && walk.lastParsed && merged) c.mergePending = true;
  ICQ_LOG("No more HTTP-Wrappers found. Parsing complete\r\n");
  return true;
}

// The message's bytes laid out again as a saved message's head and a portion of the analysed
// merged message's body. The portions are cut from the merged body's wrappers in order; a data
// wrapper cut by a portion's end, or longer than kMaxRebuiltWrapper, goes on under a copy of its
// header with the length of its piece.
struct WrapperUnit {
  uint32_t start;
  uint32_t headerSize;
  uint32_t dataLength;
  uint16_t type;
};

// Reads the wrappers of the merged body from `bodyStart` to `bodyEnd`; false at a malformed one.
bool ReadWrapperUnits(const uint8_t* data, uint32_t bodyStart, uint32_t bodyEnd, std::vector<WrapperUnit>& units) {
  for (uint32_t pos = bodyStart; pos < bodyEnd;) {
    Wrapper w;
    if (ReadWrapper(data, pos, bodyEnd, w) != WrapperRead::kOk) return false;
    units.push_back({w.start, w.headerSize, w.dataLength, w.type});
    pos = w.End();
  }
  return true;
}

// Cuts the merged body into portions, wrapper by wrapper, where the last portion left off.
struct BodyCutter {
  const uint8_t* data;
  const std::vector<WrapperUnit>& units;
  uint32_t left;  // bytes of the merged body not yet laid out
  size_t unit = 0;
  uint32_t unitUsed = 0;  // data bytes of the current unit already laid out

  // Appends to `packet` the next portion of at most `budget` bytes.
  void Cut(std::vector<uint8_t>& packet, uint64_t budget) {
    uint64_t used = 0;
    while (unit < units.size()) {
      const WrapperUnit& u = units[unit];
      const uint64_t room = budget - used;
      const uint8_t* header = data + u.start;
      if (u.type != kWrapperData || (u.dataLength == 0 && unitUsed == 0)) {
        // Taken whole or left for the next portion.
        const uint32_t whole = u.headerSize + u.dataLength;
        if (whole > room) break;
        packet.insert(packet.end(), header, header + whole);
        used += whole;
        left -= std::min(left, whole);
        ++unit;
        continue;
      }
      // A data wrapper's next piece, under a copy of its header with the piece's length.
      uint32_t take = std::min(u.dataLength - unitUsed, kMaxRebuiltWrapper - u.headerSize);
      if (u.headerSize + uint64_t(take) > room) {
        if (room <= u.headerSize) break;
        take = uint32_t(room - u.headerSize);
      }
      const size_t at = packet.size();
      packet.insert(packet.end(), header, header + u.headerSize);
      StoreU16(packet.data() + at, uint16_t(u.headerSize + take - 2), ByteOrder::kBig);
      const uint8_t* piece = data + u.start + u.headerSize + unitUsed;
      packet.insert(packet.end(), piece, piece + take);
      used += u.headerSize + take;
      left -= std::min(left, (unitUsed == 0 ? u.headerSize : 0) + take);
      unitUsed += take;
      if (unitUsed == u.dataLength) {
        ++unit;
        unitUsed = 0;
      }
    }
  }
};

// Sets the Content-Length of the rebuilt message `packet` (a head of `headLength` bytes and its
// new body) to the body's length; false when the head cannot take it.
bool SetRebuiltLength(std::vector<uint8_t>& packet, size_t headLength) {
  const uint32_t bodyLength = uint32_t(packet.size() - headLength);
  packet.resize(packet.size() + 12, 0);  // room for a longer Content-Length value
  HttpMessage fresh;
  const uint32_t result = fresh.Parse(packet.data(), uint32_t(packet.size() - 12), false, true, kAcceptAnything);
  uint32_t growth = 0;
  if (result == kHttpNotHttp || fresh.FindHeader("Content-Length") == nullptr ||
      !fresh.SetContentLength(bodyLength, bodyLength, growth)) {
    return false;
  }
  packet.resize(headLength + growth + bodyLength);
  return true;
}

bool RebuildSavedPackets(IcqProtocollerContext& c, uint32_t start, uint32_t end) {
  HttpMessage merged;
  if (merged.Parse(c.m_data.Data() + start, end - start, false, true, kAcceptCompleteOnly) != kHttpComplete) {
    ICQ_LOG("Can not parse base HTTP-Packet while updating blocked content\r\n");
    return false;
  }
  const uint8_t* data = c.m_data.Data();
  std::vector<WrapperUnit> units;
  const uint32_t bodyStart = OffsetOf(c, merged.body);
  if (!ReadWrapperUnits(data, bodyStart, bodyStart + merged.contentLength, units)) {
    ICQ_LOG("Can not parse base HTTP-Packet while updating blocked content\r\n");
    return false;
  }

  // Each saved message but the last takes an equal share, the last what remains.
  const size_t n = c.mergedPackets.size();
  const uint32_t share = merged.contentLength / uint32_t(n);
  BodyCutter cutter{data, units, merged.contentLength};
  std::list<std::vector<uint8_t>> rebuilt;
  size_t index = 0;
  for (const std::vector<uint8_t>& saved : c.mergedPackets) {
    HttpMessage savedMessage;
    if (saved.empty()) {
      ICQ_LOG("Can not extract saved HTTP-Packet while updating blocked content\r\n");
      return false;
    }
    if (savedMessage.Parse(saved.data(), uint32_t(saved.size()), false, true, kAcceptCompleteOnly) !=
        kHttpComplete) {
      ICQ_LOG("Can not parse saved HTTP-Packet while updating blocked content\r\n");
      return false;
    }
    const bool last = ++index == n;
    const uint64_t budget = (last || uint64_t(share) * 2 > cutter.left) ? UINT64_MAX : share;
    std::vector<uint8_t> packet(saved.data(), saved.data() + savedMessage.HeadLength());
    const size_t headLength = packet.size();
    cutter.Cut(packet, budget);
    if (!SetRebuiltLength(packet, headLength)) {
      ICQ_LOG("Can not parse just created HTTP-Packet while updating blocked content\r\n");
      return false;
    }
    rebuilt.push_back(std::move(packet));
  }
  c.mergedPackets = std::move(rebuilt);
  ICQ_LOG("Blocked HTTP-Packets are updated successfully\r\n");
  return true;
}

}  // namespace

uint16_t ContentTypeCharset(IcqPluginContext* plugin, std::string_view value) {
  if (value.size() < 7) return 1;
  const size_t charset = FindNoCase(value, "charset");
  if (charset == std::string_view::npos) return 1;
  const size_t equals = value.find('=', charset + 7);
  if (equals == std::string_view::npos || equals + 1 >= value.size()) return 1;
  const std::string_view name = value.substr(equals + 1);
  if (plugin == nullptr) return 1;
  return uint16_t(plugin->LookUpCodePage(name.data(), name.size()));
}

bool ProcessHttpPacket(IcqProtocollerContext& c, int32_t direction, uint32_t offset, uint32_t& next) {
  if (direction == Side::kClient) c.mergePending = false;
  next = MessageEnd(c, offset);
  if ((c.packetMode & kModeHttp) == 0 || c.httpMessage == nullptr || !c.httpMessage->valid ||
      offset >= c.m_data.Size() || c.m_pluginContext == nullptr || c.m_analysisRequest == nullptr) {
    return false;
  }
  HttpMessage& message = *c.httpMessage;
  AnalysisRequest& request = c.Request();
  if (direction == Side::kServer) {
    const HttpItem* type = message.FindHeader("Content-Type");
    if (type != nullptr && type->valueLength > 0) {
      ICQ_LOG("Content-Type is set\r\n");
      request.defaultCharset = ContentTypeCharset(c.Plugin(), type->Value());
    }
  }
  request.defaultMessageFormat = 0;
  request.defaultContentType = kContentNotMessage;
  request.defaultEncodingFlags = 0;

  bool ok = false;
  if (c.packetMode == kModeJson) {
    ICQ_LOG("HTTP packet carries JSON-encoded data - parse and process it\r\n");
    RegisterBodyLength(c, message, kModeJson);
    ok = DispatchWebApi(c, direction);
    ICQ_LOG(ok ? "JSON-Data parsed successfully\r\n" : "JSON-Data parsing FAILED!\r\n");
  } else if (c.packetMode == kModeHttpOscar) {
    ok = ProcessOscar(c, direction, offset);
  }
  next = MessageEnd(c, offset);
  return ok;
}

void SendMergedPackets(IcqProtocollerContext& c, bool blocked, uint32_t& cursor) {
  HttpTransportState& t = c.transport;
  if (!c.mergePending || c.mergedPackets.empty()) return;
  const uint32_t start = t.mergedStart;
  if (start >= cursor || cursor > c.m_data.Size()) return;
  const uint32_t added = t.acceptedResponsesSent;
  c.responsesToDrop += added;
  t.acceptedResponsesSent = 0;
  ICQ_LOG("HTTP-Packets were merged\r\n");
  if (blocked) {
    ICQ_LOG("Data was blocked - saved HTTP-Packets should be reassembled with new data\r\n");
    if (!RebuildSavedPackets(c, start, cursor)) {
      // The saved messages carry what the verdict changed: the analysed merged message goes
      // to the server as one message instead, and the server answers it once.
      c.responsesToDrop -= std::min(c.responsesToDrop, added);
      c.mergedPackets.clear();
      c.mergePending = false;
      c.mergeWrapper = IcqProtocollerContext::kNoMerge;
      return;
    }
  }
  ICQ_LOG("HTTP-Packets sending one by one started\r\n");
  for (const std::vector<uint8_t>& packet : c.mergedPackets) {
    if (packet.empty()) {
      ICQ_LOG("ERROR: Impossible to extract HTTP-Packet. It was saved incorrectly\r\n");
      break;
    }
    ICQ_LOG("An HTTP-Packet is extracted. Sending...\r\n");
    if (c.m_sendBack != nullptr) {
      c.SendTo(Wire(Side::kServer), packet.data(), uint32_t(packet.size()));
    }
  }
  ICQ_LOG("HTTP-Packets sending is completed\r\n");
  c.mergedPackets.clear();
  RemoveBytes(c, start, cursor - start);
  cursor = start;
  c.mergeWrapper = IcqProtocollerContext::kNoMerge;
  c.mergePending = false;
  ICQ_LOG("Main data and context are fixed\r\n");
}

bool ReplaceDechunked(IcqProtocollerContext& c, uint32_t offset) {
  HttpMessage* message = c.httpMessage.get();
  if (message == nullptr || !message->HasOwnBuffer() || offset > c.m_data.Size() ||
      uint64_t(offset) + message->wireLength > c.m_data.Size()) {
    return false;
  }
  const uint32_t after = c.m_data.Size() - offset - message->wireLength;
  const uint32_t total = offset + message->totalLength + after;
  std::vector<uint8_t> fresh(size_t(total) + 10, 0);
  std::memcpy(fresh.data(), c.m_data.Data(), offset);
  std::memcpy(fresh.data() + offset, message->Bytes(), message->totalLength);
  std::memcpy(fresh.data() + offset + message->totalLength, c.m_data.Data() + offset + message->wireLength, after);
  c.m_data.Assign(fresh.data(), total, 10);
  if (!message->Rebase(c.m_data.Data() + offset, message->totalLength)) return false;
  message->wireLength = message->totalLength;  // it now stands de-chunked in the main data
  return true;
}

void EndHttpCall(IcqProtocollerContext& c) {
  HttpTransportState& t = c.transport;
  if (c.mergeWrapper != IcqProtocollerContext::kNoMerge) try {
    const bool clientSide = c.m_direction == Side::kClient;
    const HttpMessage& base = t.baseMessage;
    if (base.valid && c.m_processMode == prtc_pmProcessModeOn && !c.Cache(clientSide).Empty() &&
        t.baseOffset + base.totalLength == c.m_data.Size()) {
      // The follower is held back incomplete: hold the base back in front of it; the
      // follower's framing goes on where it stopped, behind the base.
      c.HoldBackFrom(t.baseOffset);
      ShiftHeldUnit(c.HeldUnitOf(c.m_direction), base.totalLength);
      if (clientSide) c.mergedPackets.clear();  // copied again when the base is met again
    } else if (clientSide) {
      c.mergedPackets.clear();
      c.responsesToDrop += t.acceptedResponsesSent;
      t.acceptedResponsesSent = 0;
    }
  } catch (const std::bad_alloc&) {
    // The base goes on unmerged with the main data.
  }
  c.mergeWrapper = IcqProtocollerContext::kNoMerge;
  t.baseMessage.Reset();
}

void RebaseAfterRewrite(IcqProtocollerContext& c, int32_t change, int32_t direction) {
  if (c.mergeWrapper == IcqProtocollerContext::kNoMerge) return;
  // The texts lie in front of the cut wrapper: it moves with the change, and the base message
  // is read again from the rebuilt bytes.
  c.mergeWrapper = uint32_t(int64_t(c.mergeWrapper) + change);
  if (c.transport.baseMessage.valid && !Reparse(c, c.transport.baseMessage, c.transport.baseOffset, direction)) {
    c.transport.baseMessage.Reset();
  }
}

}  // namespace prtc::icq
