// The FTP control connection through the exported entry points and the host simulator:
// detection, the followed dialogue, URL checks, the library's own replies, held-back lines and
// the wait for the data connection before the final transfer reply.
#include "ftp/control_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ftp/data_connection.h"
#include "ftp/location.h"
#include "host/callbacks.h"
#include "host/host.h"
#include "host/host_connection.h"
#include "host/scripted_policy.h"
#include "platform/clock.h"
#include "tests/support/failing_allocator.h"

namespace prtc::ftp {
namespace {

using namespace std::string_literals;

using host::ConnectionState;
using host::Delivery;
using host::DeliverySource;
using host::RequestKind;

constexpr const char* kServer = "10.0.0.5";
constexpr uint32_t kPid = 4711;

struct Sent {
  int32_t side;
  std::string bytes;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{side " << s.side << ": \"" << s.bytes << "\"}";
}

// One control connection to kServer:21, driven as the host drives it.
class ControlTest : public testing::Test {
 protected:
  ControlTest() { Open(); }

  void Open(host::ConnectionInfo info = DefaultInfo()) {
    if (hostConnection) host.Close(handle);
    hostConnection = std::make_unique<host::HostConnection>(info);
    policy = std::make_shared<host::ScriptedPolicy>();
    hostConnection->SetPolicy(policy);
    handle = host.Connect(*hostConnection);
  }

  static host::ConnectionInfo DefaultInfo() {
    host::ConnectionInfo info;
    info.plainAddress = kServer;
    info.plainPort = 21;
    info.processId = kPid;
    return info;
  }

  FtpPluginContext& Plugin() { return *static_cast<FtpPluginContext*>(host.PluginContext()); }
  FtpControlConnection& Control() {
    return *static_cast<FtpControlConnection*>(static_cast<ProtocollerContext*>(handle.connection));
  }

  void Server(const std::string& bytes) { host.Feed(handle, 2, bytes); }
  void Client(const std::string& bytes) { host.Feed(handle, 1, bytes); }

  // Greeting, USER, 331: detected on the 331 reply.
  void Login() {
    Server("220 Welcome\r\n");
    Client("USER anonymous\r\n");
    Server("331 Password required\r\n");
    ASSERT_EQ(handle.state, ConnectionState::Processing);
    ASSERT_EQ(handle.protocolId, prtc_piFtp);
    Client("PASS guest\r\n");
    Server("230 Logged in\r\n");
    TakeSent();
  }

  // Library deliveries since the last call.
  std::vector<Sent> TakeSent() {
    std::vector<Sent> out;
    const auto all = hostConnection->Deliveries();
    for (size_t i = m_seen; i < all.size(); ++i) {
      if (all[i].source == DeliverySource::Library) out.push_back({all[i].side, all[i].bytes});
    }
    m_seen = all.size();
    return out;
  }

  std::vector<std::string> UrlChecks() {
    std::vector<std::string> out;
    for (const auto& request : hostConnection->FtpRequests()) {
      if (request.urlCheck == 1) out.push_back(request.url);
    }
    return out;
  }

  PredictionSnapshot Prediction() { return Plugin().ReadPrediction(Control().m_prediction); }

  host::Host host{PRTC_HOST_API(ftp, prtc_piFtp)};
  std::unique_ptr<host::HostConnection> hostConnection;
  std::shared_ptr<host::ScriptedPolicy> policy;
  host::ConnectionHandle handle;

