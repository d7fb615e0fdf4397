#pragma once
// The bytes of a side that detection has not finished judging. The host forwards every chunk
// it hands to detection, so these bytes are a copy for judging only and are never delivered
// again. A protocol's detection looks at the kept bytes joined with the new chunk, judges the
// units that are complete, and keeps only the unit still cut (a reply without its end, a
// header cut short) for the next chunk of the same side.
#include <cstdint>
#include <string>
#include <string_view>

namespace prtc {

class DetectionKeeper {
 public:
  // Bytes kept per side at most. Enough for any first message a protocol is recognised by
  // (a multi-line greeting or feature reply, a stream header with its declaration, an HTTP
  // head); a unit that grows beyond it is not what detection waits for.
  static constexpr uint32_t kCap = 16 * 1024;

  // The side's kept bytes followed by the chunk. The view stays valid until the next call on
  // the keeper; without kept bytes it is the chunk itself (nothing is copied).
  std::string_view Join(int32_t direction, const uint8_t* data, uint32_t size);
  // After Join: keeps the joined bytes from `offset` on for the side's next chunk, or nothing
  // when `offset` is the end. Returns false, keeping nothing, when they exceed kCap.
  bool Keep(int32_t direction, size_t offset);
  // After Join: keeps nothing of the side.
  void Drop(int32_t direction) { Keep(direction, SIZE_MAX); }
  void Clear();
  size_t Kept(int32_t direction) const { return m_sides[Index(direction)].kept.size(); }
  std::string_view KeptBytes(int32_t direction) const { return m_sides[Index(direction)].kept; }

 private:
  struct Side {
    std::string kept;          // the kept bytes; after Join the joined bytes
    std::string_view joined;   // the view Join returned
    bool joinedIsKept = false; // `joined` is `kept` (not the host's chunk)
  };
  static int Index(int32_t direction) { return direction == 1 ? 0 : 1; }

  Side m_sides[2];
};

}  // namespace prtc
