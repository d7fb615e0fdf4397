// The FTP prediction base: lookups, candidates, holders, file ids, ranges, markers, the pause.
#include "ftp/prediction_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frame/protocoller_context.h"
#include "platform/clock.h"

namespace prtc::ftp {
namespace {

TEST(PredictionBase, CreateRefusesEmptyHostAndPortZero) {
  FtpPluginContext context;
  EXPECT_EQ(context.CreatePrediction("", 20).get(), nullptr);
  EXPECT_EQ(context.CreatePrediction("10.0.0.1", 0).get(), nullptr);
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);
  ASSERT_NE(p, nullptr);
  const PredictionSnapshot s = context.ReadPrediction(p);
  EXPECT_EQ(s.type, 0x11);
  EXPECT_EQ(s.structure, 0);
  EXPECT_EQ(s.mode, 0);
  EXPECT_EQ(s.holders, 1);
  EXPECT_FALSE(s.done);
  EXPECT_EQ(context.PredictionCount(), 1u);
  EXPECT_EQ(context.m_kind, kPluginKindFtp);
}

TEST(PredictionBase, FindMatchesHostIgnoringCasePortPidAndBinding) {
  FtpPluginContext context;
  PredictionHandle a = context.CreatePrediction("Host.Example", 2000);
  PredictionHandle b = context.CreatePrediction("10.0.0.2", 3000);
  context.SetClientPid(b, 77);
  int32_t state = -1;
  EXPECT_EQ(context.FindPrediction("host.example", 2000, 0, true, &state), a);
  EXPECT_EQ(state, kFoundRegular);
  EXPECT_EQ(context.FindPrediction("host.exampl", 2000, 0, true, &state), nullptr);
  EXPECT_EQ(state, kFoundNothing);
  EXPECT_EQ(context.FindPrediction("10.0.0.2", 3000, 0, true, &state), nullptr);  // pid differs
  EXPECT_EQ(context.FindPrediction("10.0.0.2", 3000, 77, true, &state), b);
  EXPECT_EQ(context.FindPrediction("10.0.0.2", 0, 77, false, &state), b);  // port 0: any port
  EXPECT_EQ(context.FindPrediction("10.0.0.2", 0, 77, true, &state), nullptr);
  EXPECT_EQ(context.FindPrediction("", 3000, 77, false, &state), nullptr);
  context.BindPrediction(b);
  EXPECT_EQ(context.FindPrediction("10.0.0.2", 3000, 77, true, &state), nullptr);
  EXPECT_EQ(context.FindPrediction("10.0.0.2", 3000, 77, false, &state), b);
}

TEST(PredictionBase, Ipv4TextsCompareWithoutLeadingZeros) {
  EXPECT_EQ(NormalizeHostText("192.168.001.002"), "192.168.1.2");
  EXPECT_EQ(NormalizeHostText("010.000.000.000"), "10.0.0.0");
  EXPECT_EQ(NormalizeHostText("fe80:0:0:0:0:0:0:1"), "fe80:0:0:0:0:0:0:1");
  EXPECT_EQ(NormalizeHostText("1.2.3"), "1.2.3");
  EXPECT_EQ(NormalizeHostText("host01.example"), "host01.example");
  FtpPluginContext context;
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);
  context.SetAddress(p, "192.168.001.002", 5001);
  int32_t state = 0;
  EXPECT_EQ(context.FindPrediction("192.168.1.2", 5001, 0, true, &state), p);
  EXPECT_EQ(context.FindPrediction("192.168.01.02", 5001, 0, true, &state), p);
}

TEST(PredictionBase, WritesToABoundPredictionGoToItsCandidateUntilCommitted) {
  FtpPluginContext context;
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);
  context.SetTransferParameters(p, kUnset, kTypeImage, kModeBlock, 0);
  context.BindPrediction(p);
  context.SetAddress(p, "10.0.0.1", 4000);
  context.SetTransferParameters(p, kStructureRecord, kUnset, kUnset, 0);
  PredictionSnapshot s = context.ReadPrediction(p);
  EXPECT_TRUE(s.hasCandidate);
  EXPECT_EQ(s.port, 20);
  EXPECT_EQ(s.structure, kStructureFile);

  // A connection to the candidate's address finds the owner through the candidate.
  int32_t state = 0;
  EXPECT_EQ(context.FindPrediction("10.0.0.1", 4000, 0, true, &state), p);
  EXPECT_EQ(state, kFoundCandidate);

  // The transfer ends: reset keeping the transfer parameters, then commit.
  context.ResetPredictionLocked(p, false, true);
  s = context.ReadPrediction(p);
  EXPECT_FALSE(s.hasCandidate);
  EXPECT_TRUE(s.done);
  EXPECT_FALSE(s.bound);
  EXPECT_EQ(s.host, "10.0.0.1");
  EXPECT_EQ(s.port, 4000);
  EXPECT_EQ(s.structure, kStructureRecord);
  EXPECT_EQ(s.type, kTypeImage);  // kept across the reset, not set in the candidate
  EXPECT_EQ(s.mode, kModeBlock);
  EXPECT_EQ(context.FindPrediction("10.0.0.1", 4000, 0, true, &state), p);
  EXPECT_EQ(state, kFoundRegular);

  // A reset that does not keep them (after REIN) restores the defaults.
  context.ResetPredictionLocked(p, true, false);
  s = context.ReadPrediction(p);
  EXPECT_EQ(s.type, 0x11);
  EXPECT_EQ(s.mode, kModeStream);
}

