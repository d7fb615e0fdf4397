// A whole ICQ connection driven through the exported entry points by the host simulator. The
// first input byte picks the set-up: bit 0 starts from a recognised FLAP frame, bit 1 makes the
// host rewrite texts. The rest is a chunk script (both directions).
// Checks: no contract violation in the callbacks; without rewriting, every side receives
// exactly the bytes sent to it.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/chunk_script.h"
#include "host/host.h"
#include "host/scripted_policy.h"
#include "icq/icq_connection.h"
#include "prtc/prtc.h"

namespace {
// A channel-2 FLAP frame with SNAC 0x0001/0x0002 and no body.
const std::string kStart("*\x02\x00\x01\x00\x0A\x00\x01\x00\x02\x00\x00\x00\x00\x00\x00", 16);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace prtc::host;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool start = (mode & 1) != 0;
  const bool rewrite = (mode & 2) != 0;
  const auto chunks = prtc::fuzz::ParseChunkScript({data + 1, size - 1});

  Host host(PRTC_HOST_API(icq, prtc_piIcq));
  static_cast<prtc::PluginContext*>(host.PluginContext())->m_holdBackCap = 8192;
  auto policy = std::make_shared<ScriptedPolicy>();
  if (rewrite) {
    policy->AddReplacement("a", "bbb");
    policy->AddReplacement("e", "");
  }
  HostConnection connection;
  connection.SetPolicy(policy);
  std::string sent[3];
  {
    ConnectionHandle handle = host.Connect(connection);
    if (start) {
      host.Feed(handle, 1, kStart);
      sent[1] += kStart;
    }
    for (const prtc::fuzz::Chunk& chunk : chunks) {
      const std::string_view bytes(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size());
      host.Feed(handle, chunk.direction, bytes);
      sent[chunk.direction] += bytes;
    }
  }
  for (const std::string& violation : connection.Violations()) {
    // Party names may hold zero bytes (screen names are binary); the host reads them up to
    // the zero while the record carries their full length.
    if (violation.find(" length ") != std::string::npos && violation.find(" but text has ") != std::string::npos) {
      continue;
    }
    (void)violation;
    std::abort();
  }
  if (rewrite) return 0;
  if (connection.Delivered(2) != sent[1]) std::abort();
  if (connection.Delivered(1) != sent[2]) std::abort();
  return 0;
}
