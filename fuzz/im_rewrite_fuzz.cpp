// Rewriting after a verdict: a random packet of nested length fields (binary 1/2/4 bytes in both
// byte orders, decimal) around random texts with random encodings; a random host changes texts.
// The rebuilt packet must equal the packet built afresh around the re-encoded texts, that is,
// every registered length equals what it encloses, and a text that would make a length overflow
// its width is cut where every enclosing length fits.
// A second mode registers texts and lengths at random positions, valid or not: no fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/allocator.h"
#include "frame/plugin_context.h"
#include "frame/protocoller_context.h"
#include "frame/wire_reader.h"
#include "im/analysis_request.h"
#include "im/length_fit.h"
#include "im/normalise.h"
#include "im/rewrite.h"
#include "im/xml_text.h"

namespace {

using namespace prtc;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : U8() % n; }
  std::string Bytes(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(U8()));
    return out;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

class Connection : public ProtocollerContext {
 public:
  Connection(void* host, PluginContext* context) : ProtocollerContext(host, context, LogChannel::Mmp) {}
  int32_t DetectProcedure(int32_t, const uint8_t*, uint32_t, int32_t*, bool) override { return 0; }
  ProcessOutcome Work(const uint8_t*, uint32_t) override { return ProcessOutcome::kDone; }
  void SetPacket(const std::string& bytes) {
    m_data.Assign(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 16);
  }
};

// Length kinds: binary widths and byte orders, and decimal digits.
enum LengthKind { k1, k2Be, k2Le, k4Be, k4Le, kDecimal, kKinds };

struct Item {
  enum Kind { kRaw, kText, kBlock } kind = kRaw;
  std::string bytes;  // raw bytes or the original text
  size_t text = 0;    // index of the text
  LengthKind length = k1;
  std::vector<Item> children;
};

struct TextPlan {
  std::string original;
  uint16_t charset = 1;
  uint32_t flags = 0;
};

struct Encoding {
  uint16_t charset;
  uint32_t flags;
};
constexpr Encoding kEncodings[] = {{1, 0},     {4, 0},     {2, 0},     {1, 0x80},  {1, 0x40},
                                   {0, 0},     {1, 0x02},  {4, 0x02},  {4, 0x0A},  {1, 0x0A},
                                   {1, 0x12},  {1, 0x32},  {1, 0x100}, {1, 0x300}, {1, 0x700},
                                   {1, 0x800}};

