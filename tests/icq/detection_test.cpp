// Detection of the ICQ forms through the exported entry points: FLAP, ODC2, OSCAR over HTTP,
// the JSON web interface, and the prognosis.
#include <gtest/gtest.h>

#include "tests/icq/icq_frames.h"

namespace prtc::icq {
namespace {

using namespace test;

std::string Odc2(uint16_t headerLength, uint16_t type = 1, uint16_t subtype = 6, uint32_t payload = 0) {
  std::string h = "ODC2" + Be16(headerLength) + Be16(type) + Be16(subtype) + Be16(0);
  h += std::string(28 - h.size(), '\0') + Be32(payload);
  h.resize(headerLength, '\0');
  return h;
}

TEST(IcqDetection, FlapFramesAndPrognosis) {
  struct Case {
    const char* what;
    std::string chunk;
    int32_t result;
    int32_t prognosis;  // after one call on a fresh connection
  } cases[] = {
      {"channel 2 SNAC", SnacFrame(0x0001, 0x0017, ""), prtc_dcProtocolDetected, 100},
      {"login channel", Flap(1, Be32(1)), prtc_dcNeedMoreData, 95},
      {"keep-alive", Flap(5, ""), prtc_dcNeedMoreData, 95},
      {"family above 255", Flap(2, Snac(0x0101, 1, "")), prtc_dcNeedMoreData, 95},
      {"family 0", Flap(2, Snac(0, 1, "")), prtc_dcNeedMoreData, 95},
      {"short SNAC", Flap(2, std::string(4, '\0')), prtc_dcNeedMoreData, 95},
      {"five bytes", std::string("*\x02\x00\x01\x00", 5), prtc_dcNeedMoreData, 100},
      {"not ICQ at all", "\x16\x03\x01 TLS hello", prtc_dcNeedMoreData, 100},
      {"ODC2 header length 69", Odc2(69), prtc_dcNeedMoreData, 95},
      {"ODC2 message header", Odc2(70), prtc_dcProtocolDetected, 100},
      {"ODC2 wrong subtype", Odc2(70, 1, 7), prtc_dcNeedMoreData, 95},
      // Cut short: kept for the side's next chunk, neither for nor against.
      {"ODC2 chunk shorter than header", Odc2(80).substr(0, 70), prtc_dcNeedMoreData, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IcqSession s(false);
    EXPECT_EQ(s.host.Detect(s.handle, 1, c.chunk), c.result);
    EXPECT_EQ(s.Icq().detectPrognosis, c.prognosis);
    if (c.result == prtc_dcProtocolDetected) {
      EXPECT_EQ(s.handle.protocolId, prtc_piIcq);
      EXPECT_EQ(s.Icq().connectionMode, kModeOscar);
    }
  }
}

TEST(IcqDetection, FailingFlapChunksSettleAt95AndZeroGivesUp) {
  IcqSession s(false);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(s.host.Detect(s.handle, 2, Flap(1, Be32(1))), prtc_dcNeedMoreData);
  EXPECT_EQ(s.Icq().detectPrognosis, 95);
  for (int i = 0; i < 30; ++i) s.host.Detect(s.handle, 1, Odc2(60));
  EXPECT_EQ(s.Icq().detectPrognosis, 0);
  EXPECT_EQ(s.host.Detect(s.handle, 1, SnacFrame(0x0001, 0x0002, "")), prtc_dcProtocolUnknown);
}

TEST(IcqDetection, OscarOverHttpRequestsAndResponses) {
  struct Case {
    const char* what;
    int32_t direction;
    std::string chunk;
    int32_t result;
    int32_t prognosis;
  } cases[] = {
      {"monitor", 1, "GET /monitor?sid=abc HTTP/1.1\r\nHost: h.example\r\n\r\n", prtc_dcProtocolDetected, 100},
      {"data in other letter cases", 1, "post /DATA?SID=1 HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       prtc_dcProtocolDetected, 100},
      {"monitor without sid", 1, "GET /monitor?seq=1 HTTP/1.1\r\nHost: h\r\n\r\n", prtc_dcNeedMoreData, 95},
      {"empty sid", 1, "GET /monitor?sid= HTTP/1.1\r\nHost: h\r\n\r\n", prtc_dcNeedMoreData, 100},
      {"head not complete", 1, "GET /monitor?sid=abc HTTP/1.1\r\nHost: h\r\n", prtc_dcNeedMoreData, 100},
      {"proxy response", 2,
       "HTTP/1.1 200 OK\r\nContent-Type: AIM/HTTP\r\nServer: AIM HTTP/1.0 (aim_http_proxy)\r\nContent-Length: 0\r\n\r\n",
       prtc_dcProtocolDetected, 100},
      {"proxy banner with HTTP/1.1", 2,
       "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nServer: AIM Proxy HTTP/1.1 (aim_http_proxy)\r\n\r\n",
       prtc_dcProtocolDetected, 100},
      {"proxy name before the version", 2,
       "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\nServer: AIM (aim_http_proxy) HTTP/1.0\r\n\r\n",
       prtc_dcNeedMoreData, 95},
      {"no server header", 2, "HTTP/1.1 200 OK\r\nContent-Type: aim/http\r\n\r\n", prtc_dcNeedMoreData, 100},
      {"json on a fresh connection", 2,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nServer: x\r\n\r\n{}", prtc_dcNeedMoreData, 100},
      {"web API request", 1, "GET /lifestream/getSingle?x=1 HTTP/1.1\r\nHost: api.icq.net\r\n\r\n",
       prtc_dcProtocolDetected, 100},
      {"web API domain fragment", 1, "POST /memberDir/update HTTP/1.1\r\nHost: api.login.aol.com\r\n\r\n",
       prtc_dcProtocolDetected, 100},
      {"JSON path on another host", 1, "GET /lifestream/getSingle HTTP/1.1\r\nHost: example.com\r\n\r\n",
       prtc_dcNeedMoreData, 95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IcqSession s(false);
    EXPECT_EQ(s.host.Detect(s.handle, c.direction, c.chunk), c.result);
    EXPECT_EQ(s.Icq().detectPrognosis, c.prognosis);
  }
}

TEST(IcqDetection, FirstUnitsCutAnywhereAreRecognisedOnTheirLastByte) {
  struct Case {
    const char* what;
    int32_t direction;
    std::string bytes;
  } cases[] = {
      {"sign-on frame, then a SNAC frame", 1, Flap(1, Be32(1)) + SnacFrame(0x0001, 0x0017, "")},
      {"ODC2 header", 1, Odc2(70)},
      {"monitor request", 1, "GET /monitor?sid=abc HTTP/1.1\r\nHost: h.example\r\n\r\n"},
      {"proxy response", 2,
       "HTTP/1.1 200 OK\r\nContent-Type: AIM/HTTP\r\nServer: AIM HTTP/1.0 (aim_http_proxy)\r\n"
       "Content-Length: 3\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t(1), size_t(3), size_t(7)}) {
      SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece));
      IcqSession s(false);
      for (size_t at = 0; at < c.bytes.size(); at += piece) {
        const bool last = at + piece >= c.bytes.size();
        ASSERT_EQ(s.host.Detect(s.handle, c.direction, c.bytes.substr(at, piece)),
                  last ? prtc_dcProtocolDetected : prtc_dcNeedMoreData)
            << at;
        EXPECT_GE(s.Icq().detectPrognosis, 95);
      }
    }
  }
}

TEST(IcqDetection, JsonResponsesOnlyOnARecognisedConnection) {
  IcqSession s(false);
  ASSERT_EQ(s.host.Detect(s.handle, 1, "GET /lifestream/getAggregated HTTP/1.1\r\nHost: api.icq.net\r\n\r\n"),
            prtc_dcProtocolDetected);
  EXPECT_EQ(s.Icq().connectionMode, kModeJson);
  EXPECT_EQ(s.host.Detect(s.handle, 2, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}"),
            prtc_dcProtocolDetected);
  EXPECT_EQ(s.Icq().packetMode, kModeJson);
}

TEST(IcqDetection, InvalidDirectionIsNotConsulted) {
  IcqSession s(false);
  for (int32_t direction : {0, 3}) {
    int32_t id = 7, result = 7;
    const std::string frame = SnacFrame(1, 2, "");
    s.host.Api().ConnectionDetect(s.handle.connection, direction, reinterpret_cast<const uint8_t*>(frame.data()),
                                  uint32_t(frame.size()), &id, &result);
    EXPECT_EQ(result, prtc_dcNeedMoreData);
    EXPECT_EQ(id, -1);
  }
}

TEST(IcqDetection, WebApiHostTest) {
  IcqPluginContext plugin;
  EXPECT_TRUE(plugin.IsWebApiHost("api.icq.net:443"));
  EXPECT_TRUE(plugin.IsWebApiHost("api.oscar.aol.com"));
  EXPECT_TRUE(plugin.IsWebApiHost("api.web.icq.com"));
  EXPECT_FALSE(plugin.IsWebApiHost("www.icq.com"));
  EXPECT_FALSE(plugin.IsWebApiHost("api.example.com"));
  EXPECT_FALSE(plugin.IsWebApiHost("API.ICQ.NET"));  // case-sensitive
  plugin.m_webApiHosts = {"chat.example.org", ""};
  EXPECT_TRUE(plugin.IsWebApiHost("chat.example.org"));
}

}  // namespace
}  // namespace prtc::icq
