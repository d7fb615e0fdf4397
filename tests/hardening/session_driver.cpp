#include "tests/hardening/session_driver.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "ftp/prediction_base.h"
#include "host/callbacks.h"
#include "tests/icq/icq_frames.h"
#include "tests/jabber/jabber_test_support.h"
#include "mmp/services.h"
#include "tests/mmp/mmp_packets.h"
#include "tests/support/failing_allocator.h"
#include "tests/yahoo/ymsg_packets.h"

namespace prtc::hardening {
namespace {

thread_local uint64_t t_watched = 0;
thread_local uint64_t t_calls = 0;

// The records of each thread live in one table rather than in thread_local objects: a runtime
// with emulated TLS (mingw) may release their storage before running their destructors when a
// thread ends. Callers keep the table's own allocations out of the count (AllocationPause).
struct ThreadRecord {
  std::vector<std::string> faults;
  std::string watchedCall;
};
// Runs `use` on the calling thread's record under the table's lock: a thread that ends leaves
// its record to the next thread that gets its id, which must see what it wrote.
template <class Use>
auto WithRecord(Use&& use) {
  static std::mutex lock;
  static std::map<std::thread::id, ThreadRecord> records;
  std::lock_guard<std::mutex> guard(lock);
  return use(records[std::this_thread::get_id()]);
}

// The host's callbacks with the host's own work outside the allocation count.
int32_t PRTC_CALL GetInfo(void* hostConnection, ConnectionInfoBlock* block) {
  test::AllocationPause pause;
  return host::GetConnectionInfoCallback(hostConnection, block);
}
int32_t PRTC_CALL SendBackCb(void* hostConnection, uint32_t processMode, int32_t side,
                             const uint8_t* data, uint32_t length, uint32_t reserved) {
  test::AllocationPause pause;
  return host::SendBackCallback(hostConnection, processMode, side, data, length, reserved);
}
int32_t PRTC_CALL AnalyzeCb(void* hostConnection, int32_t direction, void* record,
                            uint32_t recordSize, uint32_t reserved) {
  test::AllocationPause pause;
  return host::AnalyzeCallback(hostConnection, direction, record, recordSize, reserved);
}

// Runs one entry-point call with the library's allocations counted; an exception that comes
// out of it is a fault.
template <class Call>
int32_t Counted(const char* what, Call&& call) {
  const uint64_t before = test::AllocationCount();
  ++t_calls;
  struct Note {
    const char* what;
    uint64_t before;
    ~Note() {
      const uint64_t after = test::AllocationCount();
      if (t_watched > before && t_watched <= after) {
        test::AllocationPause pause;
        std::string call = std::string(what) + " (call " + std::to_string(t_calls) + ")";
        WithRecord([&](ThreadRecord& r) { r.watchedCall = std::move(call); });
      }
    }
  } note{what, before};
  try {
    test::AllocationUnpause counted;
    return call();
  } catch (const std::exception& e) {
    AddFault(std::string(what) + ": exception crossed the boundary: " + e.what());
  } catch (...) {
    AddFault(std::string(what) + ": exception crossed the boundary");
  }
  return 0;
}

int32_t Opposite(int32_t direction) { return direction == 1 ? 2 : 1; }

}  // namespace

std::vector<std::string> TakeFaults() {
  test::AllocationPause pause;
  std::vector<std::string> out;
  WithRecord([&](ThreadRecord& r) { out.swap(r.faults); });
  return out;
}

void WatchAllocation(uint64_t number) {
  t_watched = number;
  t_calls = 0;
  test::AllocationPause pause;
  WithRecord([](ThreadRecord& r) { r.watchedCall.clear(); });
}

std::string WatchedCall() {
  test::AllocationPause pause;
  return WithRecord([](ThreadRecord& r) { return r.watchedCall; });
}

void AddFault(std::string text) {
  test::AllocationPause pause;
  WithRecord([&](ThreadRecord& r) { r.faults.push_back(std::move(text)); });
}

Plugin::Plugin(const host::ProtocolApi& api) : m_api(api) {
  void* reallocate = nullptr;
  const uint8_t logOff = 0;
  Counted("Init", [&] { return m_api.Init(&logOff, &m_context, &reallocate); });
  m_reallocate = reinterpret_cast<ReallocateBufferProc>(reallocate);
}

Plugin::~Plugin() { Done(); }

void Plugin::Done() {
  if (m_done) return;
  m_done = true;
  Counted("Done", [&] { return m_api.Done(m_context); });
}

Connection::Connection(Plugin& plugin, host::HostConnection& hostConnection)
    : m_plugin(plugin), m_host(hostConnection) {
  {
    test::AllocationPause pause;
    if (m_host.Reallocate() == nullptr) m_host.SetReallocate(plugin.Reallocate());
  }
  m_initStatus = Counted("ConnectionInit", [&] {
    return m_plugin.Api().ConnectionInit(m_plugin.Context(), &m_host, &GetInfo, &m_connection);
  });
  m_state = m_connection != nullptr ? DriverState::Detecting : DriverState::Forwarding;
}

Connection::~Connection() { Close(); }

void Connection::DetectEmpty(int32_t direction) {
  if (m_state != DriverState::Detecting) return;
  int32_t id = -1;
  int32_t result = prtc_dcNeedMoreData;
  Counted("ConnectionDetect", [&] {
    return m_plugin.Api().ConnectionDetect(m_connection, direction, nullptr, 0, &id, &result);
  });
  test::AllocationPause pause;
  if (result == prtc_dcProtocolDetected) {
    m_state = DriverState::Processing;
    m_host.NoteDetected();
  } else if (result == prtc_dcProtocolUnknown) {
    m_state = DriverState::Forwarding;
  }
}

void Connection::Feed(int32_t direction, std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto size = static_cast<uint32_t>(bytes.size());
  switch (m_state) {
    case DriverState::Detecting: {
      int32_t id = -1;
      int32_t result = prtc_dcNeedMoreData;
      Counted("ConnectionDetect", [&] {
        return m_plugin.Api().ConnectionDetect(m_connection, direction, data, size, &id, &result);
      });
      test::AllocationPause pause;
      m_host.RecordHostForwarded(Opposite(direction), bytes);
      if (result == prtc_dcProtocolDetected) {
        if (id != m_plugin.Api().protocolId) AddFault("detection reported protocol id " + std::to_string(id));
        m_state = DriverState::Processing;
        m_host.NoteDetected();
      } else if (result == prtc_dcProtocolUnknown) {
        m_state = DriverState::Forwarding;
      } else if (result != prtc_dcNeedMoreData) {
        AddFault("detection result " + std::to_string(result));
      }
      return;
    }
    case DriverState::Processing: {
      Counted("ConnectionProcess", [&] {
        return m_plugin.Api().ConnectionProcess(m_connection, direction, data, size, &SendBackCb,
                                                &AnalyzeCb);
      });
      test::AllocationPause pause;
      const uint32_t mode = m_host.LastProcessMode();
      if (mode == prtc_pmExitProcessMode) m_state = DriverState::Forwarding;
      if (mode == prtc_pmDataBlocked) m_state = DriverState::Blocked;
      return;
    }
    case DriverState::Forwarding: {
      test::AllocationPause pause;
      m_host.RecordHostForwarded(Opposite(direction), bytes);
      return;
    }
    case DriverState::Blocked: {
      test::AllocationPause pause;
      m_host.RecordHostDropped(direction, bytes);
      return;
    }
    case DriverState::Closed:
      return;
  }
}

void Connection::Close() {
  if (m_state == DriverState::Closed) return;
  if (m_connection != nullptr) {
    Counted("ConnectionDone", [&] {
      return m_plugin.Api().ConnectionDone(m_connection, &SendBackCb, &AnalyzeCb);
    });
  }
  m_connection = nullptr;
  m_state = DriverState::Closed;
}

// --- sessions ---

namespace {

using namespace std::string_literals;

std::vector<Chunk> IcqChunks() {
  using namespace icq::test;
  const std::string status = Be16(2) + U8(0) + U8(6) + Be16(4) + "busy";
  return {
      {1, SnacFrame(0x0001, 0x0002, "")},
      {1, OutgoingMessage("bob", "Lunch at noon?")},
      {2, IncomingRendezvous("12345", kServerRelayCap, Tlv(0x2711, ServerRelayBody("noon is fine")))},
      {1, SnacFrame(0x0002, 0x0004,
                    Tlv(0x0001, "text/x-aolrtf") + Tlv(0x0002, "my profile at noon") +
                        Tlv(0x0003, "text/aolrtf; charset=\"iso-8859-5\"") + Tlv(0x0004, "out for lunch"))},
      {2, SnacFrame(0x0002, 0x0006,
                    Name("12345") + Be16(0) + Be16(2) + Tlv(0x0001, Be16(0)) + Tlv(0x001D, status) +
                        Tlv(0x0004, "gone") + Tlv(0x0002, "about me"))},
      {1, SnacFrame(0x0002, 0x0009, Tlv(0x0001, "Ann") + Tlv(0x0008, "Oslo"))},
      // A frame split over three chunks, and two frames in one chunk.
      {2, OutgoingMessage("me", "split noon").substr(0, 5)},
      {2, OutgoingMessage("me", "split noon").substr(5, 9)},
      {2, OutgoingMessage("me", "split noon").substr(14) + OutgoingMessage("me", "two at noon")},
  };
}

std::vector<Chunk> JabberChunks() {
  const std::string message = "<message to='bob@x' type='chat'><body>Lunch at noon?</body></message>";
  return {
      {1, jabber::test::kClientHeader},
      {2, jabber::test::kServerHeader},
      {1, "<presence><status>out at noon</status><show>away</show></presence>"},
      {2, "<iq type='result' id='r1'><query xmlns='jabber:iq:roster'>"
          "<item jid='carol@x' name='Carol' subscription='both'><group>Friends</group></item>"
          "<item jid='dave@x' subscription='to'/></query></iq>"},
      {1, message.substr(0, 20)},
      {1, message.substr(20)},
      {2, "<message from='carol@x/home' type='chat'><body>noon is fine</body></message>"
          "<message from='carol@x/home'><subject>Re</subject><body>see you</body></message>"},
      {1, "<message to='carol@x'><body><![CDATA[noon <b>]]></body></message>"},
  };
}

std::vector<Chunk> JabberCompressedChunks() {
  jabber::test::PeerDeflater client;
  jabber::test::PeerDeflater server;
  return {
      {1, jabber::test::kClientHeader},
      {2, jabber::test::kServerHeader},
      {1, "<compress xmlns='http://jabber.org/protocol/compress'><method>zlib</method></compress>"},
      {2, "<compressed xmlns='http://jabber.org/protocol/compress'/>"},
      {1, client.Chunk(jabber::test::kClientHeader)},
      {2, server.Chunk(jabber::test::kServerHeader)},
      {1, client.Chunk("<message to='bob@x'><body>Lunch at noon?</body></message>")},
      {2, server.Chunk("<message from='bob@x'><body>noon is fine</body></message><presence/>")},
      {1, client.Chunk("<message to='bob@x'><bo")},
      {1, client.Chunk("dy>split at noon</body></message>")},
  };
}

std::vector<Chunk> MmpChunks() {
  using namespace mmp::test;
  using mmp::kServiceContactList2;
  auto contact = [](std::string_view nick, std::string_view title) {
    return U32(0) + U32(0) + Lps("ann@x") + Lps(Utf16(nick)) + U32(0) + U32(1) + Lps("") + Lps("") +
           Lps(Utf16(title)) + Lps("");
  };
  const std::string message = Message(0, "bob@x", Utf16("Lunch at noon?"));
  return {
      {1, Hello()},
      {2, Packet(mmp::kServiceContactList2,
                 U32(0) + U32(0) + Lps("us") + Lps("uussuussss") + contact("Ann", "Lunch at noon"))},
      {1, message.substr(0, 30)},
      {1, message.substr(30)},
      {2, MessageAck(0, "bob@x", Utf16("noon is fine")) + MessageAck(0, "bob@x", Utf16("see you"))},
      {1, Message(mmp::kFlagRtfCompressed | 0x80, "bob@x", Utf16("plain noon"), RtfPayload("{\\rtf1 noon}"))},
  };
}

std::vector<Chunk> YahooChunks() {
  using yahoo::test::Ymsg;
  const std::string message = Ymsg(0x06, {{"1", "me"}, {"5", "you"}, {"14", "Lunch at noon?"}});
  return {
      {1, Ymsg(0x4C, {})},
      {1, Ymsg(0x57, {{"1", "me"}})},
      {2, Ymsg(0x55, {{"216", "Ann"}, {"254", "Lee"}, {"7", "ann"}})},
      {1, message.substr(0, 12)},
      {1, message.substr(12)},
      {2, Ymsg(0x06, {{"5", "me"}, {"4", "pal"}, {"14", "<html>noon is fine</html>"}}) +
              Ymsg(0x0B, {{"42", "ann@x"}, {"43", "Ann Lee"}, {"18", "Invoice at noon"}})},
      {1, Ymsg(0x83, {{"7", "ann"}, {"65", "Friends"}, {"14", "add me at noon"}})},
  };
}

constexpr const char* kFtpServer = "10.0.0.5";
constexpr uint32_t kFtpPid = 4711;

}  // namespace

std::string FtpFileContents() {
  std::string out(12000, '\0');
  uint32_t seed = 7;
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 16);
  }
  return out;
}

