#pragma once
// The FTP commands the control connection understands, with the reply codes that can answer
// each of them and their argument-count rules. A constant of the library.
#include <cstdint>
#include <string_view>

namespace prtc::ftp {

struct FtpCommandInfo {
  std::string_view verb;           // 3 or 4 upper-case letters; empty ends the table
  const uint16_t* allowedReplies;  // ended by 0
  uint8_t minArguments;
  bool exactCount;                 // the argument count must equal minArguments
};

// The table in lookup order, ended by a row with an empty verb.
extern const FtpCommandInfo kCommandTable[];

// The first row whose verb is not longer than `verb` and equals it over the row verb's length,
// ignoring case ("CWDX" finds CWD). XCWD, XCUP, XPWD, XMKD and XRMD find CWD, CDUP, PWD, MKD
// and RMD. Null when no row matches.
const FtpCommandInfo* FindCommand(std::string_view verb);

// Replies a fresh control connection expects: those of the greeting row "HELL".
const uint16_t* GreetingReplies();

}  // namespace prtc::ftp
