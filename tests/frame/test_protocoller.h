#pragma once
// A minimal line protocol used to exercise the frame: a connection is recognised when its
// first chunk starts with "TEST"; in processing every complete "\n"-terminated line is
// accepted, an incomplete tail is held back, and a chunk without a complete line is undecided.
#include <cstring>

#include "frame/entry_points.h"
#include "frame/protocoller_context.h"

namespace prtc::test {

class TestProtocoller : public ProtocollerContext {
 public:
  TestProtocoller(void* host, PluginContext* plugin)
      : ProtocollerContext(host, plugin, LogChannel::Mmp) {}

  int32_t DetectProcedure(int32_t, const uint8_t* data, uint32_t size, int32_t*, bool) override {
    ++detectCalls;
    return RunDetectCall(data, size, prognosis, [&]() -> int32_t {
      if (size < 4) return prtc_dcNeedMoreData;
      if (std::memcmp(data, "TEST", 4) == 0) return prtc_dcProtocolDetected;
      prognosis -= 50;
      return prognosis <= 0 ? prtc_dcProtocolUnknown : prtc_dcNeedMoreData;
    });
  }

  bool AssembleCall(const uint8_t* data, uint32_t size) override {
    return Assemble(data, size, ZeroFill(), false, inPlace);
  }

  ProcessOutcome Work(const uint8_t*, uint32_t) override {
    if (throwInProcess) throw std::runtime_error("test");
    uint32_t end = MainSize();
    while (end > 0 && MainBytes()[end - 1] != '\n') --end;
    HoldBackFrom(end);
    return end > 0 ? ProcessOutcome::kDone : ProcessOutcome::kUndecided;
  }

  int32_t prognosis = kInitialPrognosis;
  int detectCalls = 0;
  bool throwInProcess = false;
  // Works on the host's chunk where it lies when the side holds nothing.
  bool inPlace = false;
};

}  // namespace prtc::test
