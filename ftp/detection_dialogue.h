#pragma once
// The chunks of both sides that an FTP control connection saw while it was being recognised,
// in the order they came. The host forwarded them; once the connection is recognised they are
// followed again (nothing sent) so that the dialogue's state is the one the peers agreed on.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace prtc::ftp {

class DetectionDialogue {
 public:
  // Bytes recorded at most over both sides: as much as the detection keeper holds of a side.
  // A longer detection dialogue is not followed again (the record is dropped).
  static constexpr size_t kCap = 16 * 1024;

  struct Chunk {
    int32_t direction;
    std::string bytes;
  };

  void Record(int32_t direction, const uint8_t* data, uint32_t size) {
    if (m_lost || data == nullptr || size == 0) return;
    if (m_size + size > kCap) {
      m_lost = true;
      Clear();
      return;
    }
    m_chunks.push_back({direction, std::string(reinterpret_cast<const char*>(data), size)});
    m_size += size;
  }
  // The chunks in order; empty when the dialogue exceeded the cap.
  const std::vector<Chunk>& Chunks() const { return m_chunks; }
  void Clear() {
    m_chunks.clear();
    m_chunks.shrink_to_fit();
    m_size = 0;
  }

 private:
  std::vector<Chunk> m_chunks;
  size_t m_size = 0;
  bool m_lost = false;
};

}  // namespace prtc::ftp
