#include "common/im_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "frame/plugin_context.h"
#include "frame/protocoller_context.h"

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
  const bool processing = handle.state == host::ConnectionState::Processing;
  host.Feed(handle, direction, bytes);
  sent[direction] += bytes;
  fed.emplace_back(direction, std::string(bytes));
  if (handle.state == host::ConnectionState::Processing) {
    if (static_cast<ProtocollerContext*>(handle.connection)->m_passCounter != 0) steady = false;
  } else if (processing) {
    steady = false;
  }
}

std::vector<std::string> ImHost::RequestLines() const {
  std::vector<std::string> lines;
  for (const host::AnalyzeEvent& e : connection.Events()) {
    std::string line = std::to_string(e.direction) + " " + e.im.sender.text + " -> " + e.im.recipient.text;
    for (const host::ImField& field : e.im.fields) line += " | " + field.name + ": " + field.text;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void ImHost::AbortUnlessJoinedRunsAgree(ImHost& other, bool joinFirst) const {
  {
    host::ConnectionHandle handle = other.host.Connect(other.connection);
    std::string run;
    int32_t side = 0;
    for (size_t i = 0; i < fed.size(); ++i) {
      const auto& [direction, bytes] = fed[i];
      if ((i == 1 && !joinFirst) || direction != side) {
        if (!run.empty()) other.Feed(handle, side, run);
        run.clear();
      }
      side = direction;
      run += bytes;
    }
    if (!run.empty()) other.Feed(handle, side, run);
  }
  if (steady && other.steady && RequestLines() != other.RequestLines()) {
    std::fprintf(stderr, "the joined chunks gave other requests\n");
    std::abort();
  }
}

void ImHost::AbortUnlessDeliveredAsSent() const {
  if (connection.Delivered(2) != sent[1]) std::abort();
  if (connection.Delivered(1) != sent[2]) std::abort();
}

}  // namespace prtc::fuzz