Session FtpControlSession() {
  Session s;
  s.name = "ftp_control";
  s.api = PRTC_HOST_API(ftp, prtc_piFtp);
  host::ConnectionInfo info;
  info.plainAddress = kFtpServer;
  info.plainPort = 21;
  info.processId = kFtpPid;
  s.info = info;
  s.chunks = {{2, "220 Welcome\r\n"}, {1, "USER anonymous\r\n"}, {2, "331 Password please\r\n"},
              {1, "PASS x\r\n"},      {2, "230 Logged in\r\n"}, {1, "CWD pub/dir\r\n"},
              {2, "250 Directory changed\r\n"}, {1, "PWD\r\n"}, {2, "257 \"/pub/dir\"\r\n"},
              {1, "CDUP\r\n"}, {2, "250 OK\r\n"}, {1, "QUIT\r\n"}, {2, "221 Bye\r\n"}};
  return s;
}

std::vector<Session> AllSessions() {
  const std::vector<std::pair<std::string, std::string>> rewrite = {{"noon", "midnight"}, {"Ann", ""}};
  std::vector<Session> out;
  Session ftp;
  ftp.name = "ftp";
  ftp.api = PRTC_HOST_API(ftp, prtc_piFtp);
  ftp.ftp = true;
  out.push_back(ftp);
  // Held back by caching: in part (a cut block, then what the size limit lets wait) and whole.
  Session cached = ftp;
  cached.name = "ftp_block_cached";
  cached.ftpBlockMode = true;
  cached.ftpCachingSize = 5000;
  out.push_back(cached);
  cached.name = "ftp_stream_cached";
  cached.ftpBlockMode = false;
  out.push_back(std::move(cached));
  auto add = [&](const char* name, const host::ProtocolApi& api, std::vector<Chunk> chunks) {
    Session s;
    s.name = name;
    s.api = api;
    s.chunks = std::move(chunks);
    out.push_back(s);
    s.name += "_rewrite";
    s.replacements = rewrite;
    out.push_back(std::move(s));
  };
  add("icq", PRTC_HOST_API(icq, prtc_piIcq), IcqChunks());
  add("jabber", PRTC_HOST_API(jbr, prtc_piJabber), JabberChunks());
  add("jabber_compressed", PRTC_HOST_API(jbr, prtc_piJabber), JabberCompressedChunks());
  out[out.size() - 2].compressedFrom = 4;
  out[out.size() - 1].compressedFrom = 4;
  add("mmp", PRTC_HOST_API(mmp, prtc_piMmp), MmpChunks());
  add("yahoo", PRTC_HOST_API(yho, prtc_piYahoo), YahooChunks());
  return out;
}

