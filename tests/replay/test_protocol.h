// A protocol with the six entry points for driving the replay engine where no real protocol
// serves. Detection: a chunk starting "HELO" is detected (kTestProtocolId), "NOPE" unknown,
// anything else needs more data. Processing, by chunk prefix:
//   "WAIT:k"  blocks until some connection processes "WAKE:k" (at most 10 s), then echoes
//   "WAKE:k"  releases "WAIT:k", echoes
//   "SET:v"   stores v for connections initialised later, echoes
//   "GET"     delivers "GOT:" and the value stored when this connection was initialised
//   "URL:u"   URL check of u; verdict 1: answers the sender "550 blocked\r\n", else echoes
//   "FILE:c"  start, regular (content c) and last blocks; verdict 1 on content: data blocked
//   "IM:t"    analyses t as one text field; delivers "IM:" and the text the host left
//   "EXIT"    echoes and gives the connection up
//   "HOLD"    kept back until ConnectionDone
//   "MANGLE"  delivers other bytes without any verdict
//   else      echoed
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/protocol_api.h"

namespace prtc::replay::test {

constexpr int32_t kTestProtocolId = 77;

host::ProtocolApi TestProtocolApi(const char* name = "tst");

// Resets the shared state (stored value, wake-ups, thread record).
void ResetTestProtocol();

// Whether "WAIT:k" returned because it was woken (not by its time limit).
bool WokenInTime(const std::string& key);

// Threads that ran the process calls of each connection, in initialisation order.
std::vector<std::vector<std::thread::id>> ProcessThreads();

}  // namespace prtc::replay::test
