/*
 * prtc: protocol plug-in library for the Streamgate traffic monitor.
 *
 * The host contract: codes, callback types, the records that cross the boundary
 * and the thirty exported entry points (six per protocol: ftp, icq, jbr, mmp, yho).
 * Plain C, C calling convention (__cdecl on Windows).
 */
#ifndef PRTC_PRTC_H
#define PRTC_PRTC_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define PRTC_CALL __cdecl
#if defined(PRTC_BUILDING_LIBRARY)
#define PRTC_API __declspec(dllexport)
#else
#define PRTC_API
#endif
#else
#define PRTC_CALL
#if defined(PRTC_BUILDING_LIBRARY)
#define PRTC_API __attribute__((visibility("default")))
#else
#define PRTC_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Detection results written by ConnectionDetect. */
#define prtc_dcProtocolUnknown 0
#define prtc_dcNeedMoreData 2
#define prtc_dcProtocolDetected 3

/* Protocol ids reported on detection. */
#define prtc_piFtp 112
#define prtc_piIcq 32
#define prtc_piJabber 35
#define prtc_piYahoo 38
#define prtc_piMmp 39

/* Direction codes: the side a chunk came from, or the side SendBack delivers to. */
#define prtc_sdClient 1
#define prtc_sdServer 2

/* Process-mode codes (passed with every SendBack). */
#define prtc_pmProcessModeOn 0xA8BDD659u
#define prtc_pmExitProcessMode 0x850EAC8Cu
#define prtc_pmDataBlocked 0xA8BDD65Au

/* Block kinds of SAnalyzeBlockFTP. */
#define prtc_bkStart 1
#define prtc_bkLast 2
#define prtc_bkRegular 4

/* Filled by the host's GetConnectionInfo; ten 32-bit words on a 32-bit build (40 bytes). */
typedef struct ConnectionInfoBlock {
  uint32_t requestCode;             /* 3 */
  const uint16_t* plainAddress;     /* zero-terminated UTF-16 */
  const uint16_t* extendedAddress;  /* zero-terminated UTF-16 */
  uint32_t plainPort;
  uint32_t extendedPort;
  uint32_t processId;
  uint32_t unused;
  uint32_t cachingTimeLimit;        /* milliseconds */
  uint32_t cachingSizeLimit;        /* bytes */
  const uint16_t* externalAddress;  /* zero-terminated UTF-16, or null */
} ConnectionInfoBlock;

/* FTP analysis request (60 bytes on a 32-bit build). */
typedef struct SAnalyzeBlockFTP {
  uint8_t tag[20];          /* "\0SAnalyzeBlockFTP\0\0\0" */
  uint32_t hostFileContext; /* the host may write it in a start block */
  uint32_t fileId;
  const uint8_t* url;       /* not zero-terminated */
  uint32_t urlLength;
  const uint8_t* content;   /* null in start blocks and URL checks */
  uint32_t contentLength;
  uint32_t urlCheck;        /* 1 for a URL check */
  uint32_t fileOffset;
  uint32_t blockKind;       /* prtc_bkStart, prtc_bkRegular, prtc_bkLast */
  uint32_t deflateMode;     /* 1 in MODE Z */
} SAnalyzeBlockFTP;

/* Instant-messaging analysis request for one group of texts (68 bytes on a 32-bit build). */
typedef struct SAnalyzeBlock3 {
  uint8_t tag[17];                 /* "\0SAnalyzeBlock3\0\0" */
  uint8_t padding1[3];
  const char* senderName;          /* zero-terminated */
  uint32_t senderNameLength;
  uint16_t senderCharset;
  uint16_t padding2;
  const char* recipientName;       /* zero-terminated */
  uint32_t recipientNameLength;
  uint16_t recipientCharset;
  uint16_t padding3;
  const uint32_t* contentTypes;
  const uint32_t* messageFormats;
  const uint16_t* charsets;
  const char* const* names;
  uint8_t** texts;                 /* the host may replace them through ReallocateBuffer */
  uint32_t count;
} SAnalyzeBlock3;

/* Host callbacks. */
typedef int32_t(PRTC_CALL* GetConnectionInfo)(void* hostConnection, ConnectionInfoBlock* block);
typedef int32_t(PRTC_CALL* SendBack)(void* hostConnection, uint32_t processMode, int32_t side,
                                     const uint8_t* data, uint32_t length, uint32_t reserved);
typedef int32_t(PRTC_CALL* Analyze)(void* hostConnection, int32_t direction, void* record,
                                    uint32_t recordSize, uint32_t reserved);
/* The library's buffer allocator, handed out by every Init. */
typedef bool(PRTC_CALL* ReallocateBufferProc)(uint8_t** buffer, uint32_t size);

#define PRTC_DECLARE_PROTOCOL(p)                                                                   \
  PRTC_API int32_t PRTC_CALL prtc_##p##_Init(const uint8_t* logFlag, void** pluginContext,        \
                                             void** reallocateBuffer);                             \
  PRTC_API int32_t PRTC_CALL prtc_##p##_Done(void* pluginContext);                                 \
  PRTC_API int32_t PRTC_CALL prtc_##p##_ConnectionInit(void* pluginContext, void* hostConnection,  \
                                                       GetConnectionInfo getInfo, void** connection); \
  PRTC_API int32_t PRTC_CALL prtc_##p##_ConnectionDetect(void* connection, int32_t direction,      \
                                                         const uint8_t* data, uint32_t size,       \
                                                         int32_t* protocolId, int32_t* result);    \
  PRTC_API int32_t PRTC_CALL prtc_##p##_ConnectionProcess(void* connection, int32_t direction,     \
                                                          const uint8_t* data, uint32_t size,      \
                                                          SendBack sendBack, Analyze analyze);     \
  PRTC_API int32_t PRTC_CALL prtc_##p##_ConnectionDone(void* connection, SendBack sendBack,        \
                                                       Analyze analyze);

PRTC_DECLARE_PROTOCOL(ftp)
PRTC_DECLARE_PROTOCOL(icq)
PRTC_DECLARE_PROTOCOL(jbr)
PRTC_DECLARE_PROTOCOL(mmp)
PRTC_DECLARE_PROTOCOL(yho)

#undef PRTC_DECLARE_PROTOCOL

#ifdef __cplusplus
}
#endif

#endif /* PRTC_PRTC_H */
