#include "transparency_check.h"

#include <algorithm>

namespace prtc::replay {
namespace {

constexpr size_t kSnippet = 24;

// The server's answer that turns on XEP-0138 compression, in either quoting.
constexpr std::string_view kCompressed[] = {
    "<compressed xmlns='http://jabber.org/protocol/compress'/>",
    "<compressed xmlns=\"http://jabber.org/protocol/compress\"/>",
};
constexpr size_t kMarkerSize = kCompressed[0].size();

bool IsSide(int32_t side) { return side == kClient || side == kServer; }

}  // namespace

std::string_view TransparencyCheck::Compressed(const Side& side, uint64_t before,
                                               std::string_view bytes) {
  if (!side.inflated) return {};
  if (before >= side.zlibAt) return bytes;
  const uint64_t skip = side.zlibAt - before;
  return skip >= bytes.size() ? std::string_view() : bytes.substr(skip);
}

void TransparencyCheck::FindCompression(std::string_view bytes) {
  Side& toClient = m_sides[kClient];
  std::string window = m_tail;
  window.append(bytes);
  const uint64_t windowStart = toClient.captured + bytes.size() - window.size();
  for (std::string_view marker : kCompressed) {
    const size_t at = window.find(marker);
    if (at == std::string::npos) continue;
    // From the answer's end on, the server's stream is compressed; the client's from what it
    // sends next.
    m_compressed = true;
    toClient.zlibAt = windowStart + at + marker.size();
    toClient.inflated = std::make_unique<Inflated>();
    Side& toServer = m_sides[kServer];
    toServer.zlibAt = toServer.captured;
    toServer.inflated = std::make_unique<Inflated>();
    return;
  }
  m_tail = window.size() > kMarkerSize ? window.substr(window.size() - kMarkerSize) : window;
}

void TransparencyCheck::Captured(int32_t fromSide, std::string_view bytes) {
  if (!IsSide(fromSide)) return;
  const int32_t to = 3 - fromSide;
  Side& side = m_sides[to];
  if (to == kClient && !m_compressed) FindCompression(bytes);
  if (const std::string_view packed = Compressed(side, side.captured, bytes); !packed.empty()) {
    side.inflated->captured.Inflate(packed, &side.inflated->capturedText, kMaxPending);
    side.inflated->Compare();
  }
  side.captured += bytes.size();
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
  if (bytes.empty()) return;
  if (const std::string_view packed = Compressed(side, side.delivered, bytes); !packed.empty()) {
    side.inflated->delivered.Inflate(packed, &side.inflated->deliveredText, kMaxPending);
    side.inflated->Compare();
  }
  side.delivered += bytes.size();
  if (side.stopped) return;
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

void TransparencyCheck::Inflated::Compare() {
  if (differs) return;
  const std::string_view a = std::string_view(capturedText).substr(capturedHead);
  const std::string_view b = std::string_view(deliveredText).substr(deliveredHead);
  const size_t common = std::min(a.size(), b.size());
  const auto mismatch = std::mismatch(a.begin(), a.begin() + common, b.begin());
  const size_t same = static_cast<size_t>(mismatch.first - a.begin());
  if (same < common) {
    Differ("inflated content differs at inflated offset " + std::to_string(matched + same) +
           ": captured " + std::string(a.substr(same, kSnippet)) + ", delivered " +
           std::string(b.substr(same, kSnippet)));
    return;
  }
  matched += common;
  capturedHead += common;
  deliveredHead += common;
  if (capturedText.size() - capturedHead > kMaxPending ||
      deliveredText.size() - deliveredHead > kMaxPending) {
    Differ("more than " + std::to_string(kMaxPending >> 20) + " MiB inflated on one side only");
    return;
  }
  if (capturedHead > (1u << 20) && capturedHead * 2 > capturedText.size()) {
    capturedText.erase(0, capturedHead);
    capturedHead = 0;
  }
  if (deliveredHead > (1u << 20) && deliveredHead * 2 > deliveredText.size()) {
    deliveredText.erase(0, deliveredHead);
    deliveredHead = 0;
  }
}

void TransparencyCheck::Inflated::Differ(const std::string& what) {
  differs = true;
  difference = what;
  capturedText.clear();
  deliveredText.clear();
  capturedHead = deliveredHead = 0;
}

std::string TransparencyCheck::Inflated::Finish() {
  if (!differs && captured.Failed()) Differ("the captured compressed stream does not inflate");
  if (!differs && delivered.Failed()) Differ("the delivered compressed stream does not inflate");
  if (!differs && capturedText.size() > capturedHead) {
    Differ(std::to_string(capturedText.size() - capturedHead) +
           " inflated captured bytes never delivered");
  }
  if (!differs && deliveredText.size() > deliveredHead) {
    Differ(std::to_string(deliveredText.size() - deliveredHead) +
           " inflated bytes delivered beyond the captured ones");
  }
  return difference;
}

void TransparencyCheck::Explain(const std::string& reason) {
  if (m_explanation.empty()) m_explanation = reason;
}

void TransparencyCheck::Diverge(Side& side, int32_t sideCode, uint64_t offset,
                                std::string_view captured, std::string_view delivered,
                                const std::string& what) {
  side.stopped = true;
  // Inside a compressed stream the inflated content decides (at Finish).
  side.bytesDiffer = side.inflated != nullptr && offset >= side.zlibAt;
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
    if (side.bytesDiffer) {
      const std::string inflated = side.inflated->Finish();
      TransparencyEvent& e = side.event;
      const size_t cut = e.reason.find("; explained: ");
      const std::string what = cut == std::string::npos ? e.reason : e.reason.substr(0, cut);
      if (inflated.empty()) {
        e.explained = true;
        e.reason = what + "; explained: the library re-encodes the compressed stream with its own "
                          "deflater; the inflated content is the same";
      } else {
        e.reason = what + " (" + inflated + ")" +
                   (e.explained ? "; explained: " + m_explanation : std::string());
      }
    }
    out.push_back(side.event);
  }
  return out;
}

}  // namespace prtc::replay
