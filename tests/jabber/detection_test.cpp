// Recognition of XMPP streams through prtc_jbr_ConnectionDetect: stream headers, the prognosis,
// and the return to detection after processing gave the connection up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jabber/detection.h"
#include "tests/jabber/jabber_test_support.h"

namespace prtc::jabber {
namespace {

using test::JabberSession;

struct DetectCase {
  const char* what;
  std::string chunk;
  int32_t result;
  int32_t prognosis;
};

TEST(JabberDetection, StreamHeaders) {
  const std::string streamNs = "xmlns:stream='http://etherx.jabber.org/streams'";
  const std::vector<DetectCase> cases = {
      {"declaration and a header with four counting attributes", test::kClientHeader,
       prtc_dcProtocolDetected, 100},
      {"server header", test::kServerHeader, prtc_dcProtocolDetected, 100},
      {"no declaration: an unclosed element at the top level is not XML",
       "<stream:stream to='example.com' xmlns='jabber:client' " + streamNs + " version='1.0'>",
       prtc_dcNeedMoreData, 95},
      {"two counting attributes only",
       "<?xml version='1.0'?><stream:stream to='x' version='1.0' xmlns:stream='urn'>",
       prtc_dcNeedMoreData, 100},
      {"version without a dot and an empty xml:lang do not count",
       "<?xml version='1.0'?><stream:stream to='x' xmlns='jabber:client' version='1' xml:lang='' " +
           streamNs + ">",
       prtc_dcNeedMoreData, 100},
      {"capital letters",
       "<?XML VERSION='1.0'?><STREAM:STREAM TO='x' XMLNS='JABBER:CLIENT' "
       "XMLNS:STREAM='http://etherx.jabber.org/streams' VERSION='1.0'>",
       prtc_dcProtocolDetected, 100},
      {"the texts after the first 1024 bytes", std::string(1100, 'x') + test::kClientHeader,
       prtc_dcNeedMoreData, 95},
      {"no stream texts at all", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", prtc_dcNeedMoreData, 95},
      {"an incomplete header", std::string(test::kClientHeader).substr(0, 120),
       prtc_dcNeedMoreData, 100},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.what);
    JabberSession s;
    EXPECT_EQ(s.host.Detect(s.handle, 1, c.chunk), c.result);
    EXPECT_EQ(s.Jabber().detectPrognosis, c.prognosis);
    EXPECT_EQ(s.Jabber().detectedOnce, c.result == prtc_dcProtocolDetected);
    if (c.result == prtc_dcProtocolDetected) {
      EXPECT_EQ(s.handle.protocolId, prtc_piJabber);
      EXPECT_EQ(s.Jabber().m_processMode, prtc_pmProcessModeOn);
    }
  }
}

TEST(JabberDetection, AHeaderWrittenInPiecesIsRecognised) {
  JabberSession s;
  // The declaration alone lacks the stream texts; the element alone is not XML; together they
  // are a stream header.
  EXPECT_EQ(s.host.Detect(s.handle, 1, "<?xml version='1.0' ?>"), prtc_dcNeedMoreData);
  EXPECT_EQ(s.host.Detect(s.handle, 2, "\x16\x03 other side"), prtc_dcNeedMoreData);
  EXPECT_EQ(s.host.Detect(s.handle, 1,
                          "<stream:stream to='example.com' xmlns='jabber:client' "
                          "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"),
            prtc_dcProtocolDetected);
  // Pieces that do not parse are not kept.
  JabberSession t;
  EXPECT_EQ(t.host.Detect(t.handle, 1, "<<<?xml version='1.0' ?>"), prtc_dcNeedMoreData);
  EXPECT_EQ(t.host.Detect(t.handle, 1,
                          "<stream:stream to='example.com' xmlns='jabber:client' "
                          "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"),
            prtc_dcNeedMoreData);
}

TEST(JabberDetection, AHeaderCutAnywhereIsRecognisedOnItsLastByte) {
  // White space first (a keep-alive), then the header in pieces of every size.
  const std::string header = std::string("\r\n") + test::kClientHeader;
  for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(50)}) {
    SCOPED_TRACE(piece);
    JabberSession s;
    for (size_t at = 0; at < header.size(); at += piece) {
      const int32_t expected =
          at + piece >= header.size() ? prtc_dcProtocolDetected : prtc_dcNeedMoreData;
      ASSERT_EQ(s.host.Detect(s.handle, 1, header.substr(at, piece)), expected) << at;
      if (expected == prtc_dcNeedMoreData) {
        EXPECT_EQ(s.Jabber().detectPrognosis, 100);
      }
    }
  }
}

