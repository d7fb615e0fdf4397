#pragma once
// Per-connection base of every protocoller: the host handle, the callbacks of the current
// process call, the process-mode code, the main data and one cache per side.
#include <cstdint>
#include <memory>
#include <new>

#include "frame/data_buffer.h"
#include "frame/detection_keeper.h"
#include "frame/diagnostics.h"
#include "frame/plugin_context.h"
#include "frame/side.h"
#include "prtc/prtc.h"

namespace prtc {

struct AnalysisRequest;
// The request's creator supplies the deleter, so the frame needs no knowledge of its type.
using AnalysisRequestPtr = std::unique_ptr<AnalysisRequest, void (*)(AnalysisRequest*)>;

// How one process call ended (settles m_processMode and m_passCounter).
enum class ProcessOutcome {
  kDone,       // the data was understood
  kUndecided,  // counted; 21 in a row give the connection up
  kGiveUp,     // leave process mode now
};

// Number of undecided process calls in a row after which a connection is given up.
inline constexpr int32_t kMaxUndecidedCalls = 20;
// Starting value of every detection prognosis.
inline constexpr int32_t kInitialPrognosis = 100;

class ProtocollerContext {
 public:
  ProtocollerContext(void* hostConnection, PluginContext* pluginContext, LogChannel channel);
  virtual ~ProtocollerContext();
  ProtocollerContext(const ProtocollerContext&) = delete;
  ProtocollerContext& operator=(const ProtocollerContext&) = delete;

  virtual int32_t DetectProcedure(int32_t direction, const uint8_t* data, uint32_t size,
                                  int32_t* protocolId, bool processMode) = 0;
  // The process call of every protocol: the mode check, the call's callbacks, the assembly of
  // the side's held bytes and the chunk, the protocol's work (the hooks below), the
  // undecided-call rule, the delivery, the out-of-memory path and leaving process mode.
  // Exceptions of the work are caught: the call counts as undecided and its bytes are still
  // delivered.
  int32_t ProcessProcedure(int32_t direction, const uint8_t* data, uint32_t size, SendBack sendBack,
                           Analyze analyze);
  // Sets m_passCounter to 0 and empties both caches. Called once, when detection succeeds.
  virtual void Reset();
  // Called by the FTP ConnectionDone only; the base does nothing.
  virtual void Cleanup(int32_t mode, SendBack sendBack, Analyze analyze);

  // --- buffer operations (clientSide: the side of direction 1) ---
  // Makes the side's cache hold exactly these bytes. Beyond the hold-back cap the connection
  // leaves process mode; the bytes are still stored and delivered unchanged when it does.
  void StoreCache(bool clientSide, const uint8_t* bytes, uint32_t length);
  void ClearCache(bool clientSide);
  // Makes the side's held bytes, with the chunk behind them, the main data and empties the
  // cache. The held bytes are not copied again: their storage becomes the main data's. Nothing
  // happens for an empty chunk.
  void PrependCache(int32_t direction, const uint8_t* bytes, uint32_t length, uint32_t zeroFill);
  // Holds the main data from `offset` on back in the cache of the side of m_direction, in
  // front of what it holds already (the cap rule of StoreCache applies); the bytes before stay
  // the main data. Holding everything back hands the storage over without copying.
  void HoldBackFrom(uint32_t offset);

  // The bytes the call works on and delivers: m_data, or the host's chunk in place.
  const uint8_t* MainBytes() const { return m_inPlace != nullptr ? m_inPlace : m_data.Data(); }
  uint32_t MainSize() const { return m_inPlace != nullptr ? m_inPlaceSize : m_data.Size(); }
  // The main data as the connection's own bytes, to be written: a call on the host's chunk in
  // place copies it into m_data first (with the ZeroFill bytes behind), so pointers into the
  // chunk must be moved to the returned bytes.
  uint8_t* OwnMain();

  DataBuffer& Cache(bool clientSide) { return clientSide ? m_clientCache : m_serverCache; }
  const DataBuffer& Cache(bool clientSide) const { return clientSide ? m_clientCache : m_serverCache; }
  uint32_t HoldBackCap() const { return m_holdBackCap; }
  void SetHoldBackCap(uint32_t cap);
  LogChannel Channel() const { return m_channel; }

