#pragma once
// The Telnet reading of a control-connection line (the control connection runs Telnet): the
// command a server executes from the bytes a client sent.
#include <string>
#include <string_view>

namespace prtc::ftp {

// Writes into `out` the text of `line` (one line, its line feed at the end or missing) as the
// most tolerant common server reads it: Telnet command sequences (IAC with a command byte,
// IAC WILL/WONT/DO/DONT with their option byte) are dropped, IAC IAC is the byte 0xFF, CR NUL
// is a CR, an IAC before a byte that is no Telnet command is dropped; the text ends at the first
// NUL (servers open paths as C strings), and the CRs before the line feed are removed.
// `out` keeps its capacity between lines.
void ReadTelnetLine(std::string_view line, std::string* out);

}  // namespace prtc::ftp
