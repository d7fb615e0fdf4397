// The two report formats: a readable report per connection, and JSON lines (one event per line,
// field names documented in the README). Both write to a stream given at construction.
#pragma once

#include <ostream>

#include "sinks.h"

namespace prtc::replay {

class TextReport : public ReportSink {
 public:
  explicit TextReport(std::ostream& out) : m_out(out) {}
  void FileStarted(const std::string& file) override;
  void ConnectionFinished(const ConnectionRecord& record) override;
  void FileFinished(const FileResult& result) override;
  void RunFinished(const RunSummary& summary) override;

 private:
  std::ostream& m_out;
};

class JsonReport : public ReportSink {
 public:
  explicit JsonReport(std::ostream& out) : m_out(out) {}
  void FileStarted(const std::string& file) override;
  void ConnectionFinished(const ConnectionRecord& record) override;
  void FileFinished(const FileResult& result) override;
  void RunFinished(const RunSummary& summary) override;

 private:
  std::ostream& m_out;
};

}  // namespace prtc::replay
