#include "host_options.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <utility>

namespace prtc::replay {

namespace {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

void UsageError(const std::string& program, int exitCode, const std::string& text) {
  std::cerr << program << ": " << text << "\n" << "try '" << program << " --help'\n";
  std::exit(exitCode);
}

bool CommandLine::Next() {
  if (++m_index >= m_argc) return false;
  m_arg = m_argv[m_index];
  return true;
}

std::string CommandLine::Value() {
  if (m_index + 1 >= m_argc) Error(m_arg + " needs a value");
  return m_argv[++m_index];
}

uint32_t CommandLine::Number() {
  const std::string option = m_arg;
  const std::string value = Value();
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull) {
    Error(option + " needs a number, not '" + value + "'");
  }
  return static_cast<uint32_t>(n);
}

bool ParseHostOption(CommandLine& line, HostOptions* host, ConnectionInfoOptions* info,
                     PolicyOptions* policy) {
  const std::string& arg = line.Arg();
  if (arg == "--library") {
    host->library = line.Value();
  } else if (arg == "--protocols") {
    const std::string list = line.Value();
    host->protocols = list == "none" ? std::vector<std::string>{} : SplitList(list);
    for (const std::string& name : host->protocols) {
      if (ProtocolIdForName(name) < 0) line.Error("unknown protocol '" + name + "'");
    }
  } else if (arg == "--pid") {
    info->processId = line.Number();
  } else if (arg == "--caching-time") {
    info->cachingTimeLimit = line.Number();
  } else if (arg == "--caching-size") {
    info->cachingSizeLimit = line.Number();
  } else if (arg == "--external-address") {
    info->externalAddress = line.Value();
  } else if (arg == "--block-url") {
    policy->blockUrls.push_back(line.Value());
  } else if (arg == "--block-file-content") {
    policy->blockFileContents.push_back(line.Value());
  } else if (arg == "--ignore-files") {
    policy->ignoreFiles = true;
  } else if (arg == "--block-text") {
    policy->blockTexts.push_back(line.Value());
  } else if (arg == "--replace-text") {
    std::pair<std::string, std::string> rule;
    const std::string text = line.Value();
    if (!ParseReplaceRule(text, &rule)) line.Error("--replace-text needs REGEX=TEXT, not '" + text + "'");
    policy->replaceTexts.push_back(rule);
  } else {
    return false;
  }
  return true;
}

void CheckPolicy(const CommandLine& line, const PolicyOptions& policy) {
  try {
    ReplayPolicy check(policy);
  } catch (const std::regex_error& e) {
    line.Error(std::string("bad regular expression: ") + e.what());
  }
}

bool LoadProtocols(const std::string& program, const HostOptions& host, ProtocolLibrary* library,
                   std::vector<host::ProtocolApi>* protocols, std::vector<std::string>* skipped) {
  if (host.protocols.empty()) return true;
  const std::string path = host.library.empty() ? DefaultLibraryPath() : host.library;
  std::string error;
  if (!library->Open(path, &error)) {
    std::cerr << program << ": " << path << ": cannot load the library: " << error << "\n";
    return false;
  }
  *protocols = library->Resolve(host.protocols, skipped);
  return true;
}

}  // namespace prtc::replay
