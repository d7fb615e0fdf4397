#pragma once
// Per-protocol state shared by all connections of one Init.
//
// Lock order (a thread holding a lock further down may take one further up's successors only):
//   m_lock (context lock)  ->  the ICQ charset table's own lock
//   FtpPluginContext: m_releaseLock -> m_predictionsLock; m_connectionsLock is taken alone
//   The FTP keep-alive thread's lock is never held together with a plug-in context lock.
// Each lock carries its rank (platform::LockRank); debug builds check the order on every Enter.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/lock.h"

namespace prtc {

// Kind numbers stored in m_kind.
enum PluginKind : int32_t {
  kPluginKindIcq = 1,
  kPluginKindJabber = 3,
  kPluginKindYahoo = 5,
  kPluginKindMmp = 6,
  kPluginKindFtp = 9,
};

// Default bound on the bytes one connection side may hold back for its next chunk.
inline constexpr uint32_t kDefaultHoldBackCap = 4u * 1024u * 1024u;
// Default bound on the bytes (keys and values) of the shared table: peers name contacts, so it
// would otherwise grow with every roster and contact list the plug-in ever saw.
inline constexpr size_t kDefaultSharedTableByteCap = 16u * 1024u * 1024u;

class PluginContext {
 public:
  explicit PluginContext(int32_t kind) : m_kind(kind) {}
  virtual ~PluginContext() = default;
  PluginContext(const PluginContext&) = delete;
  PluginContext& operator=(const PluginContext&) = delete;

  // "Set": erase the key's entry if any, then insert the new pair; under m_lock. A pair that
  // would take the table beyond m_sharedTableByteCap is not stored (the table stays as it was).
  void SetShared(const std::string& key, const std::string& value);
  // Reads an entry under m_lock.
  std::optional<std::string> FindShared(const std::string& key);

  int32_t m_kind;
  platform::Lock m_lock{platform::LockRank::kContext, "plug-in context"};
  std::map<std::string, std::string> m_sharedTable;
  size_t m_sharedTableBytes = 0;  // keys and values in m_sharedTable; under m_lock
  // Counts the changes of m_sharedTable (under m_lock): what was derived from the table at one
  // count still holds while the count stays.
  uint64_t m_sharedGeneration = 0;
  // Setting: the most bytes the shared table holds.
  size_t m_sharedTableByteCap = kDefaultSharedTableByteCap;
  std::string m_text;
  // Setting: the hold-back cap per connection side for connections of this context.
  uint32_t m_holdBackCap = kDefaultHoldBackCap;
};

}  // namespace prtc
