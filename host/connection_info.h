// What the host answers to GetConnectionInfo for one connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace prtc::host {

struct ConnectionInfo {
  // Texts in UTF-8; converted to zero-terminated UTF-16 for the block. nullopt: null pointer.
  std::optional<std::string> plainAddress;
  uint32_t plainPort = 0;
  std::optional<std::string> extendedAddress;
  uint32_t extendedPort = 0;
  uint32_t processId = 0;
  uint32_t cachingTimeLimit = 0;  // milliseconds
  uint32_t cachingSizeLimit = 0;  // bytes
  std::optional<std::string> externalAddress;
  // Non-zero: GetConnectionInfo fails with this result and leaves the block untouched.
  int32_t errorResult = 0;
};

// The block as the library prepared it before the call (word 0 should be 3, the rest 0).
struct InfoRequest {
  uint32_t requestCode = 0;
  bool otherWordsZero = false;
};

}  // namespace prtc::host
