#include "ftp/blocked_files.h"

#include "ftp/ascii_case.h"

namespace prtc::ftp {

void BlockedFiles::Add(std::string_view url) {
  if (url.empty() || Contains(url)) return;
  m_urls.emplace_back(url);
  m_textBytes += url.size();
  while (m_urls.size() > 1 && (m_urls.size() > kBlockedFilesCap || m_textBytes > kBlockedFilesTextCap)) {
    m_textBytes -= m_urls.front().size();
    m_urls.pop_front();
  }
}

bool BlockedFiles::Contains(std::string_view url) const {
  for (const std::string& blocked : m_urls) {
    if (EqualNoCase(blocked, url)) return true;
  }
  return false;
}

}  // namespace prtc::ftp
