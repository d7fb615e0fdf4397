// The ICQ HTTP parser on arbitrary bytes. The first byte picks the direction, de-chunking and
// the accept mode. Checks: every view of a parsed message lies inside its effective bytes, a
// complete message fits the input, and a rebased copy has the same views at the same offsets.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "icq/http_message.h"

namespace {

using prtc::icq::HttpMessage;

void Inside(const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
  if (p == nullptr) {
    if (n != 0) std::abort();
    return;
  }
  if (p < base || p + n > base + size) std::abort();
}

void CheckViews(const HttpMessage& m, size_t size) {
  const uint8_t* base = m.Bytes();
  Inside(m.firstToken.data, m.firstToken.length, base, size);
  Inside(m.path.data, m.path.length, base, size);
  for (const auto& item : m.headers) {
    Inside(item.name, item.nameLength, base, size);
    Inside(item.value, item.valueLength, base, size);
  }
  for (const auto& item : m.queryItems) {
    Inside(item.name, item.nameLength, base, size);
    Inside(item.value, item.valueLength, base, size);
  }
  if (m.body != nullptr && (m.body < base || m.body > base + size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  const uint32_t n = uint32_t(bytes.size());
  HttpMessage m;
  const uint32_t result = m.Parse(bytes.data(), n, (mode & 1) != 0, (mode & 2) != 0, (mode >> 2) % 3);
  if (result > 2) std::abort();
  if (!m.valid) return 0;
  const size_t extent = m.HasOwnBuffer() ? m.ownBuffer.size() : n;
  CheckViews(m, extent);
  if (result == prtc::icq::kHttpComplete) {
    if (m.totalLength > extent || m.wireLength > n || m.HeadLength() > m.totalLength) std::abort();
    std::vector<uint8_t> copy(m.Bytes(), m.Bytes() + m.totalLength);
    const uint32_t pathOffset = m.path.data ? uint32_t(m.path.data - m.Bytes()) : 0;
    const uint32_t bodyOffset = uint32_t(m.body - m.Bytes());
    if (!m.Rebase(copy.data(), uint32_t(copy.size()))) std::abort();
    CheckViews(m, copy.size());
    if (m.path.data && uint32_t(m.path.data - copy.data()) != pathOffset) std::abort();
    if (uint32_t(m.body - copy.data()) != bodyOffset) std::abort();
    (void)m.matchesSidRequest("GET", "/monitor");
  }
  return 0;
}
