// Command and reply parsing of the FTP control connection.
#include "ftp/command_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prtc::ftp {
namespace {

struct CommandCase {
  std::string line;
  ParseResult result;
  std::string verb = "";                // matched row verb when ParseOk
  std::vector<std::string> arguments = {};
  uint32_t lineLength = 0;
};

class CommandParse : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandParse, ResultVerbArgumentsAndLength) {
  const CommandCase& c = GetParam();
  FtpCommand command;
  ASSERT_EQ(ParseCommand(c.line, &command), c.result) << c.line;
  if (c.result != ParseOk) return;
  EXPECT_EQ(command.Verb(), c.verb);
  ASSERT_EQ(command.arguments.size(), c.arguments.size());
  for (size_t i = 0; i < c.arguments.size(); ++i) EXPECT_EQ(command.arguments[i], c.arguments[i]);
  EXPECT_EQ(command.lineLength, c.lineLength);
  EXPECT_EQ(command.allowedReplies, command.info->allowedReplies);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandParse,
    ::testing::Values(
        CommandCase{"RETR file.txt\r\n", ParseOk, "RETR", {"file.txt"}, 15},
        CommandCase{"RETR\r\n", ParseMalformed},
        CommandCase{"RETR file.txt", ParseIncomplete},
        CommandCase{"RETR ", ParseIncomplete},
        CommandCase{"PWD extra\r\n", ParseMalformed},
        CommandCase{"noop\r\n", ParseOk, "NOOP", {}, 6},
        CommandCase{"XMKD dir\r\n", ParseOk, "MKD", {"dir"}, 10},  // the older name
        CommandCase{"MKDX dir\r\n", ParseOk, "MKD", {"dir"}, 10},
        CommandCase{"CWDX pub\r\n", ParseOk, "CWD", {"pub"}, 10},
        CommandCase{"TYPE E\r\n", ParseMalformed},
        CommandCase{"TYPE L 8\r\n", ParseOk, "TYPE", {"L", "8"}, 10},
        CommandCase{"TYPE A N\r\n", ParseOk, "TYPE", {"A", "N"}, 10},
        CommandCase{"TYPE i\r\n", ParseOk, "TYPE", {"i"}, 8},
        CommandCase{"TYPE L x\r\n", ParseMalformed},
        CommandCase{"TYPE I N\r\n", ParseMalformed},
        CommandCase{"TYPE A N X\r\n", ParseMalformed},
        CommandCase{"PORT 10,0,0,1,4,1\r\n", ParseOk, "PORT", {"10", "0", "0", "1", "4", "1"}, 19},
        CommandCase{"PORT 10,0,0,1,4\r\n", ParseMalformed},
        CommandCase{"PORT 10,0,0,1,4,x\r\n", ParseMalformed},
        CommandCase{"PORT 10,,0,0,1,4,1\r\n", ParseOk, "PORT", {"10", "0", "0", "1", "4", "1"}, 20},
        CommandCase{"STRU r\r\n", ParseOk, "STRU", {"r"}, 8},
        CommandCase{"STRU X\r\n", ParseMalformed},
        CommandCase{"MODE z\r\n", ParseOk, "MODE", {"z"}, 8},
        CommandCase{"MODE Q\r\n", ParseMalformed},
        CommandCase{"REST R1#x\r\n", ParseOk, "REST", {"R1#x"}, 11},
        CommandCase{"REST 1 2\r\n", ParseMalformed},
        CommandCase{"ALLO 100\r\n", ParseOk, "ALLO", {"100"}, 10},
        CommandCase{"ALLO 100 R 20\r\n", ParseOk, "ALLO", {"100", "20"}, 15},
        CommandCase{"ALLO 100 X 20\r\n", ParseMalformed},
        CommandCase{"ALLO 100 R\r\n", ParseMalformed},
        // Runs of spaces are one separator; no empty argument at either end.
        CommandCase{"STOR  a   b \r\n", ParseOk, "STOR", {"a", "b"}, 14},
        CommandCase{"USER\r\n", ParseOk, "USER", {}, 6},
        CommandCase{"EPSV ALL\r\n", ParseOk, "EPSV", {"ALL"}, 10},
        // Shape failures.
        CommandCase{"", ParseBadInput},
        CommandCase{"PWD", ParseBadInput},
        CommandCase{"NOOP", ParseMalformed},             // letters run to the end
        CommandCase{"NOOP\r", ParseIncomplete},          // a CR separates or ends the line
        CommandCase{"NOOPX\r\n", ParseMalformed},        // five letters
        CommandCase{"NO\r\n", ParseMalformed},           // two letters
        CommandCase{"1234 x\r\n", ParseMalformed},
        CommandCase{"NOOP\tx\r\n", ParseMalformed},      // NOOP takes no argument
        CommandCase{"XYZW\r\n", ParseMalformed},
        // The line ends at a line feed, CRs before it or not; the verb ends at any blank.
        CommandCase{"RETR a\n", ParseOk, "RETR", {"a"}, 7},
        CommandCase{"RETR a\r\r\n", ParseOk, "RETR", {"a"}, 9},
        CommandCase{"RETR\ta\r\n", ParseOk, "RETR", {"a"}, 8},
        CommandCase{"retr\va b\fc\r\n", ParseOk, "RETR", {"a", "b", "c"}, 12},
        CommandCase{"RETR\ra\r\n", ParseOk, "RETR", {"a"}, 8},
        CommandCase{"ZZZZ x\r\n", ParseMalformed}));

