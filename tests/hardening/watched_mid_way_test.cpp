// Limits the host contract makes unavoidable, through the exported entry points: the chunk an
// FTP data connection is recognised on is the host's to forward, and connections the host
// starts to watch mid-way (after the log-in, a directory change, a data connection's
// announcement, or stream compression) show the library only what comes after.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/scripted_policy.h"
#include "tests/mmp/mmp_packets.h"

namespace prtc::hardening {
namespace {

host::ConnectionInfo Server(const char* address, uint32_t port) {
  host::ConnectionInfo info;
  info.plainAddress = address;
  info.plainPort = port;
  info.processId = 7;
  return info;
}

// One connection of a plug-in, with a policy of its own; more connections of the same plug-in
// through Open.
struct Watched {
  explicit Watched(const host::ProtocolApi& api, const host::ConnectionInfo& info = {}) : host(api) {
    handle = Open(connection, info);
  }
  host::ConnectionHandle Open(host::HostConnection& c, const host::ConnectionInfo& info,
                              std::shared_ptr<host::ScriptedPolicy> policy = std::make_shared<host::ScriptedPolicy>()) {
    c.SetConnectionInfo(info);
    c.SetPolicy(std::move(policy));
    return host.Connect(c);
  }
  void Feed(int32_t side, const std::string& bytes) { host.Feed(handle, side, bytes); }

