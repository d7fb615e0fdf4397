#pragma once
// Per-protocol diagnostic log and dump facility. It is switched on by the log flag of Init,
// but it only ever produces output when a directory buffer holds text, and nothing fills that
// buffer: switching on creates it empty. Log sites therefore cost one relaxed load of a global
// flag while off, with no call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/lock.h"

namespace prtc {

enum class LogChannel { Ftp = 0, Icq, Jabber, Mmp, Yahoo };

namespace detail {
// Whether a channel's log sites produce output; mirrors Diagnostics::IsLoggingOn.
inline std::atomic<bool> g_logOn[5]{};
inline bool LogOn(LogChannel channel) {
  return g_logOn[static_cast<int>(channel)].load(std::memory_order_relaxed);
}
}  // namespace detail

class Diagnostics {
 public:
  explicit Diagnostics(LogChannel channel);
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  void SetLogging(bool on);
  bool IsLoggingOn() const { return m_on.load(std::memory_order_relaxed); }
  std::string GetLogPath();
  void WriteLogLine(std::string_view text);
  void WriteDump(std::string_view tag);

  // Test access: the folder name below the log directory.
  const char* FolderName() const;

 private:
  LogChannel m_channel;
  std::atomic<bool> m_on{false};
  std::mutex m_stateMutex;  // guards the buffer and the cached path
  std::unique_ptr<std::vector<uint8_t>> m_directory;
  std::string m_cachedPath;
  bool m_pathComputed = false;
  std::once_flag m_logLockOnce;     // FTP: the log lock is set up on first use
  std::unique_ptr<platform::Lock> m_logLock;
};

Diagnostics& Diag(LogChannel channel);

// Log text building: literal parts, strings and numbers (decimal), or Hex(value).
struct Hex {
  uint64_t value;
};

namespace detail {
inline void AppendPart(std::string& out, std::string_view part) { out.append(part); }
inline void AppendPart(std::string& out, const char* part) { out.append(part ? part : ""); }
inline void AppendPart(std::string& out, const std::string& part) { out.append(part); }
inline void AppendPart(std::string& out, char c) { out.push_back(c); }
inline void AppendPart(std::string& out, Hex h) {
  static const char digits[] = "0123456789ABCDEF";
  char buf[17];
  int n = 0;
  uint64_t v = h.value;
  do {
    buf[n++] = digits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}
template <class T>
  requires std::is_integral_v<T>
inline void AppendPart(std::string& out, T value) {
  out.append(std::to_string(value));
}
}  // namespace detail

template <class... Parts>
std::string LogText(const Parts&... parts) {
  std::string out;
  (detail::AppendPart(out, parts), ...);
  return out;
}

}  // namespace prtc

// A log site: builds no text and allocates nothing while logging is off.
#define PRTC_LOG(channel, ...)                                                            \
  do {                                                                                    \
    if (::prtc::detail::LogOn(channel))                                                   \
      ::prtc::Diag(channel).WriteLogLine(::prtc::LogText(__VA_ARGS__));                   \
  } while (0)

#define PRTC_DUMP(channel, tag)                                                  \
  do {                                                                           \
    if (::prtc::detail::LogOn(channel)) ::prtc::Diag(channel).WriteDump(tag);    \
  } while (0)
