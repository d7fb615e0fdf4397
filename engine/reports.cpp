#include "reports.h"

#include <sstream>
#include <type_traits>

#include "text_escape.h"

namespace prtc::replay {
namespace {

std::string EndpointText(const Endpoint& endpoint, bool ipv6) {
  return ipv6 ? "[" + endpoint.address + "]:" + std::to_string(endpoint.port)
              : endpoint.address + ":" + std::to_string(endpoint.port);
}

const char* DirectionText(int32_t direction) {
  return direction == kClient ? "client->server" : direction == kServer ? "server->client" : "?";
}

std::string Verdict(int32_t verdict, const std::string& rule) {
  std::string text = "verdict " + std::to_string(verdict);
  if (!rule.empty()) text += " (" + rule + ")";
  return text;
}

// The deflate flag of a content block and what the host inflated it to.
std::string Deflate(const FtpEvent& e) {
  if (e.request.deflateMode == 0) return "";
  if (!e.request.hasContent) return " deflate";
  if (e.inflateFailed) return " deflate (does not inflate; " + std::to_string(e.inflatedSize) + " bytes inflated)";
  return " deflate (inflated " + std::to_string(e.inflatedSize) + ")";
}

// A content block after bytes the capture missed: the file is incomplete.
std::string Incomplete(uint64_t missingBefore) {
  if (missingBefore == 0) return "";
  return "; file incomplete: " + std::to_string(missingBefore) +
         " bytes missing from the capture before this, offsets from there on are that much short";
}

// ---------------------------------------------------------------------------------------------
// Readable report.

void TextEvent(std::ostream& out, const Event& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InitEvent>) {
          if (!e.created || e.status != 0) {
            out << "  init " << e.protocol << ": status " << e.status
                << (e.created ? "" : ", no connection") << "\n";
          }
        } else if constexpr (std::is_same_v<T, DetectEvent>) {
          if (e.result == prtc_dcProtocolDetected) {
            out << "  recognised: " << e.protocol << " (id " << e.protocolId << ") after "
                << e.chunks << (e.chunks == 1 ? " chunk" : " chunks") << "\n";
          } else {
            out << "  not " << e.protocol << " (after " << e.chunks
                << (e.chunks == 1 ? " chunk" : " chunks") << ")\n";
          }
        } else if constexpr (std::is_same_v<T, ModeEvent>) {
          out << "  mode " << ProcessModeName(e.from) << " -> " << ProcessModeName(e.to)
              << " at chunk " << e.chunk << "\n";
        } else if constexpr (std::is_same_v<T, FtpEvent>) {
          const host::FtpRequest& r = e.request;
          if (r.urlCheck == 1) {
            out << "  url check " << QuotedText(r.url) << ": " << Verdict(e.verdict, e.rule)
                << "\n";
          } else {
            out << "  file block " << BlockKindName(r.blockKind) << " " << QuotedText(r.url)
                << " id " << r.fileId << " offset " << r.fileOffset << " size " << e.contentSize
                << Deflate(e) << ": " << Verdict(e.verdict, e.rule);
            if (e.hostFileContextReturned != r.hostFileContext) {
              out << ", host file context " << e.hostFileContextReturned;
            }
            out << Incomplete(e.missingBefore) << "\n";
          }
        } else if constexpr (std::is_same_v<T, ImEvent>) {
          const host::ImRequest& r = e.request;
          out << "  im " << DirectionText(e.direction) << " from " << QuotedText(r.sender.text)
              << " to " << QuotedText(r.recipient.text) << ": verdict " << e.verdict << "\n";
          for (size_t i = 0; i < r.fields.size(); ++i) {
            const host::ImField& f = r.fields[i];
            out << "    " << f.name << " [type " << f.contentType << " format " << f.messageFormat
                << " charset " << f.charset << "] " << QuotedText(f.text);
            if (i < e.textsAfter.size() && e.textsAfter[i] != f.text) {
              out << " -> " << QuotedText(e.textsAfter[i]);
            }
            out << "\n";
          }
        } else if constexpr (std::is_same_v<T, GapEvent>) {
          out << "  gap: " << e.bytes << " bytes from the " << SideName(e.side)
              << " missing at offset " << e.offset << "\n";
        } else if constexpr (std::is_same_v<T, ViolationEvent>) {
          out << "  VIOLATION " << e.text << "\n";
        } else if constexpr (std::is_same_v<T, TransparencyEvent>) {
          out << "  to " << SideName(e.side) << ": ";
          if (e.identical) {
            out << "identical to the capture (" << e.offset << " bytes)\n";
          } else {
            out << (e.explained ? "changed" : "DIFFERS") << " at offset " << e.offset << ": "
                << e.reason;
            if (!e.captured.empty() || !e.delivered.empty()) {
              out << "; captured " << QuotedText(e.captured) << ", delivered "
                  << QuotedText(e.delivered);
            }
            out << "\n";
          }
        }
      },
      event);
}

