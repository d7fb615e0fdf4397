#include "jabber/markup_scanner.h"

#include <array>
#include <cstring>

namespace prtc::jabber {

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes that may begin a tag name (every byte of a multi-byte UTF-8 character counts).
bool IsNameStart(uint8_t c) { return IsLetter(c) || c == '_' || c == ':' || c >= 0x80; }
uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// Position of the first `c` in [from, size), or size.
uint32_t Find(const uint8_t* data, uint32_t from, uint32_t size, uint8_t c) {
  if (from >= size) return size;
  const void* hit = std::memchr(data + from, c, size - from);
  return hit != nullptr ? uint32_t(static_cast<const uint8_t*>(hit) - data) : size;
}

constexpr char kCDataOpen[] = "cdata[";

// Bytes of a tag outside quotes, by what they do to the scan.
enum ByteClass : uint8_t { kOrdinary, kSpace, kSlash, kStop /* quote, "<" or ">" */ };
constexpr std::array<uint8_t, 256> kTagClass = [] {
  std::array<uint8_t, 256> table{};
  for (const uint8_t c : {' ', '\t', '\r', '\n'}) table[c] = kSpace;
  table['/'] = kSlash;
  for (const uint8_t c : {'"', '\'', '<', '>'}) table[c] = kStop;
  return table;
}();

}  // namespace

inline void MarkupScanner::NoteNameByte(uint8_t c) {
  m_nameTail = (m_nameTail << 8) | Lower(c);
  ++m_nameLength;
}

// "stream", or any prefix followed by ":stream", in any case.
bool MarkupScanner::NameIsStream() const {
  constexpr uint64_t kStream = (uint64_t('s') << 40) | (uint64_t('t') << 32) |
                               (uint64_t('r') << 24) | (uint64_t('e') << 16) |
                               (uint64_t('a') << 8) | uint64_t('m');
  if (m_nameLength < 6 || (m_nameTail & 0xFFFFFFFFFFFFu) != kStream) return false;
  return m_nameLength == 6 || ((m_nameTail >> 48) & 0xFF) == ':';
}

bool MarkupScanner::MarkupEnded(Unit kindAtTop) {
  if (m_depth > 0) {
    m_state = State::Content;
    return false;
  }
  m_state = State::Between;
  m_kind = kindAtTop;
  return true;
}

bool MarkupScanner::TagEnded() {
  if (m_selfClose) return MarkupEnded(Unit::Stanza);
  if (m_depth == 0 && NameIsStream()) return MarkupEnded(Unit::StreamOpen);
  ++m_depth;
  m_state = State::Content;
  return false;
}

bool MarkupScanner::EndTagEnded() {
  if (m_depth == 0) return MarkupEnded(NameIsStream() ? Unit::StreamClose : Unit::Other);
  --m_depth;
  return MarkupEnded(Unit::Stanza);
}

inline void MarkupScanner::TagByte(uint8_t c) {
  if (m_state == State::EndTag) {
    if (!IsSpace(c)) NoteNameByte(c);
  } else if (c == '"' || c == '\'') {
    m_state = State::Quoted;
    m_quote = c;
    m_selfClose = false;
  } else if (m_state == State::TagName && !IsSpace(c) && c != '/') {
    NoteNameByte(c);
  } else if (!IsSpace(c)) {
    m_state = State::Tag;
    m_selfClose = c == '/';
  } else {
    m_state = State::Tag;
  }
}

// Character data, outside every element (a unit of its own) or inside one.
MarkupScanner::Step MarkupScanner::ScanText(const uint8_t* data, uint32_t size, uint32_t& i) {
  if (m_state == State::Between && data[i] != '<') {
    m_position = Find(data, i, size, '<');
    m_kind = Unit::Text;
    return Step::Unit;
  }
  i = Find(data, i, size, '<');
  if (i < size) {
    m_state = State::Open;
    ++i;
  }
  return Step::Go;
}

// The bytes after "<" that tell what the markup is.
MarkupScanner::Step MarkupScanner::ScanOpening(uint8_t c, uint32_t& i) {
  bool markup = true;
  switch (m_state) {
    case State::Open:
      if (c == '/') {
        m_state = State::EndTag;
        m_nameLength = 0;
      } else if (c == '?') {
        m_state = State::Instruction;
        m_run = 0;
      } else if (c == '!') {
        m_state = State::Bang;
      } else if (IsNameStart(c)) {
        m_state = State::TagName;
        m_nameLength = 0;
        m_selfClose = false;
        NoteNameByte(c);
      } else {
        markup = IsSpace(c);  // white space is tolerated as the tree builder tolerates it
      }
      break;
    case State::Bang:
      m_run = 0;
      if (c == '-') {
        m_state = State::BangDash;
      } else if (c == '[') {
        m_state = State::CDataOpen;
      } else if (IsLetter(c)) {
        m_state = State::Declaration;
      } else {
        markup = false;
      }
      break;
    case State::BangDash:
      m_state = State::Comment;
      markup = c == '-';
      break;
    default:  // CDataOpen
      markup = Lower(c) == uint8_t(kCDataOpen[m_run]);
      if (markup && ++m_run == sizeof(kCDataOpen) - 1) {
        m_state = State::CData;
        m_run = 0;
      }
      break;
  }
  if (!markup) {
    m_position = i;
    return Step::Malformed;
  }
  ++i;
  return Step::Go;
}

