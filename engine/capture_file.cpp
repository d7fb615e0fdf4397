#include "capture_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "frame/wire_reader.h"

namespace prtc::replay {
namespace {

constexpr uint32_t kMagicMicroseconds = 0xa1b2c3d4;
constexpr uint32_t kMagicNanoseconds = 0xa1b23c4d;
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kRecordHeaderSize = 16;
// libpcap's largest packet for the link types the reader decodes.
constexpr uint32_t kMaxPacket = 262144;

}  // namespace

CaptureFile::~CaptureFile() {
  if (m_map != nullptr) munmap(const_cast<uint8_t*>(m_map), m_mapSize);
  if (m_pcap != nullptr) pcap_close(m_pcap);
}

bool CaptureFile::Open(const std::string& path, std::string* error) {
  std::array<char, PCAP_ERRBUF_SIZE> text{};
  m_pcap = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO,
                                                   text.data());
  if (m_pcap == nullptr) {
    *error = text.data();
    return false;
  }
  m_mapped = Map(path);
  return true;
}

bool CaptureFile::Map(const std::string& path) {
  // Only a classic pcap file of version 2.4 in this machine's byte order; libpcap read and
  // checked its header already.
  if (pcap_is_swapped(m_pcap) || pcap_major_version(m_pcap) != 2 || pcap_minor_version(m_pcap) != 4) {
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  void* map = MAP_FAILED;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<uint64_t>(info.st_size) >= kFileHeaderSize) {
    map = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);
  if (map == MAP_FAILED) return false;
  m_map = static_cast<const uint8_t*>(map);
  m_mapSize = static_cast<size_t>(info.st_size);
  madvise(map, m_mapSize, MADV_SEQUENTIAL);
  const uint32_t magic = LoadU32(m_map, ByteOrder::kLittle);
  if (magic != kMagicMicroseconds && magic != kMagicNanoseconds) {
    munmap(map, m_mapSize);
    m_map = nullptr;
    return false;
  }
  m_nanoseconds = magic == kMagicNanoseconds;
  m_snapshot = static_cast<uint32_t>(pcap_snapshot(m_pcap));
  m_offset = kFileHeaderSize;
  return true;
}

void CaptureFile::HandOver() {
  m_mapped = false;
  if (FILE* file = pcap_file(m_pcap)) fseek(file, static_cast<long>(m_offset), SEEK_SET);
}

CaptureFile::Status CaptureFile::Next(CapturedPacket* packet) {
  if (m_mapped) {
    // The packets before this one are done with: their pages go (they are read again from the
    // file should anything touch them).
    if (m_offset - m_released >= kMappedBehind) {
      static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      const size_t end = m_offset / page * page;
      madvise(const_cast<uint8_t*>(m_map) + m_released, end - m_released, MADV_DONTNEED);
      m_released = end;
    }
    const size_t left = m_mapSize - m_offset;
    if (left == 0) return Status::kEnd;
    if (left >= kRecordHeaderSize) {
      const uint8_t* record = m_map + m_offset;
      const uint32_t seconds = LoadU32(record, ByteOrder::kLittle);
      const uint32_t fraction = LoadU32(record + 4, ByteOrder::kLittle);
      const uint32_t captured = LoadU32(record + 8, ByteOrder::kLittle);
      if (captured <= kMaxPacket && captured <= m_snapshot &&
          left - kRecordHeaderSize >= captured) {
        packet->data = record + kRecordHeaderSize;
        packet->size = captured;
        packet->time.tv_sec = static_cast<time_t>(seconds);
        packet->time.tv_usec = static_cast<suseconds_t>(m_nanoseconds ? fraction / 1000 : fraction);
        m_offset += kRecordHeaderSize + captured;
        return Status::kPacket;
      }
    }
    HandOver();  // libpcap reports or copes with what follows
  }
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  const int status = pcap_next_ex(m_pcap, &header, &data);
  if (status == PCAP_ERROR_BREAK) return Status::kEnd;
  if (status != 1) return Status::kError;
  packet->data = data;
  packet->size = header->caplen;
  packet->time = header->ts;
  return Status::kPacket;
}

uint64_t CaptureFile::Position() const {
  if (m_mapped) return m_offset;
  if (FILE* file = pcap_file(m_pcap)) {
    const long at = ftell(file);
    if (at > 0) return static_cast<uint64_t>(at);
  }
  return 0;
}

}  // namespace prtc::replay
