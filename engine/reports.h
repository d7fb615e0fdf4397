// The two report formats: a readable report per connection, and JSON lines (one event per line,
// field names documented in the README). Both write to a stream given at construction.
#pragma once

#include <ostream>

#include "sinks.h"

namespace prtc::replay {

class TextReport : public ReportSink {
 public:
  // connections: a section per connection; otherwise only the files and the run.
  explicit TextReport(std::ostream& out, bool connections = true)
      : m_out(out), m_connections(connections) {}
  void FileStarted(const std::string& file) override;
  void ConnectionFinished(const ConnectionRecord& record) override;
  void FileFinished(const FileResult& result) override;
  void RunFinished(const RunSummary& summary) override;

 private:
  std::ostream& m_out;
  bool m_connections = true;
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
