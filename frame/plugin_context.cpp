#include "frame/plugin_context.h"

namespace prtc {

void PluginContext::SetShared(const std::string& key, const std::string& value) {
  platform::LockGuard guard(m_lock);
  auto found = m_sharedTable.find(key);
  size_t bytes = m_sharedTableBytes;
  if (found != m_sharedTable.end()) bytes -= found->first.size() + found->second.size();
  if (bytes + key.size() + value.size() > m_sharedTableByteCap) return;
  if (found != m_sharedTable.end()) {
    if (found->second == value) return;
    m_sharedTable.erase(found);
  }
  ++m_sharedGeneration;
  m_sharedTableBytes = bytes;
  m_sharedTable.emplace(key, value);
  m_sharedTableBytes = bytes + key.size() + value.size();
}

std::optional<std::string> PluginContext::FindShared(const std::string& key) {
  platform::LockGuard guard(m_lock);
  auto it = m_sharedTable.find(key);
  if (it == m_sharedTable.end()) return std::nullopt;
  return it->second;
}

}  // namespace prtc
