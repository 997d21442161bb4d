/*
 * Tests the line transport in two layers: number neutralising, lenient decoding, line cleaning and
 * message decoding on plain strings, then whole `LineTransport` objects over pipes. In the pipe
 * tests the input goes into `in`, the transport answers into `out`, and the test compares the
 * answer bytes. The write end of `out` has to be closed before `read_all` can finish, and traffic
 * larger than a pipe holds needs a second thread.
 */
#include "rivet/server/line_transport.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "datatypes/stack_growth.h"

namespace tessel::rivet {
namespace {

// From the frame's root to the query's own parameters: the outer `params` belongs to JSON-RPC, the
// inner one is an argument of the tool.
const std::vector<std::string> kCypherPrefix = {"params", "arguments", "params"};

TEST(NeutralizeNumbers, BlanksOnlyOutOfRangeNumbersUnderThePrefixKeepingOffsets) {
  const std::string line = R"({"params":{"arguments":{"params":{"x":1e400,"y":[2,-1E999]},"timeout_ms":1e400}}})";
  auto out = neutralize_numbers(line, kCypherPrefix);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), line.size());
  // `1e400` is five bytes and becomes `0` and four blanks; `-1E999` is six and becomes `0` and
  // five. The timeout lies beside the prefix, so its number survives.
  EXPECT_EQ(*out, R"({"params":{"arguments":{"params":{"x":0    ,"y":[2,0     ]},"timeout_ms":1e400}}})");
  // The empty prefix reaches every number.
  auto all = neutralize_numbers(line, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->find("1e400"), std::string::npos);
}

TEST(NeutralizeNumbers, RefusesWhatIsNotExactlyOneValue) {
  // Broken in turn by no value, an open object, a trailing comma, text after the value, a leading
  // zero, a point without digits, an unknown escape and a cut-off literal.
  const std::vector<std::string> cases = {"", "{", "[1,]", "{\"a\":1} x", "01", "1.", "\"\\x\"", "tru"};
  for (const auto& text : cases) EXPECT_FALSE(neutralize_numbers(text, {})) << text;
  EXPECT_TRUE(neutralize_numbers(std::string(127, '[') + std::string(127, ']'), {}));
  EXPECT_FALSE(neutralize_numbers(std::string(128, '[') + std::string(128, ']'), {}));
}

TEST(LenientToolCall, DeliversOnlyTableToolsWithTheNumberUnderTheirPrefix) {
  const QueryNumberPaths paths = {{"cypher_query", kCypherPrefix}};
  auto line = [](const std::string& name, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + args +
           "}}";
  };
  auto ok = decode_tool_call_leniently(line("cypher_query", R"({"query":"q","params":{"x":1e400}})"), paths);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->params["arguments"]["params"]["x"], 0);
  // The overflow sits beside the prefix, so zeroing what is under it still leaves the line
  // undecodable.
  EXPECT_FALSE(decode_tool_call_leniently(line("cypher_query", R"({"query":"q","timeout_ms":1e400})"), paths));
  EXPECT_FALSE(decode_tool_call_leniently(line("explore", R"({"params":{"x":1e400}})"), paths));
  // Tool and path are right here, but the arrays alone hold 128 levels, so the depth refuses the
  // line.
  const std::string deep = std::string(128, '[') + "1e400" + std::string(128, ']');
  EXPECT_FALSE(decode_tool_call_leniently(line("cypher_query", R"({"params":{"x":)" + deep + "}}"), paths));
}

TEST(DecodeRawLine, StripsCarriageReturnAndByteOrderMarkAndChecksUtf8) {
  EXPECT_EQ(decode_raw_line("{}\r"), "{}");
  EXPECT_EQ(decode_raw_line("\xEF\xBB\xBF{}"), "{}");
  EXPECT_FALSE(decode_raw_line("\"\xC3\x28\""));
  EXPECT_FALSE(decode_raw_line("\xED\xA0\x80"));  // a surrogate
}