TEST(JabberDetection, AHeaderIsJudgedWithoutTheCutStanzaBehindIt) {
  const std::string bytes =
      std::string(test::kServerHeader) + "<stream:features><starttls xmlns='urn:ietf:par";
  JabberSession s;
  EXPECT_EQ(s.host.Detect(s.handle, 2, bytes.substr(0, 60)), prtc_dcNeedMoreData);
  EXPECT_EQ(s.host.Detect(s.handle, 2, bytes.substr(60)), prtc_dcProtocolDetected);
}

TEST(JabberDetection, AJudgedHeaderIsNotKeptAgainstLaterChunks) {
  // A complete start tag with too few counting attributes is judged once and dropped: the
  // chunks after it are judged on their own and the prognosis falls.
  JabberSession s;
  EXPECT_EQ(s.host.Detect(s.handle, 1, "<?xml version='1.0'?><stream:stream to='x' version='1.0'>"),
            prtc_dcNeedMoreData);
  for (int i = 0; i < 25; ++i) s.host.Detect(s.handle, 1, "hello");
  EXPECT_EQ(s.host.Detect(s.handle, 1, "hello"), prtc_dcProtocolUnknown);
}

TEST(JabberDetection, QuickTestWindow) {
  const std::string texts = "stream:stream xmlns:stream version";
  auto quick = [](const std::string& s) {
    return QuickTest(reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()));
  };
  EXPECT_TRUE(quick(texts));
  EXPECT_TRUE(quick("VERSION XMLNS:STREAM STREAM:STREAM"));
  EXPECT_TRUE(quick(std::string(1024 - texts.size(), 'x') + texts));
  EXPECT_FALSE(quick(std::string(1025 - texts.size(), 'x') + texts));
  EXPECT_FALSE(quick("stream:stream xmlns:stream"));
  EXPECT_FALSE(quick("versio"));
}

TEST(JabberDetection, PrognosisRunsOutAfterTwentyStrangeChunks) {
  JabberSession s;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.host.Detect(s.handle, 2, "\x16\x03\x01 binary"), prtc_dcNeedMoreData);
  EXPECT_EQ(s.Jabber().detectPrognosis, 0);
  // No look at the data any more, not even at a stream header.
  EXPECT_EQ(s.host.Detect(s.handle, 1, test::kClientHeader), prtc_dcProtocolUnknown);
}

TEST(JabberDetection, ParsingChunksEarnBackThePrognosis) {
  JabberSession s;
  const std::string noDeclaration =
      "<stream:stream to='x' xmlns='jabber:client' xmlns:stream='a.b' version='1.0'>";
  EXPECT_EQ(s.host.Detect(s.handle, 1, noDeclaration), prtc_dcNeedMoreData);
  EXPECT_EQ(s.host.Detect(s.handle, 1, noDeclaration), prtc_dcNeedMoreData);
  EXPECT_EQ(s.Jabber().detectPrognosis, 90);
  // Parses (+5) with a stream:stream carrying attributes (+20), but only two count.
  EXPECT_EQ(s.host.Detect(s.handle, 1, "<?xml version='1.0'?><stream:stream to='x' xmlns:stream='u' version='1.0'>"),
            prtc_dcNeedMoreData);
  EXPECT_EQ(s.Jabber().detectPrognosis, 115);
}

TEST(JabberDetection, AfterLeavingProcessModeAnyXmlIsRecognised) {
  JabberSession s;
  s.Start();
  ASSERT_EQ(s.handle.state, host::ConnectionState::Processing);
  s.Process(1, "<>");  // not XML: processing gives the connection up
  EXPECT_EQ(s.connection.LastProcessMode(), prtc_pmExitProcessMode);
  EXPECT_TRUE(s.Jabber().leftProcessMode);
  EXPECT_FALSE(s.Jabber().detectedOnce);

  // Encrypted bytes pass the quick test now but fail to parse.
  EXPECT_EQ(s.host.Detect(s.handle, 2, "\x17\x03\x03\x01\x02<<<\x80\x81"), prtc_dcNeedMoreData);
  EXPECT_EQ(s.Jabber().detectPrognosis, 95);
  EXPECT_EQ(s.host.Detect(s.handle, 1, "<presence/>"), prtc_dcProtocolDetected);
  EXPECT_EQ(s.Jabber().detectPrognosis, 100);
  EXPECT_TRUE(s.Jabber().detectedOnce);
}

}  // namespace
}  // namespace prtc::jabber
