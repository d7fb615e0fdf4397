// A zlib stream inflated as its pieces come (zlib or gzip header, else raw deflate), for the
// hosts' view of compressed content: FTP MODE Z file blocks and XEP-0138 compressed streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace prtc::replay {

class ContentInflater {
 public:
  ContentInflater();
  ~ContentInflater();
  ContentInflater(const ContentInflater&) = delete;
  ContentInflater& operator=(const ContentInflater&) = delete;

  // Inflates the next piece of the stream. Appends at most `keep` bytes of what it yields to
  // *out (the rest is counted, not kept) and returns how many bytes it yielded. After a corrupt
  // stream Failed() is true and nothing more is yielded; bytes after the stream's end are
  // ignored.
  uint64_t Inflate(std::string_view piece, std::string* out, size_t keep);
  bool Failed() const { return m_failed; }
  bool Ended() const { return m_ended; }

 private:
  struct Stream;
  std::unique_ptr<Stream> m_stream;
  bool m_started = false;   // the first bytes have been inflated
  bool m_raw = false;       // no zlib or gzip header: raw deflate
  bool m_failed = false;
  bool m_ended = false;
};

}  // namespace prtc::replay
