// A capture file read packet by packet. libpcap opens every file and reads pcapng and the rarer
// pcap variants; a classic pcap file in this machine's byte order is mapped and its records are
// taken in place, without a copy. Where a record is not one libpcap would pass on as it is (cut
// short, longer than the snapshot length), libpcap takes over from that record, so errors and
// their wording are libpcap's. The pages of records read are given back as the reading goes on,
// so the process holds at most kMappedBehind bytes of the file.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>

namespace prtc::replay {

struct CapturedPacket {
  const uint8_t* data = nullptr;
  uint32_t size = 0;  // captured bytes
  timeval time{};     // microseconds
};

class CaptureFile {
 public:
  static constexpr size_t kMappedBehind = 1u << 20;

  CaptureFile() = default;
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // False with libpcap's message when the file cannot be read as a capture.
  bool Open(const std::string& path, std::string* error);
  int LinkType() const { return pcap_datalink(m_pcap); }

  enum class Status { kPacket, kEnd, kError };
  // The next packet; it stays valid until the next call. kError: Error() says why.
  Status Next(CapturedPacket* packet);
  std::string Error() const { return pcap_geterr(m_pcap); }
  // Bytes of the file read so far.
  uint64_t Position() const;

 private:
  bool Map(const std::string& path);
  void HandOver();  // libpcap goes on from the current record

  pcap_t* m_pcap = nullptr;
  const uint8_t* m_map = nullptr;  // the whole file, while records are taken from the mapping
  size_t m_mapSize = 0;
  size_t m_offset = 0;
  size_t m_released = 0;  // pages before this were given back
  bool m_mapped = false;
  bool m_nanoseconds = false;
  uint32_t m_snapshot = 0;
};

}  // namespace prtc::replay
