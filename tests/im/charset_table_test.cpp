// Character-set names and UTF-16 conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/allocator.h"
#include "im/charset_table.h"

namespace prtc {
namespace {

uint32_t Look(CharsetTable& table, const std::string& name) {
  return table.GetCodePage(name.data(), name.size());
}

TEST(ImCharsetTable, Names) {
  CharsetTable table;
  EXPECT_EQ(table.Size(), 0u);
  const std::pair<std::string, uint32_t> cases[] = {
      {"utf-8", 1},          {"UTF-8", 1},     {"Utf8", 1},           {"uNiCoDe-1-1", 1},
      {"UNICODE-2-0", 2},    {"Windows-1251", 1251}, {"KOI8-R", 20866}, {"euc-jp", 20932},
      {"iso-2022-jp", 50220}, {"gb18030", 54936}, {"no-such-set", 28591}, {"ISO-8859-8-I", 38598},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(Look(table, name), number) << name;
  EXPECT_EQ(table.Size(), 94u);
  EXPECT_EQ(table.GetCodePage(nullptr, 5), 28591u);
  EXPECT_EQ(table.GetCodePage("utf-8", 0), 28591u);
  EXPECT_EQ(table.GetCodePage("utf-8 and more", 5), 1u);  // not zero-terminated
}

TEST(ImCharsetTable, FirstLookUpsFromManyThreads) {
  CharsetTable table;
  std::vector<std::thread> threads;
  std::vector<uint32_t> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = Look(table, "koi8-u"); });
  }
  for (auto& t : threads) t.join();
  for (uint32_t r : results) EXPECT_EQ(r, 21866u);
  EXPECT_EQ(table.Size(), 94u);
}

TEST(ImUtf, Conversions) {
  // A pair outside the basic plane is one four-byte sequence; a lone low surrogate three bytes.
  EXPECT_EQ(Utf16BeToUtf8(reinterpret_cast<const uint8_t*>("\xD8\x3D\xDE\x00"), 4), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16BeToUtf8(reinterpret_cast<const uint8_t*>("\xDC\x00"), 2).size(), 3u);
  EXPECT_EQ(Utf16BeToUtf8(reinterpret_cast<const uint8_t*>("\x00h\x00"), 3), "h");
  EXPECT_EQ(Utf16LeToUtf8(reinterpret_cast<const uint8_t*>("h\0i\0"), 2), "hi");
  EXPECT_EQ(Utf16LeToUtf8(reinterpret_cast<const uint8_t*>("\0\0"), 1), std::string(1, '\0'));
  EXPECT_EQ(Utf16LeToUtf8(nullptr, 3), "");
  uint32_t length = 0;
  uint8_t* input = AllocateArray(4);
  std::memcpy(input, "h\0i\0", 4);
  uint8_t* array = Utf16LeToUtf8Array(input, 2, &length, input);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(array), 4), std::string("hi\0\0", 4));
  ReleaseArray(array);
  uint8_t* le = Utf8ToUtf16Le("h\xC3\xA9", &length);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(le), length + 2), std::string("h\0\xE9\0\0\0", 6));
  ReleaseArray(le);
  uint8_t* be = Utf8ToUtf16Be("h\xC3\xA9", &length);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(be), length + 2), std::string("\0h\0\xE9\0\0", 6));
  ReleaseArray(be);
  std::string lower = "MiXeD-9";
  ToLowerInPlace(lower);
  EXPECT_EQ(lower, "mixed-9");
}

}  // namespace
}  // namespace prtc
