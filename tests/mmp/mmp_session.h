#pragma once
// One detected MMP connection driven through the exported entry points by the host simulator.
#include <cstdint>

#include "host/host.h"
#include "mmp/mmp_connection.h"
#include "tests/mmp/mmp_packets.h"
#include "tests/support/im_session.h"

namespace prtc::mmp::test {

struct MmpSession : prtc::test::ImSession<MmpProtocollerContext> {
  explicit MmpSession(uint32_t holdBackCap = 0)
      : ImSession(PRTC_HOST_API(mmp, prtc_piMmp), Hello(), holdBackCap) {}
};

}  // namespace prtc::mmp::test
