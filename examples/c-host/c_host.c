/*
 * A host for the prtc library in plain C99: the example to copy when writing a host.
 *
 * It loads the library at run time (dlopen on Linux, LoadLibrary on Windows), resolves the
 * thirty entry points by name, checks the layout of the records it exchanges with the library,
 * and replays scripted sessions through it as a traffic monitor would: an FTP session (log-in,
 * PASV, RETR with its data connection, 226, a RETR the policy blocks) and one chat session per
 * instant-messaging protocol. Its policy blocks FTP URLs containing "/private/" and replaces
 * "noon" by "midnight" in every instant-messaging text. It prints what it forwarded itself,
 * what the library delivered and what the library asked it to analyse.
 *
 *   c_host [LIBRARY]      default: ./libprtc.so (Linux), prtc.dll (Windows)
 *
 * Built by CMake with the library (target prtc_c_host), or alone:
 *   cc -std=c99 -Iinclude examples/c-host/c_host.c -o c_host -ldl
 *   i686-w64-mingw32-gcc -std=c99 -Iinclude examples/c-host/c_host.c -o c_host.exe
 *
 * The host contract it follows is docs/host-contract.md. One thread drives every connection
 * here; a real host may run each connection on its own thread (calls of one connection one at
 * a time) and must then guard its policy and output the same way.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "prtc/prtc.h"

/* ------------------------------------------------------------------------------------------ */
/* The entry points, six per protocol, resolved by name.                                      */

typedef int32_t(PRTC_CALL* InitFn)(const uint8_t* logFlag, void** pluginContext, void** reallocate);
typedef int32_t(PRTC_CALL* DoneFn)(void* pluginContext);
typedef int32_t(PRTC_CALL* ConnectionInitFn)(void* pluginContext, void* hostConnection,
                                             GetConnectionInfo getInfo, void** connection);
typedef int32_t(PRTC_CALL* ConnectionDetectFn)(void* connection, int32_t direction, const uint8_t* data,
                                               uint32_t size, int32_t* protocolId, int32_t* result);
typedef int32_t(PRTC_CALL* ConnectionProcessFn)(void* connection, int32_t direction, const uint8_t* data,
                                                uint32_t size, SendBack sendBack, Analyze analyze);
typedef int32_t(PRTC_CALL* ConnectionDoneFn)(void* connection, SendBack sendBack, Analyze analyze);

enum { kFtp, kIcq, kJabber, kMmp, kYahoo, kProtocols };

typedef struct Protocol {
  const char* name; /* the middle part of the entry point names */
  InitFn init;
  DoneFn done;
  ConnectionInitFn connectionInit;
  ConnectionDetectFn connectionDetect;
  ConnectionProcessFn connectionProcess;
  ConnectionDoneFn connectionDone;
  void* plugin;                     /* from Init */
  ReallocateBufferProc reallocate;  /* from Init: the only way to hand the library a new text */
} Protocol;

static Protocol g_protocols[kProtocols] = {
    {.name = "ftp"}, {.name = "icq"}, {.name = "jbr"}, {.name = "mmp"}, {.name = "yho"}};

#if defined(_WIN32)
typedef HMODULE Library;
static Library OpenLibrary(const char* path) { return LoadLibraryA(path); }
static void* Symbol(Library library, const char* name) {
  FARPROC address = GetProcAddress(library, name);
  void* out;
  memcpy(&out, &address, sizeof(out));
  return out;
}
static void CloseLibrary(Library library) { FreeLibrary(library); }
static const char* kDefaultLibrary = "prtc.dll";
#else
typedef void* Library;
static Library OpenLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* Symbol(Library library, const char* name) { return dlsym(library, name); }
static void CloseLibrary(Library library) { dlclose(library); }
static const char* kDefaultLibrary = "./libprtc.so";
#endif

/* Object pointers from the loader become function pointers through memcpy (C99 has no cast). */
#define RESOLVE(library, protocol, field, suffix)                                        \
  do {                                                                                   \
    char name[64];                                                                       \
    void* address;                                                                       \
    snprintf(name, sizeof(name), "prtc_%s_%s", (protocol)->name, suffix);                \
    address = Symbol(library, name);                                                     \
    if (address == NULL) {                                                               \
      printf("missing entry point %s\n", name);                                          \
      return 0;                                                                          \
    }                                                                                    \
    memcpy(&(protocol)->field, &address, sizeof(address));                               \
    ++resolved;                                                                          \
  } while (0)

