// Compares what each side received with what the capture says it was sent, as the bytes come,
// and keeps the first difference per side. Holds only the captured bytes not yet delivered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connection_record.h"

namespace prtc::replay {

class TransparencyCheck {
 public:
  // Captured bytes beyond this many not yet delivered end the comparison of that side.
  static constexpr size_t kMaxPending = 64u << 20;

  // fromSide sent bytes (they are due at the other side).
  void Captured(int32_t fromSide, std::string_view bytes);
  // toSide received bytes.
  void Delivered(int32_t toSide, std::string_view bytes);
  // A verdict or rule of the library that changes the traffic from here on; the first one given
  // is the explanation of every later difference.
  void Explain(const std::string& reason);
  bool Explained() const { return !m_explanation.empty(); }
  // Ends the comparison; one event per side.
  std::vector<TransparencyEvent> Finish();

 private:
  struct Side {
    std::string pending;  // captured, not yet delivered, from pendingHead on
    size_t pendingHead = 0;
    uint64_t matched = 0;  // bytes of the side's stream matched so far
    bool stopped = false;
    TransparencyEvent event;
  };
  void Diverge(Side& side, int32_t sideCode, uint64_t offset, std::string_view captured,
               std::string_view delivered, const std::string& what);

  Side m_sides[3];
  std::string m_explanation;
};

}  // namespace prtc::replay
