// Processing of a recognised Jabber connection: holding back incomplete stanzas, giving the
// connection up (not XML, STARTTLS, repeated failures, the hold-back cap) without losing bytes,
// and rewriting a stanza after a changing verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jabber/xml_parser.h"
#include "tests/jabber/jabber_test_support.h"
#include "tests/support/im_session.h"

namespace prtc::jabber {
namespace {

using test::JabberSession;

TEST(JabberProcessing, AStanzaSplitInsideATagIsHeldUntilComplete) {
  JabberSession s;
  s.Start();
  s.Process(1, "<message to='b@x'><bo");
  EXPECT_TRUE(s.LibraryDeliveries(2).empty());
  EXPECT_TRUE(s.connection.Events().empty());
  s.Process(2, "<presence from='b@x'/>");  // the other side is not held up
  s.Process(1, "dy>hi</body></message>");
  const auto deliveries = s.LibraryDeliveries(2);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].bytes, "<message to='b@x'><body>hi</body></message>");
  ASSERT_EQ(s.connection.Events().size(), 1u);
  EXPECT_EQ(s.connection.Events()[0].im.fields[0].text, "hi");
  EXPECT_EQ(s.Library(1), "<presence from='b@x'/>");
  EXPECT_EQ(s.connection.LastProcessMode(), prtc_pmProcessModeOn);
}

