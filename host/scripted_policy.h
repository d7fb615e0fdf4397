// A policy driven by a script: queued verdicts per request kind, a default verdict, a host file
// context for start blocks, text replacements for IM groups, and hooks for anything else.
// Thread-safe; one instance may serve several connections.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/policy.h"
#include "host/text_writer.h"

namespace prtc::host {

enum class RequestKind {
  UrlCheck,    // SAnalyzeBlockFTP with urlCheck 1
  FtpContent,  // SAnalyzeBlockFTP of a data connection: start, regular and last blocks
  ImGroup,     // SAnalyzeBlock3
};

class ScriptedPolicy : public Policy {
 public:
  // A hook that returns a verdict decides the request alone; nullopt falls through to the script.
  using FtpHook = std::function<std::optional<int32_t>(const FtpRequest&, SAnalyzeBlockFTP&)>;
  using ImHook = std::function<std::optional<int32_t>(const ImRequest&, SAnalyzeBlock3&,
                                                      ReallocateBufferProc)>;

  // Verdicts taken one per request of the kind, in order; then the default.
  void QueueVerdicts(RequestKind kind, std::vector<int32_t> verdicts);
  void SetDefaultVerdict(RequestKind kind, int32_t verdict);  // initially 0 for every kind
  void SetDefaultVerdict(int32_t verdict);                    // every kind

  // Written into hostFileContext of every start block (kind 1, not a URL check).
  void SetHostFileContext(uint32_t context);

  // IM: every occurrence of from is replaced by to, in every text (rules apply in order).
  void AddReplacement(std::string from, std::string to);
  // IM: the text at this index of every group is replaced whole (takes precedence over rules).
  void ReplaceText(uint32_t fieldIndex, std::string text);
  void ClearReplacements();
  void SetWriteMode(TextWriteMode mode);

  void SetFtpHook(FtpHook hook);
  void SetImHook(ImHook hook);

  // IM verdict: a queued verdict if any; otherwise 1 when a text was changed; otherwise the default.
  int32_t OnFtp(const FtpRequest& request, SAnalyzeBlockFTP& record) override;
  int32_t OnIm(const ImRequest& request, SAnalyzeBlock3& record,
               ReallocateBufferProc realloc) override;

 private:
  std::optional<int32_t> NextQueued(RequestKind kind);  // lock held
  int32_t Default(RequestKind kind) const;              // lock held

  mutable std::mutex m_mutex;
  std::map<RequestKind, std::deque<int32_t>> m_queues;
  std::map<RequestKind, int32_t> m_defaults;
  std::optional<uint32_t> m_hostFileContext;
  std::vector<std::pair<std::string, std::string>> m_replacements;
  std::map<uint32_t, std::string> m_wholeTexts;
  TextWriteMode m_writeMode = TextWriteMode::Reallocate;
  FtpHook m_ftpHook;
  ImHook m_imHook;
};

}  // namespace prtc::host