// ---------------------------------------------------------------------------------------------
// JSON lines.

class Line {
 public:
  Line(const char* event) { m_text << "{\"event\":" << JsonString(event); }
  Line& Str(const char* key, std::string_view value) {
    m_text << ",\"" << key << "\":" << JsonString(value);
    return *this;
  }
  template <typename T>
  Line& Num(const char* key, T value) {
    m_text << ",\"" << key << "\":" << value;
    return *this;
  }
  Line& Bool(const char* key, bool value) {
    m_text << ",\"" << key << "\":" << (value ? "true" : "false");
    return *this;
  }
  Line& Raw(const char* key, const std::string& json) {
    m_text << ",\"" << key << "\":" << json;
    return *this;
  }
  void WriteTo(std::ostream& out) { out << m_text.str() << "}\n"; }

 private:
  std::ostringstream m_text;
};

std::string JsonStrings(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + JsonString(values[i]);
  return out + "]";
}

const char* SideKey(int32_t side) { return side == kClient ? "client" : side == kServer ? "server" : "?"; }

void JsonEvent(std::ostream& out, uint64_t conn, const Event& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InitEvent>) {
          Line("init").Num("conn", conn).Str("protocol", e.protocol).Num("status", e.status)
              .Bool("created", e.created).WriteTo(out);
        } else if constexpr (std::is_same_v<T, DetectEvent>) {
          Line("detect").Num("conn", conn).Str("protocol", e.protocol)
              .Str("result", e.result == prtc_dcProtocolDetected ? "detected" : "unknown")
              .Num("protocol_id", e.protocolId).Num("chunks", e.chunks).WriteTo(out);
        } else if constexpr (std::is_same_v<T, ModeEvent>) {
          Line("mode").Num("conn", conn).Str("from", ProcessModeName(e.from))
              .Str("to", ProcessModeName(e.to)).Num("chunk", e.chunk).WriteTo(out);
        } else if constexpr (std::is_same_v<T, FtpEvent>) {
          const host::FtpRequest& r = e.request;
          if (r.urlCheck == 1) {
            Line("url_check").Num("conn", conn).Str("direction", SideKey(e.direction))
                .Str("url", r.url).Num("verdict", e.verdict).Str("rule", e.rule).WriteTo(out);
          } else {
            Line line("file_block");
            line.Num("conn", conn).Str("direction", SideKey(e.direction))
                .Str("url", r.url).Num("file_id", r.fileId).Num("offset", r.fileOffset)
                .Str("kind", BlockKindName(r.blockKind)).Num("size", e.contentSize)
                .Bool("has_content", r.hasContent).Bool("deflate", r.deflateMode != 0)
                .Num("host_file_context", r.hostFileContext)
                .Num("host_file_context_returned", e.hostFileContextReturned)
                .Num("verdict", e.verdict).Str("rule", e.rule);
            if (r.deflateMode != 0 && r.hasContent) {
              line.Num("inflated_size", e.inflatedSize);
              if (e.inflateFailed) line.Bool("inflate_failed", true);
            }
            if (e.missingBefore != 0) line.Num("missing_before", e.missingBefore);
            line.WriteTo(out);
          }
        } else if constexpr (std::is_same_v<T, ImEvent>) {
          const host::ImRequest& r = e.request;
          std::string fields = "[";
          for (size_t i = 0; i < r.fields.size(); ++i) {
            const host::ImField& f = r.fields[i];
            const std::string& after = i < e.textsAfter.size() ? e.textsAfter[i] : f.text;
            fields += std::string(i ? "," : "") + "{\"name\":" + JsonString(f.name) +
                      ",\"text\":" + JsonString(f.text) + ",\"text_after\":" + JsonString(after) +
                      ",\"content_type\":" + std::to_string(f.contentType) +
                      ",\"message_format\":" + std::to_string(f.messageFormat) +
                      ",\"charset\":" + std::to_string(f.charset) + "}";
          }
          fields += "]";
          Line("im_group").Num("conn", conn).Str("direction", SideKey(e.direction))
              .Str("sender", r.sender.text).Num("sender_length", r.sender.length)
              .Num("sender_charset", r.sender.charset).Str("recipient", r.recipient.text)
              .Num("recipient_length", r.recipient.length)
              .Num("recipient_charset", r.recipient.charset).Raw("fields", fields)
              .Num("verdict", e.verdict).WriteTo(out);
        } else if constexpr (std::is_same_v<T, GapEvent>) {
          Line("gap").Num("conn", conn).Str("from", SideKey(e.side)).Num("offset", e.offset)
              .Num("bytes", e.bytes).WriteTo(out);
        } else if constexpr (std::is_same_v<T, ViolationEvent>) {
          Line("violation").Num("conn", conn).Str("text", e.text).WriteTo(out);
        } else if constexpr (std::is_same_v<T, TransparencyEvent>) {
          Line("transparency").Num("conn", conn).Str("to", SideKey(e.side))
              .Bool("identical", e.identical).Bool("explained", e.explained)
              .Num("offset", e.offset).Str("reason", e.reason).Str("captured", e.captured)
              .Str("delivered", e.delivered).WriteTo(out);
        }
      },
      event);
}

