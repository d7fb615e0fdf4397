#pragma once
// The two sides of a connection, as the host numbers them: a chunk's direction names the side
// that sent it, a delivery's side the one that receives it.
#include <cstdint>

#include "prtc/prtc.h"

namespace prtc {

enum class Side : int32_t { kClient = prtc_sdClient, kServer = prtc_sdServer };

// The host's number of a side.
constexpr int32_t Wire(Side side) { return static_cast<int32_t>(side); }
// Whether a host value names a side at all.
constexpr bool IsSide(int32_t value) { return value == Wire(Side::kClient) || value == Wire(Side::kServer); }
// Compares a host value (a direction or a delivery side) with a side.
constexpr bool operator==(int32_t value, Side side) { return value == Wire(side); }
constexpr Side Opposite(Side side) { return side == Side::kClient ? Side::kServer : Side::kClient; }
// The side a chunk from `direction` goes to; a value that names no side stays as it is.
constexpr int32_t OppositeOf(int32_t direction) {
  return IsSide(direction) ? Wire(Opposite(static_cast<Side>(direction))) : direction;
}
// 0 for the client side, 1 for the server side (per-side arrays).
constexpr int SideIndex(Side side) { return side == Side::kClient ? 0 : 1; }
constexpr int SideIndex(int32_t direction) { return direction == Side::kClient ? 0 : 1; }

}  // namespace prtc
