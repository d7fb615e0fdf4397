// The FTP command and reply parsers on arbitrary bytes. The first byte picks what the rest is
// read as: a command line (as it is and in its Telnet reading), a reply, a PASV reply text, an
// EPSV reply text or an EPRT argument.
// Checks: every view a parser returns lies inside the input, a complete line or reply fits it,
// and an incomplete start is never a complete command or reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/command_parser.h"
#include "ftp/telnet_line.h"

namespace {

void Inside(std::string_view view, std::string_view input) {
  if (view.data() == nullptr) {
    if (!view.empty()) std::abort();
    return;
  }
  if (view.data() < input.data() || view.data() + view.size() > input.data() + input.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace prtc::ftp;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      FtpCommand command;
      const ParseResult result = ParseCommand(input, &command);
      if (result == ParseOk) {
        if (command.lineLength > input.size() || command.start != input.data()) std::abort();
        if (command.verbLength > command.lineLength) std::abort();
        for (std::string_view argument : command.arguments) Inside(argument, input);
        Inside(command.argumentText, input);
        if (IsIncompleteCommandStart(input)) std::abort();
      }
      // The Telnet reading of the line, then the command in it.
      std::string line;
      ReadTelnetLine(input, &line);
      if (line.size() > input.size() || line.find('\0') != std::string::npos) std::abort();
      if (ParseCommandLine(line, &command) == ParseOk) {
        for (std::string_view argument : command.arguments) Inside(argument, line);
        Inside(command.argumentText, line);
      }
      break;
    }
    case 1: {
      FtpResponse response;
      const ParseResult result = ParseResponse(input, &response);
      if (result == ParseOk) {
        if (response.replyLength > input.size()) std::abort();
        Inside(response.text, input);
        if (IsIncompleteResponseStart(input)) std::abort();
      }
      break;
    }
    case 2: {
      std::string host;
      uint16_t port = 0;
      ParsePassiveAddress(input, &host, &port);
      break;
    }
    default: {
      ExtendedAddress address;
      address.address = "192.0.2.1";
      ParseExtendedAddress(input, &address, data[0] % 5 == 3);
      size_t consumed = 0;
      ReadDecimal(input, &consumed);
      if (consumed > input.size()) std::abort();
      break;
    }
  }
  return 0;
}