 private:
  size_t m_seen = 0;
};

// The whole dialogue: every delivery and every URL check, in order.
TEST_F(ControlTest, ScriptedDialogue) {
  policy->QueueVerdicts(RequestKind::UrlCheck, {0, 0, 1});
  struct Step {
    int32_t direction;
    std::string bytes;
    std::vector<Sent> sent;
  };
  const std::string blocked = "550 Resource is blocked by Sentorix\r\n";
  const std::string active =
      "500 PORT/EPRT (Active Mode/Extended Active Mode) is not supported. Use PASV/EPSV instead of "
      "this\r\n";
  const std::vector<Step> steps = {
      {2, "220 FTP server ready\r\n", {}},  // detection: the host forwards
      {1, "USER anonymous\r\n", {}},
      {2, "331 Password required\r\n", {}},
      {1, "PASS guest\r\n", {{2, "PASS guest\r\n"}}},
      {2, "230 Logged in\r\n", {{1, "230 Logged in\r\n"}}},
      {1, "PWD\r\n", {{2, "PWD\r\n"}}},
      {2, "257 \"/home/user\" is the current directory\r\n",
       {{1, "257 \"/home/user\" is the current directory\r\n"}}},
      {1, "CWD pub\r\n", {{2, "CWD pub\r\n"}}},
      {2, "250 Directory changed\r\n", {{1, "250 Directory changed\r\n"}}},
      {1, "TYPE I\r\n", {{2, "TYPE I\r\n"}}},
      {2, "200 Type set to I\r\n", {{1, "200 Type set to I\r\n"}}},
      {1, "PASV\r\n", {{2, "PASV\r\n"}}},
      {2, "227 Entering Passive Mode (10,0,0,5,156,64)\r\n",
       {{1, "227 Entering Passive Mode (10,0,0,5,156,64)\r\n"}}},
      {1, "REST 100\r\n", {{2, "REST 100\r\n"}}},
      {2, "350 Restarting at 100\r\n", {{1, "350 Restarting at 100\r\n"}}},
      {1, "RETR file.bin\r\n", {{2, "RETR file.bin\r\n"}}},
      {2, "150 Opening BINARY mode data connection\r\n",
       {{1, "150 Opening BINARY mode data connection\r\n"}}},
      {2, "226 Transfer complete\r\n", {{1, "226 Transfer complete\r\n"}}},
      {1, "CWD secret\r\n", {{1, blocked}}},
      {1, "PORT 10,0,0,1,4,1\r\n", {{1, active}}},
      {1, "QUIT\r\n", {{2, "QUIT\r\n"}}},
      {2, "221 Goodbye\r\n", {{1, "221 Goodbye\r\n"}}},
  };
  for (const Step& step : steps) {
    host.Feed(handle, step.direction, step.bytes);
    EXPECT_EQ(TakeSent(), step.sent) << step.bytes;
  }
  EXPECT_EQ(UrlChecks(), (std::vector<std::string>{"10.0.0.5/home/user/pub",
                                                   "10.0.0.5/home/user/pub/file.bin",
                                                   "10.0.0.5/home/user/pub/secret"}));
  for (const auto& event : hostConnection->Events()) {
    EXPECT_EQ(event.kind, host::RecordKind::Ftp);
    EXPECT_EQ(event.direction, 1);
    EXPECT_EQ(event.recordSize, sizeof(SAnalyzeBlockFTP));
    EXPECT_EQ(event.ftp.blockKind, 0u);
    EXPECT_EQ(event.ftp.fileId, 0u);
    EXPECT_EQ(event.ftp.hostFileContext, 0u);
    EXPECT_FALSE(event.ftp.hasContent);
    EXPECT_EQ(event.ftp.fileOffset, 0u);
    EXPECT_EQ(event.ftp.deflateMode, 0u);
  }
  for (const auto& d : hostConnection->Deliveries()) {
    if (d.source == DeliverySource::Library) {
      EXPECT_EQ(d.processMode, prtc_pmProcessModeOn);
    }
  }
  // What the dialogue taught the prediction.
  const PredictionSnapshot p = Prediction();
  EXPECT_EQ(p.host, "10.0.0.5");
  EXPECT_EQ(p.port, 40000);
  EXPECT_EQ(p.clientPid, kPid);
  EXPECT_EQ(p.type, kTypeImage);
  EXPECT_EQ(p.url, "10.0.0.5/home/user/pub/file.bin");
  // The transfer's final reply came with no data connection: a later one is not this file's,
  // and the restart offset is spent.
  EXPECT_FALSE(p.done);
  EXPECT_EQ(p.startOffset, 0);
  EXPECT_FALSE(p.shareFileId);
  EXPECT_EQ(UrlText(Control().m_currentUrl, true), "10.0.0.5/home/user/pub");
  EXPECT_TRUE(hostConnection->Violations().empty());
  EXPECT_EQ(host.Close(handle), 0);
  EXPECT_EQ(Plugin().PredictionCount(), 0u);  // the control connection was its only holder
  EXPECT_EQ(Plugin().ConnectionCount(), 0u);
}

// --- detection ------------------------------------------------------------------------------

TEST_F(ControlTest, DetectedOnTheSecondAcceptedReplyWithTheDefaultPrediction) {
  EXPECT_EQ(Control().m_passCounter, 2);
  Server("220 Welcome\r\n");
  EXPECT_EQ(Control().m_passCounter, 1);
  Client("USER anonymous\r\n");
  EXPECT_EQ(handle.state, ConnectionState::Detecting);
  Server("331 Password required\r\n");
  EXPECT_EQ(handle.state, ConnectionState::Processing);
  EXPECT_EQ(handle.protocolId, prtc_piFtp);
  EXPECT_EQ(Control().m_passCounter, 0);
  EXPECT_EQ(Control().m_prognosis, 100);
  const PredictionSnapshot p = Prediction();
  EXPECT_EQ(p.host, kServer);
  EXPECT_EQ(p.port, 20);
  EXPECT_EQ(p.clientPid, kPid);
}

TEST_F(ControlTest, NonFtpServerLosesTwentyPointsPerChunk) {
  for (int32_t expected : {80, 60, 40, 20, 0}) {
    Server("SSH-2.0-OpenSSH_9.0\r\n");
    EXPECT_EQ(Control().m_prognosis, expected);
    EXPECT_EQ(handle.lastDetectResult, prtc_dcNeedMoreData);
  }
  Server("SSH-2.0-OpenSSH_9.0\r\n");
  EXPECT_EQ(handle.lastDetectResult, prtc_dcProtocolUnknown);
  EXPECT_EQ(handle.state, ConnectionState::Forwarding);
}

TEST_F(ControlTest, ReplyCodesThatCannotAnswerCostFivePoints) {
  Server("220 Welcome\r\n");  // 1 accepted reply needed now
  Client("PWD\r\n");
  Server("331 Password required\r\n");  // not an answer to PWD
  EXPECT_EQ(Control().m_prognosis, 95);
  EXPECT_EQ(Control().m_passCounter, 1);
  Server("garbage\r\n");  // failure: two replies needed again
  EXPECT_EQ(Control().m_prognosis, 75);
  EXPECT_EQ(Control().m_passCounter, 2);
  Client("NOOP\r\n");  // a command raises the prognosis below 100
  EXPECT_EQ(Control().m_prognosis, 95);
  Server("200 OK\r\n");
  EXPECT_EQ(Control().m_prognosis, 115);
  Server("200 OK\r\n");  // accepted again: no more points at 100 and above
  EXPECT_EQ(Control().m_prognosis, 100);  // reset on detection
  EXPECT_EQ(handle.state, ConnectionState::Processing);
}

TEST_F(ControlTest, ControlPortOneMakesNoDefaultPredictionButIsRecognised) {
  host::ConnectionInfo info = DefaultInfo();
  info.plainPort = 1;
  Open(info);
  Server("220 Welcome\r\n");
  Server("220 Welcome again\r\n");
  EXPECT_EQ(handle.state, ConnectionState::Processing);
  EXPECT_EQ(Control().m_prediction, nullptr);
  // A PASV reply then makes the prediction the connection lacks.
  Client("PASV\r\n");
  Server("227 Entering Passive Mode (10,0,0,5,156,64)\r\n");
  ASSERT_NE(Control().m_prediction, nullptr);
  EXPECT_EQ(Prediction().port, 40000);
  EXPECT_EQ(Prediction().clientPid, kPid);
}

// First messages cut anywhere: the kept detection bytes are judged joined, and the connection
// is recognised on the byte that completes the second accepted reply, without losing points.
TEST_F(ControlTest, FirstMessagesAreRecognisedHoweverTheyAreCut) {
  struct Message {
    int32_t side;
    std::string bytes;
  };
  const std::vector<std::vector<Message>> dialogues = {
      // A feature reply written one line per segment.
      {{2, "220 (vsFTPd 3.0.3)\r\n"},
       {1, "FEAT\r\n"},
       {2, "211-Features:\r\n"},
       {2, " EPRT\r\n"},
       {2, " MDTM\r\n"},
       {2, "211 End\r\n"}},
      // A multi-line greeting written one line per segment, then the login.
      {{2, "220-Welcome to the archive\r\n"},
       {2, " IPv6 only\r\n"},
       {2, "220 Ready\r\n"},
       {1, "USER anonymous\r\n"},
       {2, "331 Password required\r\n"}},
  };
  for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(1000)}) {
    for (const auto& dialogue : dialogues) {
      Open();
      for (size_t m = 0; m < dialogue.size(); ++m) {
        const std::string& bytes = dialogue[m].bytes;
        for (size_t at = 0; at < bytes.size(); at += piece) {
          EXPECT_EQ(handle.state, ConnectionState::Detecting) << "piece " << piece;
          host.Feed(handle, dialogue[m].side, bytes.substr(at, piece));
          EXPECT_GE(Control().m_prognosis, 100) << "piece " << piece << " message " << m;
        }
      }
      EXPECT_EQ(handle.state, ConnectionState::Processing) << "piece " << piece;
      EXPECT_EQ(Control().m_detection.Kept(1) + Control().m_detection.Kept(2), 0u);
    }
  }
}

TEST_F(ControlTest, GreetingWithCodedContinuationLinesIsOneReply) {
  // Only "220 " ends the greeting: its "220-" lines do not count as replies of their own.
  Server("220-Welcome\r\n220-Mirror of the archive\r\n");
  Server("220 Ready\r\n");
  EXPECT_EQ(Control().m_passCounter, 1);
  EXPECT_EQ(handle.state, ConnectionState::Detecting);
}

TEST_F(ControlTest, KeptDetectionBytesDoNotHideSignsAgainstFtp) {
  // A reply that never ends stops at the keeper's cap and then counts against FTP.
  Server("220-Welcome\r\n");
  const std::string line(1000, 'x');
  for (int i = 0; i < 17; ++i) Server(" " + line + "\r\n");
  EXPECT_EQ(Control().m_prognosis, 80);
  EXPECT_EQ(Control().m_passCounter, 2);
  // Bytes behind an incomplete reply that are no reply at all count at once.
  Open();
  Server("22");
  Server("x not a reply\r\n");
  EXPECT_EQ(Control().m_prognosis, 80);
  // A command cut inside its verb still sets the replies awaited.
  Open();
  Server("220 Welcome\r\n");
  Client("US");
  Client("ER anonymous\r\n");
  Server("331 Password required\r\n");
  EXPECT_EQ(handle.state, ConnectionState::Processing);
}

// The dialogue of the detection calls is followed once the connection is recognised: a
// directory change, a type and a passive address agreed on before it (or across it, on a line
// detection cut) shape the later URL and the prediction; nothing is delivered twice and no
// command that reached the server during detection is URL-checked.
TEST_F(ControlTest, DetectionDialogueShapesTheLaterUrlsAndTransfers) {
  struct Message {
    int32_t side;
    std::string bytes;
  };
  const std::vector<Message> dialogue = {
      {2, "220 Welcome\r\n"}, {1, "CWD pub\r\n"}, {2, "250 OK\r\n"},  // recognised here
      {1, "TYPE A\r\n"},      {2, "200 OK\r\n"},  {1, "PASV\r\n"},
      {2, "227 Entering Passive Mode (10,0,0,5,156,64)\r\n"},         {1, "RETR a.txt\r\n"}};
  std::string sent[2];
  for (const Message& m : dialogue) sent[m.side - 1] += m.bytes;
  auto check = [&](const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(handle.state, ConnectionState::Processing);
    EXPECT_EQ(UrlChecks(), (std::vector<std::string>{"10.0.0.5/pub/a.txt"}));
    EXPECT_EQ(Prediction().type, 0x11);
    EXPECT_EQ(Prediction().port, 40000);
    EXPECT_EQ(hostConnection->Delivered(2), sent[0]);
    EXPECT_EQ(hostConnection->Delivered(1), sent[1]);
  };
  // Every message cut in two at every position.
  for (size_t m = 0; m < dialogue.size(); ++m) {
    for (size_t cut = 0; cut < dialogue[m].bytes.size(); ++cut) {
      Open();
      for (size_t i = 0; i < dialogue.size(); ++i) {
        const std::string& bytes = dialogue[i].bytes;
        if (i == m && cut > 0) host.Feed(handle, dialogue[i].side, bytes.substr(0, cut));
        host.Feed(handle, dialogue[i].side, i == m ? bytes.substr(cut) : bytes);
      }
      check("message " + std::to_string(m) + " cut at " + std::to_string(cut));
    }
  }
  // The client's next command begins before the reply the connection is recognised on.
  const std::string type = dialogue[3].bytes;
  for (size_t cut = 1; cut < type.size(); ++cut) {
    Open();
    for (size_t i = 0; i < dialogue.size(); ++i) {
      if (i == 2) host.Feed(handle, 1, type.substr(0, cut));
      host.Feed(handle, dialogue[i].side, i == 3 ? type.substr(cut) : dialogue[i].bytes);
    }
    check("command pipelined up to " + std::to_string(cut));
  }
}

// A transfer the client started before the connection was recognised (the host began watching
// in the middle of the session, or the client pipelined): the data connection the client opens
// after the passive reply is bound, its file is analysed under the URL the dialogue gives, and a
// blocking verdict on its content acts as on any transfer (the final reply is replaced where it
// comes after recognition, and the file stays blocked). The RETR itself reached the server
// before anything could check it.
TEST_F(ControlTest, TransferStartedDuringDetectionIsFollowed) {
  enum Step { kConnect, kData, kClose };
  struct Message {
    int32_t side;  // 0: a step of the data connection
    std::string bytes;
    Step step = kConnect;
  };
  const Message connect{0, "", kConnect}, data{0, "", kData}, close{0, "", kClose};
  const Message midWay{2, "226 Transfer complete\r\n"};  // refused: not a greeting
  const Message pasv{1, "PASV\r\n"};
  const Message passive{2, "227 Entering Passive Mode (10,0,0,5,156,64)\r\n"};
  const Message retr{1, "RETR a.txt\r\n"};
  const Message opening{2, "150 Opening\r\n"};
  const Message done{2, "226 Done\r\n"};
  struct Case {
    const char* name;
    std::vector<Message> dialogue;
    bool urlChecked;     // the RETR came after recognition
    bool finalReplied;   // the 226 came after recognition
  };
  const std::vector<Case> cases = {
      {"recognised on the passive reply",
       {midWay, {1, "NOOP\r\n"}, {2, "200 OK\r\n"}, pasv, passive, connect, retr, opening, data, close, done},
       true, true},
      {"recognised on the preliminary reply",
       {midWay, pasv, passive, connect, retr, opening, data, close, done}, false, true},
      {"recognised on a pipelined command's reply before the preliminary one",
       {midWay, pasv, passive, connect, {1, "CWD sub\r\n"}, retr, {2, "550 No such directory\r\n"},
        opening, data, close, done},
       false, true},
      // As lftp does: commands sent in one burst while a multi-line reply is still coming.
      {"recognised on the preliminary reply after a burst of commands",
       {{2, "220 Welcome\r\n"}, {1, "FEAT\r\n"}, {2, "211-Features:\r\n"},
        {1, "PWD\r\nTYPE I\r\nPASV\r\nRETR a.txt\r\n"}, {2, " EPSV\r\n211 End\r\n"},
        {2, "257 \"/\"\r\n200 OK\r\n"}, passive, connect, opening, data, close, done},
       false, true},
      {"recognised on the final reply",
       {midWay, {1, "PASV\r\nRETR a.txt\r\n"}, passive, connect, opening, done, data, close}, false,
       false},
  };
  const std::string file = "file content " + std::string(3000, 'x');
  for (const Case& c : cases) {
    for (const bool block : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (block ? ", blocked" : ""));
      Open();
      host::ConnectionInfo dataInfo = DefaultInfo();
      dataInfo.plainPort = 40000;
      host::HostConnection dataHost(dataInfo);
      auto dataPolicy = std::make_shared<host::ScriptedPolicy>();
      if (block) dataPolicy->QueueVerdicts(RequestKind::FtpContent, {0, 1});
      dataHost.SetPolicy(dataPolicy);
      host::ConnectionHandle dataHandle;
      for (const Message& m : c.dialogue) {
        if (m.side != 0) {
          host.Feed(handle, m.side, m.bytes);
        } else if (m.step == kConnect) {
          dataHandle = host.Connect(dataHost);
        } else if (m.step == kData) {
          host.Feed(dataHandle, 2, file.substr(0, 1000));
          host.Feed(dataHandle, 2, file.substr(1000));
        } else {
          host.Close(dataHandle);
        }
      }
      EXPECT_EQ(handle.state, ConnectionState::Processing);
      std::string analysed;
      for (const auto& request : dataHost.FtpRequests()) {
        EXPECT_EQ(request.url, "10.0.0.5/a.txt");
        analysed += request.content;
      }
      EXPECT_EQ(analysed, file);
      EXPECT_EQ(dataHost.Delivered(1) == file, !block);
      EXPECT_EQ(UrlChecks().size(), c.urlChecked ? 1u : 0u);
      bool typeImage = false;  // each command of the burst got its own reply
      for (const Message& m : c.dialogue) typeImage |= m.bytes.find("TYPE I") != std::string::npos;
      EXPECT_EQ(Prediction().type, typeImage ? kTypeImage : kTypeAscii | kTypeNonPrint);
      const std::string toClient = hostConnection->Delivered(1);
      const bool replaced = block && c.finalReplied;
      EXPECT_EQ(toClient.ends_with(replaced ? std::string(kReplyBlocked) : done.bytes), true) << toClient;
      // A blocked file stays blocked; another transfer's data connection is not taken for it.
      TakeSent();
      Client("RETR a.txt\r\n");
      const std::vector<Sent> retry = {block ? Sent{1, std::string(kReplyBlocked)}
                                             : Sent{2, "RETR a.txt\r\n"}};
      EXPECT_EQ(TakeSent(), retry);
      EXPECT_EQ(dataHost.Violations(), std::vector<std::string>{});
    }
  }
}

