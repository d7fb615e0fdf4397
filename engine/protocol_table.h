// The protocols a replay drives: the six entry points of each, in the order the host asks them.
// The table is resolved at run time from the shared library, so a protocol that has not been
// built into it yet is simply absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/protocol_api.h"

namespace prtc::replay {

// Names in the host's default order.
const std::vector<std::string>& DefaultProtocolOrder();

// Protocol id reported on detection for a protocol name; -1 for an unknown name.
int32_t ProtocolIdForName(const std::string& name);

// The protocols (bit i: protocol i, as the dispatcher's reach) whose calls may wait for another
// connection: FTP's (the control connection for its data connection, a data connection for its
// prediction). The other protocols' calls never wait.
uint64_t ProtocolsThatMayWait(const std::vector<host::ProtocolApi>& protocols);

// A loaded shared library and the entry points found in it. Keeps the library loaded while alive.
class ProtocolLibrary {
 public:
  ProtocolLibrary() = default;
  ~ProtocolLibrary();
  ProtocolLibrary(const ProtocolLibrary&) = delete;
  ProtocolLibrary& operator=(const ProtocolLibrary&) = delete;

  // dlopen()s the library. False with *error set when it cannot be loaded.
  bool Open(const std::string& path, std::string* error);

  // The entry points of each named protocol, in the given order. A protocol with any of its six
  // symbols missing is left out and its name added to *skipped.
  std::vector<host::ProtocolApi> Resolve(const std::vector<std::string>& names,
                                         std::vector<std::string>* skipped) const;

  const std::string& Path() const { return m_path; }

 private:
  void* m_handle = nullptr;
  std::string m_path;
  std::vector<std::string> m_names;  // storage behind ProtocolApi::name
};

// The library next to the running executable (the build puts both at the top of its directory).
std::string DefaultLibraryPath();

}  // namespace prtc::replay