TEST(JabberProcessing, GivingUpDeliversEverythingUnchanged) {
  struct Case {
    const char* what;
    std::string last;  // from the server; the client holds an incomplete stanza meanwhile
  };
  const std::vector<Case> cases = {
      {"a \"<\" that begins no markup is not XML", "<presence/><3 x='1'/>"},
      {"a tag cut by another is not XML", "<message><body<x>hi</x></body></message>"},
      {"STARTTLS proceed with the handshake behind it", "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>\x16\x03\x01<<\x02"},
      {"STARTTLS proceed", "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
      {"STARTTLS proceed, namespace in capitals", "<proceed xmlns='URN:IETF:PARAMS:XML:NS:XMPP-TLS'></proceed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JabberSession s;
    s.Start();
    s.Process(1, "<message to='b@x'><body>wait</bo");
    s.Process(2, c.last);
    EXPECT_EQ(s.connection.LastProcessMode(), prtc_pmExitProcessMode);
    EXPECT_EQ(s.Library(1), c.last);
    EXPECT_EQ(s.Library(2), "<message to='b@x'><body>wait</bo");
    EXPECT_TRUE(s.connection.Events().empty());
    EXPECT_TRUE(s.Jabber().leftProcessMode);
    // The host returns it to detection and passes the chunks on itself meanwhile.
    EXPECT_EQ(s.host.Feed(s.handle, 1, "\x17\x03\x03 tls"), host::FeedResult::NeedMoreData);
  }
}

TEST(JabberProcessing, ProceedWithoutTheTlsNamespaceDoesNotEndProcessing) {
  for (const char* packet : {"<proceed/>", "<proceed xmlns='urn:other'/>", "<proceed xmlns=''/>"}) {
    SCOPED_TRACE(packet);
    JabberSession s;
    s.Start();
    s.Process(2, packet);
    EXPECT_EQ(s.connection.LastProcessMode(), prtc_pmProcessModeOn);
    EXPECT_EQ(s.Library(1), packet);
  }
}

TEST(JabberProcessing, TwentyFailedCallsInARowGiveUp) {
  JabberSession s;
  s.Start();
  for (int i = 0; i < 19; ++i) s.Process(3, "x");
  EXPECT_EQ(s.connection.LastProcessMode(), prtc_pmProcessModeOn);
  // A good call in between restarts the count.
  s.Process(1, "<presence/>");
  for (int i = 0; i < 19; ++i) s.Process(3, "x");
  EXPECT_EQ(s.connection.LastProcessMode(), prtc_pmProcessModeOn);
  s.Process(3, "x");
  EXPECT_EQ(s.connection.LastProcessMode(), prtc_pmExitProcessMode);
  // Failed calls still deliver their bytes (to the side the direction names).
  EXPECT_EQ(s.Library(3).size(), 39u);
}

TEST(JabberProcessing, AStanzaThatNeverEndsIsHeldUntilTheCap) {
  JabberSession s(/*holdBackCap=*/256);
  s.Start();
  s.Process(1, "<presence/><message><body>a > b");
  EXPECT_EQ(s.Library(2), "<presence/>");
  std::string sent = "<presence/><message><body>a > b";
  while (s.connection.LastProcessMode() != prtc_pmExitProcessMode && sent.size() < 1024) {
    const std::string more = " and c > d, 'e' <!-- f -->";
    s.Process(1, more);
    sent += more;
  }
  EXPECT_EQ(s.connection.LastProcessMode(), prtc_pmExitProcessMode);
  EXPECT_GT(sent.size(), 256u + 11u);
  EXPECT_LT(sent.size(), 256u + 11u + 64u);
  EXPECT_EQ(s.Library(2), sent);
}

TEST(JabberProcessing, ConnectionDoneDeliversWhatIsHeld) {
  JabberSession s;
  s.Start();
  s.Process(2, "<message from='a@x'><body>par</bo");
  EXPECT_TRUE(s.LibraryDeliveries(1).empty());
  s.host.Close(s.handle);
  EXPECT_EQ(s.Library(1), "<message from='a@x'><body>par</bo");
}

TEST(JabberProcessing, ProcessingStartsAtTheStanzaTheDetectionBytesCut) {
  // The chunk the stream is recognised on is forwarded by the host; a stanza behind its header
  // is framed from its first byte, its texts analysed once it is whole, and no byte is
  // delivered twice.
  const std::string header = test::kClientHeader;
  const std::string stream = header + "<message to='bob@x'><body>first</body></message>" +
                             "<message to='bob@x'><body>second</body></message>";
  prtc::test::ExpectDetectionCutFramedOnce(PRTC_HOST_API(jbr, prtc_piJabber), stream,
                                           header.size() + 1, {"first", "second"});
}

TEST(JabberProcessing, AStanzaForwardedDuringDetectionIsNotChanged) {
  JabberSession s;
  s.policy->AddReplacement("secret", "x");
  const std::string stanza = "<message to='bob@x'><body>a secret</body></message>";
  s.host.Feed(s.handle, 1, std::string(test::kClientHeader) + stanza.substr(0, 20));
  s.host.Feed(s.handle, 1, stanza.substr(20) + stanza);
  EXPECT_EQ(s.Library(2), stanza.substr(20) + "<message to='bob@x'><body>a x</body></message>");
}

TEST(JabberProcessing, ARewrittenStanzaStaysWellFormed) {
  JabberSession s;
  s.policy->AddReplacement("secret", "[censored text]");
  s.Start();
  s.Process(1, "<message to='bob@x' type='chat'><body>my secret plan</body>"
               "<html xmlns='http://jabber.org/protocol/xhtml-im'><body><p>a secret</p></body></html>"
               "</message>");
  const std::string delivered = s.Library(2);
  EXPECT_EQ(delivered,
            "<message to='bob@x' type='chat'><body>my [censored text] plan</body>"
            "<html xmlns='http://jabber.org/protocol/xhtml-im'><body><p>a [censored text]</p></body>"
            "</html></message>");
  XmlDocument document;
  ASSERT_TRUE(ParseDocument(document, reinterpret_cast<const uint8_t*>(delivered.data()),
                            uint32_t(delivered.size())));
  EXPECT_EQ(document.root->type, XmlNodeType::Element);
  EXPECT_EQ(document.root->consumed, delivered.size());

  // A shorter text, on the server side, in a stanza that also carries an unchanged text.
  s.policy->ClearReplacements();
  s.policy->AddReplacement("long rude word", "x");
  s.Process(2, "<presence from='c@x'><status>a long rude word</status><show>dnd</show></presence>");
  EXPECT_EQ(s.Library(1), "<presence from='c@x'><status>a x</status><show>dnd</show></presence>");
  EXPECT_EQ(s.connection.LastProcessMode(), prtc_pmProcessModeOn);
}

}  // namespace
}  // namespace prtc::jabber