static int ResolveEntryPoints(Library library) {
  int resolved = 0;
  int i;
  for (i = 0; i < kProtocols; ++i) {
    Protocol* p = &g_protocols[i];
    RESOLVE(library, p, init, "Init");
    RESOLVE(library, p, done, "Done");
    RESOLVE(library, p, connectionInit, "ConnectionInit");
    RESOLVE(library, p, connectionDetect, "ConnectionDetect");
    RESOLVE(library, p, connectionProcess, "ConnectionProcess");
    RESOLVE(library, p, connectionDone, "ConnectionDone");
  }
  return resolved;
}

/* ------------------------------------------------------------------------------------------ */
/* The records: the layout this host was compiled with must be the one the library uses.       */

typedef struct FieldAt {
  const char* name;
  size_t offset;
  size_t at32; /* 32-bit Windows build (the shipped prtc.dll) */
  size_t at64; /* 64-bit build (natural alignment) */
} FieldAt;

#define FIELD(type, field, at32, at64) {#type "." #field, offsetof(type, field), at32, at64}

static int CheckRecordLayout(void) {
  static const FieldAt fields[] = {
      FIELD(ConnectionInfoBlock, requestCode, 0, 0),
      FIELD(ConnectionInfoBlock, plainAddress, 4, 8),
      FIELD(ConnectionInfoBlock, extendedAddress, 8, 16),
      FIELD(ConnectionInfoBlock, plainPort, 12, 24),
      FIELD(ConnectionInfoBlock, extendedPort, 16, 28),
      FIELD(ConnectionInfoBlock, processId, 20, 32),
      FIELD(ConnectionInfoBlock, unused, 24, 36),
      FIELD(ConnectionInfoBlock, cachingTimeLimit, 28, 40),
      FIELD(ConnectionInfoBlock, cachingSizeLimit, 32, 44),
      FIELD(ConnectionInfoBlock, externalAddress, 36, 48),
      FIELD(SAnalyzeBlockFTP, tag, 0, 0),
      FIELD(SAnalyzeBlockFTP, hostFileContext, 20, 20),
      FIELD(SAnalyzeBlockFTP, fileId, 24, 24),
      FIELD(SAnalyzeBlockFTP, url, 28, 32),
      FIELD(SAnalyzeBlockFTP, urlLength, 32, 40),
      FIELD(SAnalyzeBlockFTP, content, 36, 48),
      FIELD(SAnalyzeBlockFTP, contentLength, 40, 56),
      FIELD(SAnalyzeBlockFTP, urlCheck, 44, 60),
      FIELD(SAnalyzeBlockFTP, fileOffset, 48, 64),
      FIELD(SAnalyzeBlockFTP, blockKind, 52, 68),
      FIELD(SAnalyzeBlockFTP, deflateMode, 56, 72),
      FIELD(SAnalyzeBlock3, tag, 0, 0),
      FIELD(SAnalyzeBlock3, senderName, 20, 24),
      FIELD(SAnalyzeBlock3, senderNameLength, 24, 32),
      FIELD(SAnalyzeBlock3, senderCharset, 28, 36),
      FIELD(SAnalyzeBlock3, recipientName, 32, 40),
      FIELD(SAnalyzeBlock3, recipientNameLength, 36, 48),
      FIELD(SAnalyzeBlock3, recipientCharset, 40, 52),
      FIELD(SAnalyzeBlock3, contentTypes, 44, 56),
      FIELD(SAnalyzeBlock3, messageFormats, 48, 64),
      FIELD(SAnalyzeBlock3, charsets, 52, 72),
      FIELD(SAnalyzeBlock3, names, 56, 80),
      FIELD(SAnalyzeBlock3, texts, 60, 88),
      FIELD(SAnalyzeBlock3, count, 64, 96),
  };
  const int wide = sizeof(void*) == 8;
  const size_t sizes[3] = {sizeof(ConnectionInfoBlock), sizeof(SAnalyzeBlockFTP), sizeof(SAnalyzeBlock3)};
  const size_t expected[3] = {wide ? 56u : 40u, wide ? 80u : 60u, wide ? 104u : 68u};
  size_t i;
  int ok = 1;
  if (sizeof(void*) != 4 && sizeof(void*) != 8) {
    printf("record layout: no table for %u-byte pointers\n", (unsigned)sizeof(void*));
    return 0;
  }
  for (i = 0; i < 3; ++i) {
    if (sizes[i] != expected[i]) {
      printf("record layout: record %u is %u bytes, expected %u\n", (unsigned)i, (unsigned)sizes[i],
             (unsigned)expected[i]);
      ok = 0;
    }
  }
  for (i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) {
    const size_t want = wide ? fields[i].at64 : fields[i].at32;
    if (fields[i].offset != want) {
      printf("record layout: %s at %u, expected %u\n", fields[i].name, (unsigned)fields[i].offset,
             (unsigned)want);
      ok = 0;
    }
  }
  if (ok) printf("record layout: 3 records, %u fields as expected\n", (unsigned)(sizeof(fields) / sizeof(fields[0])));
  return ok;
}