// A RETR that failed, or whose transfer ended without a data connection the library watched,
// leaves nothing behind: the data connection of a later listing is not taken for its file, and a
// later RETR (over the passive address still unused) is analysed under its own URL.
TEST_F(ControlTest, AnEndedRetrLeavesNoActivationBehind) {
  const std::string passive = "227 Entering Passive Mode (10,0,0,5,156,64)\r\n";
  for (const char* ending : {"550 No such file\r\n", "150 Opening\r\n226 Done\r\n"}) {
    for (const bool listing : {true, false}) {
      SCOPED_TRACE(testing::Message() << ending << listing);
      Open();
      Login();
      Client("PASV\r\n");
      Server(passive);
      Client("RETR first.txt\r\n");
      Server(ending);
      if (listing) {
        Client("PASV\r\n");
        Server(passive);
      }
      host::ConnectionInfo dataInfo = DefaultInfo();
      dataInfo.plainPort = 40000;
      host::HostConnection dataHost(dataInfo);
      dataHost.SetPolicy(std::make_shared<host::ScriptedPolicy>());
      host::ConnectionHandle dataHandle = host.Connect(dataHost);
      Client(listing ? "LIST\r\n" : "RETR second.txt\r\n");
      Server("150 Opening\r\n");
      host.Feed(dataHandle, 2, "drwxr-xr-x 2 0 0 4096 Jan 1 pub\r\n");
      host.Close(dataHandle);
      Server("226 Done\r\n");
      std::vector<std::string> urls;
      for (const auto& request : dataHost.FtpRequests()) urls.push_back(request.url);
      if (listing) {
        EXPECT_EQ(urls, std::vector<std::string>{});
      } else {
        ASSERT_FALSE(urls.empty());
        EXPECT_EQ(urls.front(), "10.0.0.5/second.txt");
      }
    }
  }
}

// --- processing -----------------------------------------------------------------------------

TEST_F(ControlTest, TwoCommandsInOneChunkAreCheckedAgainstTheUnchangedLocation) {
  Login();
  Client("CWD pub\r\nRETR a.txt\r\n");
  EXPECT_EQ(UrlChecks(), (std::vector<std::string>{"10.0.0.5/pub", "10.0.0.5/a.txt"}));
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{2, "CWD pub\r\nRETR a.txt\r\n"}}));
}

