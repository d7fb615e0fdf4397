#include "host/scripted_policy.h"

namespace prtc::host {
namespace {

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

void ScriptedPolicy::QueueVerdicts(RequestKind kind, std::vector<int32_t> verdicts) {
  std::lock_guard lock(m_mutex);
  auto& queue = m_queues[kind];
  queue.insert(queue.end(), verdicts.begin(), verdicts.end());
}

void ScriptedPolicy::SetDefaultVerdict(RequestKind kind, int32_t verdict) {
  std::lock_guard lock(m_mutex);
  m_defaults[kind] = verdict;
}

void ScriptedPolicy::SetDefaultVerdict(int32_t verdict) {
  std::lock_guard lock(m_mutex);
  for (RequestKind kind : {RequestKind::UrlCheck, RequestKind::FtpContent, RequestKind::ImGroup}) {
    m_defaults[kind] = verdict;
  }
}

void ScriptedPolicy::SetHostFileContext(uint32_t context) {
  std::lock_guard lock(m_mutex);
  m_hostFileContext = context;
}

void ScriptedPolicy::AddReplacement(std::string from, std::string to) {
  std::lock_guard lock(m_mutex);
  m_replacements.emplace_back(std::move(from), std::move(to));
}

void ScriptedPolicy::ReplaceText(uint32_t fieldIndex, std::string text) {
  std::lock_guard lock(m_mutex);
  m_wholeTexts[fieldIndex] = std::move(text);
}

void ScriptedPolicy::ClearReplacements() {
  std::lock_guard lock(m_mutex);
  m_replacements.clear();
  m_wholeTexts.clear();
}

void ScriptedPolicy::SetWriteMode(TextWriteMode mode) {
  std::lock_guard lock(m_mutex);
  m_writeMode = mode;
}

void ScriptedPolicy::SetFtpHook(FtpHook hook) {
  std::lock_guard lock(m_mutex);
  m_ftpHook = std::move(hook);
}

void ScriptedPolicy::SetImHook(ImHook hook) {
  std::lock_guard lock(m_mutex);
  m_imHook = std::move(hook);
}

std::optional<int32_t> ScriptedPolicy::NextQueued(RequestKind kind) {
  auto it = m_queues.find(kind);
  if (it == m_queues.end() || it->second.empty()) return std::nullopt;
  const int32_t verdict = it->second.front();
  it->second.pop_front();
  return verdict;
}

int32_t ScriptedPolicy::Default(RequestKind kind) const {
  auto it = m_defaults.find(kind);
  return it == m_defaults.end() ? 0 : it->second;
}

int32_t ScriptedPolicy::OnFtp(const FtpRequest& request, SAnalyzeBlockFTP& record) {
  FtpHook hook;
  {
    std::lock_guard lock(m_mutex);
    hook = m_ftpHook;
  }
  // Hooks run without the lock so that they may script this policy further.
  if (hook) {
    if (std::optional<int32_t> verdict = hook(request, record)) return *verdict;
  }
  std::lock_guard lock(m_mutex);
  const RequestKind kind = request.urlCheck == 1 ? RequestKind::UrlCheck : RequestKind::FtpContent;
  if (kind == RequestKind::FtpContent && request.blockKind == prtc_bkStart && m_hostFileContext) {
    record.hostFileContext = *m_hostFileContext;
  }
  return NextQueued(kind).value_or(Default(kind));
}

int32_t ScriptedPolicy::OnIm(const ImRequest& request, SAnalyzeBlock3& record,
                             ReallocateBufferProc realloc) {
  ImHook hook;
  {
    std::lock_guard lock(m_mutex);
    hook = m_imHook;
  }
  if (hook) {
    if (std::optional<int32_t> verdict = hook(request, record, realloc)) return *verdict;
  }
  std::lock_guard lock(m_mutex);
  bool changed = false;
  for (uint32_t i = 0; i < request.fields.size(); ++i) {
    const std::string& old = request.fields[i].text;
    std::string text = old;
    if (auto whole = m_wholeTexts.find(i); whole != m_wholeTexts.end()) {
      text = whole->second;
    } else {
      for (const auto& [from, to] : m_replacements) text = ReplaceAll(std::move(text), from, to);
    }
    if (text != old && WriteImText(record, i, text, realloc, m_writeMode)) changed = true;
  }
  if (std::optional<int32_t> verdict = NextQueued(RequestKind::ImGroup)) return *verdict;
  return changed ? 1 : Default(RequestKind::ImGroup);
}

}  // namespace prtc::host