  // --- the common shape of a process call ---
  // Takes the call's callbacks and joins the side's held bytes and the chunk into the main
  // data. Returns false when the connection is not in process mode (nothing is delivered) or
  // when the chunk could not be assembled (then the held bytes and the chunk have been
  // delivered as they are).
  bool BeginProcess(int32_t direction, const uint8_t* data, uint32_t size, SendBack sendBack,
                    Analyze analyze, uint32_t zeroFill = 0);
  // Settles m_processMode and m_passCounter from the call's outcome: a done call resets the
  // count, an undecided one counts, and too many in a row (or a give-up) take the connection
  // out of process mode.
  void SettleOutcome(ProcessOutcome outcome);
  // Ends a process call: drops the analysis request, delivers the main data to the side
  // opposite to m_direction, and, when the connection has left process mode, delivers what the
  // caches still hold and empties them.
  void FinishProcess();
  // The one way bytes reach the host: `length` bytes to `side` in the connection's process
  // mode, through the call's SendBack or the one given (nothing without one).
  void SendTo(int32_t side, const uint8_t* bytes, uint32_t length) { SendTo(m_sendBack, side, bytes, length); }
  void SendTo(SendBack sendBack, int32_t side, const uint8_t* bytes, uint32_t length);
  // Delivers the bytes held back on both sides through `sendBack` and empties the caches.
  // Virtual for protocollers whose caches hold bytes in another form than received.
  virtual void DeliverHeldBack(SendBack sendBack);

  // Detection in the common shape: checks data and prognosis, catches exceptions
  // (prtc_dcNeedMoreData). `prognosis` is the protocoller's own field.
  template <class Work>
  int32_t RunDetectCall(const uint8_t* data, uint32_t size, int32_t& prognosis, Work&& work) {
    if (data == nullptr || size == 0) return prtc_dcNeedMoreData;
    if (prognosis <= 0) {
      LogPessimisticPrognosis();
      return prtc_dcProtocolUnknown;
    }
    try {
      return work();
    } catch (const std::bad_alloc&) {
      LogDetectException(true);
    } catch (...) {
      LogDetectException(false);
    }
    return prtc_dcNeedMoreData;
  }

  // Side that a reply to a chunk from `direction` goes to.
  static int32_t OppositeSide(int32_t direction) { return OppositeOf(direction); }

  void* m_hostConnection;
  PluginContext* m_pluginContext;
  int32_t m_direction = 0;
  SendBack m_sendBack = nullptr;
  Analyze m_analyze = nullptr;
  uint32_t m_processMode = 0;
  // The unit being analysed went to its destination already (the host forwarded it during
  // detection): its texts are reported to the host but never changed.
  bool m_forwardedUnit = false;
  // Per side (client, server): bytes at the start of the side's cache that reached their
  // destination already (the host forwarded them during detection). They are framed and
  // analysed with what follows but never delivered again.
  uint32_t m_forwardedHeld[2] = {0, 0};
  // After detection: the bytes `keeper` holds of each side (the unit recognised and what
  // follows it, a unit cut short on the other side) lead that side's processing, marked as
  // forwarded; the keeper is emptied. Without memory for them processing starts as it comes.
  void SeedForwarded(DetectionKeeper& keeper);
  // At the end of the connection: the units a side forwarded during detection and never
  // followed with more bytes are framed and analysed now (a process call without a chunk on
  // the side's held bytes); what is still cut stays held.
  void AnalyseForwarded(SendBack sendBack, Analyze analyze);
  // True when the unit at `offset` of the main data begins in bytes the host forwarded already
  // (within a process call): it is analysed, but neither changed nor cut out.
  bool Forwarded(uint32_t offset) const { return offset < m_forwardedMain; }
  int32_t m_passCounter = 0;
  AnalysisRequestPtr m_analysisRequest{nullptr, nullptr};
  DataBuffer m_data;
  DataBuffer m_clientCache;
  DataBuffer m_serverCache;

