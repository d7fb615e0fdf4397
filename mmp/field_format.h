#pragma once
// The field-format language of the MMP body parsers and the string helpers built on it.
// A format is a string of item pairs: a type letter ("u"/"U" a 32-bit integer, "s"/"S" a
// length-prefixed string, upper case recorded, lower case skipped) and a presence digit
// ("1" required, "0" optional). Integers are little-endian; a string is a 32-bit length
// followed by that many bytes (an LPS).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace prtc::mmp {

// One recorded item, pointing into the parsed bytes.
struct FieldEntry {
  const uint8_t* lengthWord = nullptr;  // the LPS's length word; null for an integer
  const uint8_t* value = nullptr;       // the string bytes or the integer's bytes
  uint32_t length = 0;                  // string length; 4 for an integer
  uint32_t number = 0;                  // the integer's value (strings: 0)

  bool IsString() const { return lengthWord != nullptr; }
  std::string_view Text() const {
    return {reinterpret_cast<const char*>(value), length};
  }
};

// The items one parse recorded, in order. The first few stay in the object itself, so that
// the usual parse allocates nothing; more move to the heap.
class FieldEntries {
 public:
  FieldEntries() {}  // the entries in place are written before they are read
  FieldEntries(const FieldEntries&) = delete;
  FieldEntries& operator=(const FieldEntries&) = delete;

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  FieldEntry& operator[](size_t i) { return m_data[i]; }
  const FieldEntry& operator[](size_t i) const { return m_data[i]; }
  const FieldEntry* begin() const { return m_data; }
  const FieldEntry* end() const { return m_data + m_size; }
  void clear() { m_size = 0; }
  void push_back(const FieldEntry& entry) {
    if (m_size == m_capacity) Grow();
    m_data[m_size++] = entry;
  }

 private:
  static constexpr size_t kInPlace = 8;
  void Grow();

  union {
    FieldEntry m_inPlace[kInPlace];
  };
  std::vector<FieldEntry> m_heap;
  FieldEntry* m_data = m_inPlace;
  size_t m_size = 0;
  size_t m_capacity = kInPlace;
};

// A format read once, so that a parse checks no letter or digit of it again: its items, how
// many of them are well formed (a letter of "uUsS" and a presence digit) before the first that
// is not, and how many lead up to its last '1' (running out of bytes before one of those is a
// failure). A literal is read at compile time; a format made at run time (from a contact
// list's masks) by the explicit constructor. It views the text, which must outlive it.
class FieldFormat {
 public:
  consteval FieldFormat(const char* text) : FieldFormat(std::string_view(text), 0) {}
  explicit constexpr FieldFormat(std::string_view text) : FieldFormat(text, 0) {}

  uint32_t Items() const { return m_items; }
  uint32_t WellFormedItems() const { return m_wellFormed; }
  uint32_t RequiredItems() const { return m_required; }
  char Type(uint32_t item) const { return m_text[2 * size_t(item)]; }
  bool Required(uint32_t item) const { return m_text[2 * size_t(item) + 1] == '1'; }

 private:
  constexpr FieldFormat(std::string_view text, int)
      : m_text(text), m_items(uint32_t((text.size() + 1) / 2)) {
    while (m_wellFormed < m_items && WellFormed(m_wellFormed)) ++m_wellFormed;
    const size_t lastOne = text.rfind('1');
    m_required = lastOne == std::string_view::npos ? 0 : uint32_t(lastOne / 2 + 1);
  }
  constexpr bool WellFormed(uint32_t item) const {
    const size_t at = 2 * size_t(item);
    if (at + 1 >= m_text.size()) return false;
    const char type = m_text[at];
    const char presence = m_text[at + 1];
    return (presence == '0' || presence == '1') && (type == 'u' || type == 'U' || type == 's' || type == 'S');
  }

  std::string_view m_text;
  uint32_t m_items = 0;
  uint32_t m_wellFormed = 0;
  uint32_t m_required = 0;
};

// Parses `format` over the bytes. Before each item, fewer than 4 bytes left end the parse:
// successfully when no required item remains; an item that is not well formed fails it. An
// optional string that does not fit is skipped without consuming anything. `consumed` (may be
// null) receives the bytes used.
bool ParseFields(const uint8_t* body, uint32_t length, const FieldFormat& format, FieldEntries& entries,
                 uint32_t* consumed = nullptr);

// "us" -> "U1S1": every mask letter recorded and required.
std::string MaskToFormat(std::string_view mask);

// LPS items one after the other, joined by "; ". Fails (out unchanged) when no item was read,
// when 4 bytes or more are left behind the last one, or when an item is empty or runs past
// the end.
bool JoinStringList(const uint8_t* bytes, uint32_t length, std::string& out);

// The parts of a stored (offline) message: its sender line and the plain and RTF bodies.
struct OfflineMessageParts {
  std::string_view sender;  // empty when there is no "From: " line
  const uint8_t* plain = nullptr;
  uint32_t plainSize = 0;
  const uint8_t* rtf = nullptr;  // null when there is no RTF part
  uint32_t rtfSize = 0;
  uint32_t count = 0;  // parts found: the sender always counts, then the plain and RTF bodies
};

// Finds the parts; false when the plain part or the end of its headers is missing.
bool ParseOfflineMessage(const uint8_t* text, uint32_t length, OfflineMessageParts& parts);

}  // namespace prtc::mmp