TEST(CommandParse, ArgumentTextRunsToTheLineEnd) {
  FtpCommand command;
  // From the byte after the first separator: the servers open " my dir/sub" here.
  const std::string line = "CWD  my dir/sub\r\nNOOP\r\n";
  ASSERT_EQ(ParseCommand(line, &command), ParseOk);
  EXPECT_EQ(command.argumentText, " my dir/sub");
  EXPECT_EQ(command.lineLength, 17u);
  EXPECT_EQ(command.start, line.data());
  EXPECT_EQ(command.verbLength, 3u);
  ASSERT_EQ(ParseCommand("PASV\r\n", &command), ParseOk);
  EXPECT_TRUE(command.argumentText.empty());
}

TEST(CommandParse, IncompleteStartsAreOnlyCommandPrefixes) {
  EXPECT_TRUE(IsIncompleteCommandStart("R"));
  EXPECT_TRUE(IsIncompleteCommandStart("RETR"));
  EXPECT_TRUE(IsIncompleteCommandStart("NOOP\r"));
  EXPECT_FALSE(IsIncompleteCommandStart(""));
  EXPECT_FALSE(IsIncompleteCommandStart("RETRX"));
  EXPECT_FALSE(IsIncompleteCommandStart("\r\n"));
  EXPECT_FALSE(IsIncompleteCommandStart("1"));
  EXPECT_FALSE(IsIncompleteCommandStart("AB\r\n"));
  EXPECT_TRUE(IsIncompleteResponseStart("22"));
  EXPECT_FALSE(IsIncompleteResponseStart("2x"));
  EXPECT_FALSE(IsIncompleteResponseStart(""));
}

struct ResponseCase {
  std::string data;
  ParseResult result;
  uint16_t code = 0;
  std::string text = "";
  uint32_t length = 0;
};