namespace {

void CheckSide(const host::HostConnection& connection, int32_t side, const std::string& sent,
               const std::string& what) {
  const std::string got = connection.Delivered(side);
  if (got != sent) {
    size_t at = 0;
    while (at < got.size() && at < sent.size() && got[at] == sent[at]) ++at;
    AddFault(what + " side " + std::to_string(side) + ": received " + std::to_string(got.size()) +
             " bytes, " + std::to_string(sent.size()) + " were sent, first difference at " +
             std::to_string(at));
  }
}

std::string Inflated(std::string_view bytes, bool* ok) {
  jabber::test::PeerInflater inflater;
  std::string text;
  *ok = inflater.Feed(bytes, text);
  return text;
}

// A side whose bytes from `rawSize` on are one zlib stream: the raw part must arrive as sent,
// the rest must inflate to what the sent stream inflates to.
void CheckCompressedSide(const host::HostConnection& connection, int32_t side, const std::string& sent,
                         size_t rawSize, const std::string& what, bool lossAllowed) {
  const std::string got = connection.Delivered(side);
  if (lossAllowed && got.size() >= rawSize) {
    bool sentOk = false;
    const std::string expected = Inflated(std::string_view(sent).substr(rawSize), &sentOk);
    jabber::test::PeerInflater inflater;
    size_t seen = 0, at = 0;
    for (const host::Delivery& d : connection.Deliveries(side)) {
      const size_t start = seen;
      seen += d.bytes.size();
      if (seen <= rawSize) continue;
      const std::string_view bytes = std::string_view(d.bytes).substr(start < rawSize ? rawSize - start : 0);
      std::string piece;
      if (!inflater.Feed(bytes, piece)) {
        AddFault(what + " side " + std::to_string(side) + ": the compressed stream does not inflate");
        return;
      }
      const size_t found = expected.find(piece, at);
      if (found == std::string::npos) {
        AddFault(what + " side " + std::to_string(side) + ": a delivery inflates to \"" + piece.substr(0, 40) +
                 "\", which was not sent there");
        return;
      }
      at = found + piece.size();
    }
    return;
  }
  if (got.compare(0, rawSize, sent, 0, rawSize) != 0 || got.size() < rawSize) {
    AddFault(what + " side " + std::to_string(side) + ": the uncompressed part changed");
    return;
  }
  bool sentOk = false, gotOk = false;
  const std::string expected = Inflated(std::string_view(sent).substr(rawSize), &sentOk);
  const std::string text = Inflated(std::string_view(got).substr(rawSize), &gotOk);
  if (!gotOk) AddFault(what + " side " + std::to_string(side) + ": the compressed stream does not inflate");
  if (text != expected) {
    size_t at = 0;
    while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
    AddFault(what + " side " + std::to_string(side) + ": inflates to " + std::to_string(text.size()) +
             " bytes, " + std::to_string(expected.size()) + " were sent, first difference at " +
             std::to_string(at) + ": \"" + text.substr(at, 40) + "\" instead of \"" +
             expected.substr(at, 40) + "\"");
  }
}

void CollectViolations(const host::HostConnection& connection, const std::string& what) {
  for (const std::string& v : connection.Violations()) AddFault(what + ": " + v);
}

// The file as block mode sends it: blocks of up to 1000 bytes, the last one marked end of file.
std::string FtpBlocks(const std::string& file) {
  std::string out;
  for (size_t i = 0; i < file.size(); i += 1000) {
    const size_t n = std::min<size_t>(1000, file.size() - i);
    out += char(i + n == file.size() ? 0x40 : 0);
    out += char(n >> 8);
    out += char(n & 0xFF);
    out.append(file, i, n);
  }
  return out;
}

void RunFtp(Plugin& plugin, const Session& session, const RunOptions& options, SessionOutcome& outcome) {
  host::HostConnection control;
  host::HostConnection data;
  std::string file;
  std::string sentToClient, sentToServer;
  {
    test::AllocationPause pause;
    host::ConnectionInfo controlInfo;
    controlInfo.plainAddress = kFtpServer;
    controlInfo.plainPort = 21;
    controlInfo.processId = kFtpPid;
    control.SetConnectionInfo(controlInfo);
    auto controlPolicy = std::make_shared<host::ScriptedPolicy>();
    if (options.policy) options.policy(*controlPolicy);
    control.SetPolicy(controlPolicy);
    host::ConnectionInfo dataInfo;
    dataInfo.plainAddress = kFtpServer;
    dataInfo.plainPort = options.ftpDataPort;
    dataInfo.processId = kFtpPid;
    const uint32_t cachingSize = session.ftpCachingSize != 0 ? session.ftpCachingSize : options.ftpCachingSize;
    dataInfo.cachingSizeLimit = cachingSize;
    dataInfo.cachingTimeLimit = cachingSize != 0 ? 600000 : 0;
    data.SetConnectionInfo(dataInfo);
    auto dataPolicy = std::make_shared<host::ScriptedPolicy>();
    if (options.ftpSlowLastBlockMs != 0) {
      const uint32_t ms = options.ftpSlowLastBlockMs;
      dataPolicy->SetFtpHook([ms](const host::FtpRequest& request, SAnalyzeBlockFTP&) -> std::optional<int32_t> {
        if (request.blockKind == prtc_bkLast) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return std::nullopt;
      });
    }
    if (options.policy) options.policy(*dataPolicy);
    data.SetPolicy(dataPolicy);
    file = FtpFileContents();
    if (session.ftpBlockMode) file = FtpBlocks(file);
    if (options.shortFtpWait && plugin.Context() != nullptr) {
      static_cast<ftp::FtpPluginContext*>(static_cast<PluginContext*>(plugin.Context()))
          ->m_dataWaitTimeoutMs = 20;
    }
  }
  Connection c(plugin, control);
  auto say = [&](int32_t direction, const std::string& line) {
    {
      test::AllocationPause pause;
      (direction == 1 ? sentToServer : sentToClient) += line;
    }
    c.Feed(direction, line);
  };
  std::string pasv;
  {
    test::AllocationPause pause;
    pasv = "227 Entering Passive Mode (10,0,0,5," + std::to_string(options.ftpDataPort >> 8) + "," +
           std::to_string(options.ftpDataPort & 0xFF) + ")\r\n";
  }
  say(2, "220 Welcome\r\n");
  say(1, "USER anonymous\r\n");
  say(2, "331 Password please\r\n");
  say(1, "PASS x\r\n");
  say(2, "230 Logged in\r\n");
  say(1, "TYPE I\r\n");
  say(2, "200 Type set\r\n");
  say(1, "CWD pub\r\n");
  say(2, "250 Directory changed\r\n");
  if (session.ftpBlockMode) {
    say(1, "MODE B\r\n");
    say(2, "200 Mode set to B\r\n");
  }
  say(1, "PASV\r\n");
  say(2, pasv);

  auto runData = [&](std::atomic<bool>* go) {
    Connection d(plugin, data);
    if (go != nullptr) {
      while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    d.DetectEmpty(2);
    d.Feed(2, std::string_view(file).substr(0, 1000));
    d.Feed(2, std::string_view(file).substr(1000, 6000));
    d.Feed(2, std::string_view(file).substr(7000));
    d.Close();
  };
  if (options.ftpDataOnOtherThread) {
    std::atomic<bool> go{false};
    std::thread dataThread;
    {
      test::AllocationPause pause;
      dataThread = std::thread([&] {
        runData(&go);
        CollectViolations(data, "ftp data");
        // Faults of the data thread go to the calling thread's list after the join.
        for (std::string& f : TakeFaults()) {
          test::AllocationPause inner;
          outcome.faults.push_back("data thread: " + f);
        }
      });
    }
    say(1, "RETR file.bin\r\n");
    say(2, "150 Opening BINARY mode data connection\r\n");
    go = true;
    say(2, "226 Transfer complete\r\n");  // waits for the data connection
    test::AllocationPause pause;
    dataThread.join();
  } else {
    say(1, "RETR file.bin\r\n");
    say(2, "150 Opening BINARY mode data connection\r\n");
    runData(nullptr);
    say(2, "226 Transfer complete\r\n");
  }
  say(1, "QUIT\r\n");
  say(2, "221 Bye\r\n");
  c.Close();

  test::AllocationPause pause;
  CollectViolations(control, "ftp control");
  if (!options.ftpDataOnOtherThread) CollectViolations(data, "ftp data");
  if (options.transparent) {
    CheckSide(control, 1, sentToClient, "ftp control");
    CheckSide(control, 2, sentToServer, "ftp control");
    CheckSide(data, 1, file, "ftp data");
  }
  outcome.analyzeCalls += control.Events().size() + data.Events().size();
  outcome.deliveredBytes += control.DeliveredSize(1) + control.DeliveredSize(2) + data.DeliveredSize(1);
}

void RunIm(Plugin& plugin, const Session& session, const RunOptions& options, SessionOutcome& outcome) {
  host::HostConnection connection;
  std::string sent[3];
  size_t rawSize[3] = {0, 0, 0};
  {
    test::AllocationPause pause;
    auto policy = std::make_shared<host::ScriptedPolicy>();
    for (const auto& [from, to] : session.replacements) policy->AddReplacement(from, to);
    if (options.policy) options.policy(*policy);
    connection.SetPolicy(policy);
    if (session.info) connection.SetConnectionInfo(*session.info);
  }
  {
    Connection c(plugin, connection);
    for (size_t i = 0; i < session.chunks.size(); ++i) {
      const Chunk& chunk = session.chunks[i];
      {
        test::AllocationPause pause;
        sent[Opposite(chunk.direction)] += chunk.bytes;
        if (i < session.compressedFrom) rawSize[Opposite(chunk.direction)] = sent[Opposite(chunk.direction)].size();
      }
      c.Feed(chunk.direction, chunk.bytes);
    }
    c.Close();
  }
  test::AllocationPause pause;
  CollectViolations(connection, session.name);
  if (options.transparent && session.replacements.empty()) {
    for (int32_t side : {1, 2}) {
      if (session.compressedFrom != 0) {
        CheckCompressedSide(connection, side, sent[side], rawSize[side], session.name,
                            options.memoryFailures);
      } else {
        CheckSide(connection, side, sent[side], session.name);
      }
    }
  }
  outcome.analyzeCalls += connection.Events().size();
  outcome.deliveredBytes += connection.DeliveredSize(1) + connection.DeliveredSize(2);
  if (options.inspect) options.inspect(connection);
}

}  // namespace

SessionOutcome RunSession(const Session& session, const RunOptions& options) {
  SessionOutcome outcome;
  test::AllocationPause pause;
  std::unique_ptr<Plugin> own;
  Plugin* plugin = options.plugin;
  if (plugin == nullptr) {
    own = std::make_unique<Plugin>(session.api);
    plugin = own.get();
  }
  if (session.ftp) {
    RunFtp(*plugin, session, options, outcome);
  } else {
    RunIm(*plugin, session, options, outcome);
  }
  own.reset();
  for (std::string& f : TakeFaults()) outcome.faults.push_back(std::move(f));
  return outcome;
}

}  // namespace prtc::hardening
