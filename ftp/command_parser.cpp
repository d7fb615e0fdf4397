#include "ftp/command_parser.h"

#include <algorithm>

namespace prtc::ftp {

namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }
bool StartsWithAny(std::string_view s, std::string_view letters) {
  return !s.empty() && letters.find(s.front()) != std::string_view::npos;
}

// What ends a command's verb and separates its arguments: the blanks of the C library's
// isspace, which one common server splits on (the others split on a space).
bool IsCommandSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// Calls `add` with each run of bytes between separators.
template <class Add>
void SplitAtSeparators(std::string_view text, Add&& add) {
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsCommandSeparator(text[pos])) ++pos;
    size_t next = pos;
    while (next < text.size() && !IsCommandSeparator(text[next])) ++next;
    if (next > pos) add(text.substr(pos, next - pos));
    pos = next;
  }
}

// Splits at `separator`; empty parts are skipped.
template <class Out>
void SplitSkippingEmpty(std::string_view text, char separator, Out&& add) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t next = text.find(separator, pos);
    if (next == std::string_view::npos) next = text.size();
    if (next > pos) add(text.substr(pos, next - pos));
    pos = next + 1;
  }
}

// The verb-specific argument rules; false: malformed.
bool CheckArguments(std::string_view verb, std::vector<std::string_view>& args) {
  if (verb == "PORT") {
    const std::string_view arg = args[0];
    if (arg.find(',') == std::string_view::npos) return false;
    std::vector<std::string_view> parts;
    bool digitsOnly = true;
    SplitSkippingEmpty(arg, ',', [&](std::string_view part) {
      if (!AllDigits(part)) digitsOnly = false;
      parts.push_back(part);
    });
    if (!digitsOnly || parts.size() != 6) return false;
    args = std::move(parts);
    return true;
  }
  if (verb == "TYPE") {
    if (args.size() == 1) return StartsWithAny(args[0], "AaIi");
    if (args.size() != 2) return false;
    if (StartsWithAny(args[0], "AaEe")) return StartsWithAny(args[1], "NnTtCc");
    if (StartsWithAny(args[0], "Ll")) return AllDigits(args[1]);
    return false;
  }
  if (verb == "STRU") return args.size() == 1 && StartsWithAny(args[0], "FfRrPp");
  if (verb == "MODE") return args.size() == 1 && StartsWithAny(args[0], "SsBbCcZz");
  if (verb == "REST") return args.size() == 1;
  if (verb == "ALLO") {
    if (args.size() == 1) return AllDigits(args[0]);
    if (args.size() != 3 || !AllDigits(args[0]) || !StartsWithAny(args[1], "Rr") ||
        !AllDigits(args[2])) {
      return false;
    }
    args = {args[0], args[2]};
    return true;
  }
  return true;
}

// IPv4: exactly four parts of decimal digits, leading zeros removed.
bool NormalizeIpv4(std::string_view text, std::string* out) {
  std::string result;
  size_t parts = 0;
  size_t pos = 0;
  while (true) {
    size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? text.size() - pos
                                                                                  : dot - pos);
    if (part.empty() || !AllDigits(part) || ++parts > 4) return false;
    const size_t first = part.find_first_not_of('0');
    if (!result.empty()) result.push_back('.');
    result.append(first == std::string_view::npos ? std::string_view("0") : part.substr(first));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts != 4) return false;
  *out = std::move(result);
  return true;
}

// Appends the hexadecimal groups of `side` (no "::" in it); false on an empty or non-hex group.
bool Ipv6Groups(std::string_view side, std::vector<std::string_view>& groups) {
  if (side.empty()) return true;
  size_t pos = 0;
  while (true) {
    size_t colon = side.find(':', pos);
    const std::string_view group =
        side.substr(pos, colon == std::string_view::npos ? side.size() - pos : colon - pos);
    if (group.empty() || !std::all_of(group.begin(), group.end(), IsHex)) return false;
    groups.push_back(group);
    if (colon == std::string_view::npos) return true;
    pos = colon + 1;
  }
}