class ResponseParse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseParse, CodeTextAndLength) {
  const ResponseCase& c = GetParam();
  FtpResponse response;
  ASSERT_EQ(ParseResponse(c.data, &response), c.result) << c.data;
  if (c.result != ParseOk) return;
  EXPECT_EQ(response.code, c.code);
  EXPECT_EQ(std::string(response.text), c.text);
  EXPECT_EQ(response.text.data() == nullptr, c.text.empty());
  EXPECT_EQ(response.replyLength, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResponseParse,
    ::testing::Values(
        ResponseCase{"220 Ready\r\n", ParseOk, 220, "Ready\r\n", 11},
        ResponseCase{"230-Welcome\r\n230 OK\r\n", ParseOk, 230, "OK\r\n", 21},
        ResponseCase{"230-Welcome\r\n", ParseIncomplete},
        // Continuation lines may start with the code and a hyphen; only code and space end it.
        ResponseCase{"220-Hi\r\n220-more\r\n", ParseIncomplete},
        ResponseCase{"220-Hi\r\n220-more\r\n 220 indented\r\n220x\r\n220 Ready\r\n", ParseOk, 220,
                     "Ready\r\n", 50},
        ResponseCase{"230-Welcome\r\n23", ParseIncomplete},
        ResponseCase{"220 Ready", ParseIncomplete},
        ResponseCase{"22x Hi\r\n", ParseMalformed},
        ResponseCase{"220\r\n", ParseMalformed},
        ResponseCase{"22", ParseBadInput},
        ResponseCase{"200    \r\n", ParseOk, 200, "", 9},
        ResponseCase{"150 Opening\r\n226 Done\r\n", ParseOk, 150, "Opening\r\n", 13},
        // A line feed without a CR ends a line too.
        ResponseCase{"220 Ready\n", ParseOk, 220, "Ready\n", 10},
        ResponseCase{"230-a\n230 b\n", ParseOk, 230, "b\n", 12},
        // A continuation line with the code and a hyphen does not end the reply.
        ResponseCase{"211-a\r\n211-b\r\n211 c\r\n", ParseOk, 211, "c\r\n", 21}));

TEST(ReplyAllowed, ListMembership) {
  const FtpCommandInfo* retr = FindCommand("RETR");
  ASSERT_NE(retr, nullptr);
  EXPECT_TRUE(IsReplyAllowed(retr->allowedReplies, 150));
  EXPECT_TRUE(IsReplyAllowed(retr->allowedReplies, 530));  // the last entry
  EXPECT_FALSE(IsReplyAllowed(retr->allowedReplies, 227));
  EXPECT_FALSE(IsReplyAllowed(retr->allowedReplies, 0));
  EXPECT_FALSE(IsReplyAllowed(nullptr, 150));
  const uint16_t empty[] = {0};
  EXPECT_FALSE(IsReplyAllowed(empty, 150));
  EXPECT_TRUE(IsReplyAllowed(GreetingReplies(), 220));
}

TEST(CommandTable, LookupOrderAndTerminator) {
  size_t rows = 0;
  for (const FtpCommandInfo* row = kCommandTable; !row->verb.empty(); ++row) ++rows;
  EXPECT_EQ(rows, 42u);
  EXPECT_EQ(FindCommand("HELL")->verb, "HELL");
  EXPECT_EQ(FindCommand("epRt")->verb, "EPRT");
  EXPECT_EQ(FindCommand("XPWD")->verb, "PWD");
  EXPECT_EQ(FindCommand("xcup")->verb, "CDUP");
  EXPECT_EQ(FindCommand("XCWD")->verb, "CWD");
  EXPECT_EQ(FindCommand("XRETR"), nullptr);
  EXPECT_EQ(FindCommand("XRET"), nullptr);
  EXPECT_EQ(FindCommand("RM"), nullptr);
}

struct PassiveCase {
  std::string text;
  bool ok;
  std::string host = "";
  uint16_t port = 0;
};

class PassiveAddress : public ::testing::TestWithParam<PassiveCase> {};

TEST_P(PassiveAddress, HostAndPort) {
  const PassiveCase& c = GetParam();
  std::string host = "unchanged";
  uint16_t port = 7;
  ASSERT_EQ(ParsePassiveAddress(c.text, &host, &port), c.ok) << c.text;
  if (!c.ok) return;
  EXPECT_EQ(host, c.host);
  EXPECT_EQ(port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassiveAddress,
    ::testing::Values(
        PassiveCase{"Entering Passive Mode (192,168,001,002,19,137)\r\n", true, "192.168.001.002", 5001},
        PassiveCase{"=10,0,0,5,4,1", true, "10.0.0.5", 1025},
        // Numbers are not range-tested; the port is kept to 16 bits.
        PassiveCase{"(300,1,1,1,999,999)\r\n", true, "300.1.1.1", uint16_t((999 * 256 + 999) & 0xFFFF)},
        // A failed attempt moves on to the next digit position.
        PassiveCase{"Mode 1234 (10,0,0,1,0,21)", true, "10.0.0.1", 21},
        PassiveCase{"Entering Passive Mode (10,0,0,1,4)\r\n", false},
        PassiveCase{"(10,0,0,1,4,x)", false},
        PassiveCase{"(10,0,,1,4,1)", false},
        PassiveCase{"no digits at all", false},
        PassiveCase{"", false}));

struct ExtendedCase {
  std::string text;
  bool passive;
  bool ok;
  std::string address = "";
  uint16_t port = 0;
  bool ipv6 = false;
};

class ExtendedAddressParse : public ::testing::TestWithParam<ExtendedCase> {};

TEST_P(ExtendedAddressParse, AddressPortFamily) {
  const ExtendedCase& c = GetParam();
  ExtendedAddress address;
  address.address = "10.0.0.9";  // the control connection's server for 229 replies
  ASSERT_EQ(ParseExtendedAddress(c.text, &address, c.passive), c.ok) << c.text;
  if (!c.ok) return;
  EXPECT_EQ(address.address, c.address);
  EXPECT_EQ(address.port, c.port);
  EXPECT_EQ(address.ipv6, c.ipv6);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtendedAddressParse,
    ::testing::Values(
        ExtendedCase{"|2|fe80::0001:0|5282|", false, true, "fe80:0:0:0:0:0:1:0", 5282, true},
        ExtendedCase{"|2|FE80::1|123|", false, true, "FE80:0:0:0:0:0:0:1", 123, true},
        ExtendedCase{"|2|::|123|", false, true, "0:0:0:0:0:0:0:0", 123, true},
        ExtendedCase{"|1|010.000.000.001|21|", false, true, "10.0.0.1", 21, false},
        ExtendedCase{"Entering Extended Passive Mode (|||6446|)", true, true, "10.0.0.9", 6446, true},
        ExtendedCase{"(|||65535|)", true, true, "10.0.0.9", 65535, true},
        ExtendedCase{"(|||65536|)", true, false},
        ExtendedCase{"(|||6446|", true, false},           // no closing parenthesis
        ExtendedCase{"(|||644a|)", true, false},
        ExtendedCase{"|3|10.0.0.1|21|", false, false},     // unknown family
        ExtendedCase{"|1|10.0.1|21|", false, false},       // IPv4 needs four parts (and 7 chars)
        ExtendedCase{"|1|10.0.0.1.5|21|", false, false},
        ExtendedCase{"|2|fe80::1::2|21|", false, false},   // two gaps
        ExtendedCase{"|2|1:2:3:4:5:6:7:8:9|21|", false, false},
        ExtendedCase{"|2|fe80::g|21|", false, false},
        ExtendedCase{"|2|fe80::1|123456|", false, false},
        ExtendedCase{"|2|fe80::1|", false, false},         // no port field
        ExtendedCase{"", false, false}));

TEST(Decimal, LeadingDigitsAtMostNineteen) {
  size_t consumed = 0;
  EXPECT_EQ(ReadDecimal("123abc", &consumed), 123u);
  EXPECT_EQ(consumed, 3u);
  EXPECT_EQ(ReadDecimal("abc", &consumed), 0u);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(ReadDecimal("12345678901234567890", &consumed), 1234567890123456789u);
  EXPECT_EQ(consumed, 19u);
}

}  // namespace
}  // namespace prtc::ftp
