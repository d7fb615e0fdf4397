// One intercepted connection as the host sees it: the answers to GetConnectionInfo, the policy
// for Analyze, and a thread-safe record of everything the library delivered or asked.
// One HostConnection serves one library connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/connection_info.h"
#include "host/policy.h"
#include "host/records.h"
#include "prtc/prtc.h"

namespace prtc::host {

class HostConnection {
 public:
  HostConnection() = default;
  explicit HostConnection(const ConnectionInfo& info) { SetConnectionInfo(info); }
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // Configuration; set it before the connection is driven.
  void SetConnectionInfo(const ConnectionInfo& info);
  void SetPolicy(std::shared_ptr<Policy> policy);
  void SetReallocate(ReallocateBufferProc realloc);
  ReallocateBufferProc Reallocate() const;

  // Full keeps every delivery with its bytes; CountsOnly keeps only the per-side counters below
  // (for benchmarks and fuzzing, where the list would grow without bound). Events are kept in
  // both modes.
  enum class Recording { Full, CountsOnly };
  void SetRecording(Recording recording);

  // The three callbacks' work (the C callbacks forward here).
  int32_t OnGetConnectionInfo(ConnectionInfoBlock* block);
  int32_t OnSendBack(uint32_t processMode, int32_t side, const uint8_t* data, uint32_t length,
                     uint32_t reserved);
  int32_t OnAnalyze(int32_t direction, void* record, uint32_t recordSize, uint32_t reserved);

  // What the host does itself with chunks it does not hand to the library.
  void RecordHostForwarded(int32_t side, std::string_view bytes);
  void RecordHostDropped(int32_t direction, std::string_view bytes);

  // Accessors; each returns a copy taken under the lock.
  std::vector<Delivery> Deliveries() const;
  std::vector<Delivery> Deliveries(int32_t side) const;
  // Everything the side received, in order: library deliveries and host-forwarded chunks.
  Bytes Delivered(int32_t side) const;
  Bytes Delivered(int32_t side, DeliverySource source) const;
  std::vector<DroppedChunk> Dropped() const;
  std::vector<AnalyzeEvent> Events() const;
  std::vector<FtpRequest> FtpRequests() const;
  std::vector<ImRequest> ImRequests() const;
  std::vector<InfoRequest> InfoRequests() const;
  // Counters over all deliveries to a side (library and host-forwarded), in either mode.
  uint64_t DeliveryCount(int32_t side) const;
  uint64_t DeliveredSize(int32_t side) const;
  // Process mode of the latest SendBack (or prtc_pmProcessModeOn after a detection that
  // succeeded later); 0 before the first one.
  uint32_t LastProcessMode() const;
  // Detection recognised the connection: the library is in process mode (again).
  void NoteDetected();
  // Contract faults seen in callback arguments (reserved words, sides, null data, bad records).
  std::vector<std::string> Violations() const;
  void ClearRecords();

 private:
  void AddViolation(std::string text);  // lock held
  void Keep(DeliverySource source, int32_t side, uint32_t processMode,
            std::string_view bytes);  // lock held

  mutable std::mutex m_mutex;
  ConnectionInfo m_info;
  // Zero-terminated UTF-16 storage handed out in the block.
  std::vector<uint16_t> m_plainAddress;
  std::vector<uint16_t> m_extendedAddress;
  std::vector<uint16_t> m_externalAddress;
  std::shared_ptr<Policy> m_policy;
  ReallocateBufferProc m_realloc = nullptr;

  Recording m_recording = Recording::Full;
  uint64_t m_deliveryCount[3] = {};  // by side; index 0 counts invalid sides
  uint64_t m_deliveredSize[3] = {};
  std::vector<Delivery> m_deliveries;
  std::vector<DroppedChunk> m_dropped;
  std::vector<AnalyzeEvent> m_events;
  std::vector<InfoRequest> m_infoRequests;
  std::vector<std::string> m_violations;
  uint32_t m_lastProcessMode = 0;
};

}  // namespace prtc::host
