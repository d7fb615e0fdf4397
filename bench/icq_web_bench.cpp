// The ICQ web API: GetMDir responses through prtc_icq_ConnectionProcess with a host that does
// nothing (responses per second), and the JSON reader alone on JSONP texts of every chunk size
// (parse, identity templates and the scalar walk), against the memcpy baseline.
#include <cstdint>
#include <string>

#include "bench_session.h"
#include "bench_util.h"
#include "icq/json_reader.h"
#include "prtc/prtc.h"

namespace {

std::string Profile(int i) {
  const std::string n = std::to_string(i);
  return R"({"profile":{"firstName":"First)" + n + R"(","lastName":"Last","friendlyName":"Friend )" + n +
         R"(","gender":"female","aboutMe":"I like long walks and short messages.","website1":"example.org",)"
         R"("homeAddress":[{"city":"Springfield","state":"IL","zip":"62701","country":"US"}],)"
         R"("phones":[{"phone":"555-0100","type":"home"}],"emails":[{"addr":"f)" + n + R"(@example.org"}]},)"
         R"("user":{"aimId":"1000)" + n + R"(","displayName":"Friend )" + n + R"("}})";
}

// A GetMDir text of `size` bytes where it can be (at least one small profile): whole profiles,
// then one whose "aboutMe" text pads the rest.
std::string GetMDir(std::size_t size) {
  const std::string head = R"(GetMDir({"response":{"statusCode":200,"data":{"infoArray":[)";
  const std::string tail = R"({"profile":{"aboutMe":""}}]}}}))";
  std::string profiles;
  for (int i = 0; head.size() + profiles.size() + Profile(i).size() + 1 + tail.size() <= size; ++i) {
    profiles += Profile(i) + ",";
  }
  std::string text = head + profiles + tail;
  if (text.size() < size) text.insert(text.size() - 9, size - text.size(), 'x');
  return text;
}

struct WebApiConnection : prtc::bench::DetectedConnection {
  WebApiConnection()
      : DetectedConnection(PRTC_BENCH_ENTRY_POINTS(icq),
                           "GET /memberDir/update?set=firstName%3DB HTTP/1.1\r\nHost: api.icq.net\r\n\r\n", 2) {}
};

// One GetMDir response with a single profile, as the client receives it.
void BM_IcqWebApiGetMDirResponse(benchmark::State& state) {
  WebApiConnection icq;
  const std::string body = GetMDir(Profile(0).size() + 100);
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
  for (auto _ : state) icq.Process(response);
  state.SetItemsProcessed(state.iterations());  // responses per second
  state.SetBytesProcessed(state.iterations() * int64_t(response.size()));
}
BENCHMARK(BM_IcqWebApiGetMDirResponse);

}  // namespace

PRTC_THROUGHPUT_BENCHMARK(IcqJsonReader, "memcpy", [](benchmark::State& state, std::size_t size) {
  const std::string text = GetMDir(size);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (auto _ : state) {
    prtc::icq::JsonDocument document;
    prtc::icq::ParseJsonp(document, bytes, uint32_t(text.size()));
    const prtc::icq::JsonNode* node = nullptr;
    std::string path;
    while (prtc::icq::NextScalar(document, node, &path)) benchmark::DoNotOptimize(node);
  }
  state.counters["text"] = double(text.size());  // longer than `size` only at the smallest size
});
