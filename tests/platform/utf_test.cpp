#include "platform/utf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace prtc::platform {
namespace {

using Units = std::vector<uint16_t>;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::vector<uint8_t> LeBytes(const Units& units) {
  std::vector<uint8_t> out;
  for (uint16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

std::vector<uint8_t> BeBytes(const Units& units) {
  std::vector<uint8_t> out;
  for (uint16_t u : units) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u & 0xFF));
  }
  return out;
}

std::string AsString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

Units AsUnits(const std::u16string& text) { return Units(text.begin(), text.end()); }

const std::string kFffd = Bytes({0xEF, 0xBF, 0xBD});

struct WellFormedCase {
  const char* name;
  Units utf16;
  std::string utf8;
};

// Both directions, every form.
TEST(UtfTest, WellFormedTextConvertsBothWays) {
  const std::vector<WellFormedCase> cases = {
      {"empty", {}, ""},
      {"ascii", {'H', 'e', 'l', 'l', 'o'}, "Hello"},
      {"zero unit inside", {'A', 0, 'B'}, std::string("A\0B", 3)},
      {"two-byte low end", {0x0080}, Bytes({0xC2, 0x80})},
      {"two-byte e-acute", {0x00E9}, Bytes({0xC3, 0xA9})},
      {"two-byte high end", {0x07FF}, Bytes({0xDF, 0xBF})},
      {"three-byte low end", {0x0800}, Bytes({0xE0, 0xA0, 0x80})},
      {"three-byte euro", {0x20AC}, Bytes({0xE2, 0x82, 0xAC})},
      {"below surrogates", {0xD7FF}, Bytes({0xED, 0x9F, 0xBF})},
      {"above surrogates", {0xE000}, Bytes({0xEE, 0x80, 0x80})},
      {"byte order mark kept", {0xFEFF, 'x'}, Bytes({0xEF, 0xBB, 0xBF, 'x'})},
      {"three-byte high end", {0xFFFF}, Bytes({0xEF, 0xBF, 0xBF})},
      {"pair low end", {0xD800, 0xDC00}, Bytes({0xF0, 0x90, 0x80, 0x80})},
      {"pair emoji", {0xD83D, 0xDE00}, Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"pair high end", {0xDBFF, 0xDFFF}, Bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {"mixed",
       {'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 'z'},
       Bytes({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 'z'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto le = LeBytes(c.utf16);
    const auto be = BeBytes(c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16.data(), c.utf16.size()), c.utf8);
    EXPECT_EQ(Utf16LeBytesToUtf8(le.data(), le.size()), c.utf8);
    EXPECT_EQ(Utf16BeBytesToUtf8(be.data(), be.size()), c.utf8);
    EXPECT_EQ(AsUnits(Utf8ToUtf16(c.utf8.data(), c.utf8.size())), c.utf16);
    EXPECT_EQ(Utf8ToUtf16LeBytes(c.utf8.data(), c.utf8.size()), AsString(le));
    EXPECT_EQ(Utf8ToUtf16BeBytes(c.utf8.data(), c.utf8.size()), AsString(be));
  }
}

TEST(UtfTest, UnpairedSurrogatesBecomeReplacementCharacter) {
  const std::vector<WellFormedCase> cases = {
      {"lone high at end", {'a', 0xD800}, "a" + kFffd},
      {"lone low", {0xDC00, 'b'}, kFffd + "b"},
      {"high then ascii", {0xD83D, 'A'}, kFffd + "A"},
      {"high then zero", {0xDBFF, 0}, kFffd + std::string(1, '\0')},
      {"high then pair", {0xD800, 0xD83D, 0xDE00}, kFffd + Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"low then high", {0xDC00, 0xD800}, kFffd + kFffd},
      {"two highs", {0xD800, 0xDBFF}, kFffd + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto le = LeBytes(c.utf16);
    const auto be = BeBytes(c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16.data(), c.utf16.size()), c.utf8);
    EXPECT_EQ(Utf16LeBytesToUtf8(le.data(), le.size()), c.utf8);
    EXPECT_EQ(Utf16BeBytesToUtf8(be.data(), be.size()), c.utf8);
  }
}

struct InvalidUtf8Case {
  const char* name;
  std::string utf8;
  Units utf16;
};

constexpr uint16_t R = 0xFFFD;

TEST(UtfTest, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  const std::vector<InvalidUtf8Case> cases = {
      {"lone continuation", Bytes({0x80}), {R}},
      {"continuations", Bytes({'a', 0x80, 0xBF, 'b'}), {'a', R, R, 'b'}},
      {"overlong two-byte", Bytes({0xC0, 0x80}), {R, R}},
      {"overlong C1", Bytes({0xC1, 0xBF}), {R, R}},
      {"overlong three-byte", Bytes({0xE0, 0x9F, 0xBF}), {R, R, R}},
      {"overlong four-byte", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), {R, R, R, R}},
      {"encoded surrogate", Bytes({0xED, 0xA0, 0x80}), {R, R, R}},
      {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), {R, R, R, R}},
      {"F5 lead", Bytes({0xF5, 0x80, 0x80, 0x80}), {R, R, R, R}},
      {"FE FF", Bytes({'A', 0xFE, 0xFF, 'B'}), {'A', R, R, 'B'}},
      {"cut at end (3 of 3)", Bytes({'x', 0xE2, 0x82}), {'x', R}},
      {"cut at end (4 of 4)", Bytes({0xF0, 0x9F, 0x98}), {R}},
      {"cut before ascii", Bytes({0xE2, 0x82, 'A'}), {R, 'A'}},
      {"cut before zero", Bytes({0xC3, 0x00}), {R, 0}},
      {"cut before new lead", Bytes({0xC3, 0xC3, 0xA9}), {R, 0x00E9}},
      {"cut four before three", Bytes({0xF0, 0x9F, 0xE2, 0x82, 0xAC}), {R, 0x20AC}},
      {"lead alone before ascii", Bytes({0xE2, 'A'}), {R, 'A'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsUnits(Utf8ToUtf16(c.utf8.data(), c.utf8.size())), c.utf16);
    EXPECT_EQ(Utf8ToUtf16LeBytes(c.utf8.data(), c.utf8.size()), AsString(LeBytes(c.utf16)));
    EXPECT_EQ(Utf8ToUtf16BeBytes(c.utf8.data(), c.utf8.size()), AsString(BeBytes(c.utf16)));
  }
}

TEST(UtfTest, ByteOrderAndOddTrailingByte) {
  const uint8_t bytes[] = {0x20, 0xAC, 0x41};
  EXPECT_EQ(Utf16BeBytesToUtf8(bytes, 3), Bytes({0xE2, 0x82, 0xAC}));  // U+20AC
  EXPECT_EQ(Utf16LeBytesToUtf8(bytes, 3), Bytes({0xEA, 0xB0, 0xA0}));  // U+AC20
  EXPECT_EQ(Utf16LeBytesToUtf8(bytes, 1), "");
  const uint8_t pairLe[] = {0x3D, 0xD8, 0x00, 0xDE, 0x7F};
  EXPECT_EQ(Utf16LeBytesToUtf8(pairLe, 5), Bytes({0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(Utf16LeBytesToUtf8(pairLe, 3), kFffd);  // the low half is cut off
}

// The byte forms read sixteen or four units at a time while they are ASCII (a tail shorter
// than sixteen behind an ASCII block as the last sixteen, overlapping it): a unit that is not,
// at any place in a run, converts as in the unit form, and the forms that write into a buffer
// agree.
TEST(UtfTest, ByteFormsAgreeAroundAsciiRuns) {
  const uint16_t traps[] = {0x007F, 0x0080, 0x00FF, 0x0100, 0x7F00, 0x8000, 0x8080, 0xD83D, 0xDE00, 0};
  for (const uint16_t trap : traps) {
    for (size_t place = 0; place < 40; ++place) {
      for (size_t length : {place + 1, size_t(21), size_t(40)}) {
        if (length <= place) continue;
        Units units(length, 'a');
        units[place] = trap;
        const std::string expected = Utf16ToUtf8(units.data(), units.size());
        const auto le = LeBytes(units);
        const auto be = BeBytes(units);
        EXPECT_EQ(Utf16LeBytesToUtf8(le.data(), le.size()), expected) << trap << " at " << place;
        EXPECT_EQ(Utf16BeBytesToUtf8(be.data(), be.size()), expected) << trap << " at " << place;
        std::string out(Utf8Bound(le.size()), '\xFF');
        out.resize(Utf16LeBytesToUtf8(le.data(), le.size(), out.data()));
        EXPECT_EQ(out, expected);
        out.assign(Utf8Bound(be.size()), '\xFF');
        out.resize(Utf16BeBytesToUtf8(be.data(), be.size(), out.data()));
        EXPECT_EQ(out, expected);
      }
    }
  }
}

TEST(UtfTest, NullAndZeroTerminatedInput) {
  EXPECT_EQ(Utf16ToUtf8(nullptr, 4), "");
  EXPECT_EQ(Utf16ZToUtf8(nullptr), "");
  EXPECT_EQ(Utf16LeBytesToUtf8(nullptr, 4), "");
  EXPECT_EQ(Utf16BeBytesToUtf8(nullptr, 4), "");
  EXPECT_TRUE(Utf8ToUtf16(nullptr, 4).empty());
  EXPECT_EQ(Utf8ToUtf16LeBytes(nullptr, 4), "");
  EXPECT_EQ(Utf8ToUtf16BeBytes(nullptr, 4), "");

  const uint16_t text[] = {'H', 0x00E9, 0xD83D, 0xDE00, 0, 'X'};
  EXPECT_EQ(Utf16ZToUtf8(text), Bytes({'H', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
  const uint16_t empty[] = {0};
  EXPECT_EQ(Utf16ZToUtf8(empty), "");
}

// Every scalar value survives UTF-16 -> UTF-8 -> UTF-16 in one long text, and
// the UTF-8 length is the sum of the encoded lengths (exercises output sizing).
TEST(UtfTest, AllScalarValuesRoundTrip) {
  Units units;
  size_t utf8Length = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    if (cp < 0x10000) {
      units.push_back(static_cast<uint16_t>(cp));
    } else {
      units.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    utf8Length += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  const std::string utf8 = Utf16ToUtf8(units.data(), units.size());
  EXPECT_EQ(utf8.size(), utf8Length);
  EXPECT_TRUE(AsUnits(Utf8ToUtf16(utf8.data(), utf8.size())) == units);
  const auto be = BeBytes(units);
  EXPECT_TRUE(Utf16BeBytesToUtf8(be.data(), be.size()) == utf8);
}

// Worst cases for the output size: three bytes per unit, one unit per byte.
TEST(UtfTest, LongestOutputsFit) {
  const Units lone(1000, 0xDC00);
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    expected += kFffd;
  }
  EXPECT_TRUE(Utf16ToUtf8(lone.data(), lone.size()) == expected);
  const std::string junk(1000, '\x80');
  EXPECT_TRUE(AsUnits(Utf8ToUtf16(junk.data(), junk.size())) == Units(1000, R));
}

}  // namespace
}  // namespace prtc::platform