// Start and end tags, and quoted attribute values, up to the tag's end (or the bytes'). The
// position is kept in a local so that the loops need not store it through the reference.
MarkupScanner::Step MarkupScanner::ScanTag(const uint8_t* data, uint32_t size, uint32_t& position) {
  uint32_t i = position;
  Step step = Step::Go;
  while (i < size) {
    if (m_state == State::Quoted) {
      i = Find(data, i, size, m_quote);
      if (i < size) {
        m_state = State::Tag;
        ++i;
      }
      continue;
    }
    // Runs of ordinary bytes and white space, the tag name's and those between the values.
    if (m_state == State::TagName) {
      uint64_t tail = m_nameTail;
      const uint32_t from = i;
      for (uint8_t c; i < size && kTagClass[c = data[i]] == kOrdinary; ++i) {
        tail = (tail << 8) | Lower(c);
      }
      m_nameTail = tail;
      m_nameLength += i - from;
    } else if (m_state == State::Tag) {
      bool selfClose = m_selfClose;
      for (uint8_t type; i < size && (type = kTagClass[data[i]]) != kStop; ++i) {
        if (type != kSpace) selfClose = type == kSlash;
      }
      m_selfClose = selfClose;
    }
    if (i == size) break;
    const uint8_t c = data[i];
    if (c == '>') {
      m_position = ++i;
      step = (m_state == State::EndTag ? EndTagEnded() : TagEnded()) ? Step::Unit : Step::Go;
      break;
    }
    if (c == '<') {
      m_position = i;
      step = Step::Malformed;
      break;
    }
    TagByte(c);
    ++i;
  }
  position = i;
  return step;
}

// Comments, CDATA sections, processing instructions and declarations, up to their ends.
MarkupScanner::Step MarkupScanner::ScanSection(const uint8_t* data, uint32_t size, uint32_t& i) {
  const uint8_t c = data[i];
  bool ended = false;
  switch (m_state) {
    case State::Comment:
      ended = c == '>' && m_run >= 2;
      m_run = c == '-' ? uint8_t(m_run < 2 ? m_run + 1 : 2) : 0;
      break;
    case State::CData:
      if (m_run == 0) {
        // Most of a section is text: skip to the next "]".
        i = Find(data, i, size, ']');
        if (i == size) return Step::Go;
        m_run = 1;
        ++i;
        return Step::Go;
      }
      ended = c == '>' && m_run >= 2;
      m_run = c == ']' ? 2 : 0;
      break;
    case State::Instruction:
      ended = c == '>' && m_run == 1;
      m_run = c == '?' ? 1 : 0;
      break;
    case State::Declaration:
      ended = c == '>' && m_run == 0;
      if (c == '"' || c == '\'') {
        m_state = State::DeclQuoted;
        m_quote = c;
      } else if (c == '[') {
        if (m_run < 255) ++m_run;
      } else if (c == ']' && m_run > 0) {
        --m_run;
      }
      break;
    default:  // DeclQuoted
      i = Find(data, i, size, m_quote);
      if (i < size) {
        m_state = State::Declaration;
        ++i;
      }
      return Step::Go;
  }
  ++i;
  if (!ended) return Step::Go;
  m_position = i;
  m_run = 0;
  return MarkupEnded(Unit::Other) ? Step::Unit : Step::Go;
}

MarkupScanner::Result MarkupScanner::Scan(const uint8_t* data, uint32_t size) {
  uint32_t i = m_position;
  while (i < size) {
    Step step = Step::Go;
    switch (m_state) {
      case State::Between:
      case State::Content:
        step = ScanText(data, size, i);
        break;
      case State::Open:
      case State::Bang:
      case State::BangDash:
      case State::CDataOpen:
        step = ScanOpening(data[i], i);
        break;
      case State::TagName:
      case State::Tag:
      case State::EndTag:
      case State::Quoted:
        step = ScanTag(data, size, i);
        break;
      default:
        step = ScanSection(data, size, i);
        break;
    }
    if (step == Step::Unit) return Result::Unit;
    if (step == Step::Malformed) return Result::Malformed;
  }
  m_position = size;
  return Result::NeedMore;
}

}  // namespace prtc::jabber
