#pragma once
// The files whose content the host blocked on one control connection. The chunk a data
// connection is recognised on reaches the client before any verdict, so a client that retries a
// blocked transfer (REST at the offset it reached, RETR again) would get the blocked bytes with
// the retry's first chunk and could assemble the whole file past the verdict. A RETR of a file
// listed here is therefore refused by the library itself, as a blocked URL is.
//
// Bounded: at most kBlockedFilesCap URLs and kBlockedFilesTextCap bytes of their text; beyond
// either the oldest is forgotten first (the newest is always kept). URLs compare without regard
// to ASCII case, as the pieces of one file do.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace prtc::ftp {

inline constexpr size_t kBlockedFilesCap = 64;
inline constexpr size_t kBlockedFilesTextCap = 256u * 1024u;

class BlockedFiles {
 public:
  void Add(std::string_view url);
  bool Contains(std::string_view url) const;
  size_t Count() const { return m_urls.size(); }
  size_t TextBytes() const { return m_textBytes; }

 private:
  std::deque<std::string> m_urls;  // oldest first
  size_t m_textBytes = 0;
};

}  // namespace prtc::ftp