// A client may send commands ahead of their replies: each reply settles the command it answers,
// in order. The commands of a chunk the library answered itself never reached the server, so no
// reply is taken for theirs.
TEST_F(ControlTest, PipelinedCommandsEachGetTheirReply) {
  Login();
  Client("CWD pub\r\nTYPE A\r\nPASV\r\n");
  Server("250 OK\r\n");
  Server("200 OK\r\n227 Entering Passive Mode (10,0,0,5,156,64)\r\n");
  EXPECT_EQ(UrlText(Control().m_currentUrl, true), "10.0.0.5/pub");
  EXPECT_EQ(Prediction().type, 0x11);
  EXPECT_EQ(Prediction().port, 40000);
  Client("CWD x\r\nPORT 10,0,0,1,4,1\r\n");
  Client("CWD sub\r\nRETR a.txt\r\n");
  Server("250 OK\r\n");
  EXPECT_EQ(UrlText(Control().m_currentUrl, true), "10.0.0.5/pub/sub");
  EXPECT_EQ(Prediction().url, "10.0.0.5/pub/a.txt");  // checked before the CWD's reply came
  // ABOR: the replies still due (the transfer's and the abort's) settle nothing, and the
  // next command gets its own.
  Client("ABOR\r\n");
  Server("426 Aborted\r\n226 Abort successful\r\n");
  Client("CWD y\r\n");
  Server("250 OK\r\n");
  EXPECT_EQ(UrlText(Control().m_currentUrl, true), "10.0.0.5/pub/sub/y");
  // Directory changes one after another: each starts where the one before led.
  Client("CWD ..\r\nCWD z\r\nCDUP\r\nCWD w\r\n");
  Server("250 OK\r\n250 OK\r\n550 No\r\n250 OK\r\n");
  EXPECT_EQ(UrlText(Control().m_currentUrl, true), "10.0.0.5/pub/sub/z/w");
}

TEST_F(ControlTest, ActiveModeReplacesTheWholeChunk) {
  Login();
  Client("NOOP\r\nPORT 10,0,0,1,4,1\r\nPWD\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyActiveMode)}}));
  Client("EPRT |2|fe80::1|5282|\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyActiveMode)}}));
  Client("EPRT |9|bad|x|\r\n");  // refused whether or not its address parses
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyActiveMode)}}));
}

struct ParameterCase {
  std::string command;
  std::string reply;
  int32_t structure;
  int32_t type;
  int32_t mode;
};

class ControlParameters : public ControlTest, public testing::WithParamInterface<ParameterCase> {};

TEST_P(ControlParameters, AcceptedRepliesSetThePrediction) {
  const ParameterCase& c = GetParam();
  Login();
  Client("TYPE I\r\n");  // an earlier type, to see which commands leave it in force
  Server("200 OK\r\n");
  Client(c.command);
  Server(c.reply);
  const PredictionSnapshot p = Prediction();
  EXPECT_EQ(p.structure, c.structure) << c.command;
  EXPECT_EQ(p.type, c.type) << c.command;
  EXPECT_EQ(p.mode, c.mode) << c.command;
  EXPECT_EQ(TakeSent().size(), 4u);  // every line passes
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlParameters,
    testing::Values(ParameterCase{"TYPE A\r\n", "200 OK\r\n", 0, 0x11, 0},
                    ParameterCase{"TYPE a t\r\n", "200 OK\r\n", 0, 0x21, 0},
                    ParameterCase{"TYPE E C\r\n", "200 OK\r\n", 0, 0x42, 0},
                    ParameterCase{"TYPE L 16\r\n", "200 OK\r\n", 0, 0x08, 0},
                    ParameterCase{"TYPE L 8\r\n", "200 OK\r\n", 0, 0x04, 0},  // left in force
                    ParameterCase{"TYPE Ix\r\n", "200 OK\r\n", 0, 0x04, 0},
                    ParameterCase{"TYPE A\r\n", "504 No\r\n", 0, 0x04, 0},    // refused
                    ParameterCase{"STRU R\r\n", "200 OK\r\n", 1, 0x04, 0},
                    ParameterCase{"MODE B\r\n", "200 OK\r\n", 0, 0x04, 1},
                    ParameterCase{"MODE c\r\n", "200 OK\r\n", 0, 0x04, 2},
                    ParameterCase{"MODE Z\r\n", "200 OK\r\n", 0, 0x04, 3},
                    ParameterCase{"MODE S\r\n", "331 ?\r\n", 0, 0x04, 0}));  // cannot answer

TEST_F(ControlTest, RefusedCommandsAreAnsweredByTheLibrary) {
  Login();
  Client("STRU P\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyPageStructure)}}));
  Client("REST abc\r\n");  // stream mode: not a number
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyInvalidMarker)}}));
  Client("REST 12x\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyInvalidMarker)}}));

  Client("MODE B\r\n");
  Server("200 OK\r\n");
  TakeSent();
  Client("REST R7\r\n");  // no recorded marker
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyInvalidMarker)}}));
  Plugin().SetMarkerOffset(Control().m_prediction, "R7", 7000);
  Client("REST r7\r\n");
  Server("350 Restarting\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{2, "REST r7\r\n"}, {1, "350 Restarting\r\n"}}));
  EXPECT_EQ(Prediction().startOffset, 7000);
  EXPECT_TRUE(Prediction().shareFileId);

  Client("MODE Z\r\n");
  Server("200 OK\r\n");
  TakeSent();
  Client("REST 100\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyDeflateRestart)}}));
}

TEST_F(ControlTest, RestartOffsetsBeyondThirtyTwoBitsAreNotRecorded) {
  Login();
  Client("REST 4294967396\r\n");
  Server("350 Restarting\r\n");
  EXPECT_EQ(TakeSent().size(), 2u);
  EXPECT_EQ(Prediction().startOffset, 0);
  EXPECT_FALSE(Prediction().shareFileId);
}

TEST_F(ControlTest, LocationFollowsAcceptedDirectoryChangesOnly) {
  Login();
  Client("CWD /srv/ftp\\pub\r\n");
  Server("550 No such directory\r\n");  // refused by the server
  EXPECT_TRUE(Control().m_currentUrl.components.empty());
  Client("CWD /srv/ftp\\pub\r\n");
  Server("250 OK\r\n");
  EXPECT_EQ(UrlText(Control().m_currentUrl, true), "10.0.0.5/srv/ftp/pub");
  Client("PWD\r\n");
  Server("257 \"/\"\r\n");  // 7 bytes or fewer after the quote: no change
  EXPECT_EQ(UrlText(Control().m_currentUrl, true), "10.0.0.5/srv/ftp/pub");
  Client("CDUP\r\n");
  Server("200 OK\r\n");
  EXPECT_EQ(UrlText(Control().m_currentUrl, true), "10.0.0.5/srv/ftp");
  Client("CWD ./../x/.\r\n");
  Server("250 OK\r\n");
  EXPECT_EQ(UrlText(Control().m_currentUrl, true), "10.0.0.5/srv/x");
  Client("CWD /\r\n");  // the root
  Server("250 OK\r\n");
  EXPECT_TRUE(Control().m_currentUrl.components.empty());
  Client("RETR a.txt\r\n");
  EXPECT_EQ(UrlChecks(), (std::vector<std::string>{"10.0.0.5/srv/ftp/pub", "10.0.0.5/srv/ftp/pub",
                                                   "10.0.0.5/srv/ftp", "10.0.0.5/srv/x",
                                                   "10.0.0.5", "10.0.0.5/a.txt"}));
}

TEST_F(ControlTest, BlockedDirectoryChangeNeverReachesTheServer) {
  Login();
  policy->QueueVerdicts(RequestKind::UrlCheck, {1, 2});
  Client("CDUP\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyBlocked)}}));
  Server("250 OK\r\n");  // a stray reply does not move the location
  EXPECT_TRUE(Control().m_currentUrl.components.empty());
  Client("RETR b.txt\r\n");  // any verdict but 1 lets it through
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, "250 OK\r\n"}, {2, "RETR b.txt\r\n"}}));
  EXPECT_TRUE(Prediction().done);
}

