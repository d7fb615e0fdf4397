// Checks that the build delivers what the host relies on: the records crossing the host boundary
// have their fixed 32-bit layout, the shipped library loads and hands out complete sets of entry
// points, and the shared material is reachable when it is present.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "prtc/prtc.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// The shipped library opened by file name, as the host opens it.
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* file) {
#if defined(_WIN32)
    handle_ = LoadLibraryA(file);
#else
    handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~SharedLibrary() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr; }
  void* Find(const std::string& name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
#else
    return dlsym(handle_, name.c_str());
#endif
  }

 private:
  void* handle_ = nullptr;
};

TEST(BuildSmoke, SharedLibraryExportsCompleteProtocolsThatInitialise) {
  SharedLibrary library(PRTC_LIBRARY_FILE);
  ASSERT_TRUE(library.Loaded()) << PRTC_LIBRARY_FILE;
  using InitFn = int32_t(PRTC_CALL*)(const uint8_t*, void**, void**);
  using DoneFn = int32_t(PRTC_CALL*)(void*);
  int exported = 0;
  for (const char* protocol : {"ftp", "icq", "jbr", "mmp", "yho"}) {
    const std::string prefix = std::string("prtc_") + protocol + "_";
    auto init = reinterpret_cast<InitFn>(library.Find(prefix + "Init"));
    if (init == nullptr) continue;
    ++exported;
    for (const char* entry : {"Done", "ConnectionInit", "ConnectionDetect", "ConnectionProcess", "ConnectionDone"})
      EXPECT_NE(library.Find(prefix + entry), nullptr) << prefix << entry;
    auto done = reinterpret_cast<DoneFn>(library.Find(prefix + "Done"));
    if (done == nullptr) continue;
    const uint8_t logOff = 0;
    void* context = nullptr;
    void* reallocate = nullptr;
    EXPECT_EQ(init(&logOff, &context, &reallocate), 0) << protocol;
    EXPECT_NE(context, nullptr) << protocol;
    EXPECT_NE(reallocate, nullptr) << protocol;
    EXPECT_EQ(done(context), 0) << protocol;
  }
  EXPECT_GT(exported, 0) << "no protocol is exported";
}

struct FieldOffset {
  const char* field;
  std::size_t actual;
  std::size_t expected;
};

void ExpectLayout(std::size_t size, std::size_t expectedSize, std::initializer_list<FieldOffset> fields) {
  EXPECT_EQ(size, expectedSize);
  for (const FieldOffset& f : fields) EXPECT_EQ(f.actual, f.expected) << f.field;
}

#define PRTC_FIELD(type, field, offset) FieldOffset{#field, offsetof(type, field), offset}

TEST(BuildSmoke, BoundaryRecordsHaveTheHostLayoutOn32Bit) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "the fixed layout applies to 32-bit builds";
  ExpectLayout(sizeof(ConnectionInfoBlock), 40,
               {PRTC_FIELD(ConnectionInfoBlock, requestCode, 0),
                PRTC_FIELD(ConnectionInfoBlock, plainAddress, 4),
                PRTC_FIELD(ConnectionInfoBlock, extendedAddress, 8),
                PRTC_FIELD(ConnectionInfoBlock, plainPort, 12),
                PRTC_FIELD(ConnectionInfoBlock, extendedPort, 16),
                PRTC_FIELD(ConnectionInfoBlock, processId, 20),
                PRTC_FIELD(ConnectionInfoBlock, cachingTimeLimit, 28),
                PRTC_FIELD(ConnectionInfoBlock, cachingSizeLimit, 32),
                PRTC_FIELD(ConnectionInfoBlock, externalAddress, 36)});
  ExpectLayout(sizeof(SAnalyzeBlockFTP), 60,
               {PRTC_FIELD(SAnalyzeBlockFTP, hostFileContext, 20),
                PRTC_FIELD(SAnalyzeBlockFTP, fileId, 24),
                PRTC_FIELD(SAnalyzeBlockFTP, url, 28),
                PRTC_FIELD(SAnalyzeBlockFTP, urlLength, 32),
                PRTC_FIELD(SAnalyzeBlockFTP, content, 36),
                PRTC_FIELD(SAnalyzeBlockFTP, contentLength, 40),
                PRTC_FIELD(SAnalyzeBlockFTP, urlCheck, 44),
                PRTC_FIELD(SAnalyzeBlockFTP, fileOffset, 48),
                PRTC_FIELD(SAnalyzeBlockFTP, blockKind, 52),
                PRTC_FIELD(SAnalyzeBlockFTP, deflateMode, 56)});
  ExpectLayout(sizeof(SAnalyzeBlock3), 68,
               {PRTC_FIELD(SAnalyzeBlock3, senderName, 20),
                PRTC_FIELD(SAnalyzeBlock3, senderNameLength, 24),
                PRTC_FIELD(SAnalyzeBlock3, senderCharset, 28),
                PRTC_FIELD(SAnalyzeBlock3, recipientName, 32),
                PRTC_FIELD(SAnalyzeBlock3, recipientNameLength, 36),
                PRTC_FIELD(SAnalyzeBlock3, recipientCharset, 40),
                PRTC_FIELD(SAnalyzeBlock3, contentTypes, 44),
                PRTC_FIELD(SAnalyzeBlock3, messageFormats, 48),
                PRTC_FIELD(SAnalyzeBlock3, charsets, 52),
                PRTC_FIELD(SAnalyzeBlock3, names, 56),
                PRTC_FIELD(SAnalyzeBlock3, texts, 60),
                PRTC_FIELD(SAnalyzeBlock3, count, 64)});
}

TEST(BuildSmoke, CapturesAreReachableWhenSharedMaterialIsPresent) {
  const std::filesystem::path shared = PRTC_SHARED_DIR;
  if (!std::filesystem::is_directory(shared)) GTEST_SKIP() << "no shared material beside the repository";
  EXPECT_TRUE(std::filesystem::is_regular_file(shared / "captures" / "ftp-retr.pcap"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(PRTC_SOURCE_DIR) / "include" / "prtc" / "prtc.h"));
}

}  // namespace