/* ------------------------------------------------------------------------------------------ */
/* Output helpers.                                                                              */

/* Prints bytes as a quoted C-like string; a long one as its first and last bytes. */
static void PrintEscaped(const uint8_t* data, uint32_t length) {
  uint32_t i;
  for (i = 0; i < length; ++i) {
    const uint8_t c = data[i];
    if (c == '\r') {
      fputs("\\r", stdout);
    } else if (c == '\n') {
      fputs("\\n", stdout);
    } else if (c == '"' || c == '\\') {
      printf("\\%c", c);
    } else if (c >= 0x20 && c < 0x7F) {
      putchar(c);
    } else {
      printf("\\x%02X", c);
    }
  }
}

static void PrintQuoted(const uint8_t* data, uint32_t length, uint32_t limit) {
  const uint32_t tail = limit / 3;
  putchar('"');
  if (length <= limit) {
    PrintEscaped(data, length);
  } else {
    PrintEscaped(data, limit - tail);
    fputs("\"...\"", stdout);
    PrintEscaped(data + length - tail, tail);
  }
  putchar('"');
}

static const char* SideName(int32_t side) {
  return side == prtc_sdClient ? "client" : side == prtc_sdServer ? "server" : "nowhere";
}

static const char* ModeName(uint32_t mode) {
  if (mode == prtc_pmProcessModeOn) return "process mode on";
  if (mode == prtc_pmExitProcessMode) return "exit process mode";
  if (mode == prtc_pmDataBlocked) return "data blocked";
  return "unknown mode";
}

/* ------------------------------------------------------------------------------------------ */
/* A connection as the host sees it.                                                            */

typedef enum State { kDetecting, kProcessing, kForwarding, kBlocked, kClosed } State;

typedef struct HostConnection {
  const char* name;
  /* What GetConnectionInfo reports to FTP: the server's end of the connection. */
  uint16_t serverAddress[40]; /* zero-terminated UTF-16 */
  uint32_t serverPort;
  State state;
  void* library[kProtocols]; /* the library's connection per protocol; null: none or released */
  int owner;                 /* the protocol that recognised the connection, -1 before */
  uint32_t lastMode;         /* the process mode of the latest SendBack */
  unsigned long delivered[3]; /* bytes that reached each side (index: prtc_sdClient, prtc_sdServer) */
  unsigned long byLibrary[3];
} HostConnection;

static void SetAddress(HostConnection* c, const char* ascii, uint32_t port) {
  size_t i;
  for (i = 0; ascii[i] != 0 && i + 1 < sizeof(c->serverAddress) / sizeof(c->serverAddress[0]); ++i) {
    c->serverAddress[i] = (uint16_t)(unsigned char)ascii[i];
  }
  c->serverAddress[i] = 0;
  c->serverPort = port;
}

/* ------------------------------------------------------------------------------------------ */
/* The callbacks. The first argument is the handle the host gave ConnectionInit.               */

static int32_t PRTC_CALL OnGetConnectionInfo(void* hostConnection, ConnectionInfoBlock* block) {
  HostConnection* c = (HostConnection*)hostConnection;
  if (c == NULL || block == NULL || block->requestCode != 3) return -1;
  block->plainAddress = c->serverAddress;
  block->extendedAddress = c->serverAddress;
  block->plainPort = c->serverPort;
  block->extendedPort = c->serverPort;
  block->processId = 4711;      /* the client process, as the host knows it */
  block->cachingTimeLimit = 0;  /* no caching: each chunk of a file is analysed as it comes */
  block->cachingSizeLimit = 0;
  block->externalAddress = NULL;
  return 0;
}

/* The library delivers bytes: only these reach a side while the connection is processed. */
static int32_t PRTC_CALL OnSendBack(void* hostConnection, uint32_t processMode, int32_t side,
                                    const uint8_t* data, uint32_t length, uint32_t reserved) {
  HostConnection* c = (HostConnection*)hostConnection;
  (void)reserved;
  if (c == NULL) return -1;
  if (processMode != c->lastMode && processMode != prtc_pmProcessModeOn) {
    printf("    (library: %s)\n", ModeName(processMode));
  }
  c->lastMode = processMode;
  if (side != prtc_sdClient && side != prtc_sdServer) return -1;
  printf("    library -> %s %u bytes ", SideName(side), (unsigned)length);
  PrintQuoted(data, length, 64);
  putchar('\n');
  c->delivered[side] += length;
  c->byLibrary[side] += length;
  return 0;
}

