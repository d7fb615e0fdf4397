// The report formats: JSON lines that parse, with stable field names, and escaping of bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "replay_test_support.h"
#include "reports.h"
#include "test_protocol.h"
#include "text_escape.h"

namespace prtc::replay::test {
namespace {

// A strict JSON syntax check (RFC 8259 grammar; strings must be valid UTF-8 by construction).
class JsonChecker {
 public:
  explicit JsonChecker(const std::string& text) : m_s(text) {}
  bool Object() {
    Space();
    if (!Take('{')) return false;
    Space();
    if (Take('}')) return true;
    do {
      Space();
      if (!String()) return false;
      Space();
      if (!Take(':') || !Value()) return false;
      Space();
    } while (Take(','));
    return Take('}');
  }
  bool AtEnd() {
    Space();
    return m_i == m_s.size();
  }

 private:
  bool Value() {
    Space();
    if (m_i >= m_s.size()) return false;
    const char c = m_s[m_i];
    if (c == '{') return Object();
    if (c == '[') {
      ++m_i;
      Space();
      if (Take(']')) return true;
      do {
        if (!Value()) return false;
        Space();
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') return String();
    if (Word("true") || Word("false") || Word("null")) return true;
    return Number();
  }
  bool String() {
    if (!Take('"')) return false;
    while (m_i < m_s.size()) {
      const auto c = static_cast<unsigned char>(m_s[m_i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (m_i >= m_s.size()) return false;
        const char e = m_s[m_i++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (m_i >= m_s.size() || !std::isxdigit(static_cast<unsigned char>(m_s[m_i++]))) return false;
          }
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool Number() {
    const size_t start = m_i;
    Take('-');
    while (m_i < m_s.size() && (std::isdigit(static_cast<unsigned char>(m_s[m_i])) ||
                                m_s[m_i] == '.' || m_s[m_i] == 'e' || m_s[m_i] == 'E' ||
                                m_s[m_i] == '+' || m_s[m_i] == '-')) {
      ++m_i;
    }
    return m_i > start;
  }
  bool Word(const char* word) {
    const std::string w(word);
    if (m_s.compare(m_i, w.size(), w) != 0) return false;
    m_i += w.size();
    return true;
  }
  bool Take(char c) {
    if (m_i < m_s.size() && m_s[m_i] == c) {
      ++m_i;
      return true;
    }
    return false;
  }
  void Space() {
    while (m_i < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
  }
  const std::string& m_s;
  size_t m_i = 0;
};

TEST(JsonString, EscapesWhatJsonCannotHold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\r\n\t", "\"a\\r\\n\\t\""},
      {std::string("\0\x01", 2), "\"\\u0000\\u0001\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},      // valid UTF-8 stays
      {"\xff\xc3", "\"\\u00ff\\u00c3\""},                    // invalid bytes as their values
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},         // a surrogate is not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(JsonString(in), out);
}

TEST(QuotedText, ShowsControlBytesAndCutsLongTexts) {
  EXPECT_EQ(QuotedText("RETR x\r\n"), "\"RETR x\\r\\n\"");
  EXPECT_EQ(QuotedText(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(QuotedText("abcdef", 3), "\"abc\"...");
}

TEST(JsonReport, EveryLineIsAnObjectWithStableFields) {
  ResetTestProtocol();
  std::ostringstream out;
  JsonReport report(out);
  EngineSettings settings = SettingsWith({TestProtocolApi()});
  settings.policy.blockUrls = {"*bad*"};
  settings.policy.replaceTexts = {{"cat", "dog"}};
  {
    Engine engine(settings, {}, {&report});
    report.FileStarted("capture.pcap");
    ConnectionMeta meta;
    meta.file = "capture.pcap";
    meta.client = {"192.0.2.1", 40000};
    meta.server = {"192.0.2.2", 21};
    const uint64_t id = engine.Open(meta, 0);
    engine.Data(id, kClient, "HELO", 0);
    engine.Data(id, kClient, "URL:bad/\"quoted\"\x01", 0);
    engine.Gap(id, kClient, 7, 0);
    engine.Data(id, kClient, "IM:a cat \xff", 0);
    engine.Close(id, "fin", 0);
    FileResult file;
    file.file = "capture.pcap";
    engine.EndFile(file, 0);
    engine.Finish();
  }
  std::istringstream lines(out.str());
  std::string line;
  std::vector<std::string> events;
  while (std::getline(lines, line)) {
    JsonChecker checker(line);
    EXPECT_TRUE(checker.Object() && checker.AtEnd()) << line;
    ASSERT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
    events.push_back(line.substr(10, line.find('"', 10) - 10));
  }
  const std::vector<std::string> expected = {"file",     "connection", "init",     "detect",
                                             "mode",     "url_check",  "gap",      "im_group",
                                             "transparency", "transparency", "close", "file_end",
                                             "summary"};
  EXPECT_EQ(events, expected);
  const std::string text = out.str();
  EXPECT_NE(text.find("\"url\":\"bad/\\\"quoted\\\"\\u0001\",\"verdict\":1,\"rule\":\"--block-url *bad*\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"text\":\"a cat \\u00ff\",\"text_after\":\"a dog \\u00ff\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"event\":\"gap\",\"conn\":1,\"from\":\"client\",\"offset\":"), std::string::npos);
  EXPECT_NE(text.find("\"protocol\":\"tst\",\"detected_after\":1"), std::string::npos);
}

}  // namespace
}  // namespace prtc::replay::test
