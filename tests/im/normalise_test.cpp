// Normalisation of raw texts for the host.
#include <gtest/gtest.h>

#include <string>

#include "im/normalise.h"
#include "im/rewrite.h"
#include "im_test_support.h"

namespace prtc::im_test {
namespace {

struct Normalised {
  std::string text;
  uint32_t contentType = 0;
  uint16_t charset = 0;
  bool retained = false;
};

Normalised Normalise(const std::string& raw, uint16_t charset, uint32_t flags, uint32_t contentType = 0) {
  TextField field;
  field.data = reinterpret_cast<const uint8_t*>(raw.data());
  field.size = uint32_t(raw.size());
  field.charset = charset;
  field.encodingFlags = flags;
  field.contentType = contentType;
  Normalised out;
  RetainedPayload retained;
  NormaliseField(field, out.text, out.contentType, out.charset, retained);
  out.retained = retained.present;
  return out;
}

std::string Zlib(const std::string& payload) {
  std::string out;
  EXPECT_TRUE(DeflatePayload(payload, out));
  return out;
}

TEST(ImNormalise, Table) {
  const std::string pair2 = Le32(2) + Le32(2) + "ab" + Le32(4) + std::string("h\0i\0", 4);
  const std::string pair1 = Le32(1) + Le32(2) + "ab" + Le32(4) + std::string("h\0i\0", 4);
  const std::string badL2 = Le32(2) + Le32(2) + "ab" + Le32(40) + "x";
  struct Case {
    const char* label;
    std::string raw;
    uint16_t charset;
    uint32_t flags;
    std::string text;
    uint16_t reportedCharset;
    bool retained;
  };
  const Case cases[] = {
      {"utf-16le letters", std::string("h\0i\0", 4), 4, 0, "hi", 1, false},
      {"utf-16le odd length", std::string("h\0i", 3), 4, 0, "h", 1, false},
      {"utf-16be", std::string("\0h\0i", 4), 2, 0, "hi", 1, false},
      {"utf-16be lone high surrogate", std::string("\xD8\x00\0a", 4), 2, 0, "\xEF\xBF\xBD" "a", 1, false},
      {"utf-16le pair", std::string("\x3D\xD8\x00\xDE", 4), 4, 0, "\xF0\x9F\x98\x80", 1, false},
      {"code page kept", "\xE9t\xE9", 1251, 0, "\xE9t\xE9", 1251, false},
      {"quote markers", "a &gt; b &lt; c", 1, 0x40, "a >>\n\n b \n\n<< c", 1, false},
      {"percent", "a%2Fb%25c%2f", 1, 0x80, "a/b%25c%2f", 1, false},
      {"base64", "aGk=", 1, 0x02, "hi", 1, false},
      {"base64 line breaks", "\r\naGk=\r\n", 1, 0x02, "hi", 1, false},
      {"base64 stray character", "aG*k=", 1, 0x02, "aG*k=", 1, false},
      {"base64 stops at =", "=aGk", 1, 0x02, "", 1, false},
      {"base64 to first zero", "aGkAeA==", 1, 0x02, "hi", 1, false},
      {"base64 utf-16le", "aABpAA==", 4, 0x02, "hi", 1, false},
      {"pair", Base64Encode(pair2), 4, 0x0A, "hi", 1, true},
      {"pair count 1", Base64Encode(pair1), 4, 0x0A, "\x01", 1, true},
      {"pair second length too big", Base64Encode(badL2), 4, 0x0A, "\x02", 1, true},
      {"pair too short", Base64Encode("ab"), 1, 0x0A, "ab", 1, true},
      {"zlib", Base64Encode(Zlib(Le32(1) + Le32(2) + "hi" + "tail")), 1, 0x12, "hi", 1, true},
      {"zlib short payload", Base64Encode(Zlib(Le32(1) + Le32(0))), 1, 0x12,
       Base64Encode(Zlib(Le32(1) + Le32(0))), 1, false},
      {"zlib text length too big", Base64Encode(Zlib(Le32(1) + Le32(9) + "h")), 1, 0x12,
       Base64Encode(Zlib(Le32(1) + Le32(9) + "h")), 1, false},
      {"zlib long header needs 27", Base64Encode(Zlib(Le32(1) + Le32(2) + "hi" + "tail")), 1, 0x32,
       Base64Encode(Zlib(Le32(1) + Le32(2) + "hi" + "tail")), 1, false},
      {"not zlib", "bm90IHpsaWI=", 1, 0x12, "bm90IHpsaWI=", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Normalised n = Normalise(c.raw, c.charset, c.flags);
    EXPECT_EQ(n.text, c.text);
    EXPECT_EQ(n.charset, c.reportedCharset);
    EXPECT_EQ(n.retained, c.retained);
  }
}

TEST(ImNormalise, MarkupDetection) {
  EXPECT_EQ(Normalise("<html>hi", 1, 0).contentType, 2u);
  EXPECT_EQ(Normalise("{\\RTF1 x", 1, 0).contentType, 4u);
  EXPECT_EQ(Normalise("<?xml v", 1, 0).contentType, 3u);
  EXPECT_EQ(Normalise("<?XML v", 1, 0).contentType, 0u);
  EXPECT_EQ(Normalise("<HTML", 1, 0).contentType, 0u);
  EXPECT_EQ(Normalise(std::string("<\0H\0T\0M\0L\0>\0", 12), 4, 0).contentType, 2u);
  EXPECT_EQ(Normalise("<html>hi", 1, 0, 1).contentType, 1u);  // only unknown message texts
  // Detection looks at the text before Base64 is undone.
  EXPECT_EQ(Normalise(Base64Encode("{\\rtf1 x"), 1, 0x02).contentType, 0u);
}

TEST(ImNormalise, InflateLimit) {
  // A payload that inflates beyond 16 * 65535 bytes is refused; one just below is taken.
  std::string big = Le32(1) + Le32(4) + "text";
  big.resize(kInflateLimit, 'z');
  std::string out;
  EXPECT_FALSE(InflatePayload(Zlib(big), false, out));
  big.resize(kInflateLimit - 1);
  EXPECT_TRUE(InflatePayload(Zlib(big), false, out));
  EXPECT_EQ(out.size(), kInflateLimit - 1);
  // Cut-off zlib data inflates as far as it goes.
  const std::string whole = Zlib(Le32(1) + Le32(2) + "hi" + std::string(100, 'q'));
  EXPECT_TRUE(InflatePayload(whole.substr(0, whole.size() - 4), false, out));
  EXPECT_FALSE(InflatePayload("garbage!", false, out));
}

TEST(ImNormalise, ReplaceAll) {
  std::string t = "aaa";
  ReplaceAll(t, "a", "aa");
  EXPECT_EQ(t, "aaaaaa");
  ReplaceAll(t, "", "x");
  EXPECT_EQ(t, "aaaaaa");
  t = "abab";
  ReplaceAll(t, "aba", "X");
  EXPECT_EQ(t, "Xb");
}

}  // namespace
}  // namespace prtc::im_test
