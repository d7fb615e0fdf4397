#include <string>

#include "dialogues.h"

namespace prtc::samplegen {
namespace {

const char kStreamOpen[] =
    "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

std::string ServerStream(const std::string& id, const std::string& features) {
  return "<?xml version='1.0'?><stream:stream from='example.org' id='" + id +
         "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
         "version='1.0'><stream:features>" +
         features + "</stream:features>";
}

}  // namespace

void WriteJabberDialogue(CaptureBuilder& out) {
  auto c = out.Open({"10.0.0.1", 40010}, {"10.0.0.3", 5222});
  c.ClientSends(kStreamOpen);
  c.ServerSends(ServerStream("s1",
                             "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                             "<mechanism>PLAIN</mechanism></mechanisms>"));
  // "\0alice\0secret" in Base64.
  c.ClientSends(
      "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGFsaWNlAHNlY3JldA==</auth>");
  c.ServerSends("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  c.ClientSends(kStreamOpen);
  c.ServerSends(ServerStream("s2", "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"));
  c.ClientSends(
      "<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
      "<resource>demo</resource></bind></iq>");
  c.ServerSends(
      "<iq type='result' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
      "<jid>alice@example.org/demo</jid></bind></iq>");
  c.ClientSends("<presence><status>Planning the launch</status></presence>");
  c.ClientSends(
      "<message to='bob@example.org' type='chat' id='m1'>"
      "<body>Hello Bob, the meeting is at noon.</body></message>");
  c.ServerSends(
      "<message from='bob@example.org/home' to='alice@example.org/demo' type='chat' id='m2'>"
      "<body>Thanks Alice, see you at noon.</body></message>");
  c.ClientSends("</stream:stream>");
  c.ServerSends("</stream:stream>");
  c.Close();
}

}  // namespace prtc::samplegen
