// Command-line handling the host tools share: the shared library, the protocol order, the FTP
// connection information and the policy rules, with one way of reporting usage errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/protocol_api.h"
#include "protocol_table.h"
#include "replay_connection.h"
#include "replay_policy.h"

namespace prtc::replay {

// Prints "<program>: <text>" and a pointer to --help on stderr, then exits with `exitCode`.
[[noreturn]] void UsageError(const std::string& program, int exitCode, const std::string& text);

// Walks a tool's arguments; a missing or malformed value is a usage error.
class CommandLine {
 public:
  CommandLine(std::string program, int exitCode, int argc, char** argv)
      : m_program(std::move(program)), m_exitCode(exitCode), m_argc(argc), m_argv(argv) {}

  // Moves to the next argument; false when there is none.
  bool Next();
  const std::string& Arg() const { return m_arg; }
  // The argument after the current option, consumed.
  std::string Value();
  // Value() as a decimal number of at most 32 bits.
  uint32_t Number();
  [[noreturn]] void Error(const std::string& text) const { UsageError(m_program, m_exitCode, text); }

 private:
  std::string m_program;
  int m_exitCode;
  int m_argc;
  char** m_argv;
  int m_index = 0;
  std::string m_arg;
};

// Library and protocol choice, as given on the command line.
struct HostOptions {
  std::string library;  // empty: DefaultLibraryPath()
  std::vector<std::string> protocols = DefaultProtocolOrder();
};

// Applies the current argument if it is one of the shared options (--library, --protocols, --pid,
// --caching-time, --caching-size, --external-address and the policy rules); false otherwise.
bool ParseHostOption(CommandLine& line, HostOptions* host, ConnectionInfoOptions* info,
                     PolicyOptions* policy);

// A usage error unless every policy expression compiles; checked before anything is loaded.
void CheckPolicy(const CommandLine& line, const PolicyOptions& policy);

// Loads the library and resolves the chosen protocols into *protocols (nothing to load when none
// is chosen). False, after a message on stderr, when the library cannot be loaded.
bool LoadProtocols(const std::string& program, const HostOptions& host, ProtocolLibrary* library,
                   std::vector<host::ProtocolApi>* protocols, std::vector<std::string>* skipped);

}  // namespace prtc::replay
