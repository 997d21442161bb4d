// LOAD CSV readers: the CSV dialect (a comma or a given one-byte separator,
// double-quoted fields with "" for a quote, records ended by LF, CR or CRLF,
// no trimming, ragged records allowed) read through an 8 KiB buffer, and the
// rows each record becomes. Only regular files are read (a FIFO, device,
// socket or directory has no end the reader can count on), and one field and
// one record are bounded, so a file without line breaks cannot exhaust memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/parser/clause.h"
#include "platform/file_system.h"

namespace tessel::cypher::exec {

// The most bytes one field, and one record, may hold.
inline constexpr std::size_t kMaxCsvFieldBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxCsvRecordBytes = std::size_t{256} << 20;

struct CsvBatchReader {
  platform::File file;
  char separator = ',';
  std::string buffer;  // bytes read but not yet consumed
  std::size_t position = 0;
  bool at_end = false;
  std::string variable;
  std::string path;
  std::optional<std::vector<std::string>> headers;
  std::uint64_t rows_read = 0;
  std::uint64_t line = 1;  // the line of the next unread byte
  bool after_cr = false;   // the last byte taken was a CR (an LF after it ends no new line)
  std::size_t max_field_bytes = kMaxCsvFieldBytes;
  std::size_t max_record_bytes = kMaxCsvRecordBytes;
};

// Opens the resolved path (a regular file, else "LOAD CSV cannot open {path}:
// it is {kind}, not a regular file...") and, with headers, reads the header
// record. `limits` gives the field and record bounds (tests make them small).
struct CsvLimits {
  std::size_t max_field_bytes = kMaxCsvFieldBytes;
  std::size_t max_record_bytes = kMaxCsvRecordBytes;
};
Result<CsvBatchReader> read_csv_with_headers(const LoadCsvClause& clause, const std::string& path,
                                             CsvLimits limits = {});

// Up to `max_rows` rows, each binding only the clause's variable: a list of
// strings without headers, a map by header name with them; an empty field
// is null. Fewer rows only at the end of the file.
Result<std::vector<BindingRow>> read_csv_records(CsvBatchReader& reader, std::uint64_t max_rows);

// The first reason the clauses after a LOAD CSV cannot run batch by batch.
std::optional<std::string> load_csv_batch_blocker(const std::vector<Clause>& following);

}  // namespace tessel::cypher::exec