// How many events from `at` on are regular content blocks of one file, each starting where the
// one before ended, with the same verdict and host file context.
size_t RegularBlockRun(const std::vector<Event>& events, size_t at) {
  const auto* first = std::get_if<FtpEvent>(&events[at]);
  if (first == nullptr || first->request.urlCheck == 1 ||
      first->request.blockKind != prtc_bkRegular) {
    return 0;
  }
  size_t n = 1;
  const FtpEvent* previous = first;
  for (size_t k = at + 1; k < events.size(); ++k, ++n) {
    const auto* e = std::get_if<FtpEvent>(&events[k]);
    if (e == nullptr || e->request.urlCheck == 1 || e->request.blockKind != prtc_bkRegular ||
        e->request.url != first->request.url || e->request.fileId != first->request.fileId ||
        e->verdict != first->verdict || e->hostFileContextReturned != e->request.hostFileContext ||
        e->request.deflateMode != first->request.deflateMode ||
        e->missingBefore != first->missingBefore ||
        e->request.fileOffset != previous->request.fileOffset + previous->contentSize) {
      break;
    }
    previous = e;
  }
  return n;
}

}  // namespace

void TextReport::FileStarted(const std::string& file) { m_out << "== " << file << "\n"; }

void TextReport::ConnectionFinished(const ConnectionRecord& record) {
  if (!m_connections) return;
  const ConnectionMeta& m = record.meta;
  const ConnectionSummary& s = record.summary;
  m_out << "connection " << m.id << ": " << EndpointText(m.client, m.ipv6) << " -> "
        << EndpointText(m.server, m.ipv6);
  if (m.midStream) m_out << " (started mid-stream, server by " << m.serverChosenBy << ")";
  m_out << "\n";
  const std::vector<Event>& events = record.events;
  for (size_t i = 0; i < events.size(); ++i) {
    if (std::holds_alternative<TransparencyEvent>(events[i])) continue;
    // A run of content blocks of one file that follow each other with the same verdict is one
    // line (JSON keeps every block).
    const size_t run = RegularBlockRun(events, i);
    if (run > 1) {
      const auto& first = std::get<FtpEvent>(events[i]);
      const auto& last = std::get<FtpEvent>(events[i + run - 1]);
      m_out << "  file blocks regular " << QuotedText(first.request.url) << " id "
            << first.request.fileId << " offsets " << first.request.fileOffset << ".."
            << last.request.fileOffset + last.contentSize << " in " << run << " blocks: "
            << Verdict(first.verdict, first.rule) << Incomplete(first.missingBefore) << "\n";
      i += run - 1;
      continue;
    }
    TextEvent(m_out, events[i]);
  }
  if (s.protocol.empty()) m_out << "  no protocol recognised it\n";
  for (int32_t from : {kClient, kServer}) {
    const int32_t to = 3 - from;
    m_out << "  " << SideName(from) << " -> " << SideName(to) << ": " << s.chunks[from]
          << " chunks, " << s.bytesIn[from] << " bytes captured, " << s.bytesOut[to]
          << " delivered (" << s.byLibrary[to] << " by the library)\n";
  }
  for (const Event& event : record.events) {
    if (std::holds_alternative<TransparencyEvent>(event)) TextEvent(m_out, event);
  }
  if (s.eventsDropped > 0) m_out << "  (" << s.eventsDropped << " further events not recorded)\n";
  m_out << "  closed: " << s.closeReason << ", " << s.finalState << "\n";
  m_out.flush();
}