TEST_F(ControlTest, ExtendedPassiveRepliesMoveThePrediction) {
  Login();
  Client("EPSV ALL\r\n");
  Server("200 EPSV ALL ok\r\n");
  EXPECT_EQ(Prediction().port, 20);
  Client("EPSV\r\n");
  Server("229 Entering Extended Passive Mode (|||6446|)\r\n");
  EXPECT_EQ(Prediction().host, kServer);
  EXPECT_EQ(Prediction().port, 6446);
  Client("PASV\r\n");
  Server("227 Entering Passive Mode (192,168,001,002,19,137)\r\n");
  EXPECT_EQ(Prediction().host, "192.168.1.2");
  EXPECT_EQ(Prediction().port, 5001);
  Client("PASV\r\n");
  Server("227 Entering Passive Mode (192,168,1)\r\n");  // unusable: the prediction stays
  EXPECT_EQ(Prediction().port, 5001);
  EXPECT_EQ(TakeSent().size(), 8u);
}

TEST_F(ControlTest, ReinitialisationResetsLocationAndMarksThePrediction) {
  Login();
  Client("CWD pub\r\n");
  Server("250 OK\r\n");
  Client("REIN\r\n");
  Server("220 Service ready\r\n");
  EXPECT_TRUE(Control().m_currentUrl.components.empty());
  EXPECT_TRUE(Plugin().IsReinitialized(Control().m_prediction));
}

TEST_F(ControlTest, RepliesToUnseenCommandsPassUntouched) {
  Login();
  Client("PWD\r\n");
  Server("227 Entering Passive Mode (10,0,0,9,1,1)\r\n");  // 227 cannot answer PWD
  EXPECT_EQ(Prediction().port, 20);
  Client("ABOR\r\n");
  Server("257 \"/should/not/apply\"\r\n");
  EXPECT_TRUE(Control().m_currentUrl.components.empty());
  EXPECT_EQ(TakeSent().size(), 4u);
}

// --- commands read the way servers read them ------------------------------------------------

struct FormCase {
  std::string name;
  std::string bytes;  // what the client sends
  std::string url;    // the URL checked; empty: the line is not a command and goes on unchanged
  std::string reply = std::string(kReplyBlocked);
  std::string ahead = "";  // a line before the command, delivered on its own when cut
};

std::ostream& operator<<(std::ostream& os, const FormCase& c) { return os << c.name; }

class ControlForms : public ControlTest, public testing::WithParamInterface<FormCase> {};

// With a host that blocks every URL: each form a server executes is checked with the path the
// server opens and answered by the library, whole or cut into one-byte chunks, and never reaches
// the server; what no server runs goes on unchanged.
TEST_P(ControlForms, ExecutedFormsAreCheckedAndNeverReachTheServer) {
  const FormCase& c = GetParam();
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "one byte per chunk" : "one chunk");
    Open();
    policy->SetDefaultVerdict(RequestKind::UrlCheck, kUrlVerdictBlocked);
    Login();
    if (trickle) {
      for (const char b : c.bytes) Client(std::string(1, b));
    } else {
      Client(c.bytes);
    }
    std::string toServer;
    std::string toClient;
    for (const Sent& sent : TakeSent()) (sent.side == 2 ? toServer : toClient) += sent.bytes;
    if (c.url.empty() && c.reply == std::string(kReplyBlocked)) {
      EXPECT_TRUE(UrlChecks().empty());
      EXPECT_EQ(toServer, c.bytes);
      EXPECT_EQ(toClient, "");
    } else {
      EXPECT_EQ(UrlChecks(), c.url.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.url});
      EXPECT_EQ(toServer, trickle ? c.ahead : "");
      EXPECT_EQ(toClient, c.reply);
    }
    EXPECT_EQ(handle.state, ConnectionState::Processing);
  }
}

const std::string kActive(kReplyActiveMode);
const std::string kSecret = "10.0.0.5/secret.txt";

INSTANTIATE_TEST_SUITE_P(
    Table, ControlForms,
    testing::Values(
        FormCase{"plain", "RETR secret.txt\r\n", kSecret},
        FormCase{"lower_case_verb", "retr secret.txt\r\n", kSecret},
        // Telnet: commands before the line (as clients send IP and DM before ABOR), option
        // negotiation, a command inside the argument, IAC IAC as the byte 0xFF.
        FormCase{"telnet_ip_dm", "\xff\xf4\xff\xf2RETR secret.txt\r\n", kSecret},
        FormCase{"telnet_will_do_nop", "\xff\xfb\x01\xff\xfd\x03\xff\xf1RETR secret.txt\r\n", kSecret},
        FormCase{"telnet_inside_argument", "RETR sec\xff\xf4ret.txt\r\n", kSecret},
        FormCase{"telnet_escaped_iac", "RETR sec\xff\xffret.txt\r\n", "10.0.0.5/sec\xffret.txt"},
        // The verb ends at any blank.
        FormCase{"tab", "RETR\tsecret.txt\r\n", kSecret},
        FormCase{"vertical_tab", "RETR\vsecret.txt\r\n", kSecret},
        FormCase{"form_feed", "RETR\fsecret.txt\r\n", kSecret},
        FormCase{"carriage_return", "RETR\rsecret.txt\r\n", kSecret},
        // The argument starts after the first separator, as the servers open it.
        FormCase{"two_spaces", "RETR  secret.txt\r\n", "10.0.0.5/ secret.txt"},
        // Line ends.
        FormCase{"bare_line_feed", "RETR secret.txt\n", kSecret},
        FormCase{"cr_nul", "RETR secret.txt\r\0\n"s, kSecret},
        FormCase{"two_crs", "RETR secret.txt\r\r\n", kSecret},
        FormCase{"line_feed_ends_the_line_before", "NOOP\nRETR secret.txt\r\n", kSecret,
                 std::string(kReplyBlocked), "NOOP\n"},
        FormCase{"nul_ends_the_path", "RETR secret.txt\0.gif\r\n"s, kSecret},
        // Read as the server that takes a bare line feed for a blank: the verb's argument
        // follows on the next lines, up to CR LF.
        FormCase{"verb_then_bare_line_feed", "RETR\nsecret.txt\r\n", kSecret,
                 std::string(kReplyBlocked), "RETR\n"},
        FormCase{"port_then_bare_line_feed", "PORT\n10,0,0,1,4,1\r\n", "", kActive, "PORT\n"},
        // The older directory names; the library's own refusals.
        FormCase{"xcwd", "XCWD secret.txt\r\n", kSecret},
        FormCase{"xcup", "xcup\r\n", "10.0.0.5"},
        FormCase{"port_tab", "PORT\t10,0,0,1,4,1\r\n", "", kActive},
        FormCase{"port_telnet_bare_lf", "\xff\xf4PORT 10,0,0,1,4,1\n", "", kActive},
        FormCase{"eprt_lower_case", "eprt |1|10.0.0.1|1025|\n", "", kActive},
        // No common server runs these.
        FormCase{"leading_space", " RETR secret.txt\r\n", ""},
        FormCase{"leading_tab", "\tRETR secret.txt\r\n", ""}),
    [](const testing::TestParamInfo<FormCase>& info) { return info.param.name; });

TEST_F(ControlTest, UnparsableLineDoesNotHideTheLinesAfterIt) {
  Login();
  policy->SetDefaultVerdict(RequestKind::UrlCheck, kUrlVerdictBlocked);
  Client("XYZW\r\nRETR secret.txt\r\n");
  EXPECT_EQ(UrlChecks(), (std::vector<std::string>{kSecret}));
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyBlocked)}}));
  // A call counts as undecided only when none of its lines parsed.
  for (int i = 0; i < 30; ++i) Client("\x01\x02\r\nNOOP\r\n");
  EXPECT_EQ(Control().m_passCounter, 0);
  for (int i = 0; i < 30; ++i) Server("500 Unknown command\r\n200 OK\r\n");
  Server("garbage\r\n227 Entering Passive Mode (10,0,0,5,156,64)\r\n");
  EXPECT_EQ(Prediction().port, 20);  // no PASV was sent
  Client("PASV\r\n");
  Server("garbage\r\n227 Entering Passive Mode (10,0,0,5,156,64)\r\n");
  EXPECT_EQ(Prediction().port, 40000);
  EXPECT_EQ(handle.state, ConnectionState::Processing);
}

