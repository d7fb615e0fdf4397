#include "engine.h"

#include <functional>
#include <string>
#include <utility>

namespace prtc::replay {

namespace {

// Tasks handed to the dispatcher at once.
constexpr size_t kSubmitBatch = 32;

}  // namespace

Engine::Engine(EngineSettings settings, std::vector<SinkFactory*> sinks,
               std::vector<ReportSink*> reports)
    : m_settings(std::move(settings)), m_sinks(std::move(sinks)), m_reports(std::move(reports)) {
  m_policy = std::make_unique<ReplayPolicy>(m_settings.policy);
  for (const host::ProtocolApi& api : m_settings.protocols) {
    auto plugin = std::make_unique<host::Host>(api);
    m_plugins.push_back(PluginRuntime{api, plugin->PluginContext(), plugin->Reallocate()});
    m_summary.protocols.push_back(api.name);
    m_hosts.push_back(std::move(plugin));
  }
  if (m_settings.dispatch.ordered && m_settings.dispatch.mayWait != Dispatcher::kAnyPart) {
    // The parts that may wait are named: their waits start only once one of them has taken a
    // connection.
    m_settings.dispatch.waitsPossible = &m_waitsPossible;
    m_settings.connection.waitsPossible = &m_waitsPossible;
    m_settings.connection.mayWait = m_settings.dispatch.mayWait;
  }
  m_dispatcher = std::make_unique<Dispatcher>(m_settings.dispatch);
}

Engine::~Engine() { Finish(); }

void Engine::BeginFile(const std::string& file) {
  m_fileConnections = 0;
  for (ReportSink* report : m_reports) report->FileStarted(file);
}

uint64_t Engine::Open(ConnectionMeta meta, double time) {
  meta.id = m_nextConnection++;
  ++m_fileConnections;
  Live live;
  live.connection = std::make_unique<ReplayConnection>(std::move(meta), m_plugins, *m_policy,
                                                       m_settings.connection, m_sinks);
  ReplayConnection* connection = live.connection.get();
  // The parts of the library are the protocols: a call into one ends no wait in another; the
  // hosts are the two ends' addresses.
  const std::hash<std::string> hash;
  const Dispatcher::Hosts hosts{hash(connection->Meta().client.address) | 1,
                                hash(connection->Meta().server.address) | 1};
  live.worker = m_dispatcher->AddWorker(
      [connection](Dispatcher::Reach reach) {
        return reach == Dispatcher::Reach::Finish ? connection->FinishReach()
                                                  : connection->DataReach();
      },
      hosts);
  const uint64_t id = connection->Meta().id;
  const uint64_t worker = live.worker;
  m_live.emplace(id, std::move(live));
  Queue(worker, [connection, time] { connection->Start(time); }, 0, Dispatcher::Reach::Any);
  ReportClosed(false);
  return id;
}

void Engine::Queue(uint64_t worker, Dispatcher::Task task, size_t weight, Dispatcher::Reach reach) {
  m_pending.push_back(Dispatcher::Submission{worker, std::move(task), weight, reach});
  if (m_pending.size() >= kSubmitBatch) Flush();
}

void Engine::Flush() { m_dispatcher->SubmitAll(m_pending); }

void Engine::Data(uint64_t id, int32_t side, std::string_view bytes, double time) {
  auto it = m_live.find(id);
  if (it == m_live.end() || it->second.closing || bytes.empty()) return;
  m_summary.payloadBytes += bytes.size();
  ReplayConnection* connection = it->second.connection.get();
  auto submit = [&](std::string_view piece) {
    PayloadStore::Chunk* chunk = m_payloads.Add(piece, side, time);
    // Two pointers: the task needs no allocation of its own either.
    Queue(
        it->second.worker,
        [connection, chunk] {
          connection->Data(chunk->side, chunk->Bytes(), chunk->time);
          PayloadStore::Release(chunk);
        },
        piece.size(), Dispatcher::Reach::Data);
  };
  if (m_settings.resegment.Active()) {
    size_t at = 0;
    for (const size_t piece : m_settings.resegment.Cut(bytes.size())) {
      submit(bytes.substr(at, piece));
      at += piece;
    }
  } else {
    submit(bytes);
  }
  ReportClosed(false);
}

void Engine::Gap(uint64_t id, int32_t side, uint64_t bytes, double time) {
  auto it = m_live.find(id);
  if (it == m_live.end() || it->second.closing) return;
  ReplayConnection* connection = it->second.connection.get();
  Queue(it->second.worker, [connection, side, bytes, time] { connection->Gap(side, bytes, time); },
        0, Dispatcher::Reach::None);  // recorded by the host only
}

void Engine::Close(uint64_t id, const std::string& reason, double time) {
  auto it = m_live.find(id);
  if (it == m_live.end() || it->second.closing) return;
  ReplayConnection* connection = it->second.connection.get();
  m_pending.push_back(Dispatcher::Submission{
      it->second.worker, [connection, reason, time] { connection->Finish(reason, time); }, 0,
      Dispatcher::Reach::Finish});
  Flush();  // the worker's last task is queued before it is retired
  m_dispatcher->Retire(it->second.worker);
  it->second.closing = true;
  m_closing.push_back(id);
  ReportClosed(false);
}

void Engine::ReportClosed(bool wait) {
  // Each connection is reported as soon as its ConnectionDone has run, in the order the
  // connections closed (so the records held are those of connections still alive).
  if (wait) Flush();
  while (!m_closing.empty()) {
    auto it = m_live.find(m_closing.front());
    if (it == m_live.end()) {
      m_closing.pop_front();
      continue;
    }
    // Its Finish sets a flag: the dispatcher is asked only then, not after every chunk.
    if (!wait && !(it->second.connection->Finished() && m_dispatcher->Idle(it->second.worker))) {
      break;
    }
    m_dispatcher->Join(it->second.worker);
    const ConnectionRecord record = it->second.connection->TakeRecord();
    m_live.erase(it);
    m_closing.pop_front();
    m_summary.connections += 1;
    if (!record.summary.protocol.empty()) m_summary.recognised += 1;
    if (record.summary.transparencyFailed) m_summary.transparencyFailures += 1;
    for (ReportSink* report : m_reports) report->ConnectionFinished(record);
  }
}

void Engine::EndFile(FileResult result, double time) {
  // Connections still open end with the capture, in the order they were opened.
  std::vector<uint64_t> open;
  for (const auto& [id, live] : m_live) {
    if (!live.closing) open.push_back(id);
  }
  for (uint64_t id : open) Close(id, "end of capture", time);
  ReportClosed(true);
  result.connections = m_fileConnections;
  m_summary.files.push_back(result);
  for (ReportSink* report : m_reports) report->FileFinished(result);
}

RunSummary Engine::Finish() {
  if (m_finished) return m_summary;
  m_finished = true;
  std::vector<uint64_t> open;
  for (const auto& [id, live] : m_live) {
    if (!live.closing) open.push_back(id);
  }
  for (uint64_t id : open) Close(id, "end of replay", 0);
  ReportClosed(true);  // hands over what is pending
  m_dispatcher.reset();
  m_plugins.clear();
  m_hosts.clear();  // Done of every protocol, after all its connections
  for (ReportSink* report : m_reports) report->RunFinished(m_summary);
  return m_summary;
}

}  // namespace prtc::replay