/* The policy of this host. */
static int BlocksUrl(const uint8_t* url, uint32_t length) {
  static const char kPattern[] = "/private/";
  const uint32_t n = (uint32_t)(sizeof(kPattern) - 1);
  uint32_t i;
  for (i = 0; i + n <= length; ++i) {
    if (memcmp(url + i, kPattern, n) == 0) return 1;
  }
  return 0;
}

/* Replaces every "noon" by "midnight" in text i of the record. The new text is built in the
   host's own memory first: ReallocateBuffer releases the old buffer (its bytes are gone) and
   stores a new one of the given size in the entry. Returns 1 when the text changed. */
static int ReplaceNoon(SAnalyzeBlock3* record, uint32_t i, ReallocateBufferProc reallocate) {
  const char* text = (const char*)record->texts[i];
  size_t length, count = 0, at, out = 0;
  char* fresh;
  if (text == NULL || reallocate == NULL) return 0;
  length = strlen(text);
  for (at = 0; at + 4 <= length; ++at) {
    if (memcmp(text + at, "noon", 4) == 0) ++count;
  }
  if (count == 0) return 0;
  fresh = (char*)malloc(length + 4 * count + 1);
  if (fresh == NULL) return 0;
  for (at = 0; at < length;) {
    if (at + 4 <= length && memcmp(text + at, "noon", 4) == 0) {
      memcpy(fresh + out, "midnight", 8);
      out += 8;
      at += 4;
    } else {
      fresh[out++] = text[at++];
    }
  }
  fresh[out] = 0;
  /* On failure the entry is null, which the library takes for an empty text. */
  if (!reallocate(&record->texts[i], (uint32_t)(out + 1)) || record->texts[i] == NULL) {
    free(fresh);
    return 0;
  }
  memcpy(record->texts[i], fresh, out + 1);
  free(fresh);
  return 1;
}

static const char* BlockKindName(uint32_t kind) {
  return kind == prtc_bkStart ? "start" : kind == prtc_bkLast ? "last" : kind == prtc_bkRegular ? "regular" : "?";
}

static int32_t AnalyzeFtp(SAnalyzeBlockFTP* block) {
  int32_t verdict = 0;
  if (block->urlCheck == 1) {
    verdict = BlocksUrl(block->url, block->urlLength);
    printf("    analyse url check ");
    PrintQuoted(block->url, block->urlLength, 80);
    printf(" -> %d%s\n", (int)verdict, verdict == 1 ? " (blocked)" : "");
    return verdict;
  }
  printf("    analyse file block %s ", BlockKindName(block->blockKind));
  PrintQuoted(block->url, block->urlLength, 80);
  printf(" id %u offset %u", (unsigned)block->fileId, (unsigned)block->fileOffset);
  if (block->content != NULL) {
    printf(" content %u bytes ", (unsigned)block->contentLength);
    PrintQuoted(block->content, block->contentLength, 40);
  }
  printf(" -> %d\n", (int)verdict);
  return verdict;
}

static int32_t AnalyzeIm(SAnalyzeBlock3* record, ReallocateBufferProc reallocate) {
  uint32_t i;
  int changed = 0;
  printf("    analyse im from \"%s\" to \"%s\", %u text%s\n", record->senderName, record->recipientName,
         (unsigned)record->count, record->count == 1 ? "" : "s");
  for (i = 0; i < record->count; ++i) {
    const char* before = (const char*)record->texts[i];
    const size_t length = before != NULL ? strlen(before) : 0;
    printf("      %s [type %u format %u charset %u] ", record->names[i], (unsigned)record->contentTypes[i],
           (unsigned)record->messageFormats[i], (unsigned)record->charsets[i]);
    PrintQuoted((const uint8_t*)before, (uint32_t)length, 60);
    if (ReplaceNoon(record, i, reallocate)) {
      const char* after = (const char*)record->texts[i];
      printf(" -> ");
      PrintQuoted((const uint8_t*)after, (uint32_t)strlen(after), 60);
      changed = 1;
    }
    putchar('\n');
  }
  /* 1: the texts were changed and the library rewrites the packet; 0: allow unchanged. */
  printf("    -> %d\n", changed);
  return changed;
}

static const uint8_t kFtpTag[20] = {0, 'S', 'A', 'n', 'a', 'l', 'y', 'z', 'e', 'B', 'l', 'o', 'c', 'k', 'F', 'T', 'P', 0, 0, 0};
static const uint8_t kImTag[17] = {0, 'S', 'A', 'n', 'a', 'l', 'y', 'z', 'e', 'B', 'l', 'o', 'c', 'k', '3', 0, 0};

static int g_currentProtocol = -1; /* the protocol whose call is running (for its allocator) */

