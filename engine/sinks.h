// Where a replay's results go. Delivery sinks see the bytes each side receives as they are
// delivered (on the connection's worker, or the library's own threads, one call at a time per
// connection); report sinks get finished connections on the thread that drives the replay.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "connection_record.h"

namespace prtc::replay {

class ConnectionSink {
 public:
  virtual ~ConnectionSink() = default;
  // bytes delivered to side (1 client, 2 server); byLibrary: through SendBack, else by the host.
  virtual void Delivered(int32_t side, std::string_view bytes, bool byLibrary, double time) = 0;
  virtual void Closed(double /*time*/) {}
};

class SinkFactory {
 public:
  virtual ~SinkFactory() = default;
  // Called on the connection's worker before its first delivery; may return null.
  virtual std::unique_ptr<ConnectionSink> Open(const ConnectionMeta& meta) = 0;
};

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void FileStarted(const std::string& /*file*/) {}
  virtual void ConnectionFinished(const ConnectionRecord& record) = 0;
  virtual void FileFinished(const FileResult& /*result*/) {}
  virtual void RunFinished(const RunSummary& /*summary*/) {}
};

}  // namespace prtc::replay