// IPv6: at most 8 hexadecimal groups, leading zeros removed, "::" widened to 8 groups.
bool NormalizeIpv6(std::string_view text, std::string* out) {
  std::vector<std::string_view> left;
  std::vector<std::string_view> right;
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!Ipv6Groups(text, left)) return false;
  } else {
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    if (!Ipv6Groups(text.substr(0, gap), left) || !Ipv6Groups(text.substr(gap + 2), right)) {
      return false;
    }
  }
  const size_t count = left.size() + right.size();
  if (count > 8 || (gap == std::string_view::npos && count == 0)) return false;
  std::string result;
  auto add = [&result](std::string_view group) {
    if (!result.empty()) result.push_back(':');
    const size_t first = group.find_first_not_of('0');
    result.append(first == std::string_view::npos ? std::string_view("0") : group.substr(first));
  };
  for (auto g : left) add(g);
  if (gap != std::string_view::npos) {
    for (size_t i = count; i < 8; ++i) add("0");
  }
  for (auto g : right) add(g);
  *out = std::move(result);
  return true;
}

// The port field: 1 to 5 decimal digits, at most 65535.
bool ParsePortField(std::string_view field, uint16_t* port) {
  if (field.empty() || field.size() > 5 || !AllDigits(field)) return false;
  uint32_t value = 0;
  for (char c : field) value = value * 10 + uint32_t(c - '0');
  if (value > 65535) return false;
  *port = uint16_t(value);
  return true;
}

bool ParseAddressFields(std::string_view text, ExtendedAddress* address, bool passive) {
  if (text.size() < 3) return false;
  std::vector<std::string_view> fields;
  SplitSkippingEmpty(text, '|', [&](std::string_view f) { fields.push_back(f); });
  if (passive) {
    if (fields.size() != 1) return false;
    uint16_t port = 0;
    if (!ParsePortField(fields[0], &port)) return false;
    address->port = port;
    address->ipv6 = text.substr(0, 3) == "|||";
    return true;
  }
  if (fields.size() < 3) return false;
  uint16_t port = 0;
  if (!ParsePortField(fields[2], &port)) return false;
  const std::string_view family = text.substr(0, 3);
  std::string normalized;
  if (family == "|2|" && fields[1].size() >= 2) {
    if (!NormalizeIpv6(fields[1], &normalized)) return false;
    address->ipv6 = true;
  } else if (family == "|1|" && fields[1].size() >= 7) {
    if (!NormalizeIpv4(fields[1], &normalized)) return false;
    address->ipv6 = false;
  } else {
    return false;
  }
  address->address = std::move(normalized);
  address->port = port;
  return true;
}

}  // namespace

uint64_t ReadDecimal(std::string_view text, size_t* consumed) {
  uint64_t value = 0;
  size_t n = 0;
  const size_t limit = std::min<size_t>(text.size(), 19);
  while (n < limit && IsDigit(text[n])) {
    value = value * 10 + uint64_t(text[n] - '0');
    ++n;
  }
  if (consumed != nullptr) *consumed = n;
  return value;
}

ParseResult ParseCommandLine(std::string_view line, FtpCommand* out) {
  if (line.data() == nullptr || out == nullptr) return ParseBadInput;
  size_t letters = 0;
  while (letters < line.size() && IsLetter(line[letters])) ++letters;
  if (letters != 3 && letters != 4) return ParseMalformed;
  if (letters < line.size() && !IsCommandSeparator(line[letters])) return ParseMalformed;
  const FtpCommandInfo* row = FindCommand(line.substr(0, letters));
  if (row == nullptr) return ParseMalformed;

  std::vector<std::string_view>& args = out->arguments;
  args.clear();
  SplitAtSeparators(line.substr(letters), [&](std::string_view a) { args.push_back(a); });
  if (args.size() < row->minArguments) return ParseMalformed;
  if (row->exactCount && args.size() != row->minArguments) return ParseMalformed;
  if (!CheckArguments(row->verb, args)) return ParseMalformed;

  out->start = line.data();
  out->verbLength = uint32_t(letters);
  out->info = row;
  out->allowedReplies = row->allowedReplies;
  // The servers take the argument from the byte after the first separator on, so that the
  // path they open may begin with a blank.
  out->argumentText = args.empty() ? std::string_view() : line.substr(letters + 1);
  out->lineLength = uint32_t(line.size());
  return ParseOk;
}

