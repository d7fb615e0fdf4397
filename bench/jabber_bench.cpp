// Jabber processing through prtc_jbr_ConnectionProcess with a host that does nothing: every
// chunk is assembled, parsed into a tree, searched by the 37 field rules, its texts normalised
// and handed to Analyze, and delivered through SendBack.
#include <memory>
#include <string>

#include "bench_session.h"
#include "bench_util.h"
#include "prtc/prtc.h"

namespace {

// One recognised Jabber connection.
struct JabberConnection : prtc::bench::DetectedConnection {
  JabberConnection()
      : DetectedConnection(PRTC_BENCH_ENTRY_POINTS(jbr),
                           "<?xml version='1.0' ?><stream:stream to='example.com' xmlns='jabber:client' "
                           "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>") {}
};

// A chat message as clients send it: a plain body, an XHTML body and a chat state.
const std::string kTypicalMessage =
    "<message from='alice@example.com/home' to='bob@example.net' type='chat' id='m42'>"
    "<body>Are we still meeting at noon tomorrow?</body>"
    "<html xmlns='http://jabber.org/protocol/xhtml-im'><body xmlns='http://www.w3.org/1999/xhtml'>"
    "<p>Are we still meeting at <strong>noon</strong> tomorrow?</p></body></html>"
    "<active xmlns='http://jabber.org/protocol/chatstates'/></message>";

void BM_JabberTypicalMessage(benchmark::State& state) {
  JabberConnection jabber;
  for (auto _ : state) jabber.Process(kTypicalMessage);
  state.SetItemsProcessed(state.iterations());  // stanzas per second
  state.SetBytesProcessed(state.iterations() * int64_t(kTypicalMessage.size()));
}
BENCHMARK(BM_JabberTypicalMessage);

}  // namespace

// One message stanza of the chunk's size whose body is one long text.
PRTC_THROUGHPUT_BENCHMARK(JabberLargeMessage, "memcpy", [](benchmark::State& state, std::size_t size) {
  const std::string head = "<message to='bob@x'><body>";
  const std::string tail = "</body></message>";
  std::string stanza = head;
  const std::string words = "the quick brown fox jumps over the lazy dog. ";
  while (stanza.size() + tail.size() < size) stanza += words[stanza.size() % words.size()];
  stanza += tail;
  JabberConnection jabber;
  for (auto _ : state) jabber.Process(stanza);
});