TEST(PredictionBase, UrlAndOffsetGoToThePredictionAndItsCandidate) {
  FtpPluginContext context;
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);
  context.BindPrediction(p);
  context.SetAddress(p, "", 4000);  // creates the candidate
  context.SetUrlAndOffset(p, 100, "10.0.0.1/a.txt");
  EXPECT_EQ(context.GetUrl(p), "10.0.0.1/a.txt");
  context.SetUrlAndOffset(p, -1, "");
  EXPECT_EQ(context.ReadPrediction(p).startOffset, 100);
  context.ResetPredictionLocked(p, false, true);  // committed: the candidate had both
  const PredictionSnapshot s = context.ReadPrediction(p);
  EXPECT_EQ(s.url, "10.0.0.1/a.txt");
  EXPECT_EQ(s.startOffset, 100);
}

// Holders are counted: the prediction survives until the last of them releases it, however
// many data connections have held it over time.
TEST(PredictionBase, LastHolderDestroys) {
  FtpPluginContext context;
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);  // control connection
  int32_t state = 0;
  for (int transfer = 0; transfer < 3; ++transfer) {
    PredictionHandle data = context.AcquirePrediction("10.0.0.1", 20, 0, &state);  // data connection
    ASSERT_EQ(data.get(), p.get());
    context.BindPrediction(p);
    EXPECT_EQ(context.ReadPrediction(p).holders, 2);
    context.FinishTransfer(data);
    context.SetAddress(p, "10.0.0.1", 20);
    data.Reset();
    ASSERT_EQ(context.PredictionCount(), 1u);
  }
  // The data connection may also outlive the control connection.
  PredictionHandle data = context.AcquirePrediction("10.0.0.1", 20, 0, &state);
  ASSERT_EQ(data.get(), p.get());
  p.Reset();  // control connection first
  EXPECT_EQ(context.PredictionCount(), 1u);
  PredictionHandle moved = std::move(data);
  EXPECT_EQ(data.get(), nullptr);
  EXPECT_EQ(context.PredictionCount(), 1u);
  moved.Reset();
  EXPECT_EQ(context.PredictionCount(), 0u);
}

// Transfers of one file under way share its id when either of them is REST-ed (pieces fetched
// in parallel); two plain transfers of one URL are two files.
TEST(PredictionBase, FileIdsAreSharedByOverlappingRestartedTransfers) {
  FtpPluginContext context;
  PredictionHandle a = context.CreatePrediction("10.0.0.1", 20);
  PredictionHandle b = context.CreatePrediction("10.0.0.1", 30);
  PredictionHandle c = context.CreatePrediction("10.0.0.1", 40);
  PredictionHandle d = context.CreatePrediction("10.0.0.1", 50);
  for (PredictionContext* p : {a.get(), b.get(), c.get(), d.get()}) context.SetUrlAndOffset(p, -1, "10.0.0.1/f.bin");
  // The REST-ed piece c starts first: it finds no transfer under way and takes a new id.
  context.SetShareFileId(c, true);
  EXPECT_TRUE(context.AssignFileId(c));
  EXPECT_EQ(context.GetFileId(c), 2u);
  // The plain piece a joins it; so does the REST-ed piece d.
  EXPECT_FALSE(context.AssignFileId(a));
  EXPECT_EQ(context.GetFileId(a), 2u);
  context.SetShareFileId(d, true);
  EXPECT_FALSE(context.AssignFileId(d));
  EXPECT_EQ(context.GetFileId(d), 2u);
  // Once the transfers have ended (their predictions reset), the file is a new one.
  for (PredictionContext* p : {a.get(), c.get(), d.get()}) context.ResetPredictionLocked(p, false, true);
  context.SetUrlAndOffset(b, -1, "10.0.0.1/f.bin");
  context.SetShareFileId(b, true);
  EXPECT_TRUE(context.AssignFileId(b));
  EXPECT_EQ(context.GetFileId(b), 3u);
  // Two plain transfers of the same URL at once are two files.
  context.SetUrlAndOffset(a, -1, "10.0.0.1/g.bin");
  context.SetUrlAndOffset(c, -1, "10.0.0.1/g.bin");
  EXPECT_TRUE(context.AssignFileId(a));
  EXPECT_TRUE(context.AssignFileId(c));
  EXPECT_NE(context.GetFileId(a), context.GetFileId(c));
}

