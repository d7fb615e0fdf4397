// Helpers of the replay tests: captures written segment by segment, and an engine run that
// collects every record and every delivered byte.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "engine.h"
#include "sinks.h"

namespace prtc::replay::test {

// One TCP segment; seq is relative to the sender's initial sequence number (the SYN is 0, the
// first data byte 1).
struct Segment {
  bool fromClient = true;
  uint8_t flags = 0;  // Tins::TCP flag bits; 0 means PSH|ACK
  uint32_t seq = 1;
  std::string payload;
  uint32_t ack = 1;  // relative to the peer's initial sequence number, like seq
};

struct TestEndpoints {
  std::string clientIp = "192.0.2.1";
  uint16_t clientPort = 40000;
  std::string serverIp = "192.0.2.2";
  uint16_t serverPort = 2121;
};

// Segments for a handshake, and for a close from both sides after the given data lengths.
std::vector<Segment> Handshake();
std::vector<Segment> CloseBoth(uint32_t clientBytes, uint32_t serverBytes);

// Writes an Ethernet capture of the segments (one connection, 1 ms apart).
void WriteCapture(const std::string& path, const std::vector<Segment>& segments,
                  const TestEndpoints& endpoints = {});

// A scratch file path that is removed at the end of the test binary.
std::string TempPath(const std::string& name);

class Collector : public SinkFactory, public ReportSink {
 public:
  std::unique_ptr<ConnectionSink> Open(const ConnectionMeta& meta) override;
  void ConnectionFinished(const ConnectionRecord& record) override;
  void FileFinished(const FileResult& result) override { files.push_back(result); }

  // What a side received; side 0: what both received, in the order it was delivered.
  std::string Delivered(uint64_t connection, int32_t side);

  std::vector<ConnectionRecord> records;  // in report order
  std::vector<FileResult> files;

 private:
  std::mutex m_mutex;
  std::map<std::pair<uint64_t, int32_t>, std::string> m_delivered;
};

// Events of one kind in a record.
template <typename T>
std::vector<T> EventsOf(const ConnectionRecord& record) {
  std::vector<T> out;
  for (const Event& event : record.events) {
    if (const T* e = std::get_if<T>(&event)) out.push_back(*e);
  }
  return out;
}

EngineSettings SettingsWith(std::vector<host::ProtocolApi> protocols);

}  // namespace prtc::replay::test