TEST(DecodeMessage, TellsTheFourKindsAndTheTwoFailures) {
  EXPECT_EQ(decode_message(R"({"jsonrpc":"2.0","id":"a","method":"m"})").message->kind, MessageKind::Request);
  EXPECT_EQ(decode_message(R"({"jsonrpc":"2.0","method":"m"})").message->kind, MessageKind::Notification);
  EXPECT_EQ(decode_message(R"({"jsonrpc":"2.0","id":1,"result":{}})").message->kind, MessageKind::Response);
  EXPECT_EQ(decode_message(R"({"jsonrpc":"2.0","error":{"code":1,"message":"x"}})").message->kind, MessageKind::Error);
  EXPECT_EQ(decode_message(R"({"foo":1})").failure, DecodeFailure::NotMessage);
  // Valid JSON; the array in `params` is what keeps it from being a message.
  EXPECT_EQ(decode_message(R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1]})").failure, DecodeFailure::NotMessage);
  EXPECT_EQ(decode_message("not json").failure, DecodeFailure::NotJson);
  EXPECT_EQ(decode_message(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"x":1e400}})").failure,
            DecodeFailure::NotJson);
}

TEST(DecodeMessage, RefusesFramesNestedPastTheLimitByTheirId) {
  auto nested = [](int levels, char open, char close) {
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
  };
  auto request = [](const std::string& id, const std::string& value) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"m","params":{"v":)" + value + "}}";
  };
  // The frame and its params hold two levels of the limit.
  EXPECT_TRUE(decode_message(request("1", nested(kMaxFrameDepth - 2, '[', ']'))).message);
  // 126 arrays inside the frame and its params make 128 levels, one too many; the id is still
  // reported for the answer.
  const DecodeOutcome deep = decode_message(request("\"a\"", nested(kMaxFrameDepth - 1, '[', ']')));
  EXPECT_FALSE(deep.message);
  EXPECT_EQ(deep.failure, DecodeFailure::TooDeep);
  EXPECT_EQ(deep.id, "a");
  EXPECT_EQ(deep.reason, "Invalid request: the message nests deeper than 127 levels");
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += R"({"k":)";
  objects += "1" + std::string(200000, '}');
  EXPECT_EQ(decode_message(request("9", objects)).id, 9);
  const DecodeOutcome notification =
      decode_message(R"({"jsonrpc":"2.0","method":"m","params":{"v":)" + nested(200000, '[', ']') + "}}");
  EXPECT_EQ(notification.failure, DecodeFailure::TooDeep);
  EXPECT_TRUE(notification.id.is_null());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(decode_message(request("2", "\"" + nested(1000, '[', '{') + "\\\"\"")).message);
  // The brackets are not closed, so the text is no JSON at all and the depth is not what is
  // reported.
  EXPECT_EQ(decode_message(std::string(200000, '[')).failure, DecodeFailure::NotJson);
}

TEST(DecodeMessage, AFrameAtTheLimitIsCopiedWrittenAndComparedOnASmallStack) {
  const std::string value = std::string(kMaxFrameDepth - 2, '[') + std::string(kMaxFrameDepth - 2, ']');
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"v":)" + value + "}}";
  // A failed ASSERT only leaves the lambda, so the flag shows whether its body ran to the end.
  bool done = false;
  // Smaller than the stack of any thread that reads or serves a frame.
  run_on_new_stack(256 * 1024, [&] {
    DecodeOutcome decoded = decode_message(line);
    ASSERT_TRUE(decoded.message);
    const Json copy = decoded.message->params;
    EXPECT_EQ(copy, decoded.message->params);
    // The dump wraps the value in `{"v":` and `}`, six more bytes: 250 brackets give 256.
    EXPECT_EQ(copy.dump().size(), value.size() + 6);
    EXPECT_TRUE(neutralize_numbers(line, {}));
    done = true;
  });
  EXPECT_TRUE(done);
}

// A pipe whose write end the test fills and closes.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // A single write must take the whole text; when the pipe is full it blocks until someone reads.
  void write_all(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), ssize_t(s.size())); }
  void close_write() {
    ::close(fds[1]);
    // Keeps the destructor from closing the same number twice.
    fds[1] = -1;
  }
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

