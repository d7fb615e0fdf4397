#include "common/im_host.h"

#include <cstdio>
#include <cstdlib>

#include "frame/plugin_context.h"

namespace prtc::fuzz {

ImInput ParseImInput(const uint8_t* data, size_t size) {
  const uint8_t mode = data[0];
  return ImInput{mode, (mode & 1) != 0, (mode & 2) != 0, ParseChunkScript({data + 1, size - 1})};
}

void AbortOnViolations(const host::HostConnection& connection) {
  for (const std::string& violation : connection.Violations()) {
    if (violation.find(" length ") != std::string::npos &&
        violation.find(" but text has ") != std::string::npos) {
      continue;
    }
    std::fprintf(stderr, "violation: %s\n", violation.c_str());
    std::abort();
  }
}

ImHost::ImHost(const host::ProtocolApi& api, uint32_t holdBackCap)
    : host(api), policy(std::make_shared<host::ScriptedPolicy>()) {
  static_cast<PluginContext*>(host.PluginContext())->m_holdBackCap = holdBackCap;
  connection.SetPolicy(policy);
}

void ImHost::RewriteTexts(std::string_view aReplacement) {
  policy->AddReplacement("a", std::string(aReplacement));
  policy->AddReplacement("e", "");
}

void ImHost::Feed(host::ConnectionHandle& handle, int32_t direction, std::string_view bytes) {
  host.Feed(handle, direction, bytes);
  sent[direction] += bytes;
}

void ImHost::AbortUnlessDeliveredAsSent() const {
  if (connection.Delivered(2) != sent[1]) std::abort();
  if (connection.Delivered(1) != sent[2]) std::abort();
}

}  // namespace prtc::fuzz