// Lines ended by a line feed alone are followed like any others; a verb alone on such a line
// waits for a CR LF to complete its joined reading, bounded by the cap.
TEST_F(ControlTest, DialogueOfBareLineFeedsIsFollowed) {
  Login();
  Client("CDUP\n");
  Server("200 OK\n");
  Client("PASV\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{2, "CDUP\n"}, {1, "200 OK\n"}, {2, "PASV\n"}}));
  Server("227 Entering Passive Mode (10,0,0,5,156,64)\n");
  EXPECT_EQ(Prediction().port, 40000);
  Client("CWD pub\n");
  Server("250 OK\n");
  for (int i = 0; i < 2000; ++i) Client("NOOP" + std::string(40, ' ') + "\n");
  Client("RETR a.txt\n");
  EXPECT_EQ(UrlChecks(), (std::vector<std::string>{"10.0.0.5", "10.0.0.5/pub", "10.0.0.5/pub/a.txt"}));
  EXPECT_EQ(Prediction().url, "10.0.0.5/pub/a.txt");
  EXPECT_EQ(TakeSent().size(), 2004u);
}

TEST_F(ControlTest, MultiLineReplyLinesGoOnAsTheyComplete) {
  Login();
  Client("PWD\r\n");
  TakeSent();
  Server("257-first\r\n257-\"/not/this\" second\n 257 third\r\n257");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, "257-first\r\n257-\"/not/this\" second\n 257 third\r\n"}}));
  Server(" \"/home/user\" is current\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, "257 \"/home/user\" is current\n"}}));
  EXPECT_EQ(UrlText(Control().m_currentUrl, true), "10.0.0.5/home/user");
}

// Commands cut by a chunk end wait for the rest of their line, so nothing reaches the server
// before its URL has been checked.
TEST_F(ControlTest, SplitCommandsAreHeldUntilTheirLineEnds) {
  Login();
  policy->QueueVerdicts(RequestKind::UrlCheck, {1});
  for (const char* piece : {"R", "ET", "R", " sec", "ret.txt"}) {
    Client(piece);
    EXPECT_TRUE(TakeSent().empty()) << piece;
  }
  Client("\r\n");
  EXPECT_EQ(UrlChecks(), (std::vector<std::string>{"10.0.0.5/secret.txt"}));
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyBlocked)}}));

  Client("NOOP\r\nCW");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{2, "NOOP\r\n"}}));
  Client("D pub\r");
  EXPECT_TRUE(TakeSent().empty());
  Client("\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{2, "CWD pub\r\n"}}));
  EXPECT_EQ(UrlChecks().back(), "10.0.0.5/pub");
}

TEST_F(ControlTest, HeldCommandLeavesThePreviousCommandPending) {
  Login();
  Client("PASV\r\nNO");
  Server("227 Entering Passive Mode (10,0,0,5,156,64)\r\n");
  EXPECT_EQ(Prediction().port, 40000);
  Client("OP\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{2, "PASV\r\n"},
                                           {1, "227 Entering Passive Mode (10,0,0,5,156,64)\r\n"},
                                           {2, "NOOP\r\n"}}));
}

TEST_F(ControlTest, SplitRepliesAreHeldUntilComplete) {
  Login();
  Client("PASV\r\n");
  TakeSent();
  Server("22");
  Server("7 Entering Passive Mode (10,0,0,5,");
  EXPECT_TRUE(TakeSent().empty());
  Server("156,64)\r\n230-multi");
  EXPECT_EQ(TakeSent(),
            (std::vector<Sent>{{1, "227 Entering Passive Mode (10,0,0,5,156,64)\r\n"}}));
  EXPECT_EQ(Prediction().port, 40000);
  Server("\r\n230 end\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, "230-multi\r\n230 end\r\n"}}));
}

TEST_F(ControlTest, GarbageIsDeliveredAndTwentyOneUndecidedCallsGiveUp) {
  Login();
  const std::string garbage("\x01\x02\x03\xff garbage\r\n", 14);
  for (int i = 0; i < 20; ++i) {
    Client(garbage);
    ASSERT_EQ(handle.state, ConnectionState::Processing) << i;
  }
  EXPECT_EQ(TakeSent().size(), 20u);
  Client("NOOP\r\n");  // a done call restarts the count
  for (int i = 0; i < 20; ++i) Server("xyz\r\n");
  EXPECT_EQ(handle.state, ConnectionState::Processing);
  Server("xyz\r\n");
  EXPECT_EQ(handle.state, ConnectionState::Detecting);
  EXPECT_EQ(hostConnection->LastProcessMode(), prtc_pmExitProcessMode);
  EXPECT_EQ(Control().m_passCounter, 2);
  const auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 22u);
  EXPECT_EQ(sent.back(), (Sent{1, "xyz\r\n"}));
}

// The control cap bounds one line: a longer one goes on unparsed, in process mode, and the
// dialogue is followed again from the line after it.
TEST_F(ControlTest, LineLongerThanTheCapIsPassedOnAndTheNextLineFollowed) {
  Login();
  policy->QueueVerdicts(RequestKind::UrlCheck, {1});
  EXPECT_EQ(Control().HoldBackCap(), 64u * 1024u);
  const std::string piece(4096, 'a');
  Client("STOR ");
  std::string sentSoFar = "STOR ";
  std::vector<Sent> sent;
  while ((sent = TakeSent()).empty()) {
    ASSERT_LT(sentSoFar.size(), 64u * 1024u + piece.size());
    Client(piece);
    sentSoFar += piece;
  }
  EXPECT_GT(sentSoFar.size(), 64u * 1024u);
  EXPECT_EQ(sent, (std::vector<Sent>{{2, sentSoFar}}));  // unchanged, in one piece
  Client(piece);
  Client("b\r\nNOOP\r\nRET");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{2, piece}, {2, "b\r\nNOOP\r\n"}}));
  Client("R secret.txt\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, std::string(kReplyBlocked)}}));
  EXPECT_EQ(UrlChecks(), (std::vector<std::string>{"10.0.0.5/secret.txt"}));

  // A reply line and a multi-line reply longer than the cap.
  const std::string listing = "211-" + std::string(70000, 'x') + "\r\n";
  Server(listing.substr(0, 40000));
  Server(listing.substr(40000));
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += " file" + std::to_string(i) + std::string(40, 'y') + "\r\n";
  Server(lines);
  Server("211 End\r\n");
  Client("PASV\r\n");
  Server("227 Entering Passive Mode (10,0,0,5,156,64)\r\n");
  EXPECT_EQ(Prediction().port, 40000);
  std::string delivered;
  for (const Sent& s : TakeSent()) {
    if (s.side == 1) delivered += s.bytes;
  }
  EXPECT_EQ(delivered, listing + lines + "211 End\r\n227 Entering Passive Mode (10,0,0,5,156,64)\r\n");
  EXPECT_EQ(handle.state, ConnectionState::Processing);
  EXPECT_EQ(hostConnection->LastProcessMode(), prtc_pmProcessModeOn);
}

// Where a long line is cut must not decide whether it is checked: a line longer than the cap is
// passed on unread even when it comes whole.
TEST_F(ControlTest, ALineLongerThanTheCapIsNotReadHoweverItIsCut) {
  Plugin().m_controlHoldBackCap = 256;
  const std::string longRetr = "RETR " + std::string(300, 'a') + "\r\n";
  for (const size_t cut : {0u, 100u, 260u}) {
    SCOPED_TRACE(cut);
    Open();
    Login();
    if (cut > 0) Client(longRetr.substr(0, cut));
    Client(longRetr.substr(cut) + "RETR b.txt\r\n");
    EXPECT_EQ(UrlChecks(), (std::vector<std::string>{"10.0.0.5/b.txt"}));
    EXPECT_TRUE(hostConnection->Delivered(2).ends_with("PASS guest\r\n" + longRetr + "RETR b.txt\r\n"));
  }
}

TEST_F(ControlTest, HeldBytesAreDeliveredWhenTheConnectionEnds) {
  Login();
  Client("QUIT\r\nNOO");
  Server("221 Bye\r\n22");
  TakeSent();
  EXPECT_EQ(host.Close(handle), 0);
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{2, "NOO"}, {1, "22"}}));
}

// --- the final transfer reply waits for the data connection -------------------------------

