#include "frame/detection_keeper.h"

namespace prtc {

std::string_view DetectionKeeper::Join(int32_t direction, const uint8_t* data, uint32_t size) {
  Side& side = m_sides[Index(direction)];
  const std::string_view chunk(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
  side.joinedIsKept = !side.kept.empty();
  if (side.joinedIsKept) {
    side.kept.append(chunk);
    side.joined = side.kept;
  } else {
    side.joined = chunk;
  }
  return side.joined;
}

bool DetectionKeeper::Keep(int32_t direction, size_t offset) {
  Side& side = m_sides[Index(direction)];
  const std::string_view joined = side.joined;
  side.joined = {};
  if (offset >= joined.size()) {
    side.kept.clear();
    return true;
  }
  const std::string_view rest = joined.substr(offset);
  if (rest.size() > kCap) {
    side.kept.clear();
    return false;
  }
  if (side.joinedIsKept) {
    side.kept.erase(0, offset);
  } else {
    side.kept.assign(rest);
  }
  return true;
}

void DetectionKeeper::Clear() {
  for (Side& side : m_sides) {
    side.kept.clear();
    side.kept.shrink_to_fit();
    side.joined = {};
  }
}

}  // namespace prtc