ParseResult ParseCommand(std::string_view data, FtpCommand* out) {
  if (data.data() == nullptr || data.size() < 4 || out == nullptr) return ParseBadInput;
  const size_t lineFeed = data.find('\n');
  if (lineFeed == std::string_view::npos) {
    // No line end yet: incomplete once a known verb and its separator have arrived.
    size_t letters = 0;
    while (letters < data.size() && IsLetter(data[letters])) ++letters;
    const bool verbDone = (letters == 3 || letters == 4) && letters < data.size() &&
                          IsCommandSeparator(data[letters]);
    return verbDone && FindCommand(data.substr(0, letters)) != nullptr ? ParseIncomplete
                                                                       : ParseMalformed;
  }
  size_t end = lineFeed;
  while (end > 0 && data[end - 1] == '\r') --end;
  const ParseResult result = ParseCommandLine(data.substr(0, end), out);
  if (result == ParseOk) out->lineLength = uint32_t(lineFeed + 1);
  return result;
}

ParseResult ParseResponse(std::string_view data, FtpResponse* out) {
  if (data.data() == nullptr || out == nullptr || data.size() < 4) return ParseBadInput;
  if (!IsDigit(data[0]) || !IsDigit(data[1]) || !IsDigit(data[2])) return ParseMalformed;
  if (data[3] != ' ' && data[3] != '-') return ParseMalformed;
  // Lines end at a line feed, with or without a CR before it.
  size_t pos = 3;
  if (data[3] == '-') {
    // A multi-line reply ends at the line that starts with its code and a space; a line with
    // the code and a hyphen (or anything else) is one of its continuation lines.
    const char lastLine[5] = {'\n', data[0], data[1], data[2], ' '};
    const size_t found = data.find(std::string_view(lastLine, 5), 3);
    if (found == std::string_view::npos) return ParseIncomplete;
    pos = found + 4;
  }
  const size_t lineFeed = data.find('\n', pos);
  if (lineFeed == std::string_view::npos) return ParseIncomplete;
  size_t end = lineFeed;
  if (end > pos && data[end - 1] == '\r') --end;
  out->code = uint16_t((data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0'));
  out->replyLength = uint32_t(lineFeed + 1);
  while (pos < end && data[pos] == ' ') ++pos;
  out->text = pos < end ? data.substr(pos, lineFeed + 1 - pos) : std::string_view();
  return ParseOk;
}

bool IsReplyAllowed(const uint16_t* allowedReplies, uint16_t code) {
  if (allowedReplies == nullptr || code == 0) return false;
  for (const uint16_t* p = allowedReplies; *p != 0; ++p) {
    if (*p == code) return true;
  }
  return false;
}

bool ParsePassiveAddress(std::string_view text, std::string* host, uint16_t* port) {
  for (size_t start = 0; start < text.size(); ++start) {
    if (!IsDigit(text[start])) continue;
    std::string_view rest = text.substr(start);
    std::string candidate;
    uint64_t numbers[6] = {};
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      const size_t comma = rest.find(',');
      if (i < 5 && comma == std::string_view::npos) {
        ok = false;
        break;
      }
      const std::string_view piece = rest.substr(0, comma);
      size_t consumed = 0;
      numbers[i] = ReadDecimal(piece, &consumed);
      if (consumed == 0) ok = false;
      if (i < 5 && (piece.size() > 3 || !AllDigits(piece))) ok = false;
      if (ok && i < 4) {
        if (i > 0) candidate.push_back('.');
        candidate.append(piece);
      }
      if (comma != std::string_view::npos) rest = rest.substr(comma + 1);
    }
    if (!ok) continue;
    *host = std::move(candidate);
    *port = uint16_t((numbers[4] * 256 + numbers[5]) & 0xFFFF);
    return true;
  }
  return false;
}

bool ParseExtendedAddress(std::string_view text, ExtendedAddress* address, bool passive) {
  if (address == nullptr) return false;
  std::string_view part = text;
  const size_t open = text.find('(');
  if (open != std::string_view::npos) {
    const size_t close = text.find(')', open + 1);
    if (close == std::string_view::npos) return false;
    part = text.substr(open + 1, close - open - 1);
  }
  for (size_t bar = part.find('|'); bar != std::string_view::npos; bar = part.find('|', bar + 1)) {
    if (ParseAddressFields(part.substr(bar), address, passive)) return true;
  }
  return false;
}

bool IsIncompleteCommandStart(std::string_view data) {
  if (data.empty() || data.find('\n') != std::string_view::npos) return false;
  size_t letters = 0;
  while (letters < data.size() && IsLetter(data[letters])) ++letters;
  if (letters > 4) return false;
  if (letters == data.size()) return true;
  return letters > 0 && letters + 1 == data.size() && data[letters] == '\r';
}

bool IsIncompleteResponseStart(std::string_view data) {
  return !data.empty() && data.size() < 4 && AllDigits(data);
}

}  // namespace prtc::ftp
