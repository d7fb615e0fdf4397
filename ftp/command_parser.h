#pragma once
// Pure parsers of the FTP control connection: one command line, one (possibly multi-line)
// reply, the reply-code check, and the address arguments of PASV replies and EPSV/EPRT.
// They read only the bytes they are given and return views into them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/command_table.h"

namespace prtc::ftp {

enum ParseResult : int32_t {
  ParseOk = 0,          // a complete, well-formed line or reply
  ParseIncomplete = 1,  // well-formed so far; its CR LF has not arrived
  ParseMalformed = 2,   // not a command or reply of the expected shape
  ParseBadInput = 3,    // no data, or fewer than 4 bytes
};

struct FtpCommand {
  const char* start = nullptr;
  uint32_t verbLength = 0;               // length of the verb as written (3 or 4)
  const FtpCommandInfo* info = nullptr;  // the matched row; info->verb is the upper-case verb
  std::vector<std::string_view> arguments;
  const uint16_t* allowedReplies = nullptr;
  // From the byte after the verb's separator to the line end (the path a server opens);
  // empty without arguments.
  std::string_view argumentText;
  uint32_t lineLength = 0;  // up to and including the line feed

  std::string_view Verb() const { return info != nullptr ? info->verb : std::string_view(); }
};

struct FtpResponse {
  uint16_t code = 0;
  // From the first non-blank byte after the code of the last line through the final CR LF;
  // empty (null data) when the line has no text.
  std::string_view text;
  uint32_t replyLength = 0;  // up to and including the final CR LF
};

struct ExtendedAddress {
  std::string address;  // in: the address a 229 reply refers to; out: the address
  uint16_t port = 0;
  bool ipv6 = false;
};

// `out` is reused: its argument list keeps its capacity.
// A command line without its line end, as the Telnet reading of the line leaves it: a verb of
// 3 or 4 letters ended by a separator (space, tab, VT, FF, CR or LF) or the end, then arguments
// between separators.
ParseResult ParseCommandLine(std::string_view line, FtpCommand* out);
// The first line of `data`: up to a line feed, with or without CRs before it; no Telnet
// reading. Without a line feed: incomplete when a known verb and a separator have arrived.
ParseResult ParseCommand(std::string_view data, FtpCommand* out);
// A reply whose lines end at a line feed, with or without a CR before it.
ParseResult ParseResponse(std::string_view data, FtpResponse* out);
bool IsReplyAllowed(const uint16_t* allowedReplies, uint16_t code);
// The address of a 227 reply text: host as written ("192.168.001.002"), port fifth*256+sixth.
bool ParsePassiveAddress(std::string_view text, std::string* host, uint16_t* port);
// The argument of EPRT (passive false) or the text of a 229 reply (passive true).
bool ParseExtendedAddress(std::string_view text, ExtendedAddress* address, bool passive);

// True when `data` (no CR LF in it) may still become a command once more bytes arrive: up to
// four letters, optionally followed by a CR at the very end. A process call holds such a
// remainder back instead of letting it pass unchecked.
bool IsIncompleteCommandStart(std::string_view data);
// The same for a reply: fewer than four bytes, all decimal digits.
bool IsIncompleteResponseStart(std::string_view data);

// A decimal number by the rule of the PASV parser: the leading digits (at most 19 are looked
// at); `consumed` receives how many were used (0: not a number).
uint64_t ReadDecimal(std::string_view text, size_t* consumed);

}  // namespace prtc::ftp
