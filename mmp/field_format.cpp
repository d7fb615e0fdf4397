#include "mmp/field_format.h"

#include <algorithm>
#include <cctype>

#include "frame/wire_reader.h"

namespace prtc::mmp {

namespace {

// Longest string a length word may announce: 4 + L must stay a signed 32-bit value.
constexpr uint32_t kMaxStringLength = 0x7FFFFFFFu - 4;

}  // namespace

void FieldEntries::Grow() {
  std::vector<FieldEntry> larger(m_capacity * 2);
  std::copy(m_data, m_data + m_size, larger.begin());
  m_heap.swap(larger);
  m_data = m_heap.data();
  m_capacity = m_heap.size();
}

bool ParseFields(const uint8_t* body, uint32_t length, const FieldFormat& format, FieldEntries& entries,
                 uint32_t* consumed) {
  entries.clear();
  WireReader reader(body, length);
  bool ok = true;
  for (uint32_t i = 0; i < format.Items(); ++i) {
    if (!reader.Has(4)) {
      ok = i >= format.RequiredItems();
      break;
    }
    if (i == format.WellFormedItems()) {
      ok = false;
      break;
    }
    const char type = format.Type(i);
    if (type == 'u' || type == 'U') {
      FieldEntry entry;
      entry.value = reader.Cursor();
      entry.length = 4;
      reader.ReadU32(entry.number, ByteOrder::kLittle);
      if (type == 'U') entries.push_back(entry);
      continue;
    }
    WireReader attempt = reader;
    WireBlock block;
    const bool fits = attempt.ReadLengthPrefixed(4, block, ByteOrder::kLittle) && block.length <= kMaxStringLength;
    if (!fits) {
      if (format.Required(i)) {
        ok = false;
        break;
      }
      continue;  // the next item is tried at the same place
    }
    reader = attempt;
    if (type == 'S') {
      FieldEntry entry;
      entry.lengthWord = block.lengthField;
      entry.value = block.value;
      entry.length = block.length;
      entries.push_back(entry);
    }
  }
  if (consumed != nullptr) *consumed = length - reader.Remaining();
  return ok;
}

std::string MaskToFormat(std::string_view mask) {
  std::string format;
  format.reserve(mask.size() * 2);
  for (char c : mask) {
    format.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    format.push_back('1');
  }
  return format;
}

bool JoinStringList(const uint8_t* bytes, uint32_t length, std::string& out) {
  WireReader reader(bytes, length);
  std::string joined;
  uint32_t items = 0;
  while (reader.Has(4)) {
    WireBlock block;
    if (!reader.ReadLengthPrefixed(4, block, ByteOrder::kLittle) || block.length == 0) return false;
    if (!joined.empty()) joined.append("; ");
    joined.append(reinterpret_cast<const char*>(block.value), block.length);
    ++items;
  }
  if (items == 0) return false;
  out = std::move(joined);
  return true;
}

namespace {

std::string_view View(const uint8_t* text, uint32_t length) {
  return {reinterpret_cast<const char*>(text), length};
}

size_t FindIgnoringCase(std::string_view text, std::string_view what) {
  const auto it = std::search(text.begin(), text.end(), what.begin(), what.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it == text.end() ? std::string_view::npos : size_t(it - text.begin());
}

// Position behind the blank line that ends the headers starting at `from`: two line feeds in a
// row with only carriage returns between them.
size_t EndOfHeaders(std::string_view text, size_t from) {
  for (size_t i = text.find('\n', from); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    size_t j = i + 1;
    while (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') return j + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool ParseOfflineMessage(const uint8_t* text, uint32_t length, OfflineMessageParts& parts) {
  parts = OfflineMessageParts{};
  const std::string_view message = View(text, length);

  const size_t from = FindIgnoringCase(message, "From: ");
  if (from != std::string_view::npos) {
    const size_t start = from + 6;
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    while (end > start && (message[end - 1] == '\r' || message[end - 1] == '\n')) --end;
    parts.sender = message.substr(start, end - start);
  }
  parts.count = 1;

  const size_t plainType = message.find("Content-Type: text/plain");
  if (plainType == std::string_view::npos) return false;
  const size_t plainStart = EndOfHeaders(message, plainType);
  if (plainStart == std::string_view::npos) return false;
  size_t plainEnd = message.find("\n--", plainStart);
  if (plainEnd == std::string_view::npos) plainEnd = message.size();
  parts.plain = text + plainStart;
  parts.plainSize = uint32_t(plainEnd - plainStart);
  ++parts.count;

  const size_t rtfType = message.find("Content-Type: application/x-mrim-rtf");
  if (rtfType != std::string_view::npos) {
    const size_t rtfStart = EndOfHeaders(message, rtfType);
    if (rtfStart != std::string_view::npos) {
      size_t rtfEnd = message.find('\n', rtfStart);
      if (rtfEnd == std::string_view::npos) rtfEnd = message.size();
      if (rtfEnd > rtfStart && message[rtfEnd - 1] == '\r') --rtfEnd;
      parts.rtf = text + rtfStart;
      parts.rtfSize = uint32_t(rtfEnd - rtfStart);
      ++parts.count;
    }
  }
  return true;
}

}  // namespace prtc::mmp
