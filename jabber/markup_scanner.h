#pragma once
// Frames a Jabber text stream into units by following its markup: start and end tags, quoted
// attribute values, comments, CDATA sections, processing instructions and declarations. A
// ">" in character data, and any "<" or ">" inside a quoted value, a comment or a CDATA
// section, neither opens nor closes anything.
//
// The units, at stanza level (outside every element, the stream element aside): a stanza (a
// top-level element from its start tag through its end tag, or a single empty-element tag),
// the stream's own start and end tags, a comment, CDATA section, processing instruction or
// declaration, and character data (up to the next "<" or the end of the bytes seen, so it never
// waits). Elements are counted, not matched by name: any end tag closes the innermost element.
//
// The scanner keeps its state between calls, so a unit that arrives in pieces is scanned once:
// the caller keeps the unit's bytes from its first byte on, appends what comes, and scans
// again; every byte is looked at once. The state is a few words; nothing grows with the input.
#include <cstdint>

namespace prtc::jabber {

class MarkupScanner {
 public:
  enum class Result : uint8_t {
    Unit,       // a unit ends at Position()
    NeedMore,   // the bytes end inside a unit (or before any)
    Malformed,  // a "<" at or before Position() begins something that is no markup
  };
  enum class Unit : uint8_t {
    Text,         // character data outside every element
    Stanza,       // a top-level element
    StreamOpen,   // the stream element's start tag (it stays open)
    StreamClose,  // the stream element's end tag
    Other,        // a top-level comment, CDATA section, processing instruction, declaration or
                  // an end tag without an open element
  };

  // Scans data[Position(), size). The bytes of the current unit must be in data from where it
  // started. After Unit the scanner stands at the start of the next unit.
  Result Scan(const uint8_t* data, uint32_t size);
  // The end of the last unit (after Unit), else how far the bytes have been scanned.
  uint32_t Position() const { return m_position; }
  Unit Kind() const { return m_kind; }
  // Elements open in the current unit.
  uint32_t Depth() const { return m_depth; }
  // The first `count` bytes left the buffer (bytes behind Position() only after a Reset).
  void Drop(uint32_t count) { m_position = count < m_position ? m_position - count : 0; }
  // Standing at the first byte of a unit, before any of it was scanned.
  bool AtUnitStart() const { return m_state == State::Between && m_depth == 0; }
  // The unit at Position(), `length` bytes of the given kind, was framed by the caller (in a
  // pass that frames as this scanner does): the scanner stands behind it.
  void SkipUnit(uint32_t length, Unit kind) {
    RestartAt(m_position + length);
    m_kind = kind;
  }
  // Back to the start of a unit at position 0, depth 0.
  void Reset() { *this = MarkupScanner(); }
  // The same at `position` (after Malformed: the byte that is no markup).
  void RestartAt(uint32_t position) {
    Reset();
    m_position = position;
  }

 private:
  enum class State : uint8_t {
    Between,      // outside every element, before a unit
    Content,      // character data inside an element
    Open,         // after "<" (and any white space)
    TagName,      // the name of a start tag
    Tag,          // inside a start tag, outside quotes
    Quoted,       // inside a quoted attribute value
    EndTag,       // inside an end tag
    Bang,         // after "<!"
    BangDash,     // after "<!-"
    Comment,      // inside a comment
    CDataOpen,    // matching "CDATA[" after "<!["
    CData,        // inside a CDATA section
    Instruction,  // inside a processing instruction
    Declaration,  // inside "<!NAME ...>", outside quotes
    DeclQuoted,   // inside a quoted literal of a declaration
  };

  enum class Step : uint8_t { Go, Unit, Malformed };
  Step ScanText(const uint8_t* data, uint32_t size, uint32_t& i);
  Step ScanOpening(uint8_t c, uint32_t& i);
  Step ScanTag(const uint8_t* data, uint32_t size, uint32_t& i);
  Step ScanSection(const uint8_t* data, uint32_t size, uint32_t& i);

  // A piece of markup has ended at m_position (just behind its ">"); true when it ends a unit.
  bool MarkupEnded(Unit kindAtTop);
  bool TagEnded();
  bool EndTagEnded();
  // A byte of a tag other than its closing ">" (or a "<", which is malformed).
  void TagByte(uint8_t c);
  void NoteNameByte(uint8_t c);
  bool NameIsStream() const;

  uint32_t m_position = 0;
  uint32_t m_depth = 0;
  State m_state = State::Between;
  Unit m_kind = Unit::Text;
  uint8_t m_quote = 0;     // the quote byte of Quoted and DeclQuoted
  uint8_t m_run = 0;       // Comment: "-" in a row; CData: "]" in a row; Instruction: 1 after "?";
                           // CDataOpen: bytes of "CDATA[" matched; Declaration: "[" subsets open
  bool m_selfClose = false;  // Tag: the last byte that was not white space was "/"
  // The last bytes of the current tag name, lower case, the last in the lowest byte (enough to
  // tell the stream element), and its length.
  uint64_t m_nameTail = 0;
  uint32_t m_nameLength = 0;
};

}  // namespace prtc::jabber
