// The records that cross the host boundary have a fixed layout on the 32-bit target; a 64-bit
// build keeps the same declarations with natural alignment.
#include <cstddef>
#include <cstdint>

#include "prtc/prtc.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
#define PRTC_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "::" #field)

static_assert(sizeof(ConnectionInfoBlock) == 40);
PRTC_AT(ConnectionInfoBlock, requestCode, 0);
PRTC_AT(ConnectionInfoBlock, plainAddress, 4);
PRTC_AT(ConnectionInfoBlock, extendedAddress, 8);
PRTC_AT(ConnectionInfoBlock, plainPort, 12);
PRTC_AT(ConnectionInfoBlock, extendedPort, 16);
PRTC_AT(ConnectionInfoBlock, processId, 20);
PRTC_AT(ConnectionInfoBlock, unused, 24);
PRTC_AT(ConnectionInfoBlock, cachingTimeLimit, 28);
PRTC_AT(ConnectionInfoBlock, cachingSizeLimit, 32);
PRTC_AT(ConnectionInfoBlock, externalAddress, 36);

static_assert(sizeof(SAnalyzeBlockFTP) == 60);
PRTC_AT(SAnalyzeBlockFTP, tag, 0);
PRTC_AT(SAnalyzeBlockFTP, hostFileContext, 20);
PRTC_AT(SAnalyzeBlockFTP, fileId, 24);
PRTC_AT(SAnalyzeBlockFTP, url, 28);
PRTC_AT(SAnalyzeBlockFTP, urlLength, 32);
PRTC_AT(SAnalyzeBlockFTP, content, 36);
PRTC_AT(SAnalyzeBlockFTP, contentLength, 40);
PRTC_AT(SAnalyzeBlockFTP, urlCheck, 44);
PRTC_AT(SAnalyzeBlockFTP, fileOffset, 48);
PRTC_AT(SAnalyzeBlockFTP, blockKind, 52);
PRTC_AT(SAnalyzeBlockFTP, deflateMode, 56);

static_assert(sizeof(SAnalyzeBlock3) == 68);
PRTC_AT(SAnalyzeBlock3, tag, 0);
PRTC_AT(SAnalyzeBlock3, senderName, 20);
PRTC_AT(SAnalyzeBlock3, senderNameLength, 24);
PRTC_AT(SAnalyzeBlock3, senderCharset, 28);
PRTC_AT(SAnalyzeBlock3, recipientName, 32);
PRTC_AT(SAnalyzeBlock3, recipientNameLength, 36);
PRTC_AT(SAnalyzeBlock3, recipientCharset, 40);
PRTC_AT(SAnalyzeBlock3, contentTypes, 44);
PRTC_AT(SAnalyzeBlock3, messageFormats, 48);
PRTC_AT(SAnalyzeBlock3, charsets, 52);
PRTC_AT(SAnalyzeBlock3, names, 56);
PRTC_AT(SAnalyzeBlock3, texts, 60);
PRTC_AT(SAnalyzeBlock3, count, 64);
#undef PRTC_AT
#endif
