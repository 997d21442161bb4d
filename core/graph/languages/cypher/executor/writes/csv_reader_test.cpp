// The LOAD CSV reader's guards: only regular files are opened, and one field
// and one record are bounded, with the line where the oversized one began.
#include "graph/languages/cypher/executor/writes/csv_reader.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher::exec {
namespace {

namespace fs = std::filesystem;

class CsvReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel_csv_reader_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  static LoadCsvClause clause(bool headers = false) {
    LoadCsvClause c;
    c.variable = "row";
    c.with_headers = headers;
    return c;
  }
  // Every record's failure text, or the rows' count when all were read.
  static std::string read_all(const std::string& path, CsvLimits limits, bool headers = false) {
    auto reader = read_csv_with_headers(clause(headers), path, limits);
    if (!reader.ok()) return failure_message(reader.error());
    auto rows = read_csv_records(*reader, 1000);
    if (!rows.ok()) return failure_message(rows.error());
    return std::to_string(rows->size()) + " rows";
  }

  std::string dir_;
};

TEST_F(CsvReaderTest, OnlyRegularFilesAreOpened) {
  const std::string fifo = dir_ + "/pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = dir_ + "/sock.csv";
  int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const struct {
    std::string path;
    std::string kind;
  } cases[] = {
      {fifo, "a FIFO (named pipe)"},
      {sock, "a socket"},
      {"/dev/zero", "a character device"},
      {dir_, "a directory"},
  };
  for (const auto& c : cases) {
    // A FIFO with no writer would block an open for reading: this returns.
    EXPECT_EQ(read_all(c.path, {}),
              "LOAD CSV cannot open " + c.path + ": it is " + c.kind +
                  ", not a regular file. LOAD CSV reads only regular files, whose end it can reach (a pipe or device "
                  "may block or never end); copy the data into a file and load that.");
  }
  ::close(sfd);
  EXPECT_EQ(read_all(file("ok.csv", "a,b\n1,2\n"), {}), "2 rows");
}

TEST_F(CsvReaderTest, OneFieldAndOneRecordAreBounded) {
  const CsvLimits small{8, 20};
  const std::string tail =
      " bytes, the most LOAD CSV reads as one; a file without line breaks, or with a quote that is never closed, "
      "reads as one endless ";
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::string at_row_3 = "LOAD CSV failed reading " + dir_ + "/f.csv at row 3: ";
  const Case cases[] = {
      // Exactly at the bounds: read.
      {"a\r\nb\n12345678,1234567\n", "3 rows"},
      // A long field on the third record (line 3).
      {"a\nb\nx,123456789\n", at_row_3 + "the field starting on line 3 is longer than 8" + tail + "field. Check the " +
                                  "file's format (and FIELDTERMINATOR), or split the value."},
      // A quoted field spanning lines; the record after it starts on line 4
      // (a CRLF ends one line, a CR alone one).
      {"a\r\n\"x\r\ny\"\r1234,1234,1234,1234,1234\n", at_row_3 + "the record starting on line 4 is longer than 20" +
                                                          tail + "record. Check the file's format " +
                                                          "(and FIELDTERMINATOR), or split the value."},
      // A file without line breaks.
      {std::string(4096, 'z'), "LOAD CSV failed reading " + dir_ + "/f.csv at row 1: the field starting on line 1 " +
                                   "is longer than 8" + tail + "field. Check the file's format (and " +
                                   "FIELDTERMINATOR), or split the value."},
  };
  for (const Case& c : cases) {
    fs::remove(dir_ + "/f.csv");
    EXPECT_EQ(read_all(file("f.csv", c.body), small), c.expected) << c.body;
  }
  // The header record is bounded too.
  EXPECT_EQ(read_all(file("h.csv", std::string(100, 'h') + "\n1\n"), small, /*headers=*/true),
            "LOAD CSV header read failed on " + dir_ + "/h.csv: the field starting on line 1 is longer than 8" + tail +
                "field. Check the file's format (and FIELDTERMINATOR), or split the value.");
}

}  // namespace
}  // namespace tessel::cypher::exec

namespace tessel::cypher::exec {
namespace {

// The clauses after a LOAD CSV that make it read the whole file at once, and
// the reason each gives.
TEST(LoadCsvBatchBlocker, NamesTheFirstClauseThatNeedsTheWholeFile) {
  const struct {
    const char* tail;
    std::optional<std::string> reason;
  } cases[] = {
      {"CREATE (:T {v: r[0]})", std::nullopt},
      {"CALL db.labels() YIELD label RETURN r, label", std::nullopt},
      {"RETURN count(*) AS n", "RETURN aggregates over the whole result"},
      {"WITH r CALL cluster({}) YIELD node RETURN node", "cluster() consumes the whole incoming row cohort"},
      {"WITH r CALL Tessel.CLUSTER({}) YIELD node RETURN node", "cluster() consumes the whole incoming row cohort"},
      {"RETURN r ORDER BY r[0]", "ORDER BY sorts the whole result"},
  };
  for (const auto& c : cases) {
    auto q = parse_query(std::string("LOAD CSV FROM 'x' AS r ") + c.tail);
    ASSERT_TRUE(q.ok()) << c.tail;
    const std::vector<Clause> rest(q->clauses.begin() + 1, q->clauses.end());
    EXPECT_EQ(load_csv_batch_blocker(rest), c.reason) << c.tail;
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
