// The host's decision on an analysis request.
#pragma once

#include <cstdint>

#include "host/records.h"
#include "prtc/prtc.h"

namespace prtc::host {

class Policy {
 public:
  virtual ~Policy() = default;
  // May write record.hostFileContext (meaningful in start blocks). Returns the verdict.
  virtual int32_t OnFtp(const FtpRequest& request, SAnalyzeBlockFTP& record) = 0;
  // May change record.texts, in place or through realloc (the library's ReallocateBuffer; may be
  // null when the connection was not given one). Returns the verdict (1: texts changed).
  virtual int32_t OnIm(const ImRequest& request, SAnalyzeBlock3& record,
                       ReallocateBufferProc realloc) = 0;
};

}  // namespace prtc::host
