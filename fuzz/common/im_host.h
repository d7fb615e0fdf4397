// The part every IM connection target shares: the set-up byte and chunk script of the input,
// a host with one connection record, and the checks on what the callbacks saw.
#ifndef PRTC_FUZZ_COMMON_IM_HOST_H
#define PRTC_FUZZ_COMMON_IM_HOST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/chunk_script.h"
#include "host/host.h"
#include "host/scripted_policy.h"

namespace prtc::fuzz {

// The first input byte picks the set-up: bit 0 starts from a recognised packet, bit 1 makes
// the host rewrite texts, the other bits are the target's. The rest is a chunk script; the
// chunks point into the input.
struct ImInput {
  uint8_t mode = 0;
  bool start = false;
  bool rewrite = false;
  std::vector<Chunk> chunks;
};
// `size` must not be 0.
ImInput ParseImInput(const uint8_t* data, size_t size);

// Aborts on any callback contract violation but one: a party name with a zero byte inside
// (from an address on the wire) is rendered with its full length while the host reads it up
// to the zero, a matter of the name rendering and harmless to the host.
void AbortOnViolations(const host::HostConnection& connection);

// A host with the plug-in loaded and one connection record under a scripted policy.
struct ImHost {
  ImHost(const host::ProtocolApi& api, uint32_t holdBackCap);

  // The host rewrites texts: "a" becomes `aReplacement`, "e" goes.
  void RewriteTexts(std::string_view aReplacement);
  // Feeds `bytes` from `direction` and records them as sent.
  void Feed(host::ConnectionHandle& handle, int32_t direction, std::string_view bytes);
  // Aborts unless each side received exactly the bytes the other side sent.
  void AbortUnlessDeliveredAsSent() const;
  // The cut of the peers' bytes changes no analysis: feeds `other` (a fresh host set up alike)
  // the first chunk fed here (the one recognised) and then each run of later chunks from one
  // side joined into one chunk, and aborts when the host's requests differ. Checked only when
  // both connections stayed in process mode with every process call done: a malformed packet
  // ends its call's analysis, so where one lies depends on the cut by design. With
  // `joinFirst`, the first chunk is joined with the run of its side that follows it too (the
  // host forwards all of it during detection).
  void AbortUnlessJoinedRunsAgree(ImHost& other, bool joinFirst = false) const;
  // The host's requests, one line each (direction, sender, recipient, fields), sorted.
  std::vector<std::string> RequestLines() const;

  host::Host host;
  std::shared_ptr<host::ScriptedPolicy> policy;
  host::HostConnection connection;
  std::string sent[3];  // by direction
  std::vector<std::pair<int32_t, std::string>> fed;  // the chunks, in order
  // Every process call ended done and the connection is still processing (or detecting).
  bool steady = true;
};

}  // namespace prtc::fuzz

#endif  // PRTC_FUZZ_COMMON_IM_HOST_H
