#include "frame/diagnostics.h"

namespace prtc {

namespace {
const char* const kFolderNames[] = {"FTP\\", "ICQ\\", "Jabber\\", "MMP\\", "Yahoo\\"};
}

Diagnostics::Diagnostics(LogChannel channel) : m_channel(channel) {}

const char* Diagnostics::FolderName() const { return kFolderNames[static_cast<int>(m_channel)]; }

void Diagnostics::SetLogging(bool on) {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  auto fresh = std::make_unique<std::vector<uint8_t>>();
  if (on) {
    m_directory = std::move(fresh);
  } else {
    m_directory.reset();
  }
  m_on.store(m_directory != nullptr && !m_directory->empty(), std::memory_order_relaxed);
  detail::g_logOn[static_cast<int>(m_channel)].store(m_on.load(std::memory_order_relaxed),
                                                     std::memory_order_relaxed);
}

std::string Diagnostics::GetLogPath() {
  std::lock_guard<std::mutex> guard(m_stateMutex);
  if (!m_pathComputed) {
    std::string base;
    if (m_directory) {
      for (uint8_t b : *m_directory) {
        if (b == 0) break;
        base.push_back(static_cast<char>(b));
      }
    }
    if (!base.empty()) {
      m_cachedPath = base + FolderName();
      m_pathComputed = true;
    }
  }
  return m_cachedPath;
}

void Diagnostics::WriteLogLine(std::string_view) {
  if (!IsLoggingOn()) return;
  std::string path = GetLogPath();
  if (m_channel != LogChannel::Ftp || path.empty()) return;
  std::call_once(m_logLockOnce, [this] { m_logLock = std::make_unique<platform::Lock>(platform::LockRank::kInnermost, "log"); });
  platform::LockGuard guard(*m_logLock);
}

void Diagnostics::WriteDump(std::string_view) {
  if (!IsLoggingOn()) return;
  (void)GetLogPath();
}

Diagnostics& Diag(LogChannel channel) {
  static Diagnostics channels[] = {Diagnostics(LogChannel::Ftp), Diagnostics(LogChannel::Icq),
                                   Diagnostics(LogChannel::Jabber), Diagnostics(LogChannel::Mmp),
                                   Diagnostics(LogChannel::Yahoo)};
  return channels[static_cast<int>(channel)];
}

}  // namespace prtc
