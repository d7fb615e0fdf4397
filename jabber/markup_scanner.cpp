#include "jabber/markup_scanner.h"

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

}  // namespace

void MarkupScanner::NoteNameByte(uint8_t c) {
  std::memmove(m_nameTail, m_nameTail + 1, sizeof(m_nameTail) - 1);
  m_nameTail[sizeof(m_nameTail) - 1] = Lower(c);
  ++m_nameLength;
}

// "stream", or any prefix followed by ":stream", in any case.
bool MarkupScanner::NameIsStream() const {
  constexpr size_t kTail = sizeof(m_nameTail);
  if (m_nameLength < 6 || std::memcmp(m_nameTail + kTail - 6, "stream", 6) != 0) return false;
  return m_nameLength == 6 || m_nameTail[kTail - 7] == ':';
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

void MarkupScanner::TagByte(uint8_t c) {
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

MarkupScanner::Result MarkupScanner::Scan(const uint8_t* data, uint32_t size) {
  uint32_t i = m_position;
  while (i < size) {
    const uint8_t c = data[i];
    switch (m_state) {
      case State::Between:
        if (c != '<') {
          // Character data outside every element is a unit as far as it goes.
          m_position = Find(data, i, size, '<');
          m_kind = Unit::Text;
          return Result::Unit;
        }
        m_state = State::Open;
        ++i;
        break;
      case State::Content:
        i = Find(data, i, size, '<');
        if (i < size) {
          m_state = State::Open;
          ++i;
        }
        break;
      case State::Open:
        if (IsSpace(c)) {
          // Tolerated as the tree builder tolerates it.
        } else if (c == '/') {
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
          m_position = i;
          return Result::Malformed;
        }
        ++i;
        break;
      case State::TagName:
      case State::Tag:
      case State::EndTag:
        if (c == '>') {
          m_position = ++i;
          if (m_state == State::EndTag ? EndTagEnded() : TagEnded()) return Result::Unit;
          break;
        }
        if (c == '<') {
          m_position = i;
          return Result::Malformed;
        }
        TagByte(c);
        ++i;
        break;
      case State::Quoted:
        i = Find(data, i, size, m_quote);
        if (i < size) {
          m_state = State::Tag;
          ++i;
        }
        break;
      case State::Bang:
        if (c == '-') {
          m_state = State::BangDash;
        } else if (c == '[') {
          m_state = State::CDataOpen;
          m_run = 0;
        } else if (IsLetter(c)) {
          m_state = State::Declaration;
          m_run = 0;
        } else {
          m_position = i;
          return Result::Malformed;
        }
        ++i;
        break;
      case State::BangDash:
        if (c != '-') {
          m_position = i;
          return Result::Malformed;
        }
        m_state = State::Comment;
        m_run = 0;
        ++i;
        break;
      case State::Comment:
        if (c == '>' && m_run >= 2) {
          m_position = ++i;
          if (MarkupEnded(Unit::Other)) return Result::Unit;
          break;
        }
        m_run = c == '-' ? uint8_t(m_run < 2 ? m_run + 1 : 2) : 0;
        ++i;
        break;
      case State::CDataOpen:
        if (Lower(c) != uint8_t(kCDataOpen[m_run])) {
          m_position = i;
          return Result::Malformed;
        }
        ++i;
        if (++m_run == sizeof(kCDataOpen) - 1) {
          m_state = State::CData;
          m_run = 0;
        }
        break;
      case State::CData:
        if (m_run == 0) {
          // Most of a section is text: skip to the next "]".
          i = Find(data, i, size, ']');
          if (i == size) break;
          m_run = 1;
          ++i;
          break;
        }
        if (c == '>' && m_run >= 2) {
          m_position = ++i;
          m_run = 0;
          if (MarkupEnded(Unit::Other)) return Result::Unit;
          break;
        }
        m_run = c == ']' ? 2 : 0;
        ++i;
        break;
      case State::Instruction:
        if (c == '>' && m_run == 1) {
          m_position = ++i;
          if (MarkupEnded(Unit::Other)) return Result::Unit;
          break;
        }
        m_run = c == '?' ? 1 : 0;
        ++i;
        break;
      case State::Declaration:
        if (c == '>' && m_run == 0) {
          m_position = ++i;
          if (MarkupEnded(Unit::Other)) return Result::Unit;
          break;
        }
        if (c == '"' || c == '\'') {
          m_state = State::DeclQuoted;
          m_quote = c;
        } else if (c == '[') {
          if (m_run < 255) ++m_run;
        } else if (c == ']' && m_run > 0) {
          --m_run;
        }
        ++i;
        break;
      case State::DeclQuoted:
        i = Find(data, i, size, m_quote);
        if (i < size) {
          m_state = State::Declaration;
          ++i;
        }
        break;
    }
  }
  m_position = size;
  return Result::NeedMore;
}

}  // namespace prtc::jabber
