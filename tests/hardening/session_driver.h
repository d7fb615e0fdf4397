#pragma once
// A host for the hardening tests: drives plug-ins and connections through the exported entry
// points like the host simulator does, but keeps every allocation of its own (and of the host
// simulator's records and policies) out of the failing allocator's count, so that a sweep over
// "fail the Nth allocation" only ever fails allocations of the library. It also catches
// anything that crosses the boundary as an exception and records it as a fault.
//
// And the full sessions of every protocol the hardening tests share.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_connection.h"
#include "host/protocol_api.h"
#include "host/scripted_policy.h"
#include "prtc/prtc.h"

namespace prtc::hardening {

// Faults seen by the drivers of this thread since the last TakeFaults.
std::vector<std::string> TakeFaults();
void AddFault(std::string text);
// Names the entry-point call (and its number on this thread) in which the allocation with this
// count number was made; the sweep sets the number of the allocation it fails.
void WatchAllocation(uint64_t number);
std::string WatchedCall();

// Init on construction, Done on destruction (both counted).
class Plugin {
 public:
  explicit Plugin(const host::ProtocolApi& api);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const host::ProtocolApi& Api() const { return m_api; }
  void* Context() const { return m_context; }
  ReallocateBufferProc Reallocate() const { return m_reallocate; }
  // Done now (the destructor then does nothing).
  void Done();

 private:
  host::ProtocolApi m_api;
  void* m_context = nullptr;
  ReallocateBufferProc m_reallocate = nullptr;
  bool m_done = false;
};

enum class DriverState { Detecting, Processing, Forwarding, Blocked, Closed };

// One connection: ConnectionInit on construction (the host connection gets the plug-in's
// ReallocateBuffer), ConnectionDone on Close or destruction.
class Connection {
 public:
  Connection(Plugin& plugin, host::HostConnection& hostConnection);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One chunk as the host handles it: detection (the host forwards the chunk) until the
  // protocol is recognised, then processing; a connection given up is forwarded from then on,
  // a blocked one dropped.
  void Feed(int32_t direction, std::string_view bytes);
  // Detection without data (the host asks about an FTP data connection before its first chunk).
  void DetectEmpty(int32_t direction);
  void Close();

  DriverState State() const { return m_state; }
  void* Library() const { return m_connection; }
  int32_t InitStatus() const { return m_initStatus; }

 private:
  Plugin& m_plugin;
  host::HostConnection& m_host;
  void* m_connection = nullptr;
  int32_t m_initStatus = 0;
  DriverState m_state = DriverState::Closed;
};

// --- sessions ---

struct Chunk {
  int32_t direction;
  std::string bytes;
};

// A whole session of one protocol: what it says to the library and what it expects back.
struct Session {
  std::string name;
  host::ProtocolApi api;
  std::vector<Chunk> chunks;  // instant-messaging sessions: one connection
  // Replacements the host makes in IM texts (none: the session must be transparent).
  std::vector<std::pair<std::string, std::string>> replacements;
  // Jabber: the chunk from which on both sides are compressed (0: never); such sides are
  // compared by what they inflate to.
  size_t compressedFrom = 0;
  bool ftp = false;  // the FTP session (control and data connection) instead of `chunks`
  // FTP: the transfer in block mode (the file in blocks, the last one marked end of file), and
  // the data connection's caching size limit (0: that of the run's options).
  bool ftpBlockMode = false;
  uint32_t ftpCachingSize = 0;
  // What GetConnectionInfo answers (an FTP control connection given as chunks needs it).
  std::optional<host::ConnectionInfo> info;
};

// An FTP control connection without a transfer, as chunks (log-in, directory changes, QUIT).
Session FtpControlSession();

// Every protocol's sessions: FTP (control with a passive transfer), ICQ, Jabber (plain and
// compressed), MMP, Yahoo; each plain and with texts rewritten where the protocol has texts.
std::vector<Session> AllSessions();

// What a run of a session observed.
struct SessionOutcome {
  std::vector<std::string> faults;  // exceptions, contract violations, lost or changed bytes
  uint64_t analyzeCalls = 0;
  uint64_t deliveredBytes = 0;
};

struct RunOptions {
  // Without replacements, each side must receive exactly the bytes sent to it.
  bool transparent = true;
  // A plug-in shared with other sessions (null: the session has its own, Init to Done).
  Plugin* plugin = nullptr;
  // FTP: the passive port of the transfer (sessions sharing a plug-in need their own), the data
  // connection on a thread of its own (the control connection then waits for it), and a short
  // wait bound for the data connection.
  uint16_t ftpDataPort = 40000;
  bool ftpDataOnOtherThread = false;
  bool shortFtpWait = true;
  // The data connection's caching size limit (0: none), and how long the host takes to analyse
  // the last block (a long analysis of a large last block brings the keep-alive thread in).
  uint32_t ftpCachingSize = 0;
  uint32_t ftpSlowLastBlockMs = 0;
  // Further set-up of the host's policies (FTP: of both connections).
  std::function<void(host::ScriptedPolicy&)> policy;
  // The session runs with an allocation failing. A compressed Jabber side may then lose the
  // text of the chunk whose inflated text found no memory (the sender's inflater has moved
  // past it): each delivery must still inflate to the next piece of what was sent, in order.
  bool memoryFailures = false;
  // IM: called with the host connection at the end of the session.
  std::function<void(const host::HostConnection&)> inspect;
};

// Runs the session. Inside, only the library's allocations are counted (the caller arms the
// failing allocator before).
SessionOutcome RunSession(const Session& session, const RunOptions& options = {});

// FTP: the data connection's contents of the session's transfer.
std::string FtpFileContents();

}  // namespace prtc::hardening
