// A tiny protocol with the six entry points, for testing the host simulator through the C
// contract. Detection: "HELO..." detected (id kFakeProtocolId), "NOPE..." unknown, else more
// data. Processing, by chunk prefix: "EXIT" delivers and gives the connection up, "BLOCK"
// reports prtc_pmDataBlocked, "HOLD" is kept until ConnectionDone, "IM:<text>" analyses <text>
// as one field and delivers "IM:" plus the text the host left; anything else is echoed.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/protocol_api.h"

namespace prtc::host::test {

constexpr int32_t kFakeProtocolId = 77;

ProtocolApi FakeProtocolApi();

// Calls of the fake's ReallocateBuffer (std::malloc / std::free) that allocated.
extern std::atomic<int> g_fakeReallocations;

}  // namespace prtc::host::test