  host::Host host;
  host::HostConnection connection;
  host::ConnectionHandle handle;
};

std::vector<std::string> Urls(const host::HostConnection& c) {
  std::vector<std::string> out;
  for (const host::FtpRequest& r : c.FtpRequests()) out.push_back(r.url);
  return out;
}

// The chunk a data connection is recognised on has been forwarded by the host before any
// verdict: a blocked file's first segment reaches the client. A host that asks detection before
// the first chunk hands every chunk to processing, and the verdict covers the first one too.
TEST(KnownLimits, FirstChunkOfADataConnectionIsForwardedBeforeAnyVerdict) {
  for (const bool detectBeforeFirstChunk : {false, true}) {
    SCOPED_TRACE(detectBeforeFirstChunk ? "detection before the first chunk" : "detection with the first chunk");
    Watched control(PRTC_HOST_API(ftp, prtc_piFtp), Server("10.0.0.5", 21));
    for (const auto& [side, line] : std::vector<std::pair<int32_t, std::string>>{
             {2, "220 Hi\r\n"}, {1, "USER a\r\n"}, {2, "331 P\r\n"}, {1, "PASS b\r\n"}, {2, "230 OK\r\n"},
             {1, "PASV\r\n"}, {2, "227 Entering Passive Mode (10,0,0,5,156,64)\r\n"}}) {
      control.Feed(side, line);
    }
    host::HostConnection data;
    auto policy = std::make_shared<host::ScriptedPolicy>();
    policy->QueueVerdicts(host::RequestKind::FtpContent, {0, 1});  // the start block, then block
    host::ConnectionHandle dataHandle = control.Open(data, Server("10.0.0.5", 40000), policy);
    control.Feed(1, "RETR secret.txt\r\n");
    control.Feed(2, "150 Opening\r\n");
    if (detectBeforeFirstChunk) {
      EXPECT_EQ(control.host.Detect(dataHandle, 2, ""), prtc_dcProtocolDetected);
    }
    control.host.Feed(dataHandle, 2, "first segment ");
    control.host.Feed(dataHandle, 2, "second segment");
    control.host.Close(dataHandle);
    ASSERT_EQ(data.FtpRequests().size(), 2u);
    EXPECT_EQ(data.Delivered(1), detectBeforeFirstChunk ? "" : "first segment ");
    // Either way the client hears of the block in the transfer's final reply.
    control.Feed(2, "226 Done\r\n");
    const std::string replies = control.connection.Delivered(1);
    EXPECT_NE(replies.find("550 Resource is blocked by Sentorix\r\n"), std::string::npos) << replies;
    EXPECT_EQ(replies.find("226"), std::string::npos);
  }
}

// FTP: a control connection joined after the log-in and a directory change is recognised on
// the commands and replies that follow; its location is only what they tell (here the PWD
// reply it was recognised on): without it, a URL relative to the unseen directory would be
// checked as if it were at the root.
TEST(WatchedMidWay, FtpControlKnowsOnlyWhatItSaw) {
  Watched control(PRTC_HOST_API(ftp, prtc_piFtp), Server("10.0.0.5", 21));
  // Already logged in, already in /pub (the host saw neither).
  control.Feed(1, "NOOP\r\n");
  control.Feed(2, "200 OK\r\n");
  control.Feed(1, "PWD\r\n");
  control.Feed(2, "257 \"/pub\" is the current directory\r\n");
  control.Feed(1, "RETR file.bin\r\n");
  control.Feed(2, "550 No such file\r\n");
  control.Feed(1, "CWD /private\r\n");
  EXPECT_EQ(control.handle.state, host::ConnectionState::Processing);
  EXPECT_EQ(Urls(control.connection), (std::vector<std::string>{"10.0.0.5/pub/file.bin", "10.0.0.5/private"}));
}

// FTP: a data connection whose announcement (PASV reply) came before the host watched the
// control connection has no prediction: it is never recognised, and its bytes pass unanalysed.
TEST(WatchedMidWay, FtpDataConnectionAnnouncedBeforeIsNotRecognised) {
  Watched control(PRTC_HOST_API(ftp, prtc_piFtp), Server("10.0.0.5", 21));
  control.Feed(1, "RETR file.bin\r\n");
  control.Feed(2, "150 Opening data connection\r\n");
  host::HostConnection data;
  host::ConnectionHandle dataHandle = control.Open(data, Server("10.0.0.5", 40000));
  control.host.Feed(dataHandle, 2, "file content");
  control.host.Feed(dataHandle, 2, "more content");
  EXPECT_NE(dataHandle.state, host::ConnectionState::Processing);
  EXPECT_TRUE(data.FtpRequests().empty());
  EXPECT_EQ(data.Delivered(1), "file contentmore content");
}

// MMP joined after the log-in: messages are recognised and analysed, but the user's own name
// was never seen, so a message the user sends names no sender.
TEST(WatchedMidWay, MmpMessagesWithoutTheOwnName) {
  using namespace mmp::test;
  for (const bool sawLogin : {true, false}) {
    SCOPED_TRACE(sawLogin ? "from the log-in" : "mid-way");
    Watched c(PRTC_HOST_API(mmp, prtc_piMmp));
    c.Feed(1, Hello());
    if (sawLogin) {
      c.Feed(1, Packet(mmp::kServiceLogin2, Lps("me@x") + Lps("pw") + U32(1) + Lps("STATUS_ONLINE") +
                                                            Lps(Utf16("Here")) + Lps(Utf16("all day"))));
    }
    c.Feed(1, Message(0, "bob@x", Utf16("hi")));
    const std::vector<host::ImRequest> requests = c.connection.ImRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().fields[0].text, "hi");
    EXPECT_EQ(requests.back().sender.text, sawLogin ? "\"[myself]\" me@x" : "");
  }
}

// Jabber joined after stream compression began: the compressed bytes are not XML, the
// connection is never recognised and passes unanalysed.
TEST(WatchedMidWay, JabberCompressedStreamIsNotRecognised) {
  Watched c(PRTC_HOST_API(jbr, prtc_piJabber));
  const std::string compressed("\x78\x9C\xB3\xC9\x4D\x2D\x2E\x4E\x4C\x4F\xB5\xB3\xC9\xCF\x4F\xB3\xD1", 17);
  for (int i = 0; i < 25; ++i) c.Feed(1, compressed);
  EXPECT_NE(c.handle.state, host::ConnectionState::Processing);
  EXPECT_TRUE(c.connection.ImRequests().empty());
  EXPECT_EQ(c.connection.Delivered(2).size(), 25 * compressed.size());
}

}  // namespace
}  // namespace prtc::hardening