TEST(LineTransport, ReadsLinesAnswersNonMessagesAndSkipsGarbage) {
  Pipe in, out;
  // Text that is not JSON is skipped, JSON that is no message is answered, and the first `receive`
  // passes over both to return the ping.
  in.write_all("junk\n{\"x\":1}\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n");
  in.write_all("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"last\"}");  // no final line feed
  in.close_write();
  LineTransport t(in.fds[0], out.fds[1]);
  auto first = t.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "ping");
  EXPECT_EQ(*first->raw_text, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  auto last = t.receive();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->method, "last");
  EXPECT_FALSE(t.receive());
  t.close();
  // The descriptor is still open here, so it is the closed state that makes the send fail.
  EXPECT_FALSE(t.send("{}"));
  ::close(out.fds[1]);
  out.fds[1] = -1;
  // A JSON object that is no message is answered under the id 0.
  EXPECT_EQ(out.read_all(),
            "{\"error\":{\"code\":-32600,\"message\":\"Invalid request\"},\"id\":0,\"jsonrpc\":\"2.0\"}\n");
}

TEST(LineTransport, RefusesALineOverTheLimitAtOnceAndReadsTheNext) {
  Pipe in, out;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The fixed text is 36 bytes, so 28 letters bring the line to exactly 64.
  const std::string at_limit = R"({"jsonrpc":"2.0","id":2,"method":")" + std::string(64 - 36, 'p') + "\"}";
  ASSERT_EQ(at_limit.size(), 64u);
  in.write_all(ping + "\n");
  // Over the limit, arriving in pieces; then whole in one piece; then at it.
  for (int i = 0; i < 50; ++i) in.write_all(std::string(100, 'x'));
  in.write_all("\n" + std::string(65, 'y') + "\n" + at_limit + "\n");
  in.write_all(std::string(1000, 'z'));  // the last line, over the limit, without a line feed
  in.close_write();
  LineTransport t(in.fds[0], out.fds[1], {}, 64);
  auto first = t.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1);
  // Passes over the refused x and y lines in one call.
  auto second = t.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 2);
  EXPECT_FALSE(t.receive());
  ::close(out.fds[1]);
  out.fds[1] = -1;
  const std::string refusal =
      R"({"error":{"code":-32600,"message":"Invalid request: a message line may hold at most 64 bytes"},"id":null,)"
      R"("jsonrpc":"2.0"})"
      "\n";
  // One refusal each for the x, y and z lines, although the x line came in 50 pieces.
  EXPECT_EQ(out.read_all(), refusal + refusal + refusal);
}

TEST(LineTransport, RefusesADeepFrameByItsIdAndGoesOn) {
  Pipe in, out;
  std::optional<Message> got;
  std::thread reader([&] {  // the frame is larger than a pipe holds
    LineTransport t(in.fds[0], out.fds[1]);
    got = t.receive();
  });
  in.write_all(R"({"jsonrpc":"2.0","id":5,"method":"m","params":{"v":)" + std::string(100000, '[') +
               std::string(100000, ']') + "}}\n");
  // Without a line feed this line is complete only when the write end is closed.
  in.write_all(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  in.close_write();
  // `got` is written by the thread, so it is read only after the join.
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 6);
  ::close(out.fds[1]);
  out.fds[1] = -1;
  EXPECT_EQ(out.read_all(),
            R"({"error":{"code":-32600,"message":"Invalid request: the message nests deeper than 127 levels"},)"
            R"("id":5,"jsonrpc":"2.0"})"
            "\n");
}

TEST(LineTransport, ConcurrentSendersNeverInterleave) {
  Pipe in, out;
  LineTransport t(in.fds[0], out.fds[1]);
  // Longer than the 4096 bytes Linux writes to a pipe in one piece, so without the writer mutex
  // two lines could mix.
  const std::string a(20000, 'a');
  const std::string b(20000, 'b');
  // Drains while the senders write: 40 lines of 20001 bytes exceed a default Linux pipe, and the
  // senders would block without a reader.
  std::thread reader([&] {
    std::string all = out.read_all();
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < all.size();) {
      const std::size_t nl = all.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      const std::string line = all.substr(pos, nl - pos);
      EXPECT_TRUE(line == a || line == b);
      ++lines;
      pos = nl + 1;
    }
    EXPECT_EQ(lines, 40u);
  });
  std::thread w1([&] {
    for (int i = 0; i < 20; ++i) t.send(a);
  });
  std::thread w2([&] {
    for (int i = 0; i < 20; ++i) t.send(b);
  });
  // Both senders must be done before the write end is closed, and that closing is what ends
  // `read_all` in the reader thread.
  w1.join();
  w2.join();
  ::close(out.fds[1]);
  out.fds[1] = -1;
  reader.join();
}

}  // namespace
}  // namespace tessel::rivet
