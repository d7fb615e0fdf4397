#include "transparency_check.h"

#include <algorithm>

namespace prtc::replay {
namespace {

constexpr size_t kSnippet = 24;

bool IsSide(int32_t side) { return side == kClient || side == kServer; }

}  // namespace

void TransparencyCheck::Captured(int32_t fromSide, std::string_view bytes) {
  if (!IsSide(fromSide)) return;
  const int32_t to = 3 - fromSide;
  Side& side = m_sides[to];
  if (side.stopped) return;
  side.pending.append(bytes);
  if (side.pending.size() - side.pendingHead > kMaxPending) {
    Diverge(side, to, side.matched, {}, {},
            "more than " + std::to_string(kMaxPending >> 20) + " MiB captured but not delivered");
  }
}

void TransparencyCheck::Delivered(int32_t toSide, std::string_view bytes) {
  if (!IsSide(toSide)) return;
  Side& side = m_sides[toSide];
  if (side.stopped || bytes.empty()) return;
  const std::string_view pending = std::string_view(side.pending).substr(side.pendingHead);
  const size_t common = std::min(pending.size(), bytes.size());
  const auto mismatch = std::mismatch(bytes.begin(), bytes.begin() + common, pending.begin());
  const size_t same = static_cast<size_t>(mismatch.first - bytes.begin());
  if (same < bytes.size()) {
    const std::string what = same < common ? "delivered bytes differ from the captured ones"
                                           : "more bytes delivered than captured";
    Diverge(side, toSide, side.matched + same, pending.substr(same, kSnippet),
            bytes.substr(same, kSnippet), what);
    return;
  }
  side.matched += bytes.size();
  side.pendingHead += bytes.size();
  // Drop the delivered prefix now and then, not on every call.
  if (side.pendingHead > (1u << 20) && side.pendingHead * 2 > side.pending.size()) {
    side.pending.erase(0, side.pendingHead);
    side.pendingHead = 0;
  }
}

void TransparencyCheck::Explain(const std::string& reason) {
  if (m_explanation.empty()) m_explanation = reason;
}

void TransparencyCheck::Diverge(Side& side, int32_t sideCode, uint64_t offset,
                                std::string_view captured, std::string_view delivered,
                                const std::string& what) {
  side.stopped = true;
  side.event.side = sideCode;
  side.event.identical = false;
  side.event.offset = offset;
  side.event.captured = std::string(captured);
  side.event.delivered = std::string(delivered);
  side.event.explained = !m_explanation.empty();
  side.event.reason = side.event.explained ? what + "; explained: " + m_explanation : what;
  side.pending.clear();
  side.pendingHead = 0;
}

std::vector<TransparencyEvent> TransparencyCheck::Finish() {
  std::vector<TransparencyEvent> out;
  for (int32_t code : {kServer, kClient}) {
    Side& side = m_sides[code];
    if (!side.stopped) {
      const size_t left = side.pending.size() - side.pendingHead;
      if (left > 0) {
        Diverge(side, code, side.matched,
                std::string_view(side.pending).substr(side.pendingHead, kSnippet), {},
                std::to_string(left) + " captured bytes never delivered");
      } else {
        side.event.side = code;
        side.event.identical = true;
        side.event.offset = side.matched;
        side.stopped = true;
      }
    }
    out.push_back(side.event);
  }
  return out;
}

}  // namespace prtc::replay
