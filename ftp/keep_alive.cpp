#include "ftp/keep_alive.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/thread.h"

namespace prtc::ftp {

namespace {

class KeepAliveThread {
 public:
  ~KeepAliveThread() {
    Stop();
    platform::LockGuard guard(m_lock);
    m_entries.clear();
  }

  bool Register(KeepAliveTarget* target, SendBack sendBack) {
    if (target == nullptr) return false;
    platform::LockGuard guard(m_lock);
    if (!m_thread) {
      // Failure to start leaves no thread: the entry is kept and simply never served.
      try {
        auto event = std::make_unique<platform::AutoResetEvent>();
        auto thread = std::make_unique<platform::Thread>();
        if (thread->Start([this, stop = event.get()] { Run(*stop); })) {
          m_stopEvent = std::move(event);
          m_thread = std::move(thread);
        }
      } catch (...) {
      }
    }
    m_entries.push_back(Entry{target, sendBack, false});
    return true;
  }

  bool Unregister(KeepAliveTarget* target) {
    while (true) {
      {
        platform::LockGuard guard(m_lock);
        auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                  [target](const Entry& e) { return e.target == target; });
        if (entry == m_entries.end()) return true;
        if (!entry->inUse) {
          m_entries.erase(entry);
          return true;
        }
      }
      platform::SleepMs(1);
    }
  }

  void Stop() {
    std::unique_ptr<platform::Thread> thread;
    std::unique_ptr<platform::AutoResetEvent> event;
    {
      platform::LockGuard guard(m_lock);
      thread = std::move(m_thread);
      event = std::move(m_stopEvent);
    }
    if (thread) {
      event->Set();
      thread->Join();
    }
  }

  bool Running() {
    platform::LockGuard guard(m_lock);
    return m_thread != nullptr;
  }

  size_t EntryCount() {
    platform::LockGuard guard(m_lock);
    return m_entries.size();
  }

  std::atomic<uint32_t> m_periodMs{kDefaultKeepAlivePeriodMs};

 private:
  struct Entry {
    KeepAliveTarget* target;
    SendBack sendBack;
    bool inUse;
  };

  void Run(platform::AutoResetEvent& stop) {
    while (!stop.WaitFor(m_periodMs.load())) {
      try {
        std::vector<Entry> pass;
        {
          platform::LockGuard guard(m_lock);
          pass = m_entries;
          for (Entry& e : m_entries) e.inUse = true;
        }
        for (const Entry& e : pass) {
          if (e.sendBack != nullptr) e.target->KeepAlivePulse(e.sendBack);
        }
      } catch (...) {
        // Nothing of a pass may end the thread; the flags are cleared below.
      }
      platform::LockGuard guard(m_lock);
      for (Entry& e : m_entries) e.inUse = false;
    }
  }

  platform::Lock m_lock{platform::LockRank::kAlone, "keep-alive"};
  std::vector<Entry> m_entries;
  std::unique_ptr<platform::AutoResetEvent> m_stopEvent;
  std::unique_ptr<platform::Thread> m_thread;
};

KeepAliveThread& Instance() {
  static KeepAliveThread instance;
  return instance;
}

}  // namespace

bool RegisterKeepAlive(KeepAliveTarget* target, SendBack sendBack) {
  return Instance().Register(target, sendBack);
}

bool UnregisterKeepAlive(KeepAliveTarget* target) { return Instance().Unregister(target); }

void StopKeepAlive() { Instance().Stop(); }

void SetKeepAlivePeriodMs(uint32_t periodMs) { Instance().m_periodMs.store(periodMs); }

uint32_t KeepAlivePeriodMs() { return Instance().m_periodMs.load(); }

bool KeepAliveRunning() { return Instance().Running(); }

size_t KeepAliveEntryCount() { return Instance().EntryCount(); }

}  // namespace prtc::ftp
