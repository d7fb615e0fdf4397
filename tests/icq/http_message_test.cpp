// The in-place HTTP parser: request lines and query items, 200 OK responses, lengths,
// de-chunking, moving and rewriting a parsed message.
#include "icq/http_message.h"

#include <gtest/gtest.h>

#include <string>

namespace prtc::icq {
namespace {

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint32_t ParseRequest(HttpMessage& m, const std::string& s, uint32_t accept = kAcceptCompleteOnly) {
  return m.Parse(U(s), uint32_t(s.size()), false, false, accept);
}
uint32_t ParseResponse(HttpMessage& m, const std::string& s, bool keepChunked = false) {
  return m.Parse(U(s), uint32_t(s.size()), true, keepChunked, kAcceptCompleteOnly);
}

TEST(HttpMessage, RequestLineQueryItemsAndSidRequest) {
  const std::string s = "GET /monitor?sid=abc&seq=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  HttpMessage m;
  ASSERT_EQ(ParseRequest(m, s), kHttpComplete);
  EXPECT_TRUE(m.valid);
  EXPECT_EQ(m.firstToken.Text(), "GET");
  EXPECT_EQ(m.Path(), "/monitor");
  ASSERT_EQ(m.queryItems.size(), 2u);
  EXPECT_EQ(m.queryItems[1].Name(), "seq");
  EXPECT_EQ(m.queryItems[1].Value(), "1");
  EXPECT_TRUE(m.matchesSidRequest("GET", "/monitor"));
  EXPECT_TRUE(m.matchesSidRequest("get", "/MONITOR"));
  EXPECT_FALSE(m.matchesSidRequest("POST", "/monitor"));
  EXPECT_FALSE(m.matchesSidRequest("GET", "/monitor2"));
  EXPECT_EQ(m.contentLength, 0u);  // a request without Content-Length has no body
  EXPECT_EQ(m.totalLength, s.size());
}

TEST(HttpMessage, RequestLineTable) {
  struct Case {
    const char* line;
    uint32_t result;
    size_t items;
    const char* path;
  } cases[] = {
      {"GET /monitor HTTP/1.1", kHttpComplete, 0, "/monitor"},
      {"GET /monitor?sid= HTTP/1.1", kHttpNotHttp, 0, ""},
      {"GET /data?x=1&y HTTP/1.1", kHttpComplete, 1, "/data"},
      {"GET /data?x=1&yz HTTP/1.1", kHttpNotHttp, 0, ""},
      {"GET /data? HTTP/1.1", kHttpNotHttp, 0, ""},
      {"GET /data?=1 HTTP/1.1", kHttpNotHttp, 0, ""},
      {"post /data?sid=1 HTTP/1.1", kHttpComplete, 1, "/data"},
      {"OPTIONS * HTTP/1.1", kHttpComplete, 0, "*"},
      {"DELETE /x HTTP/1.1", kHttpComplete, 0, "/x"},
      {"CONNECT host:443 HTTP/1.1", kHttpNotHttp, 0, ""},
      {"GET", kHttpNotHttp, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HttpMessage m;
    const std::string s = std::string(c.line) + "\r\nHost: h\r\n\r\n";
    EXPECT_EQ(ParseRequest(m, s), c.result);
    EXPECT_EQ(m.valid, c.result == kHttpComplete);
    if (c.result == kHttpComplete) {
      EXPECT_EQ(m.queryItems.size(), c.items);
      EXPECT_EQ(m.Path(), c.path);
    }
  }
}

TEST(HttpMessage, HeadersAndTheirFaults) {
  HttpMessage m;
  // No header line at all: valid with an empty list.
  EXPECT_EQ(ParseRequest(m, "GET /a HTTP/1.0\r\n\r\n"), kHttpComplete);
  EXPECT_TRUE(m.headers.empty());
  // Values are trimmed; a value that trims to nothing is stored empty; names compare in full.
  const std::string trimmed = "GET /a HTTP/1.0\r\nHost:  h:80 \r\nX-E:  \r\n\r\n";
  ASSERT_EQ(ParseRequest(m, trimmed), kHttpComplete);
  ASSERT_NE(m.FindHeader("host"), nullptr);
  EXPECT_EQ(m.FindHeader("HOST")->Value(), "h:80");
  EXPECT_EQ(m.FindHeader("X-E")->valueLength, 0u);
  EXPECT_EQ(m.FindHeader("Hos"), nullptr);
  // A complete head with a malformed line is not HTTP: nothing would ever complete it.
  for (const char* bad : {"GET /a HTTP/1.0\r\nNoColon\r\n\r\n", "GET /a HTTP/1.0\r\n: v\r\n\r\n",
                          "GET /a HTTP/1.0\r\nName:\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseRequest(m, bad), kHttpNotHttp);
    EXPECT_FALSE(m.valid);
  }
}

TEST(HttpMessage, IncompleteHeadsAndFirstLines) {
  HttpMessage m;
  EXPECT_EQ(ParseRequest(m, "GET /a HTTP/1.0\r\nHost: h\r\n"), kHttpIncomplete);
  EXPECT_FALSE(m.valid);
  EXPECT_EQ(ParseRequest(m, "GET /a HTTP/1.0\r\nHost: h\r\n", kAcceptIncomplete), kHttpIncomplete);
  EXPECT_TRUE(m.valid);
  // A first line still arriving that agrees with a method or with "HTTP".
  EXPECT_EQ(ParseRequest(m, "PO"), kHttpIncomplete);
  EXPECT_EQ(ParseRequest(m, "POST /da"), kHttpIncomplete);
  EXPECT_EQ(ParseRequest(m, "POSX /da"), kHttpNotHttp);
  EXPECT_EQ(ParseResponse(m, "HTTP/1.1 2"), kHttpIncomplete);
  EXPECT_EQ(ParseResponse(m, "*\x02\x00\x01"), kHttpNotHttp);
}

TEST(HttpMessage, ResponsesAndBodyLengths) {
  HttpMessage m;
  EXPECT_EQ(ParseResponse(m, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), kHttpNotHttp);
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n";
  EXPECT_EQ(ParseResponse(m, head + "abc"), kHttpIncomplete);
  const std::string full = head + "abcde";
  ASSERT_EQ(ParseResponse(m, full), kHttpComplete);
  EXPECT_EQ(m.totalLength, head.size() + 5);
  EXPECT_EQ(m.firstToken.Text(), "HTTP");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.body), 5), "abcde");
  // Without Content-Length a response runs to the end of the data.
  ASSERT_EQ(ParseResponse(m, "HTTP/1.0 200 OK\r\nServer: s\r\n\r\nrest of it"), kHttpComplete);
  EXPECT_EQ(m.contentLength, 10u);
  // A Content-Length of 0 leaves what follows for the next message.
  const std::string zero = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(ParseResponse(m, zero + "GET"), kHttpComplete);
  EXPECT_EQ(m.totalLength, zero.size());
  // Lengths that cannot describe a message in a 32-bit buffer are refused.
  EXPECT_EQ(ParseResponse(m, "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n"), kHttpNotHttp);
  EXPECT_EQ(ParseResponse(m, "HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n"), kHttpNotHttp);
}

TEST(HttpMessage, DechunkingBuildsItsOwnCopy) {
  // 60-byte head whose Transfer-Encoding line is the only body-related header.
  const std::string head =
      "HTTP/1.1 200 OK\r\nServer: abc\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(head.size(), 70u - 10u);
  const std::string body = "5\r\nabcde\r\n0\r\n\r\n";
  const std::string s = head + body + "NEXT";
  HttpMessage m;
  ASSERT_EQ(ParseResponse(m, s), kHttpComplete);
  ASSERT_TRUE(m.HasOwnBuffer());
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.wireLength, 60u + 10u + 5u);
  EXPECT_EQ(m.contentLength, 5u);
  const std::string copy(reinterpret_cast<const char*>(m.Bytes()), m.totalLength);
  EXPECT_EQ(copy, "HTTP/1.1 200 OK\r\nServer: abc\r\nContent-Length: 5  \r\n\r\nabcde");
  EXPECT_EQ(m.FindHeader("Transfer-Encoding"), nullptr);
  EXPECT_EQ(m.FindHeader("Content-Length")->Value(), "5");

