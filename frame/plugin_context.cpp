#include "frame/plugin_context.h"

namespace prtc {

void PluginContext::SetShared(const std::string& key, const std::string& value) {
  platform::LockGuard guard(m_lock);
  m_sharedTable.erase(key);
  m_sharedTable.emplace(key, value);
}

std::optional<std::string> PluginContext::FindShared(const std::string& key) {
  platform::LockGuard guard(m_lock);
  auto it = m_sharedTable.find(key);
  if (it == m_sharedTable.end()) return std::nullopt;
  return it->second;
}

}  // namespace prtc
