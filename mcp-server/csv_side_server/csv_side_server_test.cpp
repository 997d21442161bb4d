/*
 * Exercises the side server without opening a socket: requests are built by hand and passed
 * straight to handle_csv_request, with a server record whose port 4242 only has to match the Host
 * header. Exported files go to a temporary directory named after the process id, which each test
 * that uses one removes at its end. The row counting and the inline rendering, used when no file
 * can be handed out, are checked here too.
 */
#include "mcp-server/csv_side_server/csv_side_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "mcp-server/graph_tools/cypher_result.h"

namespace tessel::mcp {
namespace {

TEST(CsvSideServer, DataRowsCountQuotedLineBreaksAndCrLfOnce) {
  EXPECT_EQ(count_csv_data_rows(""), 0u);
  EXPECT_EQ(count_csv_data_rows("a\n"), 0u);
  // The header is not a data row, and a CR LF pair ends one row, not two.
  EXPECT_EQ(count_csv_data_rows("a\r\n1\r\n2\r\n"), 2u);
  // The doubled quote after q is an escaped quote, so the field stays open and the CR LF behind it
  // is content. That leaves two rows, each with a break inside.
  EXPECT_EQ(count_csv_data_rows("a\n\"x\ny\"\n\"q\"\"\r\n\"\n"), 2u);
  // A last row without a line break still counts.
  EXPECT_EQ(count_csv_data_rows("a\n1"), 1u);
}

TEST(CsvSideServer, InlineCsvCutsAfterTwoHundredRowsWithTheStatusNote) {
  std::string csv = "n\n";
  // One row more than the limit of 200, the smallest input that gets cut.
  for (int i = 1; i <= 201; ++i) csv += std::to_string(i) + "\r\n";
  const CsvHttpStatus off;
  std::string cut = render_inline_csv(csv, off);
  // The cut falls after the complete row 200, whose own line ending is kept, and the note gives
  // the size of the full text.
  EXPECT_NE(cut.find("200\r\n\nFORMAT CSV truncated: showing the first 200 of 201 row(s) (" +
                     std::to_string(csv.size()) + " bytes in full)."),
            std::string::npos);
  EXPECT_EQ(cut.find("201\r\n"), std::string::npos);
  EXPECT_EQ(render_inline_csv("n\n1\n", off), "n\n1\n");
  // Inline output while the server runs means that the file could not be written, so even a short
  // result carries a note.
  CsvHttpStatus running;
  running.kind = CsvHttpStatus::Kind::Running;
  EXPECT_EQ(render_inline_csv("n\n1\n", running),
            "n\n1\n\nFORMAT CSV: extensions.csv_http_server is running on this server but the CSV file could not be "
            "written, so this result is inline.\n");
}

TEST(CsvSideServer, ParsesTheManifestKey) {
  auto on = parse_csv_http_server(rivet::Json(true), "/srv/m");
  ASSERT_TRUE(on.ok() && on->has_value());
  EXPECT_EQ((*on)->dir, "/srv/m/temp");
  EXPECT_EQ((*on)->port, 0);
  auto absolute =
      parse_csv_http_server(rivet::Json::parse(R"({"port": 8080, "dir": "/x/out", "cors_origin": 1})"), "/m");
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ((*absolute)->dir, "/x/out");
  EXPECT_EQ((*absolute)->port, 8080);
  // The number 1 is not a string, so the origin stays unset and parsing still succeeds.
  EXPECT_FALSE((*absolute)->cors_origin);
  auto off = parse_csv_http_server(rivet::Json(nullptr), "/m");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());
  // 80.5 passes the check for a number and fails at the range check, hence the message about u16.
  auto fractional = parse_csv_http_server(rivet::Json::parse(R"({"port": 80.5})"), "/m");
  ASSERT_FALSE(fractional.ok());
  EXPECT_EQ(fractional.message(), "csv_http_server.port must fit in u16");
  auto list = parse_csv_http_server(rivet::Json::parse("[1]"), "/m");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.message(), "extensions.csv_http_server must be a mapping or boolean (got: Sequence([1]))");
}

TEST(CsvSideServer, ARemovedExportDirectoryAnswersMisconfiguredUntilTheNextWrite) {
  const auto dir = std::filesystem::temp_directory_path() / ("csv_side_" + std::to_string(::getpid()));
  CsvHttpServer server{dir.string(), std::nullopt, 4242};
  rivet::HttpRequestHead request;
  request.method = "GET";
  request.target = "/x.csv";
  request.headers = {{"Host", "127.0.0.1:4242"}};
  // The directory has not been created yet, so resolving it fails before the file is looked up.
  EXPECT_EQ(handle_csv_request(request, server).status, 500);
  auto url = write_csv_file(server, "a\n1\n");
  ASSERT_TRUE(url.ok()) << url.message();
  // Cutting at the last slash keeps it, which turns the URL into a request target.
  request.target = url->substr(url->rfind('/'));
  const rivet::HttpReply reply = handle_csv_request(request, server);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "a\n1\n");
  request.headers = {};
  EXPECT_EQ(handle_csv_request(request, server).status, 403);  // no Host
  std::filesystem::remove_all(dir);
}

// Without a configured origin no answer carries a cross-origin header, so a
// web page of any origin cannot read what the loopback server hands out;
// with one, every answer names it.
TEST(CsvSideServer, CrossOriginHeadersOnlyForTheConfiguredOrigin) {
  const auto dir = std::filesystem::temp_directory_path() / ("csv_cors_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "a.csv") << "n\n1\n"; }
  auto header = [](const rivet::HttpReply& reply, const std::string& name) -> std::optional<std::string> {
    for (const auto& [key, value] : reply.headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  rivet::HttpRequestHead request;
  request.headers = {{"Host", "127.0.0.1:4242"}};
  // The four requests reach different answers: 200, 404, 204 and 405.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/a.csv"}, {"GET", "/missing.csv"}, {"OPTIONS", "/a.csv"}, {"PUT", "/a.csv"}};
  CsvHttpServer open_server{dir.string(), std::nullopt, 4242};
  CsvHttpServer allowed{dir.string(), "https://app.example", 4242};
  for (const auto& [method, target] : requests) {
    request.method = method;
    request.target = target;
    const rivet::HttpReply plain = handle_csv_request(request, open_server);
    EXPECT_FALSE(header(plain, "Access-Control-Allow-Origin")) << method << " " << target;
    EXPECT_FALSE(header(plain, "Access-Control-Allow-Methods")) << method << " " << target;
    const rivet::HttpReply named = handle_csv_request(request, allowed);
    EXPECT_EQ(header(named, "Access-Control-Allow-Origin"), "https://app.example") << method << " " << target;
    // The configured origin may change headers only, never the outcome.
    EXPECT_EQ(plain.status, named.status);
  }
  request.method = "OPTIONS";
  EXPECT_EQ(header(handle_csv_request(request, allowed), "Access-Control-Allow-Methods"), "GET, OPTIONS");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessel::mcp