 protected:
  // --- hooks of the process call, in their order ---
  // Whether the call goes on once its callbacks are taken (false: it ends, nothing delivered).
  virtual bool AdmitCall() { return true; }
  // Joins the side's held bytes and the chunk into the main data (Assemble); false when the
  // call ends here (its bytes were delivered as they are).
  virtual bool AssembleCall(const uint8_t* data, uint32_t size);
  // Makes the side's held bytes, with the chunk behind them, the main data (PrependCache; a
  // call without a chunk takes the held bytes alone when `heldAlone`, else nothing) and marks
  // those the host forwarded already. Without memory for it the held bytes and the chunk are
  // delivered as they are, the cache is emptied and false is returned. With `inPlace`, when the
  // side holds nothing, the main data is the host's chunk where it lies (MainBytes): nothing
  // is copied but what the call holds back (HoldBackFrom); m_data stays empty.
  bool Assemble(const uint8_t* data, uint32_t size, uint32_t zeroFill, bool heldAlone,
                bool inPlace = false);
  // Nothing of the main data is delivered (blocked).
  void DropMain() {
    m_inPlace = nullptr;
    m_inPlaceSize = 0;
    m_data.Clear();
  }
  // Bytes at the start of the main data that reached their destination already: forwarded by
  // the host during detection, or delivered while the call ran (MarkDelivered). The call's
  // delivery skips them.
  uint32_t DeliveredPrefix() const { return m_forwardedMain; }
  // The main data before `upTo` was delivered while the call ran (by another thread, while the
  // host analysed it).
  void MarkDelivered(uint32_t upTo);
  // Zero bytes the protocol's parsers need behind the main data (set once, SetZeroFill).
  uint32_t ZeroFill() const { return m_zeroFill; }
  void SetZeroFill(uint32_t bytes) { m_zeroFill = bytes; }
  // From now on AssembleCall works on the host's chunk in place when the side holds nothing.
  void WorkInPlace() { m_worksInPlace = true; }
  // For protocollers that override none of the call's hooks but Work (AdmitCall, AssembleCall,
  // SettleCall, DeliverCall, EndCall): the process call runs the base's steps directly.
  void PlainCalls() { m_plainCalls = true; }
  // The protocol's work on the main data (the call's chunk as it came, for protocols that
  // assemble it themselves).
  virtual ProcessOutcome Work(const uint8_t* data, uint32_t size) = 0;
  // Settles the process mode from the work's outcome (SettleOutcome).
  virtual void SettleCall(ProcessOutcome outcome) { SettleOutcome(outcome); }
  // Delivers what the call leaves in the main data and, when the connection leaves process
  // mode, what is held back (FinishProcess).
  virtual void DeliverCall() { FinishProcess(); }
  // Called last, after the delivery.
  virtual void EndCall() {}
  // For the work: the call's delivery is made even when the main data is empty (a SendBack
  // of no bytes), and the held bytes of the call's side (those not forwarded already) go on
  // behind the main data, the cache emptied.
  void DeliverEvenEmpty() { m_deliverEmpty = true; }
  void PassHeldOnAtEnd() { m_passHeldOn = true; }
  // The out-of-memory path of assembling: the side's held bytes (those not forwarded already)
  // and the chunk are delivered as they are, the cache emptied and the main data cleared.
  void DeliverAsReceived(const uint8_t* data, uint32_t size);
  // Hook for the protocol's exit text and its own field resets when the connection leaves
  // process mode at the end of a call.
  virtual void OnExitProcessMode() {}
  virtual void LogProcessException(bool badAlloc);
  virtual void LogDetectException(bool badAlloc);
  virtual void LogPessimisticPrognosis();

 private:
  // PrependCache, also for an empty chunk.
  void TakeHeld(int32_t direction, const uint8_t* bytes, uint32_t length, uint32_t zeroFill);
  void DeliverRaw(SendBack sendBack, int32_t side, const uint8_t* bytes, uint32_t length);
  // Delivers the side's cache to `to`, except the bytes forwarded already, and empties it.
  void DeliverHeldSide(SendBack sendBack, bool clientSide, int32_t to);
  void CheckHoldBackCap(uint32_t held);
  // The main data is the host's chunk where it lies (the side holds nothing).
  void TakeInPlace(const uint8_t* data, uint32_t size) {
    m_data.Clear();
    m_inPlace = data;
    m_inPlaceSize = size;
    m_forwardedSide = SideIndex(m_direction);
    m_forwardedMain = 0;
    m_forwardedHeld[m_forwardedSide] = 0;
  }
  // Work, its exceptions caught: a call that throws is undecided.
  ProcessOutcome RunWork(const uint8_t* data, uint32_t size);

  LogChannel m_channel;
  uint32_t m_holdBackCap;
  // Within a process call: bytes at the start of the main data forwarded already, and the side
  // they came from.
  uint32_t m_forwardedMain = 0;
  int m_forwardedSide = 0;
  // Within AnalyseForwarded: a call without a chunk assembles the side's held bytes.
  bool m_endingForwarded = false;
  // Within a call that works on the host's chunk in place: the bytes left of it (the main data).
  const uint8_t* m_inPlace = nullptr;
  uint32_t m_inPlaceSize = 0;
  // Set by the work for the call's delivery (DeliverEvenEmpty, PassHeldOnAtEnd).
  bool m_deliverEmpty = false;
  bool m_passHeldOn = false;
  bool m_worksInPlace = false;  // WorkInPlace
  bool m_plainCalls = false;    // PlainCalls
  uint32_t m_zeroFill = 0;      // SetZeroFill
};

}  // namespace prtc
