#include "live_engine.h"

#include <unistd.h>

#include <utility>

namespace prtc::replay {

LiveEngine::LiveEngine(LiveSettings settings, std::vector<ReportSink*> reports)
    : m_settings(std::move(settings)), m_reports(std::move(reports)) {
  m_policy = std::make_unique<ReplayPolicy>(m_settings.policy);
  if (!m_settings.plainRelay) {
    for (const host::ProtocolApi& api : m_settings.protocols) {
      auto plugin = std::make_unique<host::Host>(api);
      m_plugins.push_back(PluginRuntime{api, plugin->PluginContext(), plugin->Reallocate()});
      m_summary.protocols.push_back(api.name);
      m_hosts.push_back(std::move(plugin));
    }
  }
  Dispatcher::Settings dispatch;
  dispatch.ordered = false;
  dispatch.stall = m_settings.stall;
  dispatch.maxQueuedBytes = m_settings.workerQueueBytes;
  m_dispatcher = std::make_unique<Dispatcher>(dispatch);
  m_reaper = std::thread([this] { Reap(); });
}

LiveEngine::~LiveEngine() { Shutdown(); }

void LiveEngine::Accept(int clientFd, const SocketAddress& client,
                        const SocketAddress& destination) {
  std::unique_lock lock(m_mutex);
  if (m_stopping) {
    lock.unlock();
    close(clientFd);
    return;
  }
  const uint64_t id = m_nextId++;
  auto connection = std::make_unique<LiveConnection>(*this, id, clientFd, client, destination);
  LiveConnection* raw = connection.get();
  m_live.emplace(id, std::move(connection));
  m_stats.accepted += 1;
  m_stats.open += 1;
  lock.unlock();
  raw->Launch();
}

void LiveEngine::Ended(LiveConnection* connection) {
  std::lock_guard lock(m_mutex);
  m_ended.push_back(connection);
  m_changed.notify_all();
}

void LiveEngine::Reap() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return m_reaperStop || !m_ended.empty(); });
    if (m_ended.empty()) return;
    LiveConnection* connection = m_ended.front();
    m_ended.pop_front();
    lock.unlock();
    connection->Complete();
    if (connection->HasRecord()) {
      const ConnectionRecord record = connection->TakeRecord();
      for (ReportSink* report : m_reports) report->ConnectionFinished(record);
      lock.lock();
      m_summary.connections += 1;
      if (!record.summary.protocol.empty()) m_summary.recognised += 1;
      lock.unlock();
    }
    lock.lock();
    std::unique_ptr<LiveConnection> done = std::move(m_live[connection->Id()]);
    m_live.erase(connection->Id());
    m_stats.open -= 1;
    m_stats.finished += 1;
    m_changed.notify_all();
    lock.unlock();
    done.reset();
    lock.lock();
  }
}

void LiveEngine::Count(int32_t side, uint64_t bytes) {
  std::lock_guard lock(m_mutex);
  m_stats.bytes[side] += bytes;
  m_summary.payloadBytes += bytes;
}

void LiveEngine::CountEvent(bool failedConnect, bool reset) {
  std::lock_guard lock(m_mutex);
  if (failedConnect) m_stats.failedConnects += 1;
  if (reset) m_stats.resets += 1;
}

LiveStats LiveEngine::Stats() const {
  std::lock_guard lock(m_mutex);
  return m_stats;
}

RunSummary LiveEngine::Shutdown() {
  std::unique_lock lock(m_mutex);
  if (m_shutDown) return m_summary;
  m_shutDown = true;
  m_stopping = true;
  for (auto& [id, connection] : m_live) connection->Abort("gate shutdown", false);
  m_changed.wait(lock, [&] { return m_live.empty(); });
  m_reaperStop = true;
  m_changed.notify_all();
  lock.unlock();
  m_reaper.join();
  m_dispatcher.reset();
  m_plugins.clear();
  m_hosts.clear();  // Done of every protocol, after all its connections
  for (ReportSink* report : m_reports) report->RunFinished(m_summary);
  return m_summary;
}

}  // namespace prtc::replay
