// One direction of a TCP connection put back in order: the bytes from the next expected sequence
// number on are handed out as they become contiguous; segments ahead of it are held, keyed by
// their sequence number, until the bytes before them arrive or the reader gives the hole up
// (SkipHole). Retransmitted and overlapping bytes are taken once: a held segment is replaced only
// by a longer one at the same number. The state follows the flags the direction sent.
//
// A segment that arrives in order while nothing is held is handed on in the packet's own bytes;
// only held segments are copied. What a direction holds is capped by the capture reader
// (ReaderSettings::maxOutOfOrderBytes and kMaxHeldSegments).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace prtc::replay {

// Sequence number comparison modulo 2^32 (negative: a before b). Two numbers exactly 2^31
// apart are each after the other, as in the stream follower this replaces.
int SeqCompare(uint32_t a, uint32_t b);

class TcpDirection {
 public:
  enum class State { kUnknown, kSynSent, kEstablished, kFinSent, kRstSent };

  explicit TcpDirection(uint32_t next) : m_next(next) {}

  // The segment's flags: a FIN or a reset ends the direction; the first SYN sets its first
  // number (true then).
  bool UpdateState(uint16_t flags, uint32_t seq);
  void SetState(State state) { m_state = state; }
  State GetState() const { return m_state; }

  struct Received {
    bool outOfOrder = false;  // ahead of the next expected byte, or wholly behind it
    bool added = false;       // bytes up to the next expected number were taken (maybe none)
    // What became contiguous: in the segment's own bytes when nothing was held, else in the
    // direction's buffer; valid until the next call.
    std::string_view bytes;
  };
  // A segment's payload.
  Received Receive(uint32_t seq, const uint8_t* data, uint32_t size);

  uint32_t Next() const { return m_next; }
  bool Holding() const { return !m_held.empty(); }
  size_t HeldSegments() const { return m_held.size(); }
  uint64_t HeldBytes() const { return m_heldBytes; }
  // Where the first hole ends: the first held segment after the next expected number.
  uint32_t HoleEnd() const;
  // Gives up the first hole: returns the bytes held from its end on, as far as they run without
  // another hole, and goes on after them. *missing: the hole's size.
  std::string SkipHole(uint32_t* missing);

 private:
  using Held = std::map<uint32_t, std::string>;
  void Store(uint32_t seq, std::string bytes);
  Held::iterator Erase(Held::iterator it);
  void Advance(uint32_t seq);

  State m_state = State::kUnknown;
  uint32_t m_next;
  Held m_held;
  uint64_t m_heldBytes = 0;
  std::string m_taken;  // what a segment made contiguous together with held ones
};

}  // namespace prtc::replay
