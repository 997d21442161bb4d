/*
 * Checks the head parser on literal byte strings, without a connection: one full request followed
 * by its body and the start of the next, then incomplete and malformed input, then the keep-alive
 * default of each version.
 */
#include "rivet/server/http/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel::rivet {
namespace {

TEST(HttpRequestHead, ReadsRequestLineHeadersAndBodyLength) {
  // The leading blank line is skipped yet counted in head_length, so abc is found right at that
  // offset. Close with a capital and blanks around it must still end the connection.
  const std::string bytes =
      "\r\nGET /a.csv?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\ncontent-length: 3\r\nConnection:  Close \r\n\r\nabcGET";
  const HttpHeadParse parsed = parse_http_request_head(bytes);
  ASSERT_EQ(parsed.kind, HttpHeadParse::Kind::Complete) << parsed.error;
  EXPECT_EQ(parsed.request.method, "GET");
  EXPECT_EQ(parsed.request.path(), "/a.csv");
  EXPECT_EQ(parsed.request.header("HOST"), "127.0.0.1:9");
  EXPECT_EQ(parsed.request.content_length, 3u);
  EXPECT_EQ(bytes.substr(parsed.request.head_length, 3), "abc");
  EXPECT_FALSE(parsed.request.keep_alive());
}

TEST(HttpRequestHead, IncompleteUntilTheBlankLineAndMalformedShapesRefused) {
  // The last header line is finished, but the empty line after it has not come yet.
  EXPECT_EQ(parse_http_request_head("GET / HTTP/1.1\r\nHost: x\r\n").kind, HttpHeadParse::Kind::Incomplete);
  const char* bad[] = {
      "GET /\r\n\r\n",                                 // no version
      "GET / HTTP/2.0\r\n\r\n",                        // not 1.x
      "G(T / HTTP/1.1\r\n\r\n",                        // method not a token
      "GET / HTTP/1.1\r\nNo colon\r\n\r\n",            // header without a colon
      "GET / HTTP/1.1\r\n folded: x\r\n\r\n",          // folded line
      "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",  // bad length
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",  // chunked bodies
  };
  for (const char* text : bad) {
    EXPECT_EQ(parse_http_request_head(text).kind, HttpHeadParse::Kind::Malformed) << text;
  }
  // One byte over the limit with no blank line must be refused outright, not left Incomplete.
  EXPECT_EQ(parse_http_request_head(std::string(kMaxHttpHeadBytes + 1, 'a')).kind, HttpHeadParse::Kind::Malformed);
}

TEST(HttpRequestHead, KeepAliveFollowsTheVersionDefault) {
  auto keep = [](const char* text) { return parse_http_request_head(text).request.keep_alive(); };
  EXPECT_TRUE(keep("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(keep("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(keep("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
}

}  // namespace
}  // namespace tessel::rivet