  // With a Content-Length header the new line takes its place and the whole
  // Transfer-Encoding line goes.
  const std::string both = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
  ASSERT_EQ(ParseResponse(m, both), kHttpComplete);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Bytes()), m.totalLength),
            "HTTP/1.1 200 OK\r\nContent-Length: 5  \r\n\r\nabcde");

  // Kept chunked on request; incomplete chunked bodies are incomplete.
  ASSERT_EQ(ParseResponse(m, s, true), kHttpComplete);
  EXPECT_FALSE(m.HasOwnBuffer());
  EXPECT_EQ(ParseResponse(m, head + "5\r\nabc"), kHttpIncomplete);
  EXPECT_FALSE(m.valid);
  EXPECT_EQ(ParseResponse(m, head + "ffffffffff\r\n"), kHttpIncomplete);
}

TEST(HttpMessage, RebaseAndSetContentLength) {
  std::string s = "POST /data?sid=z HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  HttpMessage m;
  ASSERT_EQ(ParseRequest(m, s), kHttpComplete);
  std::string moved = s + std::string(8, '\0');
  ASSERT_TRUE(m.Rebase(U(moved), uint32_t(moved.size())));
  EXPECT_EQ(m.data, U(moved));
  EXPECT_EQ(m.Path(), "/data");
  EXPECT_TRUE(m.matchesSidRequest("POST", "/data"));
  EXPECT_EQ(m.FindHeader("Content-Length")->value, U(moved) + 43);

  uint32_t growth = 99;
  ASSERT_TRUE(m.SetContentLength(1234, 3, growth));
  EXPECT_EQ(growth, 3u);
  EXPECT_EQ(moved.substr(0, 54), "POST /data?sid=z HTTP/1.1\r\nContent-Length: 1234\r\n\r\nabc");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.body), 3), "abc");
  EXPECT_EQ(m.contentLength, 1234u);
  ASSERT_EQ(m.Parse(U(moved), 54, false, false, kAcceptIncomplete), kHttpIncomplete);  // fresh views
  ASSERT_TRUE(m.SetContentLength(7, 0, growth));
  EXPECT_EQ(growth, 0u);
  EXPECT_EQ(moved.substr(27, 22), "Content-Length: 7   \r\n");

  HttpMessage empty;
  EXPECT_FALSE(empty.Rebase(U(moved), 5));
}

TEST(HttpMessage, SearchHelpersIgnoreCase) {
  EXPECT_EQ(FindNoCase("Text/aim/HTTP", "AIM/http"), 5u);
  EXPECT_TRUE(ContainsNoCase("application/JSON; charset", "application/json"));
  EXPECT_FALSE(ContainsNoCase("ab", "abc"));
  EXPECT_TRUE(EqualsNoCase("SiD", "sid"));
}

}  // namespace
}  // namespace prtc::icq
