#include "icq/json_reader.h"

#include <cstring>
#include <utility>

#include "icq/http_message.h"
#include "icq/web_api.h"

namespace prtc::icq {

const TokenTable JsonDocument::plainTokens = {"\"", ":", "[", "]", "{", "}", ",", "\\", "/", "=", ";", "."};
const TokenTable JsonDocument::percentTokens = {"%22", "%3A", "%5B", "%5D", "%7B", "%7D",
                                                "%2C", "%5C", "%2F", "%3D", "%3B", "%2E"};

uint32_t TokenKindOfChar(uint8_t c) {
  switch (c) {
    case '"': return kTokenQuote;
    case ':': return kTokenColon;
    case '[': return kTokenArrayOpen;
    case ']': return kTokenArrayClose;
    case '{': return kTokenObjectOpen;
    case '}': return kTokenObjectClose;
    case ',': return kTokenComma;
    case '\\': return kTokenBackslash;
    case '/': return kTokenSlash;
    case '=': return kTokenEquals;
    case ';': return kTokenSemicolon;
    case '.': return kTokenDot;
    default: return kTokenNone;
  }
}

namespace {

inline uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// TokenKindOfChar for every byte, for the plain table's one-byte tokens.
struct KindTable {
  uint8_t kind[256];
  KindTable() {
    for (int c = 0; c < 256; ++c) kind[c] = uint8_t(TokenKindOfChar(uint8_t(c)));
  }
};
const KindTable kKinds;
inline bool PlainDelimiter(uint8_t c) {
  const uint8_t k = kKinds.kind[c];
  return k == kTokenComma || k == kTokenObjectClose || k == kTokenArrayClose;
}
inline bool IsSpace(uint8_t c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

uint32_t MatchOne(const TokenTable& tokens, const uint8_t* p, uint32_t left, uint32_t kind) {
  const std::string_view token = tokens[kind];
  if (token.empty() || token.size() > left) return 0;
  for (size_t i = 0; i < token.size(); ++i) {
    if (Lower(p[i]) != Lower(uint8_t(token[i]))) return 0;
  }
  return uint32_t(token.size());
}

// The parse of one text with one token table. Positions run from the text's start to `end`.
class Reader {
 public:
  Reader(JsonDocument& document, uint32_t length)
      : m_document(document),
        m_budget(uint64_t(length) * kJsonWorkPerByte + kJsonWorkAllowance),
        m_tokens(*document.activeTokens),
        m_plain(document.activeTokens == &JsonDocument::plainTokens),
        m_quote(TokenText(document, TokenKindOfChar(uint8_t(document.quoteChar)))),
        m_separator(TokenText(document, TokenKindOfChar(uint8_t(document.separatorChar)))) {}

  // One item at `p`. On a result other than 0 `stop` is where the item ended: on the comma or
  // closing token that follows it, or at the end.
  int Item(const uint8_t* p, const uint8_t* end, JsonNode& out, uint32_t depth, const uint8_t*& stop) {
    if (p == nullptr || p >= end || !Spend(1)) return 0;
    p = SkipSpace(p, end);
    if (p == end) return 0;
    if (Match(p, end, kTokenArrayClose) || Match(p, end, kTokenObjectClose)) {
      stop = p;
      return 1;
    }
    JsonNode node;
    if (Match(p, end, kTokenArrayOpen) || Match(p, end, kTokenObjectOpen)) {
      node.type = Match(p, end, kTokenArrayOpen) ? kJsonArray : kJsonObject;
      return Container(p, end, node, out, depth + 1, stop);
    }

    // The key, up to the separator or a delimiter that comes first.
    const uint8_t* keyStart = p;
    bool quotedKey = false;
    if (!ReadQuotedKey(p, end, node, quotedKey)) return 0;
    const uint8_t* scanFrom = p;
    p = FindSeparator(p, end);
    if (!Spend(uint64_t(p - scanFrom))) return 0;
    if (!quotedKey) {
      const uint8_t* keyEnd = p;
      if (keyEnd == keyStart) return 0;
      while (keyEnd > keyStart && IsSpace(keyEnd[-1])) --keyEnd;
      node.keyStart = keyStart;
      node.keyLength = uint32_t(keyEnd - keyStart);
    }

    // The value behind the separator: quoted, a container, or plain up to the next delimiter.
    bool quotedValue = false;
    if (!m_separator.empty() && uint32_t(end - p) >= m_separator.size() &&
        std::memcmp(p, m_separator.data(), m_separator.size()) == 0) {
      p = SkipSpace(p + m_separator.size(), end);
      if (p == end) return 0;
      if (const uint32_t quote = Match(p, end, kTokenQuote)) {
        if (!ReadQuotedValue(p, quote, end, node)) return 0;
        quotedValue = true;
      } else if (Match(p, end, kTokenObjectOpen) || Match(p, end, kTokenArrayOpen)) {
        node.type = Match(p, end, kTokenArrayOpen) ? kJsonArray : kJsonObject;
        return Container(p, end, node, out, depth + 1, stop);
      } else {
        node.valueStart = p;
      }
    }
    return EndItem(p, end, node, quotedValue, out, stop);
  }

 private:
  // A key in quotes when the document quotes keys and a quote starts at `p`: sets the node's key
  // and leaves `p` on the closing quote. False when the quotes do not close.
  bool ReadQuotedKey(const uint8_t*& p, const uint8_t* end, JsonNode& node, bool& quoted) {
    if (m_quote.empty() || !MatchText(p, end, m_quote)) return true;
    p += m_quote.size();
    if (p == end) return false;
    const uint8_t* keyStart = p;
    const uint8_t* close = FindText(p, end, m_quote);
    if (close == nullptr) return false;
    node.keyStart = keyStart;
    node.keyLength = uint32_t(close - keyStart);
    p = close;
    quoted = true;
    return true;
  }

  // The separator at or after `p`, or the delimiter before it, or the end.
  const uint8_t* FindSeparator(const uint8_t* p, const uint8_t* end) const {
    if (m_plain && m_separator.size() == 1) {
      const uint8_t separator = uint8_t(m_separator[0]);
      while (p < end && *p != separator && !PlainDelimiter(*p)) ++p;
      return p;
    }
    while (true) {
      if (uint32_t(end - p) < m_separator.size() || m_separator.empty()) return end;
      if (std::memcmp(p, m_separator.data(), m_separator.size()) == 0 || IsDelimiter(p, end)) return p;
      ++p;
    }
  }

  // A value behind the opening quote of `quote` bytes at `p`: leaves `p` on the closing quote,
  // so that a comma inside the value ends nothing. False when the value does not close.
  bool ReadQuotedValue(const uint8_t*& p, uint32_t quote, const uint8_t* end, JsonNode& node) {
    p += quote;
    if (p == end) return false;
    node.valueStart = p;
    const uint8_t* close = FindValueEnd(p, end);
    if (close == nullptr) return false;
    node.valueLength = uint32_t(close - node.valueStart);
    p = close;
    return true;
  }

  // The item ends at the next delimiter; a plain value runs up to it.
  int EndItem(const uint8_t* p, const uint8_t* end, JsonNode& node, bool quotedValue, JsonNode& out,
              const uint8_t*& stop) {
    p = NextDelimiter(p, end);
    if (m_document.overBudget) return 0;
    if (node.valueStart != nullptr && !quotedValue) node.valueLength = uint32_t(p - node.valueStart);
    out = std::move(node);
    stop = p;
    return (p < end && Match(p, end, kTokenComma)) ? 1 : 2;
  }

 private:
  // An object or array whose opening token is at `open`; `node` holds its type (and key).
  int Container(const uint8_t* open, const uint8_t* end, JsonNode& node, JsonNode& out, uint32_t depth,
                const uint8_t*& stop) {
    if (depth > kMaxJsonDepth) {
      m_document.tooDeep = true;
      return 0;
    }
    node.valueStart = open;
    const uint8_t* p = open;
    while (true) {
      p += Match(p, end, kTokenNone);
      JsonNode child;
      const uint8_t* childStop = p;
      const int result = Item(p, end, child, depth, childStop);
      if (result == 0) break;
      const bool kept = child.HasKey() || child.HasValue();
      p = childStop;
      if (kept) node.children.push_back(std::move(child));
      if (result == 2 || !kept) {
        node.valueLength = uint32_t(p - open) + Match(p, end, kTokenNone);
        break;
      }
    }
    p += Match(p, end, kTokenNone);
    if (p < end) {
      p = SkipSpace(p, end);
      if (p < end && !IsDelimiter(p, end)) return 0;
    }
    out = std::move(node);
    stop = p;
    return (p == end || IsClosing(p, end)) ? 2 : 1;
  }

  uint32_t Match(const uint8_t* p, const uint8_t* end, uint32_t kind) const {
    if (p >= end) return 0;
    if (m_plain) {
      const uint32_t found = kKinds.kind[*p];
      return (found != kTokenNone && (kind == kTokenNone || kind == found)) ? 1 : 0;
    }
    return MatchToken(m_document, p, uint32_t(end - p), kind);
  }
  bool MatchText(const uint8_t* p, const uint8_t* end, std::string_view token) const {
    if (token.size() > size_t(end - p)) return false;
    for (size_t i = 0; i < token.size(); ++i) {
      if (Lower(p[i]) != Lower(uint8_t(token[i]))) return false;
    }
    return true;
  }
  // First occurrence of `token` (ASCII case ignored) in [p, end); null when none.
  // The bytes looked at count against the budget; null also when it is spent.
  const uint8_t* FindText(const uint8_t* p, const uint8_t* end, std::string_view token) {
    const uint8_t* found = nullptr;
    if (token.size() == 1) {
      found = static_cast<const uint8_t*>(std::memchr(p, token[0], size_t(end - p)));
    } else {
      for (const uint8_t* q = p; uint32_t(end - q) >= token.size(); ++q) {
        if (MatchText(q, end, token)) {
          found = q;
          break;
        }
      }
    }
    return Spend(uint64_t((found != nullptr ? found : end) - p)) ? found : nullptr;
  }
  // The quote token that ends a quoted value starting at `p`. With one-byte tokens a quote
  // preceded by an odd run of backslashes is escaped; the three-byte percent backslash can
  // never stand in the one byte before a quote, so the percent variant has no escapes.
  const uint8_t* FindValueEnd(const uint8_t* p, const uint8_t* end) {
    const std::string_view quote = m_tokens[kTokenQuote];
    const std::string_view backslash = m_tokens[kTokenBackslash];
    const uint8_t* start = p;
    while (true) {
      const uint8_t* found = FindText(p, end, quote);
      if (found == nullptr) return nullptr;
      if (backslash.size() != 1) return found;
      uint32_t run = 0;
      for (const uint8_t* q = found; q > start && q[-1] == uint8_t(backslash[0]); --q) ++run;
      if (run % 2 == 0) return found;
      p = found + quote.size();
      if (p >= end) return nullptr;
    }
  }
  bool IsDelimiter(const uint8_t* p, const uint8_t* end) const {
    if (m_plain) return p < end && PlainDelimiter(*p);
    return Match(p, end, kTokenComma) || Match(p, end, kTokenObjectClose) || Match(p, end, kTokenArrayClose);
  }
  bool IsClosing(const uint8_t* p, const uint8_t* end) const {
    return Match(p, end, kTokenObjectClose) || Match(p, end, kTokenArrayClose);
  }
  // The bytes looked at here and in NextDelimiter count against the budget (see Spend).
  const uint8_t* SkipSpace(const uint8_t* p, const uint8_t* end) {
    const uint8_t* from = p;
    while (p < end && IsSpace(*p)) ++p;
    Spend(uint64_t(p - from));
    return p;
  }
  const uint8_t* NextDelimiter(const uint8_t* p, const uint8_t* end) {
    const uint8_t* from = p;
    if (m_plain) {
      while (p < end && !PlainDelimiter(*p)) ++p;
    } else {
      while (p < end && !IsDelimiter(p, end)) ++p;
    }
    Spend(uint64_t(p - from));
    return p;
  }
  // Counts work against the parse's budget. A malformed container makes its enclosing ones read
  // its bytes again from a delimiter inside it, which nested deeply would cost time exponential
  // in the depth; past the budget the parse fails instead.
  bool Spend(uint64_t work) {
    m_spent += work;
    if (m_spent > m_budget) m_document.overBudget = true;
    return !m_document.overBudget;
  }

  JsonDocument& m_document;
  const uint64_t m_budget;
  uint64_t m_spent = 0;
  const TokenTable& m_tokens;
  const bool m_plain;
  const std::string_view m_quote;
  const std::string_view m_separator;
};

void ClearNode(JsonNode& node) {
  node.keyStart = nullptr;
  node.keyLength = 0;
  node.valueStart = nullptr;
  node.valueLength = 0;
  node.children.clear();
}

// Parses into `out`; fails also when the nesting was too deep anywhere.
int ParseTop(JsonDocument& document, const uint8_t* text, uint32_t length, JsonNode& out) {
  document.tooDeep = false;
  document.overBudget = false;
  const int result = ParseValue(document, text, length, &out);
  if (document.tooDeep || document.overBudget) {
    document.tooDeep = false;
    document.overBudget = false;
    return 0;
  }
  return result;
}

void SplitSegments(std::string_view path, std::vector<std::pair<uint32_t, uint32_t>>& out) {
  out.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(uint32_t(start), uint32_t(slash - start));
    start = slash + 1;
  }
}

}  // namespace

uint32_t MatchToken(const JsonDocument& document, const uint8_t* position, uint32_t length, uint32_t kind) {
  if (position == nullptr || kind > kTokenNone) return 0;
  const TokenTable& tokens = *document.activeTokens;
  if (kind != kTokenNone) return MatchOne(tokens, position, length, kind);
  for (uint32_t k = 0; k < kTokenCount; ++k) {
    if (const uint32_t n = MatchOne(tokens, position, length, k)) return n;
  }
  return 0;
}

std::string_view TokenText(const JsonDocument& document, uint32_t kind) {
  return kind < kTokenCount ? (*document.activeTokens)[kind] : std::string_view();
}

int ParseValue(JsonDocument& document, const uint8_t* text, uint32_t length, JsonNode* out) {
  if (text == nullptr || length == 0 || out == nullptr) return 0;
  Reader reader(document, length);
  const uint8_t* stop = text;
  return reader.Item(text, text + length, *out, 0, stop);
}

void ClearDocument(JsonDocument& document) {
  ClearNode(document.root);
  document.callbackName = {};
  document.text = nullptr;
  document.rootLength = 0;
  document.indexStack.clear();
  document.separatorChar = ':';
  document.quoteChar = '"';
  document.tooDeep = false;
  document.overBudget = false;
}

bool ParseJson(JsonDocument& document, const uint8_t* text, uint32_t length) {
  if (text == nullptr || length == 0) return false;
  ClearDocument(document);
  document.activeTokens = &JsonDocument::plainTokens;
  document.text = text;
  if (ParseTop(document, text, length, document.root) == 0) {
    ClearDocument(document);
    return false;
  }
  document.rootLength = document.root.valueLength;
  return true;
}

bool ParseJsonp(JsonDocument& document, const uint8_t* text, uint32_t length) {
  if (text == nullptr || length == 0) return false;
  uint32_t close = length - 1;
  while (close > 0 && text[close] != ')') --close;
  if (close == 0) return false;
  ClearDocument(document);
  document.activeTokens = &JsonDocument::plainTokens;
  uint32_t p = 0;
  while (p < close && IsSpace(text[p])) ++p;
  const void* paren = p < close ? std::memchr(text + p, '(', close - p) : nullptr;
  if (paren == nullptr) {
    ClearDocument(document);
    return false;
  }
  const uint32_t open = uint32_t(static_cast<const uint8_t*>(paren) - text);
  document.callbackName = {text + p, open - p};
  if (open + 1 >= close) {
    ClearDocument(document);
    return false;
  }
  document.text = text + open + 1;
  if (ParseTop(document, text + open + 1, close - open - 1, document.root) == 0) {
    ClearDocument(document);
    return false;
  }
  document.rootLength = document.root.valueLength;
  FillTemplates(document);
  return true;
}

bool ParseFormValue(JsonDocument& document, const uint8_t* text, uint32_t length) {
  if (text == nullptr || length == 0) return false;
  document.activeTokens = &JsonDocument::percentTokens;
  document.separatorChar = '=';
  document.quoteChar = '\0';
  document.text = text;
  JsonNode node;
  if (ParseTop(document, text, length, node) == 0) {
    ClearDocument(document);
    return false;
  }
  document.rootLength = document.root.valueLength;
  document.root.children.push_back(std::move(node));
  document.root.type = kJsonObject;
  return true;
}

bool NextScalar(JsonDocument& document, const JsonNode*& node, std::string* path) {
  if (path == nullptr || document.root.children.empty()) return false;
  std::vector<uint32_t>& stack = document.indexStack;
  const bool resume = !stack.empty();
  if (!resume) stack.push_back(0);
  // The nodes whose children the stack's entries index, from the root down.
  std::vector<const JsonNode*>& parents = document.walkParents;
  parents.clear();
  const JsonNode* current = &document.root;
  for (size_t i = 0; i + 1 < stack.size(); ++i) {
    if (stack[i] >= current->children.size() || current->children[stack[i]].type == kJsonScalar) {
      stack.clear();  // a stale walk: start over next time
      return false;
    }
    parents.push_back(current);
    current = &current->children[stack[i]];
  }
  parents.push_back(current);
  if (resume) ++stack.back();
  while (true) {
    const JsonNode* parent = parents.back();
    if (stack.back() >= parent->children.size()) {
      stack.pop_back();
      parents.pop_back();
      if (stack.empty()) return false;
      ++stack.back();
      continue;
    }
    const JsonNode& child = parent->children[stack.back()];
    if (child.type == kJsonScalar) {
      node = &child;
      path->assign("!/");
      for (size_t i = 1; i < parents.size(); ++i) {
        if (i > 1) path->push_back('/');
        if (parents[i]->HasKey()) {
          path->append(parents[i]->Key());
        } else {
          path->push_back('{');
        }
      }
      return true;
    }
    parents.push_back(&child);
    stack.push_back(0);
  }
}

const JsonNode* FindByPath(const JsonNode* node, std::string_view path) {
  if (node == nullptr || path.empty()) return nullptr;
  const size_t slash = path.find('/');
  const std::string_view head = path.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  for (const JsonNode& child : node->children) {
    if (!child.HasKey() || child.Key() != head) continue;
    if (rest.empty()) return &child;
    if (const JsonNode* found = FindByPath(&child, rest)) return found;
  }
  return nullptr;
}

bool NameMatches(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '_') {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    return name.size() >= prefix.size() && EqualsNoCase(name.substr(0, prefix.size()), prefix);
  }
  return EqualsNoCase(pattern, name);
}

PathGroup& AddPathGroup(PathSelection& selection, uint32_t listNumber, std::string path,
                        std::vector<FieldPair> pairs) {
  PathGroup group;
  group.path = std::move(path);
  group.pairs = std::move(pairs);
  SplitSegments(group.path, group.segments);
  std::vector<PathGroup>& list = selection.lists[listNumber < 3 ? listNumber : 2];
  list.push_back(std::move(group));
  return list.back();
}

const std::vector<FieldPair>* FindGroup(const PathSelection& selection, std::string_view path,
                                        uint32_t listNumber) {
  if (path.empty() || listNumber > 2) return nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> segments;
  SplitSegments(path, segments);
  if (segments.empty()) return nullptr;
  for (const PathGroup& group : selection.lists[listNumber]) {
    if (group.segments.size() != segments.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const std::string_view pattern(group.path.data() + group.segments[i].first, group.segments[i].second);
      match = NameMatches(pattern, path.substr(segments[i].first, segments[i].second));
    }
    if (match) return &group.pairs;
  }
  return nullptr;
}

}  // namespace prtc::icq
