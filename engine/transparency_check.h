// Compares what each side received with what the capture says it was sent, as the bytes come,
// and keeps the first difference per side. Holds only the captured bytes not yet delivered.
//
// A stream compressed with XEP-0138 (the server's <compressed/> answer, from its end on in both
// directions) is compared inflated as well: the library re-encodes such a stream with its own
// deflater, so the bytes differ while the content is the same, and that difference is explained.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection_record.h"
#include "content_inflater.h"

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
  // The inflated content of both streams from the start of compression on.
  struct Inflated {
    ContentInflater captured;
    ContentInflater delivered;
    std::string capturedText;  // inflated, not yet matched, from capturedHead on
    std::string deliveredText;
    size_t capturedHead = 0;
    size_t deliveredHead = 0;
    uint64_t matched = 0;  // inflated bytes matched
    bool differs = false;
    std::string difference;  // what differs, for the report
    void Compare();
    void Differ(const std::string& what);
    std::string Finish();  // empty when the content is the same
  };
  struct Side {
    std::string pending;  // captured, not yet delivered, from pendingHead on
    size_t pendingHead = 0;
    uint64_t matched = 0;  // bytes of the side's stream matched so far
    bool stopped = false;  // the byte comparison has ended
    TransparencyEvent event;
    uint64_t captured = 0;   // bytes of the side's captured and delivered streams so far
    uint64_t delivered = 0;
    std::unique_ptr<Inflated> inflated;  // set once the stream is compressed from zlibAt on
    uint64_t zlibAt = 0;
    bool bytesDiffer = false;  // the bytes differ inside the compressed part (see event)
  };
  void Diverge(Side& side, int32_t sideCode, uint64_t offset, std::string_view captured,
               std::string_view delivered, const std::string& what);
  // Looks for the server's <compressed/> answer in bytes captured to the client.
  void FindCompression(std::string_view bytes);
  static std::string_view Compressed(const Side& side, uint64_t before, std::string_view bytes);

  Side m_sides[3];
  std::string m_explanation;
  std::string m_tail;  // the last captured bytes to the client, for a marker cut across chunks
  bool m_compressed = false;
};

}  // namespace prtc::replay