class TransferWaitTest : public ControlTest {
 protected:
  // Stands in for the data connection: holds and binds the prediction as ConnectionInit does.
  void BindDataConnection() {
    Client("PASV\r\n");
    Server("227 Entering Passive Mode (10,0,0,5,156,64)\r\n");
    int32_t state = 0;
    data = Plugin().AcquirePrediction(kServer, 40000, kPid, &state);
    ASSERT_EQ(data.get(), Control().m_prediction.get());
    Plugin().BindPrediction(data);
    Client("RETR file.bin\r\n");
    Server("150 Opening\r\n");
    TakeSent();
    ASSERT_TRUE(Prediction().pauseActive);
  }
  // The data connection's thread: a blocking content verdict while the control connection
  // waits for it, then the end of its transfer.
  std::thread BlockContentSoon() {
    return std::thread([this] {
      platform::SleepMs(50);
      TransferUpdate blocked;
      blocked.contentBlocked = true;
      Plugin().CommitTransfer(data, blocked);
      Plugin().FinishTransfer(data);
    });
  }
  void TearDown() override {
    data.Reset();
  }
  PredictionHandle data;
};

TEST_F(TransferWaitTest, CompletionReplyIsDeliveredAfterTheDataConnectionFinished) {
  Login();
  BindDataConnection();
  std::atomic<bool> finished{false};
  std::atomic<bool> deliveredEarly{false};
  std::thread dataThread([&] {
    platform::SleepMs(150);
    for (const auto& d : hostConnection->Deliveries()) {
      if (d.bytes.find("226") == 0) deliveredEarly = true;
    }
    finished = true;
    Plugin().FinishTransfer(data);  // the data connection's clean-up
  });
  Server("226 Transfer complete\r\n");
  EXPECT_TRUE(finished.load());
  dataThread.join();
  EXPECT_FALSE(deliveredEarly.load());
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, "226 Transfer complete\r\n"}}));
  EXPECT_FALSE(Prediction().pauseEnabled);
}

TEST_F(TransferWaitTest, PreliminaryReplyInTheSameChunkReachesTheClientBeforeTheWait) {
  // A client that reads the data only after the 150 must get it before the library waits
  // for the transfer to end, or the transfer never ends.
  Login();
  Plugin().m_dataWaitTimeoutMs = 5000;
  Client("PASV\r\n");
  Server("227 Entering Passive Mode (10,0,0,5,156,64)\r\n");
  int32_t state = 0;
  data = Plugin().AcquirePrediction(kServer, 40000, kPid, &state);
  Plugin().BindPrediction(data);
  Client("RETR file.bin\r\n");
  TakeSent();
  std::atomic<bool> sawPreliminary{false};
  std::thread dataThread([&] {
    const uint64_t start = platform::MonotonicMs();
    while (!sawPreliminary && platform::MonotonicMs() - start < 3000) {
      for (const auto& d : hostConnection->Deliveries()) {
        if (d.side == 1 && d.bytes == "150 Opening\r\n") sawPreliminary = true;
      }
      platform::SleepMs(10);
    }
    Plugin().FinishTransfer(data);
  });
  Server("150 Opening\r\n226 Transfer complete\r\n");
  dataThread.join();
  EXPECT_TRUE(sawPreliminary.load());
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, "150 Opening\r\n"}, {1, "226 Transfer complete\r\n"}}));
}

TEST_F(TransferWaitTest, WaitIsBoundedByTheSetting) {
  Login();
  Plugin().m_dataWaitTimeoutMs = 100;
  BindDataConnection();
  const uint64_t start = platform::MonotonicMs();
  Server("226 Transfer complete\r\n");
  const uint64_t waited = platform::MonotonicMs() - start;
  EXPECT_GE(waited, 100u);
  EXPECT_LT(waited, 3000u);
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, "226 Transfer complete\r\n"}}));
  EXPECT_FALSE(Prediction().pauseEnabled);
}

TEST_F(TransferWaitTest, DataConnectionThatEndedBeforeTheAnnouncementIsNotAwaited) {
  Login();
  Client("PASV\r\n");
  Server("227 Entering Passive Mode (10,0,0,5,156,64)\r\n");
  int32_t state = 0;
  data = Plugin().AcquirePrediction(kServer, 40000, kPid, &state);
  Plugin().BindPrediction(data);
  Client("RETR small.txt\r\n");
  Plugin().FinishTransfer(data);  // finished before the 150 is processed
  const uint64_t start = platform::MonotonicMs();
  Server("150 Opening\r\n");
  Server("226 Transfer complete\r\n");
  EXPECT_LT(platform::MonotonicMs() - start, 2000u);
  EXPECT_EQ(TakeSent().size(), 5u);
}

// The data connection's blocking verdict comes while the 226 waits: the client gets the blocked
// reply instead, once; a 426 keeps its text; the next transfer's 226 passes.
TEST_F(TransferWaitTest, BlockedContentReplacesTheFinalReplyOnce) {
  Login();
  BindDataConnection();
  std::thread dataThread = BlockContentSoon();
  Server("226 Transfer complete\r\n226 Stray\r\n");
  dataThread.join();
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, "550 Resource is blocked by Sentorix\r\n226 Stray\r\n"}}));
  TransferUpdate blocked;
  blocked.contentBlocked = true;
  for (const char* final : {"426 Aborted\r\n", "226 Transfer complete\r\n"}) {
    Plugin().CommitTransfer(data, blocked);  // left over: a new RETR is a new transfer
    Client("RETR next.bin\r\n");
    Server("150 Opening\r\n");
    if (std::string(final).starts_with("426")) Plugin().CommitTransfer(data, blocked);
    Server(final);
    const auto sent = TakeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (Sent{1, final}));
  }
}

// A multi-line final reply (as pure-ftpd writes it) is replaced whole when the call holds it all.
TEST_F(TransferWaitTest, BlockedContentReplacesAWholeMultiLineFinalReply) {
  Login();
  BindDataConnection();
  std::thread dataThread = BlockContentSoon();
  Server("226-File successfully transferred\r\n226 0.000 seconds\r\n200 Next\r\n");
  dataThread.join();
  EXPECT_EQ(TakeSent(),
            (std::vector<Sent>{{1, "550 Resource is blocked by Sentorix\r\n200 Next\r\n"}}));
}

// A final reply's lines wait for its last one (so that it can be replaced whole) within the
// control cap; beyond it they go on as they come, in process mode.
TEST_F(TransferWaitTest, AMultiLineFinalReplyLongerThanTheCapPassesItsLinesOn) {
  Login();
  BindDataConnection();
  Plugin().FinishTransfer(data);
  const std::string line = "226-" + std::string(4090, 'x') + "\r\n";
  std::string held;
  std::vector<Sent> sent;
  while ((sent = TakeSent()).empty()) {
    ASSERT_LE(held.size(), 64u * 1024u);
    Server(line);
    held += line;
  }
  EXPECT_GT(held.size(), 64u * 1024u);
  EXPECT_EQ(sent, (std::vector<Sent>{{1, held}}));
  Server(line);
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, line}}));
  Server("226 Done\r\n");
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{{1, "226 Done\r\n"}}));
  EXPECT_EQ(hostConnection->LastProcessMode(), prtc_pmProcessModeOn);
}

TEST_F(ControlTest, CompletionWithoutADataConnectionIsNotAwaited) {
  Login();
  Client("RETR file.bin\r\n");
  Server("150 Opening\r\n226 Done\r\n");
  EXPECT_EQ(TakeSent().size(), 2u);
}

// --- memory exhaustion -------------------------------------------------------------------------

// Callbacks that allocate nothing, so that only the library's allocations fail.
struct Recorded {
  char bytes[4096];
  size_t size = 0;
  int32_t sides = 0;  // bit per destination side
} g_recorded;

int32_t PRTC_CALL RecordSendBack(void*, uint32_t, int32_t side, const uint8_t* data, uint32_t length,
                                 uint32_t) {
  if (g_recorded.size + length <= sizeof(g_recorded.bytes)) {
    std::memcpy(g_recorded.bytes + g_recorded.size, data, length);
    g_recorded.size += length;
  }
  g_recorded.sides |= 1 << side;
  return 0;
}

int32_t PRTC_CALL AllowAnalyze(void*, int32_t, void*, uint32_t, uint32_t) { return 0; }

const uint16_t kServerUtf16[] = {'1', '0', '.', '0', '.', '0', '.', '5', 0};
int32_t PRTC_CALL ServerInfo(void*, ConnectionInfoBlock* block) {
  block->plainAddress = kServerUtf16;
  block->plainPort = 21;
  return 0;
}