static int32_t PRTC_CALL OnAnalyze(void* hostConnection, int32_t direction, void* record,
                                   uint32_t recordSize, uint32_t reserved) {
  (void)hostConnection;
  (void)direction;
  (void)reserved;
  if (record == NULL) return 0;
  /* The tag and the size tell the two records apart. */
  if (recordSize == sizeof(SAnalyzeBlockFTP) && memcmp(record, kFtpTag, sizeof(kFtpTag)) == 0) {
    return AnalyzeFtp((SAnalyzeBlockFTP*)record);
  }
  if (recordSize == sizeof(SAnalyzeBlock3) && memcmp(record, kImTag, sizeof(kImTag)) == 0) {
    const ReallocateBufferProc reallocate =
        g_currentProtocol >= 0 ? g_protocols[g_currentProtocol].reallocate : NULL;
    return AnalyzeIm((SAnalyzeBlock3*)record, reallocate);
  }
  printf("    analyse: unknown record of %u bytes -> 0\n", (unsigned)recordSize);
  return 0;
}

/* ------------------------------------------------------------------------------------------ */
/* The host's handling of a connection.                                                         */

static void Open(HostConnection* c, const char* name, const char* serverAddress, uint32_t serverPort) {
  int i;
  memset(c, 0, sizeof(*c));
  c->name = name;
  c->owner = -1;
  SetAddress(c, serverAddress, serverPort);
  c->state = kForwarding;
  /* Every protocol may take the connection: ConnectionInit of each. */
  for (i = 0; i < kProtocols; ++i) {
    Protocol* p = &g_protocols[i];
    const int32_t status = p->connectionInit(p->plugin, c, OnGetConnectionInfo, &c->library[i]);
    if (status != 0) c->library[i] = NULL;
    if (c->library[i] != NULL) c->state = kDetecting;
  }
  printf("%s: open (server %s:%u)\n", name, serverAddress, (unsigned)serverPort);
}

static void Release(HostConnection* c, int i) {
  if (c->library[i] == NULL) return;
  g_currentProtocol = i;
  g_protocols[i].connectionDone(c->library[i], OnSendBack, OnAnalyze);
  g_currentProtocol = -1;
  c->library[i] = NULL;
}

/* The host passes a chunk on itself (a real host writes it to the other peer here). */
static void Forward(HostConnection* c, int32_t toSide, const uint8_t* data, uint32_t length) {
  (void)data;
  printf("    host -> %s %u bytes\n", SideName(toSide), (unsigned)length);
  c->delivered[toSide] += length;
}

/* One chunk from `from` (prtc_sdClient or prtc_sdServer). */
static void Feed(HostConnection* c, int32_t from, const uint8_t* data, uint32_t length) {
  const int32_t to = from == prtc_sdClient ? prtc_sdServer : prtc_sdClient;
  printf("%s: %s sends %u bytes ", c->name, SideName(from), (unsigned)length);
  PrintQuoted(data, length, 64);
  putchar('\n');
  if (c->state == kDetecting) {
    int i, undecided = 0;
    for (i = 0; i < kProtocols && c->state == kDetecting; ++i) {
      int32_t id = -1, result = prtc_dcNeedMoreData;
      if (c->library[i] == NULL) continue;
      g_protocols[i].connectionDetect(c->library[i], from, data, length, &id, &result);
      if (result == prtc_dcProtocolDetected) {
        int j;
        printf("    %s detection: detected (protocol id %d)\n", g_protocols[i].name, (int)id);
        c->owner = i;
        c->state = kProcessing;
        c->lastMode = prtc_pmProcessModeOn;
        for (j = 0; j < kProtocols; ++j) {
          if (j != i) Release(c, j);
        }
      } else if (result == prtc_dcProtocolUnknown) {
        Release(c, i);
      } else {
        ++undecided;
      }
    }
    if (c->state == kDetecting && undecided == 0) {
      printf("    no protocol: the host forwards the connection from now on\n");
      c->state = kForwarding;
    }
    /* Detection never delivers: the host passes the chunk on itself, also the one a protocol
       was recognised on. */
    Forward(c, to, data, length);
    return;
  }
  if (c->state == kProcessing) {
    g_currentProtocol = c->owner;
    g_protocols[c->owner].connectionProcess(c->library[c->owner], from, data, length, OnSendBack, OnAnalyze);
    g_currentProtocol = -1;
    if (c->lastMode == prtc_pmExitProcessMode) {
      /* The library gave the connection up: back to detection with the same protocol. */
      c->state = kDetecting;
    } else if (c->lastMode == prtc_pmDataBlocked) {
      c->state = kBlocked;
    }
    return;
  }
  if (c->state == kForwarding) {
    Forward(c, to, data, length);
    return;
  }
  if (c->state == kBlocked) printf("    host drops %u bytes\n", (unsigned)length);
}

