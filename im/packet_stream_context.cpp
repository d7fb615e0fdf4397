#include "im/packet_stream_context.h"

#include <algorithm>
#include <new>

namespace prtc {

PacketStreamContext::PacketStreamContext(void* hostConnection, PluginContext* pluginContext,
                                         LogChannel channel, std::string_view packetName)
    : ImConnection(hostConnection, pluginContext, channel), m_packetName(packetName) {
  // A chunk that starts at a packet boundary (nothing held on its side) is worked on where the
  // host has it: only a cut packet at its end is copied (held back), and a packet the analysis
  // rewrites or the protocol cuts out makes the main data the connection's own (OwnMain).
  WorkInPlace();
  PlainCalls();
}

int32_t PacketStreamContext::DetectStep(int32_t direction, PacketStep step, bool cutShort) {
  if (step == PacketStep::kIncomplete) {
    if (!cutShort) {
      m_detection.Drop(direction);
    } else if (!m_detection.Keep(direction, 0)) {
      step = PacketStep::kMalformed;
    }
  }
  switch (step) {
    case PacketStep::kComplete:
      PRTC_LOG(Channel(), "DETECTION: Yes, it's ", m_packetName, " Packet\r\n");
      // The packet and what follows it start the side's processing (Reset).
      if (!m_detection.Keep(direction, 0)) m_detection.Clear();
      detectPrognosis = kInitialPrognosis;
      return prtc_dcProtocolDetected;
    case PacketStep::kIncomplete:
      PRTC_LOG(Channel(), "DETECTION: Packet is incompleted\r\n");
      if (detectPrognosis < 100) detectPrognosis += 20;
      return prtc_dcNeedMoreData;
    case PacketStep::kMalformed:
      m_detection.Drop(direction);
      PRTC_LOG(Channel(), "DETECTION: Packet is malformed\r\n");
      if (detectPrognosis >= 1) detectPrognosis -= 20;
      return prtc_dcNeedMoreData;
  }
  return prtc_dcNeedMoreData;
}

ProcessOutcome PacketStreamContext::Work(const uint8_t*, uint32_t) {
  // A failure inside the loop still delivers the bytes and keeps the connection.
  try {
    return ProcessPackets();
  } catch (const std::bad_alloc&) {
    LogProcessException(true);
  } catch (...) {
    LogProcessException(false);
  }
  m_analysisRequest.reset();
  return ProcessOutcome::kDone;
}

void PacketStreamContext::Reset() {
  ProtocollerContext::Reset();
  SeedForwarded(m_detection);
}

void PacketStreamContext::OnExitProcessMode() {
  PRTC_LOG(Channel(), "Exiting process mode\r\n");
  m_heldNeeds[0] = m_heldNeeds[1] = 0;
}

ProcessOutcome PacketStreamContext::ProcessPackets() {
  uint32_t& needed = m_heldNeeds[SideIndex(m_direction)];
  if (MainSize() < needed) {
    // The held packet is still short of the length its header gave: nothing to look at.
    HoldBackFrom(0);
    return ProcessOutcome::kDone;
  }
  needed = 0;
  uint32_t offset = 0;
  bool lastParsed = false;
  // The main data's size changes only where a packet is rebuilt or cut out.
  for (uint32_t size = MainSize(); offset < size; size = MainSize()) {
    PRTC_LOG(Channel(), "Is it ", m_packetName, " Packet?\r\n");
    switch (CheckPacket(offset, size - offset)) {
      case PacketStep::kMalformed:
        PRTC_LOG(Channel(), "Packet is malformed\r\n");
        return ProcessOutcome::kUndecided;
      case PacketStep::kIncomplete:
        // The packets before went on; the cut one waits for the rest of its bytes.
        // At least one byte more than there is: a cut packet is never checked twice on the
        // same bytes.
        needed = std::max(NeededLength(offset, MainSize() - offset), MainSize() - offset + 1);
        HoldBackFrom(offset);
        PRTC_LOG(Channel(), "Packet is incompleted\r\n");
        return ProcessOutcome::kDone;
      case PacketStep::kComplete:
        break;
    }
    m_forwardedUnit = Forwarded(offset);
    const PacketHandled handled = HandlePacket(offset);
    m_forwardedUnit = false;
    lastParsed = handled.parsed;
    offset += handled.advance;
  }
  return lastParsed ? ProcessOutcome::kDone : ProcessOutcome::kUndecided;
}

}  // namespace prtc