// Whichever allocation of a process call fails, the chunk still reaches the server, once and
// unchanged, and the connection stays in process mode.
TEST(FtpControlMemory, AllocationFailuresStillDeliverTheChunk) {
  const std::string chunk = "CWD pub/sub\r\nRETR a.txt\r\nPASV\r\nNOO";
  // n = 0 is the run without failure that counts the call's allocations.
  uint64_t allocations = 0;
  for (uint64_t n = 0; n <= allocations; ++n) {
    void* plugin = nullptr;
    prtc_ftp_Init(nullptr, &plugin, nullptr);
    void* connection = nullptr;
    ASSERT_EQ(prtc_ftp_ConnectionInit(plugin, nullptr, &ServerInfo, &connection), 0);
    int32_t result = 0;
    for (const char* line : {"220 Hi\r\n", "220 Hi\r\n"}) {
      prtc_ftp_ConnectionDetect(connection, 2, reinterpret_cast<const uint8_t*>(line),
                                uint32_t(std::strlen(line)), nullptr, &result);
    }
    ASSERT_EQ(result, prtc_dcProtocolDetected);
    g_recorded = Recorded{};
    test::ResetAllocationCount();
    {
      test::AllocationFailureScope failure(n);
      prtc_ftp_ConnectionProcess(connection, 1, reinterpret_cast<const uint8_t*>(chunk.data()),
                                 uint32_t(chunk.size()), &RecordSendBack, &AllowAnalyze);
    }
    if (n == 0) allocations = test::AllocationCount();
    auto* control = static_cast<ProtocollerContext*>(connection);
    EXPECT_EQ(control->m_processMode, prtc_pmProcessModeOn) << n;
    prtc_ftp_ConnectionDone(connection, &RecordSendBack, &AllowAnalyze);  // delivers "NOO" if held
    EXPECT_EQ(std::string(g_recorded.bytes, g_recorded.size), chunk) << n;
    EXPECT_EQ(g_recorded.sides, 1 << 2) << n;
    prtc_ftp_Done(plugin);
  }
  EXPECT_GT(allocations, 3u);
}

// A connection that outlives its plug-in context (against the host contract) still delivers
// and touches none of the context's predictions.
TEST(FtpControlDetached, ConnectionOutlivingItsPluginContextKeepsDelivering) {
  void* plugin = nullptr;
  prtc_ftp_Init(nullptr, &plugin, nullptr);
  void* connection = nullptr;
  ASSERT_EQ(prtc_ftp_ConnectionInit(plugin, nullptr, &ServerInfo, &connection), 0);
  int32_t result = 0;
  for (const char* line : {"220 Hi\r\n", "220 Hi\r\n"}) {
    prtc_ftp_ConnectionDetect(connection, 2, reinterpret_cast<const uint8_t*>(line),
                              uint32_t(std::strlen(line)), nullptr, &result);
  }
  ASSERT_EQ(result, prtc_dcProtocolDetected);
  prtc_ftp_Done(plugin);
  EXPECT_EQ(static_cast<ProtocollerContext*>(connection)->m_pluginContext, nullptr);
  g_recorded = Recorded{};
  const std::vector<std::pair<int32_t, std::string>> dialogue = {
      {1, "PASV\r\n"}, {2, "227 Entering Passive Mode (10,0,0,5,156,64)\r\n"},
      {1, "REST 10\r\n"}, {2, "350 Restarting\r\n"}, {1, "RETR a\r\n"},
      {2, "150 Opening\r\n226 Done\r\n"}};
  std::string expected;
  for (const auto& [direction, bytes] : dialogue) {
    prtc_ftp_ConnectionProcess(connection, direction, reinterpret_cast<const uint8_t*>(bytes.data()),
                               uint32_t(bytes.size()), &RecordSendBack, &AllowAnalyze);
    expected += bytes;
  }
  EXPECT_EQ(prtc_ftp_ConnectionDone(connection, &RecordSendBack, &AllowAnalyze), 0);
  EXPECT_EQ(std::string(g_recorded.bytes, g_recorded.size), expected);
}

// --- connection set-up ------------------------------------------------------------------------

// No connection is created: the host's variable is nulled whatever it held before.
TEST(FtpConnectionInit, HostErrorsAndMissingAddressesWriteNull) {
  host::Host host(PRTC_HOST_API(ftp, prtc_piFtp));
  void* marker = reinterpret_cast<void*>(uintptr_t(0x1234));
  auto init = [&](host::ConnectionInfo info, void** out) {
    host::HostConnection hc(info);
    return prtc_ftp_ConnectionInit(host.PluginContext(), &hc, &::prtc::host::GetConnectionInfoCallback, out);
  };
  void* connection = marker;
  host::ConnectionInfo failing;
  failing.errorResult = 7;
  EXPECT_EQ(init(failing, &connection), 7);
  EXPECT_EQ(connection, nullptr);
  host::ConnectionInfo empty;
  connection = marker;
  EXPECT_EQ(init(empty, &connection), 0);
  EXPECT_EQ(connection, nullptr);
  host::ConnectionInfo portZero;
  portZero.plainAddress = kServer;
  portZero.plainPort = 0;
  connection = marker;
  EXPECT_EQ(init(portZero, &connection), 0);
  EXPECT_EQ(connection, nullptr);
  // A plug-in context of another protocol.
  PluginContext icq(kPluginKindIcq);
  host::ConnectionInfo info;
  info.plainAddress = kServer;
  info.plainPort = 21;
  host::HostConnection hc(info);
  connection = marker;
  EXPECT_EQ(prtc_ftp_ConnectionInit(&icq, &hc, &::prtc::host::GetConnectionInfoCallback, &connection), -1);
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(prtc_ftp_ConnectionDone(nullptr, nullptr, nullptr), -1);
}

TEST(FtpConnectionInit, AddressesComeFromTheExtendedFormThenThePlainOne) {
  struct Case {
    host::ConnectionInfo info;
    std::string address;
    uint16_t port;
  };
  std::vector<Case> cases(3);
  cases[0].info.extendedAddress = "fe80::1";
  cases[0].info.extendedPort = 2121;
  cases[0].info.plainAddress = "10.0.0.1";
  cases[0].info.plainPort = 21;
  cases[0].address = "fe80:0:0:0:0:0:0:1";
  cases[0].port = 2121;
  cases[1].info.extendedAddress = "10.0.0.2";
  cases[1].info.extendedPort = 0;  // unusable: the plain form is taken
  cases[1].info.plainAddress = "10.0.0.1";
  cases[1].info.plainPort = 21;
  cases[1].address = "10.0.0.1";
  cases[1].port = 21;
  cases[2].info.plainAddress = "010.000.000.001";
  cases[2].info.plainPort = 21;
  cases[2].info.externalAddress = "203.0.113.9";
  cases[2].address = "10.0.0.1";
  cases[2].port = 21;
  host::Host host(PRTC_HOST_API(ftp, prtc_piFtp));
  for (const Case& c : cases) {
    host::HostConnection hc(c.info);
    host::ConnectionHandle handle = host.Connect(hc);
    ASSERT_EQ(handle.initStatus, 0);
    auto* control =
        dynamic_cast<FtpControlConnection*>(static_cast<ProtocollerContext*>(handle.connection));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->m_serverAddress, c.address);
    EXPECT_EQ(control->m_serverPort, c.port);
    EXPECT_EQ(control->m_currentUrl.host, c.address);
    EXPECT_EQ(control->m_externalAddress, c.info.externalAddress.value_or(""));
  }
}

TEST(FtpConnectionInit, PredictedConnectionBecomesADataConnection) {
  host::Host host(PRTC_HOST_API(ftp, prtc_piFtp));
  auto* plugin = static_cast<FtpPluginContext*>(host.PluginContext());
  PredictionHandle prediction = plugin->CreatePrediction("10.0.0.5", 40000);
  host::ConnectionInfo info;
  info.plainAddress = "10.0.0.5";
  info.plainPort = 40000;
  host::HostConnection hc(info);
  {
    host::ConnectionHandle handle = host.Connect(hc);
    ASSERT_EQ(handle.initStatus, 0);
    EXPECT_NE(dynamic_cast<FtpDataConnection*>(static_cast<ProtocollerContext*>(handle.connection)),
              nullptr);
    EXPECT_TRUE(plugin->ReadPrediction(prediction).bound);
    EXPECT_EQ(plugin->ConnectionCount(), 1u);
  }
  EXPECT_EQ(plugin->ConnectionCount(), 0u);
  EXPECT_EQ(plugin->PredictionCount(), 1u);  // still held by its creator
  prediction.Reset();
}

}  // namespace
}  // namespace prtc::ftp