static void FeedText(HostConnection* c, int32_t from, const char* text) {
  Feed(c, from, (const uint8_t*)text, (uint32_t)strlen(text));
}

/* The connection ends: ConnectionDone, the owner first, so that what it holds is delivered. */
static void Close(HostConnection* c) {
  int i;
  printf("%s: closed\n", c->name);
  if (c->owner >= 0) Release(c, c->owner);
  for (i = 0; i < kProtocols; ++i) Release(c, i);
  printf("    delivered to server %lu bytes (%lu by the library), to client %lu bytes (%lu by the library)\n",
         c->delivered[prtc_sdServer], c->byLibrary[prtc_sdServer], c->delivered[prtc_sdClient],
         c->byLibrary[prtc_sdClient]);
  c->state = kClosed;
}

/* ------------------------------------------------------------------------------------------ */
/* Wire bytes of the chat protocols.                                                            */

typedef struct Bytes {
  uint8_t data[70000];
  uint32_t size;
} Bytes;

static void Put(Bytes* b, const void* data, uint32_t n) {
  if (b->size + n > sizeof(b->data)) {
    printf("packet too large\n");
    exit(2);
  }
  memcpy(b->data + b->size, data, n);
  b->size += n;
}
static void PutText(Bytes* b, const char* text) { Put(b, text, (uint32_t)strlen(text)); }
static void Put8(Bytes* b, uint32_t v) {
  const uint8_t byte = (uint8_t)v;
  Put(b, &byte, 1);
}
static void PutBe16(Bytes* b, uint32_t v) {
  Put8(b, v >> 8);
  Put8(b, v);
}
static void PutBe32(Bytes* b, uint32_t v) {
  PutBe16(b, v >> 16);
  PutBe16(b, v);
}
static void PutLe32(Bytes* b, uint32_t v) {
  Put8(b, v);
  Put8(b, v >> 8);
  Put8(b, v >> 16);
  Put8(b, v >> 24);
}
/* Writes a big-endian 16-bit value at `at`. */
static void SetBe16(Bytes* b, uint32_t at, uint32_t v) {
  b->data[at] = (uint8_t)(v >> 8);
  b->data[at + 1] = (uint8_t)v;
}

/* ICQ: a FLAP frame ('*', channel, sequence, length) around a SNAC. */
static void IcqFlapStart(Bytes* b, uint8_t channel, uint16_t sequence) {
  b->size = 0;
  Put8(b, '*');
  Put8(b, channel);
  PutBe16(b, sequence);
  PutBe16(b, 0); /* set by IcqFlapEnd */
}
static void IcqFlapEnd(Bytes* b) { SetBe16(b, 4, b->size - 6); }
static void IcqSnac(Bytes* b, uint16_t family, uint16_t subtype, uint32_t requestId) {
  PutBe16(b, family);
  PutBe16(b, subtype);
  PutBe16(b, 0);
  PutBe32(b, requestId);
}
/* A channel-1 message (SNAC 4/6 to `to`, 4/7 from `to`) with an ASCII text. */
static void IcqMessage(Bytes* b, uint16_t subtype, const char* name, const char* text) {
  const uint32_t n = (uint32_t)strlen(text);
  const uint32_t fragments = 5 + 4 + 4 + n;
  IcqFlapStart(b, 2, 2);
  IcqSnac(b, 0x0004, subtype, 1);
  PutText(b, "\x11\x22\x33\x44\x55\x66\x77\x88"); /* cookie */
  PutBe16(b, 1);                                  /* channel */
  Put8(b, (uint32_t)strlen(name));
  PutText(b, name);
  if (subtype == 0x0007) {
    PutBe16(b, 0); /* warning level */
    PutBe16(b, 0); /* fixed TLVs */
  }
  PutBe16(b, 0x0002);
  PutBe16(b, fragments);
  Put8(b, 5); /* capabilities fragment */
  Put8(b, 1);
  PutBe16(b, 1);
  Put8(b, 1);
  Put8(b, 1); /* message fragment */
  Put8(b, 1);
  PutBe16(b, 4 + n);
  PutBe16(b, 0); /* charset: ASCII */
  PutBe16(b, 0);
  PutText(b, text);
  if (subtype == 0x0006) {
    PutBe16(b, 0x0006);
    PutBe16(b, 0);
  }
  IcqFlapEnd(b);
}