std::vector<Item> Generate(Input& in, std::vector<TextPlan>& texts, int depth) {
  std::vector<Item> items;
  const uint32_t count = 1 + in.Below(4);
  for (uint32_t i = 0; i < count; ++i) {
    Item item;
    const uint32_t choice = in.Below(depth >= 4 ? 2 : 3);
    if (choice == 0) {
      item.kind = Item::kRaw;
      item.bytes = in.Bytes(in.Below(6));
    } else if (choice == 1) {
      item.kind = Item::kText;
      TextPlan plan;
      const Encoding& e = kEncodings[in.Below(std::size(kEncodings))];
      plan.charset = e.charset;
      plan.flags = e.flags;
      std::string raw = in.Bytes(1 + in.Below(16));
      if ((plan.flags & kEncodingBase64) != 0 && in.Below(4) != 0) {
        if ((plan.flags & kEncodingStringPair) != 0) {
          raw = std::string("\2\0\0\0\1\0\0\0a", 9) + std::string(1, char(raw.size())) +
                std::string(3, '\0') + raw;
        } else if ((plan.flags & kEncodingZlib) != 0) {
          std::string payload = std::string(1, '\1') + std::string(3, '\0') +
                                std::string(1, char(raw.size())) + std::string(3, '\0') + raw +
                                std::string(24, 'w');
          std::string compressed;
          if (DeflatePayload(payload, compressed)) raw = compressed;
        }
        raw = Base64Encode(raw);
      }
      plan.original = raw;
      item.text = texts.size();
      item.bytes = raw;
      texts.push_back(plan);
    } else {
      item.kind = Item::kBlock;
      item.length = static_cast<LengthKind>(in.Below(kKinds));
      item.children = Generate(in, texts, depth + 1);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string DecimalText(uint64_t v) {
  char digits[20];
  return std::string(digits, FormatDecimal(v, digits));
}

std::string LengthBytes(LengthKind kind, uint64_t v) {
  uint8_t b[4];
  switch (kind) {
    case k1: return std::string(1, static_cast<char>(v > 255 ? 255 : v));
    case k2Be: StoreU16(b, static_cast<uint16_t>(v), ByteOrder::kBig); return std::string(reinterpret_cast<char*>(b), 2);
    case k2Le: StoreU16(b, static_cast<uint16_t>(v), ByteOrder::kLittle); return std::string(reinterpret_cast<char*>(b), 2);
    case k4Be: StoreU32(b, static_cast<uint32_t>(v), ByteOrder::kBig); return std::string(reinterpret_cast<char*>(b), 4);
    case k4Le: StoreU32(b, static_cast<uint32_t>(v), ByteOrder::kLittle); return std::string(reinterpret_cast<char*>(b), 4);
    default: return DecimalText(v);
  }
}

// Serialises the items with the given texts. With a request, registers every length and text
// at its position in `base` (the same bytes already in the main data).
void Emit(std::vector<Item>& items, const std::vector<std::string>& texts, std::string& out,
          AnalysisRequest* request, const uint8_t* base, const std::vector<TextPlan>* plans) {
  for (Item& item : items) {
    if (item.kind == Item::kRaw) {
      out += item.bytes;
    } else if (item.kind == Item::kText) {
      if (request != nullptr) {
        const TextPlan& plan = (*plans)[item.text];
        AddTextField(*request, base + out.size(), static_cast<uint32_t>(plan.original.size()),
                     "Message Body", 0, 0, plan.charset, plan.flags);
      }
      out += texts[item.text];
    } else {
      std::string child;
      // Sizes first: the child is emitted once to learn its size, then again in place.
      Emit(item.children, texts, child, nullptr, nullptr, nullptr);
      const std::string length = LengthBytes(item.length, child.size());
      LengthField* outer = nullptr;
      if (request != nullptr) {
        outer = request->currentLengthField;
        const bool decimal = item.length == kDecimal;
        const uint32_t width = decimal ? static_cast<uint32_t>(length.size())
                               : item.length == k1 ? 1
                               : item.length == k2Be || item.length == k2Le ? 2 : 4;
        const bool little = item.length == k2Le || item.length == k4Le;
        request->currentLengthField =
            AddLengthField(*request, nullptr, base + out.size(), decimal ? 1 : 0, width, little);
      }
      out += length;
      if (request != nullptr) {
        std::string inner;
        Emit(item.children, texts, inner, request, base + out.size(), plans);
        request->currentLengthField = outer;
      }
      out += child;
    }
  }
}

// Makes every 1-byte length of the original hold its value (no saturation before rewriting).
void WidenOverfullBytes(std::vector<Item>& items, const std::vector<std::string>& texts) {
  for (Item& item : items) {
    if (item.kind != Item::kBlock) continue;
    WidenOverfullBytes(item.children, texts);
    std::string child;
    Emit(item.children, texts, child, nullptr, nullptr, nullptr);
    if (item.length == k1 && child.size() > 255) item.length = k2Be;
  }
}

// True when every block's content fits its length kind with these texts.
bool BlocksFit(std::vector<Item>& items, const std::vector<std::string>& texts) {
  for (Item& item : items) {
    if (item.kind != Item::kBlock) continue;
    if (!BlocksFit(item.children, texts)) return false;
    std::string child;
    Emit(item.children, texts, child, nullptr, nullptr, nullptr);
    const uint64_t max = item.length == k1 ? 0xFF
                         : item.length == k2Be || item.length == k2Le ? 0xFFFF
                         : item.length == kDecimal ? 999'999'999'999'999'999ull : 0xFFFF'FFFFull;
    if (child.size() > max) return false;
  }
  return true;
}

struct Host {
  Input* in = nullptr;
  std::vector<std::string> finalTexts;  // texts after the host, by field
  bool changed = false;

  static int32_t PRTC_CALL Analyze(void* hostConnection, int32_t, void* record, uint32_t size, uint32_t) {
    auto* self = static_cast<Host*>(hostConnection);
    if (size != sizeof(SAnalyzeBlock3)) std::abort();
    auto& block = *static_cast<SAnalyzeBlock3*>(record);
    const size_t first = static_cast<size_t>(block.texts - self->texts0);
    for (uint32_t i = 0; i < block.count; ++i) {
      const uint32_t action = self->in->Below(4);
      if (action == 1) {  // a new text through ReallocateBuffer
        const std::string text = self->in->Bytes(self->in->Below(40));
        std::string clean;
        for (char c : text) clean.push_back(c == 0 ? 'x' : c);
        ReallocateBuffer(&block.texts[i], static_cast<uint32_t>(clean.size() + 1));
        std::memcpy(block.texts[i], clean.data(), clean.size() + 1);
      } else if (action == 2) {  // shortened in place
        const size_t length = std::strlen(reinterpret_cast<char*>(block.texts[i]));
        block.texts[i][self->in->Below(static_cast<uint32_t>(length + 1))] = 0;
      }
      self->finalTexts[first + i] = reinterpret_cast<char*>(block.texts[i]);
    }
    const int32_t verdict = static_cast<int32_t>(self->in->Below(3));
    if (verdict == 1) self->changed = true;
    return verdict;
  }
  uint8_t** texts0 = nullptr;
};

// The texts array of the record is the analysis's own; its first entry is found from the first
// call (groups come in field order, the first group starts at field 0).
int32_t PRTC_CALL FirstCall(void* hostConnection, int32_t direction, void* record, uint32_t size,
                            uint32_t reserved) {
  auto* self = static_cast<Host*>(hostConnection);
  if (self->texts0 == nullptr) self->texts0 = static_cast<SAnalyzeBlock3*>(record)->texts;
  return Host::Analyze(hostConnection, direction, record, size, reserved);
}

void StructuredMode(Input& in) {
  std::vector<TextPlan> plans;
  std::vector<Item> items = Generate(in, plans, 0);
  if (plans.empty()) return;
  std::vector<std::string> originals;
  for (const TextPlan& plan : plans) originals.push_back(plan.original);
  WidenOverfullBytes(items, originals);
  std::string packet;
  Emit(items, originals, packet, nullptr, nullptr, nullptr);

  PluginContext context(kPluginKindMmp);
  Host host;
  host.in = &in;
  host.finalTexts.resize(plans.size());
  Connection connection(&host, &context);
  connection.m_analyze = &FirstCall;
  connection.m_direction = 1 + static_cast<int32_t>(in.Below(2));
  connection.SetPacket(packet);
  AnalysisRequestPtr request = MakeAnalysisRequest();
  {
    std::string again;
    Emit(items, originals, again, request.get(), connection.m_data.Data(), &plans);
  }
  if (request->textFields.size() != plans.size()) std::abort();

  // What each text becomes when the host's text is encoded back (computed on a copy).
  std::vector<TextField> fields = request->textFields;
  std::vector<RetainedPayload> retained(fields.size());
  const std::string copy = packet;
  for (size_t i = 0; i < fields.size(); ++i) {
    fields[i].data = reinterpret_cast<const uint8_t*>(copy.data()) +
                     (request->textFields[i].data - connection.m_data.Data());
    std::string text;
    uint32_t contentType = 0;
    uint16_t charset = 0;
    NormaliseField(fields[i], text, contentType, charset, retained[i]);
  }

  uint8_t* newData = nullptr;
  bool blocked = false;
  const int32_t change = AnalyzeTextFields(*request, connection, &newData, {}, &blocked);
  std::string result;
  if (change != 0) {
    if (newData == nullptr || newData[connection.m_data.Size() + change] != 0) std::abort();
    result.assign(reinterpret_cast<char*>(newData), connection.m_data.Size() + change);
    ReleaseArray(newData);
  } else {
    if (newData != nullptr) std::abort();
    result.assign(reinterpret_cast<char*>(connection.m_data.Data()), connection.m_data.Size());
  }
  if (blocked != host.changed) std::abort();
  if (!host.changed) {
    if (result != packet) std::abort();
    return;
  }
  // Texts are fitted in field order; those not yet fitted still have their original bytes.
  std::vector<std::string> encoded = originals;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string original = encoded[i];
    const std::string& text = host.finalTexts[i];
    auto encodeFits = [&](size_t n) {
      ReEncodeField(fields[i], std::string_view(text).substr(0, n), retained[i], encoded[i]);
      return encoded[i].size() <= original.size() || BlocksFit(items, encoded);
    };
    size_t kept = text.size();
    if (!encodeFits(text.size())) {
      const int64_t n = LongestFittingPrefix(text, encodeFits);
      if (n < 0) {
        encoded[i] = original;
        continue;
      }
      kept = static_cast<size_t>(n);
      encodeFits(kept);
    }
    // An XML text reads back as the host's text (as far as it was kept).
    if ((fields[i].encodingFlags & kEncodingXmlText) != 0) {
      std::string back;
      DecodeXmlReferences(encoded[i], back);
      if (back != text.substr(0, kept)) std::abort();
    }
  }
  std::string expected;
  Emit(items, encoded, expected, nullptr, nullptr, nullptr);
  if (result != expected) std::abort();
}

// Texts and lengths at random positions of random bytes, in any order: no fault, and a result
// that fits the contract.
void RandomMode(Input& in) {
  const std::string packet = in.Bytes(1 + in.Below(64));
  PluginContext context(kPluginKindYahoo);
  Host host;
  host.in = &in;
  Connection connection(&host, &context);
  connection.m_analyze = &FirstCall;
  connection.m_direction = 1;
  connection.SetPacket(packet);
  AnalysisRequestPtr request = MakeAnalysisRequest();
  const uint8_t* base = connection.m_data.Data();
  const uint32_t bufferLength = connection.m_data.Capacity();
  const uint32_t steps = in.Below(12);
  for (uint32_t i = 0; i < steps; ++i) {
    const uint32_t position = in.Below(bufferLength);
    if (in.Below(2) == 0) {
      const uint32_t kind = in.Below(kKinds);
      request->currentLengthField = AddLengthField(
          *request, in.Below(4) == 0 ? nullptr : request->currentLengthField, base + position,
          kind == kDecimal ? 1 : 0, kind == kDecimal ? in.Below(4) : (kind == k1 ? 1 : kind < k4Be ? 2 : 4),
          in.Below(2) == 1);
    } else {
      const Encoding& e = kEncodings[in.Below(std::size(kEncodings))];
      AddTextField(*request, base + position, in.Below(bufferLength - position + 1), "Field", 0, 0,
                   e.charset, e.flags);
    }
  }
  host.finalTexts.resize(request->textFields.size());
  uint8_t* newData = nullptr;
  const int32_t change = AnalyzeTextFields(*request, connection, &newData, "me", nullptr);
  if (change != 0) {
    if (newData == nullptr) std::abort();
    ReleaseArray(newData);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  if (in.Below(4) == 0) {
    RandomMode(in);
  } else {
    StructuredMode(in);
  }
  return 0;
}
