#include "frame/entry_points.h"

namespace prtc::frame {

int32_t DoneEntry(void* pluginContext) {
  std::unique_ptr<PluginContext> owned(static_cast<PluginContext*>(pluginContext));
  return 0;
}

int32_t DetectEntry(void* connection, int32_t direction, const uint8_t* data, uint32_t size,
                    int32_t* protocolIdOut, int32_t* result, int32_t protocolId) {
  if (protocolIdOut != nullptr) *protocolIdOut = -1;
  if (result == nullptr) return 0;
  if (!IsSide(direction)) {
    *result = prtc_dcNeedMoreData;
    return 0;
  }
  auto* context = static_cast<ProtocollerContext*>(connection);
  if (context == nullptr) {
    // A connection that could not be created carries no protocol of ours.
    *result = prtc_dcProtocolUnknown;
    return 0;
  }
  *result = context->DetectProcedure(direction, data, size, protocolIdOut, false);
  if (*result == prtc_dcProtocolDetected) {
    if (protocolIdOut != nullptr) *protocolIdOut = protocolId;
    context->Reset();
    context->m_processMode = prtc_pmProcessModeOn;
  }
  return 0;
}

int32_t PRTC_CALL ProcessEntry(void* connection, int32_t direction, const uint8_t* data,
                               uint32_t size, SendBack sendBack, Analyze analyze) {
  auto* context = static_cast<ProtocollerContext*>(connection);
  if (context != nullptr) context->ProcessProcedure(direction, data, size, sendBack, analyze);
  return 0;
}

int32_t DoneConnectionEntry(void* connection, SendBack sendBack, Analyze analyze) {
  std::unique_ptr<ProtocollerContext> owned(static_cast<ProtocollerContext*>(connection));
  if (owned) owned->AnalyseForwarded(sendBack, analyze);
  if (owned && owned->m_processMode == prtc_pmProcessModeOn) owned->DeliverHeldBack(sendBack);
  return 0;
}

}  // namespace prtc::frame