/* MMP: 44-byte little-endian header and a body. */
static void MmpPacket(Bytes* b, uint32_t sequence, uint32_t service, const Bytes* body) {
  b->size = 0;
  PutLe32(b, 0xDEADBEEFu);
  PutLe32(b, 0x00010013u);
  PutLe32(b, sequence);
  PutLe32(b, service);
  PutLe32(b, body != NULL ? body->size : 0);
  PutLe32(b, 0);
  PutLe32(b, 0);
  PutLe32(b, 0);
  PutLe32(b, 0);
  PutLe32(b, 0);
  PutLe32(b, 0);
  if (body != NULL) Put(b, body->data, body->size);
}
/* A MESSAGE body: flags, recipient, text as UTF-16LE (ASCII here). */
static void MmpMessageBody(Bytes* b, const char* to, const char* text) {
  const uint32_t n = (uint32_t)strlen(text);
  uint32_t i;
  b->size = 0;
  PutLe32(b, 0);
  PutLe32(b, (uint32_t)strlen(to));
  PutText(b, to);
  PutLe32(b, 2 * n);
  for (i = 0; i < n; ++i) {
    Put8(b, (uint8_t)text[i]);
    Put8(b, 0);
  }
}

/* YMSG: 20-byte big-endian header and key/value pairs separated by C0 80. */
static void YmsgStart(Bytes* b, uint16_t service) {
  b->size = 0;
  PutText(b, "YMSG");
  PutBe16(b, 16);
  PutBe16(b, 0);
  PutBe16(b, 0); /* body length, set by YmsgEnd */
  PutBe16(b, service);
  PutBe32(b, 0);
  PutBe32(b, 0x1234);
}
static void YmsgPair(Bytes* b, const char* key, const char* value, uint32_t valueLength) {
  PutText(b, key);
  PutText(b, "\xC0\x80");
  Put(b, value, valueLength);
  PutText(b, "\xC0\x80");
}
static void YmsgEnd(Bytes* b) { SetBe16(b, 8, b->size - 20); }

/* ------------------------------------------------------------------------------------------ */
/* The scripted sessions.                                                                       */

static void FtpSession(void) {
  static const char* const kFile = "The launch is at noon.\nBring the plans.\n";
  HostConnection control, data;
  printf("\n== FTP: log-in, PASV, RETR and its data connection, a blocked RETR\n");
  Open(&control, "ftp control", "10.0.0.2", 21);
  FeedText(&control, prtc_sdServer, "220 Service ready\r\n");
  FeedText(&control, prtc_sdClient, "USER anonymous\r\n");
  FeedText(&control, prtc_sdServer, "331 Password required\r\n");
  FeedText(&control, prtc_sdClient, "PASS guest\r\n");
  FeedText(&control, prtc_sdServer, "230 Logged in\r\n");
  FeedText(&control, prtc_sdClient, "TYPE I\r\n");
  FeedText(&control, prtc_sdServer, "200 Type set to I\r\n");
  FeedText(&control, prtc_sdClient, "PASV\r\n");
  FeedText(&control, prtc_sdServer, "227 Entering Passive Mode (10,0,0,2,195,80)\r\n");
  /* The client opens the data connection to 10.0.0.2:50000; the host registers it at once. */
  Open(&data, "ftp data", "10.0.0.2", 50000);
  FeedText(&control, prtc_sdClient, "RETR /pub/readme.txt\r\n");
  FeedText(&control, prtc_sdServer, "150 Opening BINARY mode data connection\r\n");
  Feed(&data, prtc_sdServer, (const uint8_t*)kFile, 23);
  Feed(&data, prtc_sdServer, (const uint8_t*)kFile + 23, (uint32_t)strlen(kFile) - 23);
  /* The data connection ends before the server's final reply is handed to the library: a
     control connection given the 226 while its data connection still runs waits for it (at
     most the data-wait setting), which a single-threaded host must avoid. */
  Close(&data);
  FeedText(&control, prtc_sdServer, "226 Transfer complete\r\n");
  FeedText(&control, prtc_sdClient, "RETR /private/plans.txt\r\n");
  FeedText(&control, prtc_sdClient, "QUIT\r\n");
  FeedText(&control, prtc_sdServer, "221 Goodbye\r\n");
  Close(&control);
}

static void IcqSession(void) {
  static Bytes b;
  HostConnection c;
  printf("\n== ICQ: a message each way\n");
  Open(&c, "icq", "10.0.0.6", 5190);
  IcqFlapStart(&b, 2, 1);
  IcqSnac(&b, 0x0001, 0x0002, 0); /* client ready */
  IcqFlapEnd(&b);
  Feed(&c, prtc_sdClient, b.data, b.size);
  IcqMessage(&b, 0x0006, "123456789", "Meet me at noon.");
  Feed(&c, prtc_sdClient, b.data, b.size);
  IcqMessage(&b, 0x0007, "123456789", "OK, noon it is.");
  Feed(&c, prtc_sdServer, b.data, b.size);
  Close(&c);
}

