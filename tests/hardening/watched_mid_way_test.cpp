// Limits the host contract makes unavoidable, through the exported entry points: the chunk an
// FTP data connection is recognised on is the host's to forward, and connections the host
// starts to watch mid-way (after the log-in, a directory change, a data connection's
// announcement, or stream compression) show the library only what comes after.
#include <gtest/gtest.h>

#include <memory>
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
    host::Host host(PRTC_HOST_API(ftp, prtc_piFtp));
    host::HostConnection control(Server("10.0.0.5", 21));
    control.SetPolicy(std::make_shared<host::ScriptedPolicy>());
    host::ConnectionHandle handle = host.Connect(control);
    for (const auto& [side, line] : std::vector<std::pair<int32_t, std::string>>{
             {2, "220 Hi\r\n"}, {1, "USER a\r\n"}, {2, "331 P\r\n"}, {1, "PASS b\r\n"}, {2, "230 OK\r\n"},
             {1, "PASV\r\n"}, {2, "227 Entering Passive Mode (10,0,0,5,156,64)\r\n"}}) {
      host.Feed(handle, side, line);
    }
    host::HostConnection data(Server("10.0.0.5", 40000));
    auto policy = std::make_shared<host::ScriptedPolicy>();
    policy->QueueVerdicts(host::RequestKind::FtpContent, {0, 1});  // the start block, then block
    data.SetPolicy(policy);
    host::ConnectionHandle dataHandle = host.Connect(data);
    host.Feed(handle, 1, "RETR secret.txt\r\n");
    host.Feed(handle, 2, "150 Opening\r\n");
    if (detectBeforeFirstChunk) {
      EXPECT_EQ(host.Detect(dataHandle, 2, ""), prtc_dcProtocolDetected);
    }
    host.Feed(dataHandle, 2, "first segment ");
    host.Feed(dataHandle, 2, "second segment");
    host.Close(dataHandle);
    ASSERT_EQ(data.FtpRequests().size(), 2u);
    EXPECT_EQ(data.Delivered(1), detectBeforeFirstChunk ? "" : "first segment ");
    // Either way the client hears of the block in the transfer's final reply.
    host.Feed(handle, 2, "226 Done\r\n");
    const std::string replies = control.Delivered(1);
    EXPECT_NE(replies.find("550 Resource is blocked by Sentorix\r\n"), std::string::npos) << replies;
    EXPECT_EQ(replies.find("226"), std::string::npos);
  }
}

// FTP: a control connection joined after the log-in and a directory change is recognised on
// the commands and replies that follow, but its location starts at the root: a URL relative to
// the unseen directory is checked as if it were at the root.
TEST(WatchedMidWay, FtpControlKnowsOnlyWhatItSaw) {
  host::Host host(PRTC_HOST_API(ftp, prtc_piFtp));
  host::HostConnection control(Server("10.0.0.5", 21));
  control.SetPolicy(std::make_shared<host::ScriptedPolicy>());
  host::ConnectionHandle handle = host.Connect(control);
  // Already logged in, already in /pub (the host saw neither).
  host.Feed(handle, 1, "NOOP\r\n");
  host.Feed(handle, 2, "200 OK\r\n");
  host.Feed(handle, 1, "PWD\r\n");
  host.Feed(handle, 2, "257 \"/pub\" is the current directory\r\n");
  host.Feed(handle, 1, "RETR file.bin\r\n");
  host.Feed(handle, 2, "550 No such file\r\n");
  host.Feed(handle, 1, "CWD /private\r\n");
  EXPECT_EQ(handle.state, host::ConnectionState::Processing);
  EXPECT_EQ(Urls(control), (std::vector<std::string>{"10.0.0.5/file.bin", "10.0.0.5/private"}));
}

// FTP: a data connection whose announcement (PASV reply) came before the host watched the
// control connection has no prediction: it is never recognised, and its bytes pass unanalysed.
TEST(WatchedMidWay, FtpDataConnectionAnnouncedBeforeIsNotRecognised) {
  host::Host host(PRTC_HOST_API(ftp, prtc_piFtp));
  host::HostConnection control(Server("10.0.0.5", 21));
  control.SetPolicy(std::make_shared<host::ScriptedPolicy>());
  host::ConnectionHandle handle = host.Connect(control);
  host.Feed(handle, 1, "RETR file.bin\r\n");
  host.Feed(handle, 2, "150 Opening data connection\r\n");
  host::HostConnection data(Server("10.0.0.5", 40000));
  data.SetPolicy(std::make_shared<host::ScriptedPolicy>());
  host::ConnectionHandle dataHandle = host.Connect(data);
  host.Feed(dataHandle, 2, "file content");
  host.Feed(dataHandle, 2, "more content");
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
    host::Host host(PRTC_HOST_API(mmp, prtc_piMmp));
    host::HostConnection c;
    c.SetPolicy(std::make_shared<host::ScriptedPolicy>());
    host::ConnectionHandle handle = host.Connect(c);
    host.Feed(handle, 1, Hello());
    if (sawLogin) {
      host.Feed(handle, 1, Packet(mmp::kServiceLogin2, Lps("me@x") + Lps("pw") + U32(1) + Lps("STATUS_ONLINE") +
                                                            Lps(Utf16("Here")) + Lps(Utf16("all day"))));
    }
    host.Feed(handle, 1, Message(0, "bob@x", Utf16("hi")));
    const std::vector<host::ImRequest> requests = c.ImRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().fields[0].text, "hi");
    EXPECT_EQ(requests.back().sender.text, sawLogin ? "\"[myself]\" me@x" : "");
  }
}

// Jabber joined after stream compression began: the compressed bytes are not XML, the
// connection is never recognised and passes unanalysed.
TEST(WatchedMidWay, JabberCompressedStreamIsNotRecognised) {
  host::Host host(PRTC_HOST_API(jbr, prtc_piJabber));
  host::HostConnection c;
  c.SetPolicy(std::make_shared<host::ScriptedPolicy>());
  host::ConnectionHandle handle = host.Connect(c);
  const std::string compressed("\x78\x9C\xB3\xC9\x4D\x2D\x2E\x4E\x4C\x4F\xB5\xB3\xC9\xCF\x4F\xB3\xD1", 17);
  for (int i = 0; i < 25; ++i) host.Feed(handle, 1, compressed);
  EXPECT_NE(handle.state, host::ConnectionState::Processing);
  EXPECT_TRUE(c.ImRequests().empty());
  EXPECT_EQ(c.Delivered(2).size(), 25 * compressed.size());
}

}  // namespace
}  // namespace prtc::hardening
