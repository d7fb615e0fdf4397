#include "ftp/control_connection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "frame/diagnostics.h"
#include "ftp/telnet_line.h"

namespace prtc::ftp {

namespace {

constexpr LogChannel kLog = LogChannel::Ftp;

std::string_view View(const DataBuffer& buffer, uint32_t offset, uint32_t size) {
  return std::string_view(reinterpret_cast<const char*>(buffer.Data()) + offset, size);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

FtpControlConnection::FtpControlConnection(void* hostConnection, PluginContext* pluginContext)
    : ProtocollerContext(hostConnection, pluginContext, kLog), m_lastReplyCodes(GreetingReplies()) {
  m_passCounter = 2;
  const FtpPluginContext* plugin = Plugin();
  SetHoldBackCap(plugin != nullptr ? plugin->m_controlHoldBackCap : kControlHoldBackCap);
}

FtpControlConnection::~FtpControlConnection() {
  if (FtpPluginContext* plugin = Plugin()) {
    m_prediction.Reset();
    plugin->RemoveConnection(this);
  } else {
    m_prediction.Abandon();  // the predictions went with the plug-in context
  }
}

FtpPluginContext* FtpControlConnection::Plugin() const {
  if (m_pluginContext == nullptr || m_pluginContext->m_kind != kPluginKindFtp) return nullptr;
  return static_cast<FtpPluginContext*>(m_pluginContext);
}

void FtpControlConnection::SetServer(std::string_view address, uint16_t port) {
  m_serverAddress = std::string(address);
  m_serverPort = port;
  m_currentUrl.host = m_serverAddress;
}

// --- detection ------------------------------------------------------------------------------

int32_t FtpControlConnection::DetectProcedure(int32_t direction, const uint8_t* data, uint32_t size,
                                              int32_t*, bool) {
  return RunDetectCall(data, size, m_prognosis, [&] {
    m_dialogue.Record(direction, data, size);
    const int32_t result = Detect(direction, m_detection.Join(direction, data, size));
    if (result == prtc_dcProtocolDetected) m_detection.Clear();
    return result;
  });
}

void FtpControlConnection::Reset() {
  ProtocollerContext::Reset();
  ReplayDetection();
}

// The commands and replies exchanged during detection reached their peers already: they are
// followed through the same handling as in processing, so that the location, the transfer
// parameters and the prediction are those the peers agreed on (a CWD sent before the connection
// was recognised leads the URL of the next RETR). Nothing is sent or replaced, and no URL is
// checked: the commands went to the server already, and a verdict could no longer keep them
// from it. A RETR among them still activates the prediction, so that its data connection's file
// is analysed (a data connection that delivered before that went unanalysed: it had nothing to
// start its transfer with).
void FtpControlConnection::ReplayDetection() {
  const SendBack sendBack = m_sendBack;
  const Analyze analyze = m_analyze;
  m_sendBack = nullptr;
  m_analyze = nullptr;
  m_replaying = true;
  m_lastReplyCodes = GreetingReplies();
  m_pendingCommand = PendingCommand::kNone;
  m_awaited.Clear();
  try {
    for (const DetectionDialogue::Chunk& chunk : m_dialogue.Chunks()) {
      m_direction = chunk.direction;
      const uint32_t held = Cache(chunk.direction == Side::kClient).Size();
      PrependCache(chunk.direction, reinterpret_cast<const uint8_t*>(chunk.bytes.data()),
                   uint32_t(chunk.bytes.size()), 0);
      Walk(chunk.direction, held);
      m_deliveredPrefix = 0;
      m_data.Clear();  // went to the peer during detection
    }
    // A line cut at the end of a side's detection bytes leads its processing.
    m_forwardedCut[0] = Cache(true).Size();
    m_forwardedCut[1] = Cache(false).Size();
  } catch (...) {
    // Without memory to follow it again, processing starts with the next chunk.
    ClearCache(true);
    ClearCache(false);
    m_data.Clear();
    m_scan[0] = LineScan();
    m_scan[1] = LineScan();
    m_multiLineCode = 0;
    m_joinedLine.clear();
    m_awaited.Clear();
  }
  m_replaying = false;
  m_sendBack = sendBack;
  m_analyze = analyze;
  m_dialogue.Clear();
  m_detectedPassive = PendingCommand::kNone;
}

int32_t FtpControlConnection::Detect(int32_t direction, std::string_view data) {
  PRTC_LOG(kLog, "CONTROL CONNECTION DETECTOR: Data is received - detecting...\n");
  PRTC_DUMP(kLog, "");
  PRTC_DUMP(kLog, "CC\\DETECT");
  PRTC_LOG(kLog, "CONTROL CONNECTION DETECTOR: Possibly control-connection. Checking data\n");
  if (direction == Side::kClient) {
    PRTC_LOG(kLog, "CONTROL CONNECTION DETECTOR: Direction is: Client->Server. Is it command?\n");
    if (DetectCommands(data)) {
      PRTC_LOG(kLog, "CONTROL CONNECTION DETECTOR: Yes, it seems that it's FTP-command\n");
      if (m_prognosis < 100) m_prognosis += 20;
      PRTC_DUMP(kLog, "CC\\DETECT\\COMMANDS");
    }
    return prtc_dcNeedMoreData;
  }
  PRTC_LOG(kLog, "CONTROL CONNECTION DETECTOR: Direction is: Server->Client. Is it response?\n");
  const RepliesJudged judged = JudgeReplies(direction, data);
  if (judged.waits) return prtc_dcNeedMoreData;
  return SettleDetection(direction, judged, data.size());
}

FtpControlConnection::RepliesJudged FtpControlConnection::JudgeReplies(int32_t direction,
                                                                       std::string_view data) {
  // Every reply that completes with this chunk is judged; the prognosis moves once.
  RepliesJudged judged;
  size_t& position = judged.position;
  while (position < data.size() && m_passCounter > 0) {
    const std::string_view rest = data.substr(position);
    const ParseResult parsed = ParseResponse(rest, &m_response);
    if (parsed == ParseIncomplete ||
        (parsed == ParseBadInput && IsIncompleteResponseStart(rest))) {
      // A reply cut short (a multi-line reply in progress among them) waits for its end.
      judged.waits = m_detection.Keep(direction, position);
      break;
    }
    if (parsed != ParseOk || m_response.code == 0 || m_lastReplyCodes == nullptr) break;
    position += m_response.replyLength;
    // The client may open the data connection before the dialogue is recognised: it finds
    // the prediction where the passive reply points.
    if ((m_response.code == 227 && m_detectedPassive == PendingCommand::kPasv) ||
        (m_response.code == 229 && m_detectedPassive == PendingCommand::kEpsv)) {
      PredictPassive(std::exchange(m_detectedPassive, PendingCommand::kNone), m_response.text);
    }
    PRTC_LOG(kLog, "CONTROL CONNECTION DETECTOR: It has numeric chain at the start\n");
    if (IsReplyAllowed(m_lastReplyCodes, m_response.code)) {
      PRTC_LOG(kLog, "CONTROL CONNECTION DETECTOR: Yes, it seems, that it's FTP-response\n");
      PRTC_DUMP(kLog, "CC\\DETECT\\RESPONSES");
      if (m_passCounter > 0) --m_passCounter;
      judged.accepted = true;
    } else {
      judged.refused = true;
    }
  }
  return judged;
}

int32_t FtpControlConnection::SettleDetection(int32_t direction, const RepliesJudged& judged,
                                              size_t size) {
  if (judged.position < size && m_passCounter > 0) {
    // Bytes that are no reply; after an accepted reply the rest of the chunk is ignored.
    m_detection.Drop(direction);
    if (!judged.accepted) {
      m_passCounter = 2;
      if (m_prognosis > 0) m_prognosis -= 20;
      return prtc_dcNeedMoreData;
    }
  } else if (m_passCounter > 0) {
    m_detection.Drop(direction);
  }
  if (judged.accepted) {
    if (m_prognosis < 100) m_prognosis += 20;
  } else if (judged.refused && m_prognosis > 0) {
    m_prognosis -= 5;
  }
  if (m_passCounter > 0) return prtc_dcNeedMoreData;
  return Recognised();
}

int32_t FtpControlConnection::Recognised() {
  // FTP: the server's default data connection is expected on the port below the control port.
  FtpPluginContext* plugin = Plugin();
  if (plugin != nullptr && m_prediction == nullptr) {
    m_prediction = plugin->CreatePrediction(m_serverAddress, uint16_t(m_serverPort - 1));
    if (m_prediction != nullptr && m_clientPid != 0) plugin->SetClientPid(m_prediction, m_clientPid);
  }
  PRTC_LOG(kLog, "CONTROL CONNECTION DETECTOR: The first connection prediction (default "
                 "data-connection) is maden\n");
  PRTC_LOG(kLog, "CONTROL CONNECTION DETECTOR: FTP-protocol is detected!\n");
  m_passCounter = 0;
  m_prognosis = kInitialPrognosis;
  return prtc_dcProtocolDetected;
}

bool FtpControlConnection::DetectCommands(std::string_view data) {
  // Every complete command line sets the replies awaited; a line that is no command is
  // skipped, and a line without its end waits when it may still become a command.
  bool found = false;
  size_t position = 0;
  while (position < data.size()) {
    const std::string_view rest = data.substr(position);
    const ParseResult parsed = ParseCommand(rest, &m_command);
    if (parsed == ParseOk) {
      m_lastReplyCodes = m_command.allowedReplies;
      const std::string_view verb = m_command.Verb();
      if (verb == "PASV") {
        m_detectedPassive = PendingCommand::kPasv;
      } else if (verb == "EPSV" && !EqualsNoCase(m_command.argumentText, "ALL")) {
        m_detectedPassive = PendingCommand::kEpsv;
      }
      found = true;
      position += m_command.lineLength;
      continue;
    }
    const size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      if (parsed == ParseIncomplete || IsIncompleteCommandStart(rest)) {
        if (m_detection.Keep(1, position)) return found;
      }
      break;
    }
    position += end + 2;
  }
  m_detection.Drop(1);
  return found;
}

// --- processing -----------------------------------------------------------------------------

bool FtpControlConnection::AdmitCall() {
  // The bytes held back from the previous call come first in the main data.
  m_heldAtStart = Cache(m_direction == Side::kClient).Size();
  return true;
}

ProcessOutcome FtpControlConnection::Work(const uint8_t*, uint32_t) {
  PRTC_LOG(kLog, "CONTROL CONNECTION: Main data reallocated\n");
  ProcessOutcome outcome = ProcessOutcome::kUndecided;
  try {
    uint32_t held = m_heldAtStart;
    if (m_forwardedCut[SideIndex(m_direction)] > 0) {
      if (!TakeForwardedLine(m_direction)) return ProcessOutcome::kDone;
      held = 0;
    }
    outcome = Walk(m_direction, held);
  } catch (const std::bad_alloc&) {
    LogProcessException(true);
  } catch (...) {
    LogProcessException(false);
  }
  // What went to the client ahead of a wait is not delivered again, even after an exception.
  DropDeliveredPrefix();
  if (outcome == ProcessOutcome::kUndecided) {
    m_pendingCommand = PendingCommand::kNone;
    m_awaited.Clear();
  }
  PRTC_DUMP(kLog, "CC\\SENT BACK");
  PRTC_LOG(kLog, "CONTROL CONNECTION: Sending data back\n");
  return outcome;
}

bool FtpControlConnection::TakeForwardedLine(int32_t direction) {
  uint32_t& forwarded = m_forwardedCut[SideIndex(direction)];
  const std::string_view all = View(m_data, 0, m_data.Size());
  const size_t lineFeed = all.find('\n', std::min<size_t>(forwarded, all.size()));
  if (lineFeed == std::string_view::npos) {
    if (all.size() > HoldBackCap()) {
      // Never followed: the rest goes on and the line is passed on up to its line feed.
      m_data.Erase(0, std::min<uint32_t>(forwarded, m_data.Size()));
      forwarded = 0;
      m_scan[SideIndex(direction)].skipping = true;
      return false;
    }
    HoldBack(0);
    return false;
  }
  const uint32_t length = uint32_t(lineFeed + 1);
  m_replaying = true;
  uint32_t next = length;
  if (length > HoldBackCap()) {
    // Longer than any line is read (see Walk).
  } else if (direction == Side::kClient) {
    ClientLine(all.substr(0, length));
  } else {
    ServerLine(all.substr(0, length), 0, &next);
  }
  m_replaying = false;
  const uint32_t start = std::min(forwarded, length);
  forwarded = 0;
  SendTo(OppositeSide(direction), m_data.Data() + start, length - start);
  m_data.Erase(0, length);
  m_scan[SideIndex(direction)] = LineScan();
  return true;
}

void FtpControlConnection::OnExitProcessMode() {
  PRTC_LOG(kLog, "CONTROL CONNECTION: Exiting process mode\n");
  m_passCounter = 2;
  m_scan[0] = LineScan();
  m_scan[1] = LineScan();
  m_multiLineCode = 0;
  m_holdingReply = false;
  m_joinedLine.clear();
  m_awaited.Clear();
}

void FtpControlConnection::DeliverHeldBack(SendBack sendBack) {
  // The start of a line detection cut reached the peer already.
  for (const bool clientSide : {true, false}) {
    uint32_t& forwarded = m_forwardedCut[clientSide ? 0 : 1];
    DataBuffer& cache = Cache(clientSide);
    cache.Erase(0, std::min(forwarded, cache.Size()));
    forwarded = 0;
  }
  ProtocollerContext::DeliverHeldBack(sendBack);
}

void FtpControlConnection::Cleanup(int32_t, SendBack sendBack, Analyze) {
  PRTC_LOG(kLog, "CLEANING UP CONTROL CONNECTION: Cleanup started\n");
  if (m_processMode == prtc_pmProcessModeOn) DeliverHeldBack(sendBack);
  PRTC_LOG(kLog, "CLEANING UP CONTROL CONNECTION: Cleanup completed\n");
}

// Every complete line is taken on its own; only the line cut by the end of the chunk is held
// back, and its search for the line feed resumes where it stopped.
ProcessOutcome FtpControlConnection::Walk(int32_t direction, uint32_t held) {
  if (!IsSide(direction)) return ProcessOutcome::kUndecided;
  PRTC_LOG(kLog, "CONTROL CONNECTION: Processing...\n");
  const bool clientSide = direction == Side::kClient;
  LineScan& scan = m_scan[SideIndex(direction)];
  // The search position belongs to the held bytes; anything else starts afresh. The lines of a
  // held final reply were judged already: the walk goes on after them.
  const bool resuming = scan.searched == held;
  uint32_t position = resuming ? scan.lines : 0;
  uint32_t resume = resuming ? held - scan.lines : 0;
  // A reply under way began in an earlier call; when it was held, it starts the main data.
  m_multiLineStart = resuming && scan.lines > 0 ? 0 : kNoPosition;
  scan.searched = 0;
  scan.lines = 0;
  m_deliveredPrefix = 0;
  m_awaitedThisCall = 0;
  uint32_t judged = 0;
  uint32_t parsed = 0;
  bool cut = false;  // the walk stopped at a line without its end
  while (position < m_data.Size()) {
    const std::string_view rest = View(m_data, position, m_data.Size() - position);
    const size_t lineFeed = rest.find('\n', std::min<size_t>(resume, rest.size()));
    resume = 0;
    if (lineFeed == std::string_view::npos) {
      cut = true;
      StopAtCutLine(position, uint32_t(rest.size()), scan);
      break;
    }
    const std::string_view line = rest.substr(0, lineFeed + 1);
    if (scan.skipping || line.size() > HoldBackCap()) {
      // Passed on unparsed whether or not it came whole: a line cut beyond the cap could not
      // be read, and the cut must not decide what is checked.
      scan.skipping = false;
      position += uint32_t(line.size());
      continue;
    }
    ++judged;
    // A final transfer reply may be replaced by one of another length.
    uint32_t next = position + uint32_t(line.size());
    const Step step = clientSide ? ClientLine(line) : ServerLine(line, position, &next);
    if (step == Step::kNotParsed) {
      PRTC_DUMP(kLog, "CC\\MALFORMED");
      PRTC_LOG(kLog, "CONTROL CONNECTION: Data is malformed\n");
    } else {
      ++parsed;
    }
    if (step == Step::kReplied) {
      // The chunk was replaced: none of its commands reaches the server.
      m_awaited.PopBack(m_awaitedThisCall);
      m_awaitedThisCall = 0;
      break;
    }
    position = next;
  }
  if (!cut && position >= m_data.Size()) HoldFinalReply(position, scan);
  return judged > 0 && parsed == 0 ? ProcessOutcome::kUndecided : ProcessOutcome::kDone;
}

void FtpControlConnection::StopAtCutLine(uint32_t position, uint32_t size, LineScan& scan) {
  if (scan.skipping) return;  // all of it goes on; the line's end is still to come
  if (HoldFinalReply(position, scan)) return;
  if (size > HoldBackCap()) {
    // Longer than any line held back may be: passed on unparsed up to its line feed.
    PRTC_LOG(kLog, "CONTROL CONNECTION: Line exceeds the hold-back cap; passing it on\n");
    scan.skipping = true;
    return;
  }
  HoldBack(position);
  scan.searched = size;
}

bool FtpControlConnection::HoldFinalReply(uint32_t position, LineScan& scan) {
  if (!m_holdingReply || m_multiLineCode == 0 || m_multiLineStart == kNoPosition) return false;
  const uint32_t length = m_data.Size() - m_multiLineStart;
  if (length > HoldBackCap()) {
    // Longer than the cap: its lines go on as they come.
    PRTC_LOG(kLog, "CONTROL CONNECTION: Final reply exceeds the hold-back cap; passing its lines on\n");
    m_holdingReply = false;
    return false;
  }
  scan.lines = position - m_multiLineStart;
  scan.searched = length;
  HoldBack(m_multiLineStart);
  return true;
}

void FtpControlConnection::DropDeliveredPrefix() {
  if (m_deliveredPrefix == 0) return;
  m_data.Erase(0, m_deliveredPrefix);
  m_deliveredPrefix = 0;
}

void FtpControlConnection::DeliverRepliesBefore(uint32_t position) {
  if (position <= m_deliveredPrefix || position > m_data.Size() || m_sendBack == nullptr) return;
  SendTo(OppositeSide(m_direction), m_data.Data() + m_deliveredPrefix, position - m_deliveredPrefix);
  m_deliveredPrefix = position;
}

void FtpControlConnection::HoldBack(uint32_t position) {
  HoldBackFrom(position);
  PRTC_DUMP(kLog, "CC\\INCOMPLETED");
  PRTC_LOG(kLog, "CONTROL CONNECTION: Data is incompleted\n");
}

void FtpControlConnection::ReplaceReply(std::string_view reply) {
  const uint32_t start = m_replyPosition;
  const uint32_t end = start + m_response.replyLength;
  if (end > m_data.Size()) return;
  m_data.Replace(start, m_response.replyLength, reinterpret_cast<const uint8_t*>(reply.data()),
                 uint32_t(reply.size()));
  m_response.replyLength = uint32_t(reply.size());
  m_response.text = {};
  PRTC_LOG(kLog, "CONTROL CONNECTION: The transfer was blocked by Sentorix. Its final reply is replaced\n");
}

FtpControlConnection::Step FtpControlConnection::Reply(std::string_view reply) {
  // A command that reached the server already is not answered in its place.
  if (m_replaying) return Step::kParsed;
  // The reply replaces the whole chunk, the refused command included, and goes to the client.
  m_data.Assign(reinterpret_cast<const uint8_t*>(reply.data()), uint32_t(reply.size()));
  m_direction = Wire(Side::kServer);
  return Step::kReplied;
}

// One complete command line, read as a server reads it (the bytes delivered stay the client's).
// Servers disagree on a line feed without a CR: most end the line there, one reads it as a
// blank inside the line, which ends only at CR LF. A verb alone before such a line feed takes
// the following lines as its argument there, so those lines are also read joined to it.
FtpControlConnection::Step FtpControlConnection::ClientLine(std::string_view line) {
  const bool bareLineFeed = line.size() < 2 || line[line.size() - 2] != '\r';
  ReadTelnetLine(line, &m_line);
  const bool joining = !m_joinedLine.empty();
  if (joining) {
    m_joinedLine.append(m_line);
    if (bareLineFeed) m_joinedLine.push_back('\n');
  }
  Step step = ClientCommand(m_line);
  bool joined = false;  // the line was read as the argument of the bare verb before it
  if (step == Step::kReplied || (joining && m_joinedLine.size() > HoldBackCap())) {
    m_joinedLine.clear();
  } else if (joining && !bareLineFeed) {
    const Step reading = ClientCommand(m_joinedLine);
    if (reading != Step::kNotParsed) {
      step = reading;
      joined = true;
    }
    m_joinedLine.clear();
  } else if (!joining && bareLineFeed && m_line.size() >= 3 && m_line.size() <= 4 &&
             FindCommand(m_line) != nullptr &&
             std::all_of(m_line.begin(), m_line.end(), IsLetter)) {
    m_joinedLine = m_line;
    m_joinedLine.push_back(' ');
  }
  if (step != Step::kReplied && !m_line.empty()) {
    // Read joined, the verb's line and this one are one command, answered once.
    if (joined) m_awaited.PopBack();
    Await(step == Step::kParsed);
  }
  return step;
}

void FtpControlConnection::Await(bool known) {
  AwaitedCommands::Entry& entry = m_awaited.Push();
  entry.command = m_pendingCommand;
  entry.value = m_pendingValue;
  // Only a directory change's reply reads the text; swapped, both keep their storage.
  if (m_pendingCommand == PendingCommand::kCwd) entry.text.swap(m_pendingText);
  entry.replies = known ? m_lastReplyCodes : nullptr;
  ++m_awaitedThisCall;
}

void FtpControlConnection::TakeAwaited() {
  if (m_awaited.Empty()) {
    m_pendingCommand = PendingCommand::kNone;
    return;
  }
  const AwaitedCommands::Entry& awaited = m_awaited.Front();
  m_pendingCommand = awaited.command;
  m_pendingValue = awaited.value;
  if (awaited.command == PendingCommand::kCwd) m_pendingText = awaited.text;
  m_lastReplyCodes = awaited.replies;
}

FtpControlConnection::Step FtpControlConnection::ClientCommand(std::string_view text) {
  m_pendingCommand = PendingCommand::kNone;
  if (ParseCommandLine(text, &m_command) != ParseOk) return Step::kNotParsed;
  const std::string_view verb = m_command.Verb();
  PRTC_LOG(kLog, "CONTROL CONNECTION: FTP-Command is found: ", verb, "\n");
  m_lastReplyCodes = m_command.allowedReplies;

  if (verb == "CWD" || verb == "CDUP" || verb == "RETR") return UrlCheck(verb);
  if (verb == "PORT") {
    PRTC_LOG(kLog, "CONTROL CONNECTION: PORT Command (Active Mode) should be blocked\n");
    return Reply(kReplyActiveMode);
  }
  if (verb == "EPRT") {
    PRTC_LOG(kLog, "CONTROL CONNECTION: EPRT Command (Extended Active Mode) should be blocked\n");
    return Reply(kReplyActiveMode);
  }
  if (verb == "PWD") {
    m_pendingCommand = PendingCommand::kPwd;
  } else if (verb == "PASV") {
    m_pendingCommand = PendingCommand::kPasv;
  } else if (verb == "EPSV") {
    if (!EqualsNoCase(m_command.argumentText, "ALL")) m_pendingCommand = PendingCommand::kEpsv;
  } else if (verb == "REST") {
    return Rest();
  } else if (verb == "TYPE") {
    Type();
  } else if (verb == "STRU") {
    return Stru();
  } else if (verb == "MODE") {
    Mode();
  } else if (verb == "ABOR") {
    // The replies still due settle nothing: the transfer's is an abort.
    m_awaited.Clear();
    m_awaitedThisCall = 0;
    m_pendingCommand = PendingCommand::kNone;
    m_pendingValue = 0;
    m_pendingText.clear();
  } else if (verb == "REIN") {
    m_pendingCommand = PendingCommand::kRein;
  }
  return Step::kParsed;
}

int32_t FtpControlConnection::SendUrlCheck(const std::string& url) {
  if (m_analyze == nullptr) return 0;
  SAnalyzeBlockFTP record{};
  std::memcpy(record.tag + 1, "SAnalyzeBlockFTP", 16);
  record.url = reinterpret_cast<const uint8_t*>(url.data());
  record.urlLength = uint32_t(url.size());
  record.urlCheck = 1;
  return m_analyze(m_hostConnection, m_direction, &record, uint32_t(sizeof(record)), 0);
}

FtpControlConnection::Step FtpControlConnection::UrlCheck(std::string_view verb) {
  Location walked = m_currentUrl;
  const std::string_view path = verb == "CDUP" ? std::string_view("..") : m_command.argumentText;
  PRTC_LOG(kLog, "CONTROL CONNECTION: Trying 'to walk' through the new path\n");
  if (WalkPath(walked, path) == -1) return Step::kParsed;
  PRTC_LOG(kLog, "CONTROL CONNECTION: New path is ok. Extracting URL to be processed\n");
  const std::string url = UrlText(walked, true);
  PRTC_LOG(kLog, "CONTROL CONNECTION: Extracted URL is being processed: ", url, "\n");
  if (m_replaying) {
    // The command reached the server already: no verdict could keep it from it. A transfer it
    // started is followed all the same, so that its data connection's file is analysed.
  } else if (verb == "RETR" && Plugin() != nullptr && Plugin()->IsFileBlocked(m_prediction, url)) {
    // A retry would bring the blocked bytes with its first chunk, which no verdict can hold.
    PRTC_LOG(kLog, "CONTROL CONNECTION: The content of this file was blocked by Sentorix. Blocking it for client...\n");
    return Reply(kReplyBlocked);
  } else if (SendUrlCheck(url) == kUrlVerdictBlocked) {
    PRTC_LOG(kLog, "CONTROL CONNECTION: URL is blocked by Sentorix\n");
    PRTC_LOG(kLog, "CONTROL CONNECTION: Blocking it for client...\n");
    return Reply(kReplyBlocked);
  }
  if (verb == "RETR") {
    m_pendingCommand = PendingCommand::kRetr;
    PRTC_LOG(kLog, "CONTROL CONNECTION: Command to retrive file is received (RETR)\n");
    if (!url.empty()) {
      PRTC_LOG(kLog, "CONTROL CONNECTION: Saving URL: ", url, "\n");
      if (FtpPluginContext* plugin = Plugin()) {
        plugin->SetUrlAndOffset(m_prediction, -1, url);
        // A mark left by an earlier transfer whose final reply never came is not this one's.
        plugin->TakeContentBlocked(m_prediction);
        PRTC_LOG(kLog, "CONTROL CONNECTION: Activate this prediction\n");
        plugin->ActivatePrediction(m_prediction);
      }
    }
  } else {
    m_pendingCommand = PendingCommand::kCwd;
    // Walked again when the reply comes, from the location then: directory changes sent one
    // after another, ahead of their replies, each start where the one before led.
    m_pendingText.assign(path);
  }
  PRTC_LOG(kLog, "CONTROL CONNECTION: Operation is completed\n");
  return Step::kParsed;
}

FtpControlConnection::Step FtpControlConnection::Rest() {
  m_pendingText.clear();
  if (m_command.arguments.size() != 1) return Step::kParsed;
  const std::string_view marker = m_command.arguments[0];
  PRTC_LOG(kLog, "CONTROL CONNECTION: Trying to extract new transmission control point\n");
  FtpPluginContext* plugin = Plugin();
  const int32_t mode = plugin != nullptr ? plugin->GetMode(m_prediction) : -1;
  if (mode == kModeDeflate) {
    PRTC_LOG(kLog, "CONTROL CONNECTION: Multi-threaded GZIP mode is requested. Block multi-threads!\n");
    return Reply(kReplyDeflateRestart);
  }
  bool found = false;
  int32_t offset = -1;
  if (mode == kModeBlock || mode == kModeCompressed) {
    offset = plugin->FindMarkerOffset(m_prediction, marker);
    found = offset != -1;
    if (found) {
      PRTC_LOG(kLog, "CONTROL CONNECTION: Information is set up (Transmission Control Point - Marker)\n");
    }
  } else {
    size_t digits = 0;
    const uint64_t value = ReadDecimal(marker, &digits);
    if (digits > 0 && digits == marker.size()) {
      found = true;
      // An offset beyond the 32-bit field is not recorded (the transfer is not misplaced).
      offset = value <= uint64_t(std::numeric_limits<int32_t>::max()) ? int32_t(value) : -1;
      PRTC_LOG(kLog, "CONTROL CONNECTION: Information is set up (Transmission Control Point - Numeric)\n");
    }
  }
  if (!found) {
    PRTC_LOG(kLog, "CONTROL CONNECTION: Error! Marker is invalid. Sending error message back to client\n");
    return Reply(kReplyInvalidMarker);
  }
  m_pendingValue = offset;
  m_pendingCommand = PendingCommand::kRest;
  return Step::kParsed;
}

void FtpControlConnection::Type() {
  PRTC_LOG(kLog, "CONTROL CONNECTION: Trying to extract new information about the data-connection (TYPE)\n");
  const auto& args = m_command.arguments;
  if (args.empty() || args.size() > 2 || args[0].size() != 1) return;
  PRTC_LOG(kLog, "CONTROL CONNECTION: Arguments amount is ok\n");
  int32_t type = 0;
  switch (args[0][0]) {
    case 'I':
    case 'i':
      PRTC_LOG(kLog, "CONTROL CONNECTION: TYPE is Image\n");
      type = kTypeImage;
      break;
    case 'L':
    case 'l':
      PRTC_LOG(kLog, "CONTROL CONNECTION: TYPE is L. Checking the second argument...\n");
      if (args.size() == 2 && args[1].size() == 2) {
        PRTC_LOG(kLog, "CONTROL CONNECTION: The second argument is Ok. TYPE is Long\n");
        type = kTypeLocal;
      }
      PRTC_LOG(kLog, "CONTROL CONNECTION: Long TYPE checking is completed\n");
      if (type == 0) return;
      break;
    case 'A':
    case 'a':
    case 'E':
    case 'e':
      type = TextType();
      if (type < 0) return;
      break;
    default:
      return;
  }
  m_pendingValue = type;
  m_pendingCommand = PendingCommand::kType;
  PRTC_LOG(kLog, "CONTROL CONNECTION: Information is extracted\n");
  PRTC_LOG(kLog, "CONTROL CONNECTION: Operation is completed\n");
}

int32_t FtpControlConnection::TextType() const {
  const auto& args = m_command.arguments;
  const bool ascii = args[0][0] == 'A' || args[0][0] == 'a';
  PRTC_LOG(kLog, ascii ? "CONTROL CONNECTION: TYPE is ASCII\n" : "CONTROL CONNECTION: TYPE is EBCDIC\n");
  const int32_t type = ascii ? kTypeAscii : kTypeEbcdic;
  if (args.size() == 1) {
    PRTC_LOG(kLog, "CONTROL CONNECTION: Second TYPE is Non-Print (by default)\n");
    return type | kTypeNonPrint;
  }
  PRTC_LOG(kLog, "CONTROL CONNECTION: Type is Symbols. Checking the second argument...\n");
  switch (args[1].empty() ? '\0' : args[1][0]) {
    case 'N':
    case 'n':
      PRTC_LOG(kLog, "CONTROL CONNECTION: Second TYPE is Non-Print\n");
      return type | kTypeNonPrint;
    case 'T':
    case 't':
      PRTC_LOG(kLog, "CONTROL CONNECTION: Second TYPE is Telnet Effectors\n");
      return type | kTypeTelnet;
    case 'C':
    case 'c':
      PRTC_LOG(kLog, "CONTROL CONNECTION: Second TYPE is Carriage Control (ASA)\n");
      return type | kTypeCarriageControl;
    default:
      return -1;
  }
}

FtpControlConnection::Step FtpControlConnection::Stru() {
  PRTC_LOG(kLog, "CONTROL CONNECTION: Trying to extract new information about the data-connection (STRU)\n");
  const auto& args = m_command.arguments;
  if (args.size() != 1 || args[0].size() != 1) return Step::kParsed;
  PRTC_LOG(kLog, "CONTROL CONNECTION: Arguments amount is ok\n");
  switch (args[0][0]) {
    case 'F':
    case 'f':
      PRTC_LOG(kLog, "CONTROL CONNECTION: Structure is File\n");
      m_pendingValue = kStructureFile;
      break;
    case 'R':
    case 'r':
      PRTC_LOG(kLog, "CONTROL CONNECTION: Structure is Record\n");
      m_pendingValue = kStructureRecord;
      break;
    case 'P':
    case 'p':
      PRTC_LOG(kLog, "CONTROL CONNECTION: Page structure request. Blocking it for client...\n");
      return Reply(kReplyPageStructure);
    default:
      return Step::kParsed;
  }
  m_pendingCommand = PendingCommand::kStru;
  PRTC_LOG(kLog, "CONTROL CONNECTION: Information is extracted\n");
  PRTC_LOG(kLog, "CONTROL CONNECTION: Operation is completed\n");
  return Step::kParsed;
}

void FtpControlConnection::Mode() {
  PRTC_LOG(kLog, "CONTROL CONNECTION: Trying to extract new information about the data-connection (MODE)\n");
  const auto& args = m_command.arguments;
  if (args.size() != 1 || args[0].size() != 1) return;
  PRTC_LOG(kLog, "CONTROL CONNECTION: Arguments amount is ok\n");
  switch (args[0][0]) {
    case 'S':
    case 's':
      PRTC_LOG(kLog, "CONTROL CONNECTION: Transmission Mode is Stream\n");
      m_pendingValue = kModeStream;
      break;
    case 'B':
    case 'b':
      PRTC_LOG(kLog, "CONTROL CONNECTION: Transmission Mode is Block\n");
      m_pendingValue = kModeBlock;
      break;
    case 'C':
    case 'c':
      PRTC_LOG(kLog, "CONTROL CONNECTION: Transmission Mode is Compressed\n");
      m_pendingValue = kModeCompressed;
      break;
    case 'Z':
    case 'z':
      PRTC_LOG(kLog, "CONTROL CONNECTION: Transmission Mode is GZIP compressed\n");
      m_pendingValue = kModeDeflate;
      break;
    default:
      return;
  }
  m_pendingCommand = PendingCommand::kMode;
  PRTC_LOG(kLog, "CONTROL CONNECTION: Information is extracted\n");
  PRTC_LOG(kLog, "CONTROL CONNECTION: Operation is completed\n");
}

// One complete reply line. The lines of a multi-line reply before its last one pass as they
// come, except those of a final transfer reply, which are held back with it (within the cap);
// the last one is taken as the reply.
FtpControlConnection::Step FtpControlConnection::ServerLine(std::string_view line,
                                                            uint32_t position, uint32_t* next) {
  const bool coded = line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
  const uint16_t lineCode =
      coded ? uint16_t((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0')) : 0;
  uint32_t start = position;
  TakeAwaited();
  if (m_multiLineCode != 0) {
    if (lineCode != m_multiLineCode || line[3] != ' ') return Step::kParsed;
    m_multiLineCode = 0;
    m_holdingReply = false;
    if (m_multiLineStart != kNoPosition) start = m_multiLineStart;
  } else if (coded && line[3] == '-') {
    m_multiLineCode = lineCode;
    m_multiLineStart = position;
    // A final transfer reply may be replaced whole: its lines wait for its last one.
    m_holdingReply = m_pendingCommand == PendingCommand::kRetr && (lineCode == 226 || lineCode == 250) &&
                     m_lastReplyCodes != nullptr && IsReplyAllowed(m_lastReplyCodes, lineCode);
    return Step::kParsed;
  }
  if (ParseResponse(line, &m_response) != ParseOk) return Step::kNotParsed;
  // A final reply answers the oldest awaited command; a preliminary one leaves it awaited.
  if (m_response.code >= 200) m_awaited.PopFront();
  // The reply handled is the whole of it where this call holds it all.
  m_response.replyLength = position + m_response.replyLength - start;
  const uint16_t code = m_response.code;
  if (code == 0 || m_lastReplyCodes == nullptr || !IsReplyAllowed(m_lastReplyCodes, code)) {
    return Step::kParsed;
  }
  PRTC_LOG(kLog, "CONTROL CONNECTION: FTP-Response is found: ", line.substr(0, 3), "\n");
  PRTC_DUMP(kLog, LogText("CC\\Responses\\", line.substr(0, 3)));
  const int first = code / 100;
  if (first != 1 && first != 2 && !(code == 350 && m_pendingCommand == PendingCommand::kRest)) {
    // A RETR that failed started no transfer.
    if (first >= 4 && m_pendingCommand == PendingCommand::kRetr && Plugin() != nullptr) {
      Plugin()->DeactivatePrediction(m_prediction);
    }
    return Step::kParsed;
  }
  m_replyPosition = start;
  ServerReply();
  *next = m_replyPosition + m_response.replyLength;
  return Step::kParsed;
}

void FtpControlConnection::ServerReply() {
  FtpPluginContext* plugin = Plugin();
  const std::string_view text = m_response.text;
  switch (m_pendingCommand) {
    case PendingCommand::kNone:
      return;
    case PendingCommand::kPwd:
      PwdReply(text);
      break;
    case PendingCommand::kType:
    case PendingCommand::kStru:
    case PendingCommand::kMode:
      TransferParameterReply();
      break;
    case PendingCommand::kRest:
      PRTC_LOG(kLog, "CONTROL CONNECTION: Setting up new transmission control point\n");
      if (m_pendingValue >= 0 && plugin != nullptr) {
        plugin->SetUrlAndOffset(m_prediction, m_pendingValue, "");
        plugin->SetShareFileId(m_prediction, true);
      }
      break;
    case PendingCommand::kPasv:
    case PendingCommand::kEpsv:
      PredictPassive(m_pendingCommand, text);
      break;
    case PendingCommand::kCwd:
      PRTC_LOG(kLog, "CONTROL CONNECTION: Saving new current directory (URL)\n");
      WalkPath(m_currentUrl, m_pendingText);
      PRTC_LOG(kLog, "CONTROL CONNECTION: Saved URL: ", UrlText(m_currentUrl, true), "\n");
      break;
    case PendingCommand::kRein:
      PRTC_LOG(kLog, "CONTROL CONNECTION: REIN is fired. Reseting all settings\n");
      if (m_pendingValue >= 0) {
        if (plugin != nullptr) plugin->MarkReinitialized(m_prediction);
        m_currentUrl.components.clear();
        m_pendingValue = 0;
        m_pendingText.clear();
      }
      break;
    case PendingCommand::kRetr:
      RetrReply();
      return;
  }
  PRTC_LOG(kLog, "CONTROL CONNECTION: Operation is completed\n");
}

void FtpControlConnection::PwdReply(std::string_view text) {
  PRTC_LOG(kLog, "CONTROL CONNECTION: Trying to extract current URL\n");
  const size_t open = text.find('"');
  if (open != std::string_view::npos && text.size() - (open + 1) > 7) {
    const size_t close = text.find('"', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      m_currentUrl.components.clear();
      WalkPath(m_currentUrl, text.substr(open + 1, close - open - 1));
      PRTC_LOG(kLog, "CONTROL CONNECTION: Updating current URL with extracted one (PWD)\n");
    }
  }
}

void FtpControlConnection::TransferParameterReply() {
  FtpPluginContext* plugin = Plugin();
  const PendingCommand pending = m_pendingCommand;
  PRTC_LOG(kLog, pending == PendingCommand::kType
                     ? "CONTROL CONNECTION: Trying to setup new data-connection information (Type)\n"
                 : pending == PendingCommand::kStru
                     ? "CONTROL CONNECTION: Trying to setup new data-connection information (Structure)\n"
                     : "CONTROL CONNECTION: Trying to setup new data-connection information (Transmission Mode)\n");
  if (plugin != nullptr && m_prediction != nullptr) {
    plugin->SetTransferParameters(m_prediction,
                                  pending == PendingCommand::kStru ? m_pendingValue : kUnset,
                                  pending == PendingCommand::kType ? m_pendingValue : kUnset,
                                  pending == PendingCommand::kMode ? m_pendingValue : kUnset, 0);
  }
  PRTC_LOG(kLog, pending == PendingCommand::kType ? "CONTROL CONNECTION: Information is set up (Type)\n"
                 : pending == PendingCommand::kStru
                     ? "CONTROL CONNECTION: Information is set up (Structure)\n"
                     : "CONTROL CONNECTION: Information is set up (Transmission Mode)\n");
}

void FtpControlConnection::PredictPassive(PendingCommand passive, std::string_view text) {
  FtpPluginContext* plugin = Plugin();
  std::string host;
  uint16_t port = 0;
  if (passive == PendingCommand::kPasv) {
    PRTC_LOG(kLog, "CONTROL CONNECTION: Trying to extract new URL:Port to make a prediction. Source data: [",
             text, "]\n");
    if (!ParsePassiveAddress(text, &host, &port)) return;
  } else {
    PRTC_LOG(kLog, "CONTROL CONNECTION: Trying to extract new URL:Port to make a prediction (Extended "
                   "Passive Mode, IPv6). Source data: [", text, "]\n");
    ExtendedAddress address;
    address.address = m_serverAddress;
    if (!ParseExtendedAddress(text, &address, true)) return;
    host = std::move(address.address);
    port = address.port;
  }
  PRTC_LOG(kLog, "CONTROL CONNECTION: Information (", host, ":", port, ") is extracted. Saving...\n");
  if (plugin == nullptr) return;
  if (m_prediction == nullptr) {
    if ((m_prediction = plugin->CreatePrediction(host, port)) != nullptr && m_clientPid != 0) {
      plugin->SetClientPid(m_prediction, m_clientPid);
    }
  } else if (m_replaying && plugin->FindPrediction(host, port, m_clientPid, false, nullptr) ==
                                m_prediction.get()) {
    // Detection pointed the prediction there already, and a data connection may be bound to
    // it: setting it again would make it the next transfer's address.
    return;
  } else {
    plugin->SetAddress(m_prediction, host, port);
  }
  PRTC_LOG(kLog, "CONTROL CONNECTION: Prediction is done: ", host, "; Port: ", port, "\n");
}

void FtpControlConnection::RetrReply() {
  FtpPluginContext* plugin = Plugin();
  const uint16_t code = m_response.code;
  PRTC_LOG(kLog, "CONTROL CONNECTION: Retrieve command returned OK. Transmission is going (PredictionCtx: 0x",
           Hex{reinterpret_cast<uintptr_t>(m_prediction.get())}, ")...\n");
  // The prediction went with the plug-in context when there is none.
  const PredictionContext* dumped = plugin != nullptr ? m_prediction.get() : nullptr;
  PRTC_LOG(kLog, "CONTROL CONNECTION: Prediction Dump before sync operation: [",
           FtpPluginContext::DumpPrediction(dumped), "]\n");
  if (plugin != nullptr) {
    if (code == 125 || code == 150) {
      PRTC_LOG(kLog, "CONTROL CONNECTION: Response means data transfer begining - Init Synchronization "
                     "and Enable Waiting\n");
      plugin->ActivatePause(m_prediction);
    } else if (code == 226 || code == 250 || code == 426) {
      if (m_replaying) {
        // The reply reached the client already: nothing is left to hold for the data
        // connection.
        plugin->DisablePause(m_prediction);
        plugin->DeactivatePrediction(m_prediction);
        return;
      }
      PRTC_LOG(kLog, "CONTROL CONNECTION: Response means data transfer completion - Start "
                     "Synchronization by Waiting for data-connection activity completion\n");
      if (plugin->TransferPending(m_prediction)) {
        DeliverRepliesBefore(m_replyPosition);
      }
      switch (plugin->WaitForDataConnection(m_prediction)) {
        case kWaitCompleted:
          PRTC_LOG(kLog, "CONTROL CONNECTION: Synchronization Waiting is completed. Threads are "
                         "synchronized\n");
          break;
        case kWaitNotEnabled:
          PRTC_LOG(kLog, "CONTROL CONNECTION: Synchronization Waiting is FAILED! Unable to start "
                         "synchronization process - it seems that Data Connection was not detected "
                         "correctly and it is not under the control\n");
          break;
        case kWaitTimedOut:
          PRTC_LOG(kLog, "CONTROL CONNECTION: Synchronization Waiting is FAILED by Timeout! It seems "
                         "that Data Connection was not detected correctly and it is not under the "
                         "control\n");
          break;
      }
      plugin->DisablePause(m_prediction);
      plugin->DeactivatePrediction(m_prediction);
      // Once the data connection is done its verdict is known: a blocked file is no success.
      if (plugin->TakeContentBlocked(m_prediction) && code != 426) ReplaceReply(kReplyBlocked);
    }
  }
  PRTC_LOG(kLog, "CONTROL CONNECTION: Prediction Dump after sync operation: [",
           FtpPluginContext::DumpPrediction(dumped), "]\n");
}

}  // namespace prtc::ftp
