// The YMSG packet loop through the exported entry points: holding back, malformed data, and
// the rewritten packets after a changing verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/yahoo/ymsg_packets.h"

namespace prtc::yahoo {
namespace {

using namespace test;

// Cuts a delivered stream into packets, each complete with pairs that parse.
std::vector<PacketInfo> SplitPackets(const std::string& stream, std::vector<std::string>& packets) {
  std::vector<PacketInfo> infos;
  std::string_view rest(stream);
  while (!rest.empty()) {
    PacketInfo info;
    EXPECT_EQ(CheckYmsgPacket(reinterpret_cast<const uint8_t*>(rest.data()), uint32_t(rest.size()), &info, true),
              PacketCheck::kComplete);
    const size_t length = kHeaderSize + info.bodyLength;
    if (length > rest.size()) break;
    packets.emplace_back(rest.substr(0, length));
    infos.push_back(info);
    rest.remove_prefix(length);
  }
  return infos;
}

TEST(YahooRewrite, TextsGrowAndShrinkWithTheBodyLength) {
  struct Case {
    const char* what;
    std::string from;
    std::string to;
  };
  const std::vector<Case> cases = {
      {"longer", "secret", "[removed by policy]"},
      {"shorter", "a secret plan", "-"},
      {"element inside a record", "Ann", "Annabelle"},
      {"same size", "secret", "SECRET"},
  };
  const std::string message = Ymsg(0x06, {{"1", "me"}, {"5", "you"}, {"14", "a secret plan"}});
  const std::string details = Ymsg(0xD3, {{"280", "<yi>a1</yi><fn>Ann</fn><ln>secret</ln>"}, {"5", "me"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    YahooSession session;
    session.policy->AddReplacement(c.from, c.to);
    // The packets are worked on where the host has them; its chunk stays as it gave it.
    const std::string chunk = message + details;
    session.Send(1, chunk);
    EXPECT_EQ(chunk, message + details);
    auto replaced = [&](std::string text) {
      for (size_t at = text.find(c.from); at != std::string::npos; at = text.find(c.from, at + c.to.size()))
        text.replace(at, c.from.size(), c.to);
      return text;
    };
    std::vector<std::string> packets;
    const std::vector<PacketInfo> infos = SplitPackets(session.connection.Delivered(2), packets);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], Ymsg(0x06, {{"1", "me"}, {"5", "you"}, {"14", replaced("a secret plan")}}));
    EXPECT_EQ(packets[1], Ymsg(0xD3, {{"280", replaced("<yi>a1</yi><fn>Ann</fn><ln>secret</ln>")}, {"5", "me"}}));
    EXPECT_EQ(infos[1].pairs.size(), 2u);
  }
}

TEST(YahooProcessing, CompletePacketsGoOnAndOnlyTheCutOneIsHeldBack) {
  YahooSession session;
  const std::string one = Ymsg(0x06, {{"14", "one"}});
  const std::string two = Ymsg(0x06, {{"14", "two"}});
  session.Send(2, one + two.substr(0, 25));
  EXPECT_EQ(session.connection.Delivered(1), one);
  session.Send(2, two.substr(25));
  EXPECT_EQ(session.connection.Delivered(1), one + two);
  EXPECT_EQ(session.Requests().size(), 2u);  // each packet once
}

TEST(YahooProcessing, MalformedOrBadKeyPacketEndsTheLoop) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no separators", RawPacket(0x06, "garbage", 7)},
      {"key with a non-digit", Ymsg(0x06, {{"x14", "hidden"}})},
      {"value at the end of a complete packet", RawPacket(0x06, "14" + kSep, 4)},
  };
  for (const auto& [what, bad] : cases) {
    SCOPED_TRACE(what);
    YahooSession session;
    const std::string first = Ymsg(0x06, {{"14", "seen"}});
    const std::string last = Ymsg(0x06, {{"14", "unseen"}});
    session.Send(1, first + bad + last);
    EXPECT_EQ(session.connection.Delivered(2), first + bad + last);
    ASSERT_EQ(session.Requests().size(), 1u);
    EXPECT_EQ(session.Requests()[0].fields[0].text, "seen");
    EXPECT_EQ(session.Context().m_passCounter, 1);
  }
}

}  // namespace
}  // namespace prtc::yahoo