static void JabberSession(void) {
  HostConnection c;
  printf("\n== Jabber: a message each way\n");
  Open(&c, "jabber", "10.0.0.3", 5222);
  FeedText(&c, prtc_sdClient,
           "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
           "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>");
  FeedText(&c, prtc_sdServer,
           "<?xml version='1.0'?><stream:stream from='example.org' id='s1' xmlns='jabber:client' "
           "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>");
  FeedText(&c, prtc_sdClient,
           "<message to='bob@example.org' type='chat' id='m1'><body>The meeting is at noon.</body></message>");
  FeedText(&c, prtc_sdServer,
           "<message from='bob@example.org/home' to='alice@example.org/demo' type='chat' id='m2'>"
           "<body>See you at noon.</body></message>");
  FeedText(&c, prtc_sdClient, "</stream:stream>");
  Close(&c);
}

static void MmpSession(void) {
  static Bytes body, b;
  HostConnection c;
  printf("\n== MMP: hello and a message each way\n");
  Open(&c, "mmp", "10.0.0.4", 2041);
  MmpPacket(&b, 1, 0x1001, NULL); /* hello */
  Feed(&c, prtc_sdClient, b.data, b.size);
  MmpMessageBody(&body, "bob@mail.example", "Are we meeting at noon?");
  MmpPacket(&b, 2, 0x1008, &body); /* message */
  Feed(&c, prtc_sdClient, b.data, b.size);
  body.size = 0;
  PutLe32(&body, 7); /* message id */
  {
    static Bytes rest;
    MmpMessageBody(&rest, "bob@mail.example", "Yes, at noon.");
    Put(&body, rest.data, rest.size);
  }
  MmpPacket(&b, 3, 0x1009, &body); /* message acknowledge */
  Feed(&c, prtc_sdServer, b.data, b.size);
  Close(&c);
}

static void YahooSession(void) {
  static Bytes b;
  static char longText[65528];
  HostConnection c;
  printf("\n== Yahoo: a message each way, and one whose new text would not fit its 16-bit length\n");
  Open(&c, "yahoo", "10.0.0.5", 5050);
  YmsgStart(&b, 0x57); /* authentication */
  YmsgPair(&b, "1", "alice", 5);
  YmsgEnd(&b);
  Feed(&c, prtc_sdClient, b.data, b.size);
  YmsgStart(&b, 0x06);
  YmsgPair(&b, "1", "alice", 5);
  YmsgPair(&b, "5", "bob", 3);
  YmsgPair(&b, "14", "Lunch at noon?", 14);
  YmsgEnd(&b);
  Feed(&c, prtc_sdClient, b.data, b.size);
  YmsgStart(&b, 0x06);
  YmsgPair(&b, "4", "bob", 3);
  YmsgPair(&b, "5", "alice", 5);
  YmsgPair(&b, "14", "Yes, noon is fine.", 18);
  YmsgEnd(&b);
  Feed(&c, prtc_sdServer, b.data, b.size);
  /* A body of 65534 bytes: the longer text is cut where the body length is full (65535). */
  memset(longText, 'x', sizeof(longText));
  memcpy(longText + sizeof(longText) - 4, "noon", 4);
  YmsgStart(&b, 0x06);
  YmsgPair(&b, "14", longText, (uint32_t)sizeof(longText));
  YmsgEnd(&b);
  Feed(&c, prtc_sdClient, b.data, b.size);
  Close(&c);
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : kDefaultLibrary;
  const uint8_t logOff = 0;
  Library library;
  int i, resolved;
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY); /* the same output bytes on every system */
#endif
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  printf("prtc example host\n");
  library = OpenLibrary(path);
  if (library == NULL) {
    printf("cannot load %s\n", path);
    return 1;
  }
  resolved = ResolveEntryPoints(library);
  if (resolved != 6 * kProtocols) return 1;
  printf("entry points: %d resolved\n", resolved);
  if (!CheckRecordLayout()) return 1;
  for (i = 0; i < kProtocols; ++i) {
    void* reallocate = NULL;
    Protocol* p = &g_protocols[i];
    p->init(&logOff, &p->plugin, &reallocate);
    /* Init hands out the allocator's address through a void* variable. */
    memcpy(&p->reallocate, &reallocate, sizeof(reallocate));
    if (p->plugin == NULL || p->reallocate == NULL) {
      printf("%s: Init failed\n", p->name);
      return 1;
    }
  }
  printf("Init: 5 protocols\n");

  FtpSession();
  IcqSession();
  JabberSession();
  MmpSession();
  YahooSession();

  for (i = 0; i < kProtocols; ++i) g_protocols[i].done(g_protocols[i].plugin);
  printf("\nDone: 5 protocols\n");
  fflush(stdout);
  CloseLibrary(library);
  return 0;
}
