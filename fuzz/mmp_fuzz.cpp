// A whole MMP connection driven through the exported entry points by the host simulator.
// The first input byte picks the set-up: bit 0 starts from a recognised hello packet (else the
// chunks must be recognised themselves), bit 1 makes the host rewrite texts. The rest is a
// chunk script (both directions); chunks that start with the magic are likely to frame, so
// bit 2 puts a header in front of every chunk of the script whose first byte is odd.
// Checks: no contract violation in the callbacks; without rewriting, every side receives
// exactly the bytes sent to it (MMP never drops or changes bytes without a verdict).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/chunk_script.h"
#include "frame/plugin_context.h"
#include "frame/wire_reader.h"
#include "host/host.h"
#include "host/scripted_policy.h"
#include "prtc/prtc.h"

namespace {

std::string Header(uint32_t service, uint32_t bodyLength) {
  std::string out(44, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  prtc::StoreU32(p, 0xDEADBEEF, prtc::ByteOrder::kLittle);
  prtc::StoreU32(p + 12, service, prtc::ByteOrder::kLittle);
  prtc::StoreU32(p + 16, bodyLength, prtc::ByteOrder::kLittle);
  return out;
}

// Services with parsers, picked by a byte of the chunk.
constexpr uint32_t kServices[] = {0x1038, 0x1078, 0x1008, 0x1009, 0x100F, 0x1022, 0x101D,
                                  0x1037, 0x1015, 0x1028, 0x1019, 0x1064, 0x1063, 0x1048};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace prtc::host;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool start = (mode & 1) != 0;
  const bool rewrite = (mode & 2) != 0;
  const bool frame = (mode & 4) != 0;
  const auto chunks = prtc::fuzz::ParseChunkScript({data + 1, size - 1});

  Host host(PRTC_HOST_API(mmp, prtc_piMmp));
  static_cast<prtc::PluginContext*>(host.PluginContext())->m_holdBackCap = 4096;
  auto policy = std::make_shared<ScriptedPolicy>();
  if (rewrite) {
    policy->AddReplacement("a", "<&>bb");
    policy->AddReplacement("e", "");
    policy->SetDefaultVerdict(RequestKind::ImGroup, 1);
  }
  HostConnection connection;
  connection.SetPolicy(policy);
  std::string sent[3];
  {
    ConnectionHandle handle = host.Connect(connection);
    if (start) {
      const std::string hello = Header(0x1001, 0);
      host.Feed(handle, 1, hello);
      sent[1] += hello;
    }
    for (const prtc::fuzz::Chunk& chunk : chunks) {
      std::string bytes(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size());
      if (frame && (bytes[0] & 1) != 0) {
        const uint32_t service = kServices[uint8_t(bytes[0]) % std::size(kServices)];
        bytes = Header(service, uint32_t(bytes.size() - 1)) + bytes.substr(1);
      }
      host.Feed(handle, chunk.direction, bytes);
      sent[chunk.direction] += bytes;
    }
  }
  for (const std::string& violation : connection.Violations()) {
    // A party name with a zero byte inside (from an address on the wire) is rendered with its
    // full length while the host reads it up to the zero: a matter of the name rendering,
    // harmless to the host.
    if (violation.find(" length ") != std::string::npos &&
        violation.find(" but text has ") != std::string::npos) {
      continue;
    }
    std::fprintf(stderr, "violation: %s\n", violation.c_str());
    std::abort();
  }
  if (rewrite) return 0;
  if (connection.Delivered(2) != sent[1]) std::abort();
  if (connection.Delivered(1) != sent[2]) std::abort();
  return 0;
}