void TextReport::FileFinished(const FileResult& result) {
  m_out << "-- " << result.file << ": " << result.packets << " packets, " << result.tcpPackets
        << " TCP, " << result.connections << " connections";
  if (result.skippedPackets) m_out << ", " << result.skippedPackets << " packets skipped";
  if (!result.usable) m_out << "; ERROR: " << result.error;
  m_out << "\n";
}

void TextReport::RunFinished(const RunSummary& summary) {
  m_out << "== summary: " << summary.connections << " connections, " << summary.recognised
        << " recognised, " << summary.payloadBytes << " payload bytes";
  if (summary.transparencyFailures > 0) {
    m_out << ", " << summary.transparencyFailures << " NOT TRANSPARENT";
  }
  m_out << "\n   protocols:";
  for (const std::string& p : summary.protocols) m_out << " " << p;
  if (summary.protocols.empty()) m_out << " none";
  if (!summary.skipped.empty()) {
    m_out << " (not in the library:";
    for (const std::string& p : summary.skipped) m_out << " " << p;
    m_out << ")";
  }
  m_out << "\n";
  m_out.flush();
}

void JsonReport::FileStarted(const std::string& file) {
  Line("file").Str("file", file).WriteTo(m_out);
}

void JsonReport::ConnectionFinished(const ConnectionRecord& record) {
  const ConnectionMeta& m = record.meta;
  const ConnectionSummary& s = record.summary;
  Line("connection").Num("conn", m.id).Str("file", m.file).Str("client_address", m.client.address)
      .Num("client_port", m.client.port).Str("server_address", m.server.address)
      .Num("server_port", m.server.port).Bool("ipv6", m.ipv6).Bool("mid_stream", m.midStream)
      .Str("server_by", m.serverChosenBy).WriteTo(m_out);
  for (const Event& event : record.events) JsonEvent(m_out, m.id, event);
  Line("close").Num("conn", m.id).Str("reason", s.closeReason).Str("state", s.finalState)
      .Str("protocol", s.protocol).Num("detected_after", s.detectedAfter)
      .Num("chunks_from_client", s.chunks[kClient]).Num("chunks_from_server", s.chunks[kServer])
      .Num("bytes_from_client", s.bytesIn[kClient]).Num("bytes_from_server", s.bytesIn[kServer])
      .Num("bytes_to_server", s.bytesOut[kServer]).Num("bytes_to_client", s.bytesOut[kClient])
      .Num("library_to_server", s.byLibrary[kServer])
      .Num("library_to_client", s.byLibrary[kClient]).Num("gaps", s.gaps)
      .Num("events_dropped", s.eventsDropped).Bool("transparency_failed", s.transparencyFailed)
      .WriteTo(m_out);
  m_out.flush();
}

void JsonReport::FileFinished(const FileResult& result) {
  Line("file_end").Str("file", result.file).Bool("usable", result.usable)
      .Str("error", result.error).Num("packets", result.packets)
      .Num("tcp_packets", result.tcpPackets).Num("skipped_packets", result.skippedPackets)
      .Num("connections", result.connections).Num("bytes", result.bytes).WriteTo(m_out);
}

void JsonReport::RunFinished(const RunSummary& summary) {
  Line("summary").Num("connections", summary.connections).Num("recognised", summary.recognised)
      .Num("transparency_failures", summary.transparencyFailures)
      .Num("payload_bytes", summary.payloadBytes).Raw("protocols", JsonStrings(summary.protocols))
      .Raw("skipped", JsonStrings(summary.skipped)).WriteTo(m_out);
  m_out.flush();
}

}  // namespace prtc::replay
