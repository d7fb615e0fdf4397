#include "content_inflater.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace prtc::replay {

struct ContentInflater::Stream {
  z_stream z{};
  bool open = false;
  bool Open(int windowBits) {
    Close();
    std::memset(&z, 0, sizeof(z));
    open = inflateInit2(&z, windowBits) == Z_OK;
    return open;
  }
  void Close() {
    if (open) inflateEnd(&z);
    open = false;
  }
  ~Stream() { Close(); }
};

ContentInflater::ContentInflater() : m_stream(std::make_unique<Stream>()) {
  m_failed = !m_stream->Open(15 + 32);  // zlib or gzip, told apart by the header
}

ContentInflater::~ContentInflater() = default;

uint64_t ContentInflater::Inflate(std::string_view piece, std::string* out, size_t keep) {
  if (m_failed || m_ended || piece.empty()) return 0;
  z_stream& z = m_stream->z;
  unsigned char buffer[16384];
  uint64_t produced = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  for (;;) {
    z.next_out = buffer;
    z.avail_out = sizeof(buffer);
    const int status = inflate(&z, Z_SYNC_FLUSH);
    const size_t got = sizeof(buffer) - z.avail_out;
    if (status == Z_DATA_ERROR && !m_started && !m_raw) {
      // No header: the same bytes again as raw deflate.
      m_raw = true;
      if (!m_stream->Open(-15)) {
        m_failed = true;
        break;
      }
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = static_cast<uInt>(piece.size());
      continue;
    }
    m_started = true;
    produced += got;
    if (out != nullptr && keep > 0) {
      const size_t take = std::min(got, keep);
      out->append(reinterpret_cast<const char*>(buffer), take);
      keep -= take;
    }
    if (status == Z_STREAM_END) {
      m_ended = true;
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      m_failed = true;
      break;
    }
    // Done when the input is used up and the output did not fill the buffer.
    if (z.avail_in == 0 && got < sizeof(buffer)) break;
    if (status == Z_BUF_ERROR && got == 0) break;
  }
  return produced;
}

}  // namespace prtc::replay
