#include "mmp/field_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/mmp/mmp_packets.h"

namespace prtc::mmp {
namespace {

using namespace test;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct ParseCase {
  const char* what;
  std::string body;
  const char* format;
  bool ok;
  std::vector<std::string> recorded;  // strings as text, integers as their 4 bytes
  uint32_t consumed;
};

TEST(MmpFieldFormat, ParseFieldsWalksTheFormat) {
  const std::string one = Lps("abc");
  std::string many;
  std::string manyFormat;
  std::vector<std::string> manyTexts;
  for (int i = 0; i < 20; ++i) {
    manyTexts.push_back(std::to_string(i));
    many += Lps(manyTexts.back());
    manyFormat += "S1";
  }
  const std::vector<ParseCase> cases = {
      {"more items than a parse holds in place", many, manyFormat.c_str(), true, manyTexts,
       uint32_t(many.size())},
      {"one LPS, optional second", one, "S1S0", true, {"abc"}, 7},
      {"one LPS, required second", one, "S1S1", false, {"abc"}, 7},
      {"skipped and recorded integers", U32(5) + U32(6), "u1U1", true, {U32(6)}, 8},
      {"skipped string", Lps("x") + Lps("yz"), "s1S1", true, {"yz"}, 11},
      {"optional string too long is skipped in place", U32(100) + U32(9), "S0U1", true, {U32(100)}, 4},
      {"required string too long", U32(100) + U32(9), "S1", false, {}, 0},
      {"length that overflows", U32(0xFFFFFFFFu) + "abcd", "S1", false, {}, 0},
      {"fewer than 4 bytes, only optional items left", one + "ab", "S1U0S0", true, {"abc"}, 7},
      {"fewer than 4 bytes, a required item left", one + "ab", "S1U0S1", false, {"abc"}, 7},
      {"bytes left over after the format", one + "trailing", "S1", true, {"abc"}, 7},
      {"empty string", Lps(""), "S1", true, {""}, 4},
      {"unknown letter", one, "X1", false, {}, 0},
      {"unknown presence digit", one, "S2", false, {}, 0},
      {"letter without digit", one, "S", false, {}, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    FieldEntries entries;
    uint32_t consumed = 99;
    EXPECT_EQ(ParseFields(Bytes(c.body), uint32_t(c.body.size()), FieldFormat(std::string_view(c.format)), entries,
                          &consumed),
              c.ok);
    std::vector<std::string> recorded;
    for (const FieldEntry& e : entries) recorded.emplace_back(e.Text());
    EXPECT_EQ(recorded, c.recorded);
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(MmpFieldFormat, EntriesPointAtTheLengthWordAndTheValue) {
  const std::string body = U32(7) + Lps("name");
  FieldEntries entries;
  ASSERT_TRUE(ParseFields(Bytes(body), uint32_t(body.size()), "U1S1", entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].IsString());
  EXPECT_EQ(entries[0].number, 7u);
  EXPECT_EQ(entries[0].value, Bytes(body));
  EXPECT_EQ(entries[1].lengthWord, Bytes(body) + 4);
  EXPECT_EQ(entries[1].value, Bytes(body) + 8);
  EXPECT_EQ(entries[1].length, 4u);
}

TEST(MmpFieldFormat, MaskToFormat) {
  EXPECT_EQ(MaskToFormat("us"), "U1S1");
  EXPECT_EQ(MaskToFormat("uussuu"), "U1U1S1S1U1U1");
  EXPECT_EQ(MaskToFormat(""), "");
}

TEST(MmpFieldFormat, JoinStringList) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    std::string joined;
  };
  const std::vector<Case> cases = {
      {"two items", Lps("a@x") + Lps("b@y"), true, "a@x; b@y"},
      {"one item and three spare bytes", Lps("a@x") + "zz", true, "a@x"},
      {"four spare bytes start an item that does not fit", Lps("a@x") + U32(9), false, ""},
      {"an empty item", Lps("a@x") + Lps(""), false, ""},
      {"no item", "", false, ""},
      {"not a list", "a@x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(JoinStringList(Bytes(c.bytes), uint32_t(c.bytes.size()), out), c.ok);
    EXPECT_EQ(out, c.joined);
  }
}

TEST(MmpFieldFormat, ParseOfflineMessageFindsSenderAndBodies) {
  const std::string message =
      "From: Alice <alice@x>\r\n"
      "Subject: hi\r\n"
      "Content-Type: multipart/alternative; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain; charset=UTF-16LE\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "aABpAA==\r\n"
      "--B\r\nContent-Type: application/x-mrim-rtf\r\n\r\n"
      "eJzLSM3JyQcABiwCFQ==\r\n"
      "--B--\r\n";
  OfflineMessageParts parts;
  ASSERT_TRUE(ParseOfflineMessage(Bytes(message), uint32_t(message.size()), parts));
  EXPECT_EQ(parts.sender, "Alice <alice@x>");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts.plain), parts.plainSize), "aABpAA==\r");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts.rtf), parts.rtfSize), "eJzLSM3JyQcABiwCFQ==");
  EXPECT_EQ(parts.count, 3u);

  const std::string noPlain = "from: bob\nContent-Type: text/html\n\nx";
  ASSERT_FALSE(ParseOfflineMessage(Bytes(noPlain), uint32_t(noPlain.size()), parts));
  EXPECT_EQ(parts.sender, "bob");  // found ignoring case, kept although the message fails
  EXPECT_EQ(parts.count, 1u);

  const std::string noEnd = "Content-Type: text/plain\r\nX: y\r\n";
  EXPECT_FALSE(ParseOfflineMessage(Bytes(noEnd), uint32_t(noEnd.size()), parts));
}

}  // namespace
}  // namespace prtc::mmp