TEST(PredictionBase, MarkersCompareIgnoringCaseAndReplace) {
  FtpPluginContext context;
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);
  EXPECT_EQ(context.FindMarkerOffset(p, "R1"), -1);
  context.SetMarkerOffset(p, "R1", 1000);
  context.SetMarkerOffset(p, "R2", 2000);
  context.SetMarkerOffset(p, "r1", 1500);
  EXPECT_EQ(context.FindMarkerOffset(p, "R1"), 1500);
  EXPECT_EQ(context.FindMarkerOffset(p, "r2"), 2000);
  EXPECT_EQ(context.FindMarkerOffset(nullptr, "R1"), -1);
  context.ResetPredictionLocked(p, false, true);  // markers are kept by the reset
  EXPECT_EQ(context.FindMarkerOffset(p, "R2"), 2000);
}

TEST(PredictionBase, WaitReturnsAtOnceWithoutAnEnabledOrActivePause) {
  FtpPluginContext context;
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);
  EXPECT_EQ(context.WaitForDataConnection(nullptr), kWaitNotEnabled);
  context.ActivatePause(p);
  EXPECT_EQ(context.WaitForDataConnection(p), kWaitNotEnabled);  // never enabled
  context.FinishTransfer(p);
  context.BindPrediction(p);
  EXPECT_EQ(context.WaitForDataConnection(p), kWaitCompleted);  // enabled, not active
  context.DisablePause(p);
  EXPECT_EQ(context.WaitForDataConnection(p), kWaitNotEnabled);
}

TEST(PredictionBase, WaitEndsWhenTheDataConnectionFinishes) {
  FtpPluginContext context;
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);
  context.BindPrediction(p);
  context.ActivatePause(p);
  std::atomic<bool> ended{false};
  std::thread dataConnection([&] {
    platform::SleepMs(120);
    ended = true;
    context.FinishTransfer(p);
  });
  EXPECT_EQ(context.WaitForDataConnection(p), kWaitCompleted);
  EXPECT_TRUE(ended.load());
  dataConnection.join();
}

TEST(PredictionBase, WaitIsBoundedByTheSetting) {
  FtpPluginContext context;
  EXPECT_EQ(context.m_dataWaitTimeoutMs.load(), 300000u);
  context.m_dataWaitTimeoutMs = 80;
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);
  context.BindPrediction(p);
  context.ActivatePause(p);
  const uint64_t start = platform::MonotonicMs();
  EXPECT_EQ(context.WaitForDataConnection(p), kWaitTimedOut);
  const uint64_t waited = platform::MonotonicMs() - start;
  EXPECT_GE(waited, 80u);
  EXPECT_LT(waited, 5000u);
}

TEST(PredictionBase, CandidateCommitWaitEndsOnCommitOrTimeout) {
  FtpPluginContext context;
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);
  context.BindPrediction(p);
  context.SetAddress(p, "10.0.0.1", 4000);
  EXPECT_FALSE(context.WaitForCandidateCommit(p, 60));
  std::thread dataConnection([&] {
    platform::SleepMs(60);
    context.ResetPredictionLocked(p, false, true);
  });
  EXPECT_TRUE(context.WaitForCandidateCommit(p, 5000));
  dataConnection.join();
}

class ListedConnection : public ProtocollerContext {
 public:
  explicit ListedConnection(PluginContext* context)
      : ProtocollerContext(nullptr, context, LogChannel::Ftp) {}
  int32_t DetectProcedure(int32_t, const uint8_t*, uint32_t, int32_t*, bool) override { return 0; }
  ProcessOutcome Work(const uint8_t*, uint32_t) override { return ProcessOutcome::kDone; }
};

TEST(PredictionBase, DestroyingTheContextDetachesItsConnections) {
  auto context = std::make_unique<FtpPluginContext>();
  ListedConnection a(context.get());
  ListedConnection b(context.get());
  context->AddConnection(&a);
  context->AddConnection(&b);
  context->AddConnection(&a);
  context->RemoveConnection(&a);  // every occurrence
  EXPECT_EQ(context->ConnectionCount(), 1u);
  context->AddConnection(&a);
  context->CreatePrediction("10.0.0.1", 20);
  context.reset();
  EXPECT_EQ(a.m_pluginContext, nullptr);
  EXPECT_EQ(b.m_pluginContext, nullptr);
}

TEST(PredictionBase, DumpNamesTheFields) {
  FtpPluginContext context;
  PredictionHandle p = context.CreatePrediction("10.0.0.1", 20);
  context.SetTransferParameters(p, kStructureRecord, kTypeEbcdic | kTypeTelnet, kModeDeflate, 0);
  const std::string dump = FtpPluginContext::DumpPrediction(p);
  EXPECT_NE(dump.find("Remote host: 10.0.0.1:20"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Structure: R"), std::string::npos);
  EXPECT_NE(dump.find("Type: ET"), std::string::npos);
  EXPECT_NE(dump.find("Mode: G"), std::string::npos);
  EXPECT_NE(context.DumpPredictionsBase().find("PredictionCtx: 0x"), std::string::npos);
}

}  // namespace
}  // namespace prtc::ftp
