// Capture files read in place give what libpcap gives, packet for packet, whatever the variant.
#include "capture_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "replay_test_support.h"

namespace prtc::replay::test {
namespace {

struct Record {
  uint32_t seconds;
  uint32_t fraction;
  uint32_t captured;  // as written in the record
  std::string bytes;
};

void Put32(std::string& out, uint32_t v, bool bigEndian) {
  for (int i = 0; i < 4; ++i) out += char(v >> (bigEndian ? 24 - 8 * i : 8 * i));
}

void Put16(std::string& out, uint16_t v, bool bigEndian) {
  out += char(bigEndian ? v >> 8 : v);
  out += char(bigEndian ? v : v >> 8);
}

std::string PcapFile(uint32_t magic, bool bigEndian, uint32_t snaplen, const std::vector<Record>& records) {
  std::string out;
  Put32(out, magic, bigEndian);
  Put16(out, 2, bigEndian);
  Put16(out, 4, bigEndian);
  Put32(out, 0, bigEndian);
  Put32(out, 0, bigEndian);
  Put32(out, snaplen, bigEndian);
  Put32(out, 1, bigEndian);  // Ethernet
  for (const Record& r : records) {
    Put32(out, r.seconds, bigEndian);
    Put32(out, r.fraction, bigEndian);
    Put32(out, r.captured, bigEndian);
    Put32(out, uint32_t(r.bytes.size()), bigEndian);
    out += r.bytes;
  }
  return out;
}

struct Read {
  std::vector<std::string> packets;  // "seconds.microseconds:bytes"
  std::string error;
};

Read WithCaptureFile(const std::string& path) {
  Read read;
  CaptureFile file;
  if (!file.Open(path, &read.error)) return read;
  CapturedPacket packet;
  for (CaptureFile::Status status; (status = file.Next(&packet)) != CaptureFile::Status::kEnd;) {
    if (status == CaptureFile::Status::kError) {
      read.error = file.Error();
      break;
    }
    read.packets.push_back(std::to_string(packet.time.tv_sec) + "." + std::to_string(packet.time.tv_usec) +
                           ":" + std::string(reinterpret_cast<const char*>(packet.data), packet.size));
  }
  return read;
}

Read WithLibpcap(const std::string& path) {
  Read read;
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, error);
  if (pcap == nullptr) {
    read.error = error;
    return read;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  for (int status; (status = pcap_next_ex(pcap, &header, &data)) != PCAP_ERROR_BREAK;) {
    if (status != 1) {
      read.error = pcap_geterr(pcap);
      break;
    }
    read.packets.push_back(std::to_string(header->ts.tv_sec) + "." + std::to_string(header->ts.tv_usec) +
                           ":" + std::string(reinterpret_cast<const char*>(data), header->caplen));
  }
  pcap_close(pcap);
  return read;
}

TEST(CaptureFile, ReadsWhatLibpcapReads) {
  const std::string big(300, 'b');
  const std::vector<Record> records{{10, 999999, 3, "abc"}, {11, 5, 2, "de"}, {12, 7, 0, ""}};
  // Past the snapshot length, libpcap cuts the packet; a record cut short is its error.
  // More than the mapping keeps behind the reading: pages already read are given back.
  std::vector<Record> many;
  for (uint32_t i = 0; i < 3000; ++i) many.push_back({i, i, 1000, std::string(1000, char('a' + i % 26))});
  std::vector<Record> longer = records;
  longer.insert(longer.begin() + 1, Record{11, 1, 300, big});
  struct Case {
    const char* name;
    std::string file;
    size_t cut;  // bytes taken off the end
  } cases[] = {
      {"microseconds", PcapFile(0xa1b2c3d4, false, 65535, records), 0},
      {"nanoseconds", PcapFile(0xa1b23c4d, false, 65535, {{10, 999999999, 3, "abc"}, {11, 1500, 2, "de"}}), 0},
      {"big_endian", PcapFile(0xa1b2c3d4, true, 65535, records), 0},
      {"longer_than_snapshot", PcapFile(0xa1b2c3d4, false, 100, longer), 0},
      {"record_cut", PcapFile(0xa1b2c3d4, false, 65535, {records[0], records[1]}), 1},
      {"header_cut", PcapFile(0xa1b2c3d4, false, 65535, records), 8},
      {"no_packets", PcapFile(0xa1b2c3d4, false, 65535, {}), 0},
      {"many", PcapFile(0xa1b2c3d4, false, 65535, many), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempPath(std::string("file_") + c.name + ".pcap");
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(c.file.data(), 1, c.file.size() - c.cut, out);
    std::fclose(out);
    const Read mine = WithCaptureFile(path);
    const Read reference = WithLibpcap(path);
    EXPECT_EQ(mine.packets, reference.packets);
    EXPECT_EQ(mine.error, reference.error);
  }
}

}  // namespace
}  // namespace prtc::replay::test
