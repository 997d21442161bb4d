/*
 * Splits delimited text into records byte by byte and turns each record into a row binding one
 * variable. read_csv_with_headers comes first: it opens the file, copies the separator and bounds
 * into a CsvBatchReader and, when asked, consumes the header record. read_csv_records can then be
 * called repeatedly on that reader, because the unread bytes, line count and row count live in it
 * and each batch resumes where the last stopped. load_csv_batch_blocker touches no file; it
 * inspects the later clauses to tell whether working in such batches would change their result.
 */
#include "graph/languages/cypher/executor/writes/csv_reader.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "datatypes/prop_map.h"
#include "datatypes/text_util.h"
#include "datatypes/utf8_text.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"

namespace tessel::cypher::exec {
namespace {

constexpr std::size_t kBufferSize = 8192;

// Makes at least one unread byte available; false at the end of the file.
Result<bool> fill(CsvBatchReader& r) {
  // The buffer is replaced only once every byte in it is consumed, so a caller can peek at one
  // byte after a successful fill, but no further.
  if (r.position < r.buffer.size()) return true;
  if (r.at_end) return false;
  r.buffer.resize(kBufferSize);
  r.position = 0;
  Result<std::size_t> n = platform::file_system().read(r.file.fd(), r.buffer.data(), kBufferSize);
  if (!n.ok()) return GraphError::execution(n.error().to_string());
  // A short read shrinks the buffer to what arrived, which keeps position < size the test for
  // unread bytes. A read of zero bytes sets at_end, and later calls return false without reading
  // again.
  r.buffer.resize(*n);
  if (*n == 0) r.at_end = true;
  return *n > 0;
}

std::string too_long(std::string_view what, std::uint64_t line, std::size_t limit) {
  return fmt::format(
      "the {} starting on line {} is longer than {} bytes, the most LOAD CSV reads as one; a file without line "
      "breaks, or with a quote that is never closed, reads as one endless {}. Check the file's format (and "
      "FIELDTERMINATOR), or split the value.",
      what, line, limit, what);
}

// The next record's fields, or none at the end of the input.
Result<std::optional<std::vector<std::string>>> next_record(CsvBatchReader& r) {
  // Input that ends before any byte of a record gives none, so the line break closing the last
  // line adds no extra record. A blank line does give a record, holding one empty field.
  if (!TESSEL_TRY(fill(r))) return std::optional<std::vector<std::string>>();
  std::vector<std::string> fields(1);
  bool quoted = false;
  const std::uint64_t record_line = r.line;
  std::uint64_t field_line = r.line;
  std::size_t record_bytes = 0;
  // Every byte of the record passes here: counted against the record's
  // bound, and lines counted (a CR, an LF, or the two together end a line).
  auto take = [&]() -> Result<char> {
    char c = r.buffer[r.position++];
    // A CRLF is counted at its CR, and the LF then adds nothing: in "a\r\nb" the line becomes 2 at
    // the CR and stays 2. Since after_cr is kept in the reader, this holds when the pair straddles
    // two buffers.
    if (c == '\r' || (c == '\n' && !r.after_cr)) ++r.line;
    r.after_cr = c == '\r';
    // Quotes, separators and line breaks count here too. With a bound of 20, the twentieth byte
    // passes and the twenty-first fails.
    if (++record_bytes > r.max_record_bytes)
      return GraphError::execution(too_long("record", record_line, r.max_record_bytes));
    return c;
  };
  auto append = [&](char c) -> Result<bool> {
    // Tested before appending, so a field may hold exactly the bound. Enclosing quotes are not
    // counted, and a doubled quote counts as one byte.
    if (fields.back().size() >= r.max_field_bytes)
      return GraphError::execution(too_long("field", field_line, r.max_field_bytes));
    fields.back() += c;
    return true;
  };
  while (TESSEL_TRY(fill(r))) {
    const char c = TESSEL_TRY(take());
    if (quoted) {
      // Inside quotes, separators and line breaks are plain data; only a quote needs a closer
      // look.
      if (c != '"') {
        TESSEL_TRY(append(c));
        continue;
      }
      // Whether this quote closes the field depends on the next byte, which may still have to be
      // read from the file. If the input ends here, the quote was the closing one and the record
      // is complete.
      if (!TESSEL_TRY(fill(r))) break;
      if (r.buffer[r.position] == '"') {
        TESSEL_TRY(take());
        TESSEL_TRY(append('"'));
      } else {
        // The peeked byte stays unread and the next pass treats it as unquoted text, so "ab"c
        // gives the field abc.
        quoted = false;
      }
      continue;
    }
    // A quote opens a quoted section only while the field is empty; in a"b it is an ordinary
    // character.
    if (c == '"' && fields.back().empty()) {
      quoted = true;
    } else if (c == r.separator) {
      fields.emplace_back();
      field_line = r.line;
    } else if (c == '\n') {
      break;
    } else if (c == '\r') {
      // The LF of a CRLF is consumed with its CR; left unread, it would come back as a blank
      // record. The fill is needed because the LF may lie in the next buffer.
      if (TESSEL_TRY(fill(r)) && r.buffer[r.position] == '\n') TESSEL_TRY(take());
      break;
    } else {
      TESSEL_TRY(append(c));
    }
  }
  // Checked on whole fields, since a multi-byte character can be split between two buffers.
  for (const std::string& f : fields)
    if (!graph_file::is_valid_utf8(f)) return GraphError::execution("invalid UTF-8 in a field");
  return std::optional<std::vector<std::string>>(std::move(fields));
}

bool has_aggregate(const std::vector<ReturnItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const ReturnItem& i) { return has_aggregate_call(i.expression); });
}

}  // namespace

namespace {

std::string not_a_regular_file(const std::string& path, platform::FileKind kind) {
  return fmt::format(
      "LOAD CSV cannot open {}: it is {}, not a regular file. LOAD CSV reads only regular files, whose end it can "
      "reach (a pipe or device may block or never end); copy the data into a file and load that.",
      path, platform::file_kind_phrase(kind));
}

// The file at `path`, open for reading, refused unless it is a regular file:
// looked at before the open (a FIFO's open blocks, a device's may act), and
// again on the open descriptor, in case the name was swapped in between.
Result<platform::File> open_regular_csv(const std::string& path) {
  auto& fs = platform::file_system();
  auto st = fs.stat(path);
  if (!st.ok()) return GraphError::execution(fmt::format("LOAD CSV cannot open {}: {}", path, st.error().to_string()));
  if (!st->is_regular) return GraphError::execution(not_a_regular_file(path, st->kind));
  // O_NONBLOCK keeps the open from waiting if the name became a FIFO after the stat, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  Result<platform::File> file = platform::File::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file.ok())
    return GraphError::execution(fmt::format("LOAD CSV cannot open {}: {}", path, file.error().to_string()));
  auto opened = fs.fstat(file->fd());
  if (!opened.ok())
    return GraphError::execution(fmt::format("LOAD CSV cannot open {}: {}", path, opened.error().to_string()));
  if (!opened->is_regular) return GraphError::execution(not_a_regular_file(path, opened->kind));
  return std::move(file).value();
}

}  // namespace

Result<CsvBatchReader> read_csv_with_headers(const LoadCsvClause& clause, const std::string& path, CsvLimits limits) {
  CsvBatchReader r;
  r.file = TESSEL_TRY(open_regular_csv(path));
  r.max_field_bytes = limits.max_field_bytes;
  r.max_record_bytes = limits.max_record_bytes;
  r.separator = static_cast<char>(clause.field_terminator.value_or(','));
  r.variable = clause.variable;
  r.path = path;
  if (clause.with_headers) {
    auto header = next_record(r);
    if (!header.ok())
      return GraphError::execution(
          fmt::format("LOAD CSV header read failed on {}: {}", path, failure_message(header.error())));
    // Only a file without a single byte is refused here. One that holds just a header line is
    // accepted and yields no rows.
    if (!*header) return GraphError::execution(fmt::format("LOAD CSV WITH HEADERS was given an empty file: {}", path));
    r.headers = std::move(**header);
  }
  return r;
}

Result<std::vector<BindingRow>> read_csv_records(CsvBatchReader& r, std::uint64_t max_rows) {
  std::vector<BindingRow> rows;
  // The reservation is capped, so a very large max_rows does not allocate memory before any row is
  // read.
  rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_rows, 1000)));
  while (rows.size() < max_rows) {
    auto record = next_record(r);
    // rows_read runs on across batches and leaves out the header, so the number is the data row's
    // position in the file: after two good rows the message says row 3. Rows already gathered in
    // this call are dropped with the error.
    if (!record.ok())
      return GraphError::execution(fmt::format("LOAD CSV failed reading {} at row {}: {}", r.path, r.rows_read + 1,
                                               failure_message(record.error())));
    if (!*record) break;
    std::vector<std::string>& fields = **record;
    r.rows_read += 1;
    // A quoted empty field ("") becomes null as well, because the parser does not record whether a
    // field was quoted.
    auto cell = [](std::string& f) { return f.empty() ? Value::null() : Value(std::move(f)); };
    BindingRow row;
    if (!r.headers) {
      ValueList list;
      for (std::string& f : fields) list.push_back(cell(f));
      row_set_value(row, r.variable, Value(std::move(list)));
    } else {
      PropEntries entries;
      // The headers decide the keys. With headers a,b the record 1,2,3 gives a=1 and b=2 and drops
      // the 3, while the record 1 gives a=1 and b=null.
      for (std::size_t i = 0; i < r.headers->size(); ++i)
        entries.emplace_back((*r.headers)[i], i < fields.size() ? cell(fields[i]) : Value::null());
      row_set_value(row, r.variable, Value(prop_map_from_entries(std::move(entries))));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> load_csv_batch_blocker(const std::vector<Clause>& following) {
  // Clauses are taken in query order and the first obstacle is reported: RETURN r ORDER BY r[0]
  // passes the RETURN and stops at ORDER BY. A null result means no clause stood in the way.
  for (const Clause& c : following) {
    if (const auto* ret = std::get_if<Clause::Return>(&c.data)) {
      if (ret->clause.distinct) return "RETURN DISTINCT dedupes across the whole result";
      if (ret->clause.having) return "HAVING filters post-aggregation";
      if (has_aggregate(ret->clause.items)) return "RETURN aggregates over the whole result";
    } else if (const auto* with = std::get_if<Clause::With>(&c.data)) {
      if (with->clause.distinct) return "WITH DISTINCT dedupes across the whole result";
      if (has_aggregate(with->clause.items)) return "WITH aggregates over the whole result";
    } else if (std::holds_alternative<Clause::OrderBy>(c.data)) {
      return "ORDER BY sorts the whole result";
    } else if (std::holds_alternative<Clause::Skip>(c.data)) {
      return "SKIP counts across the whole result";
    } else if (std::holds_alternative<Clause::Limit>(c.data)) {
      return "LIMIT counts across the whole result";
    } else if (std::holds_alternative<Clause::LoadCsv>(c.data)) {
      return "LOAD CSV cannot appear twice";
    } else if (std::holds_alternative<Clause::Union>(c.data)) {
      return "UNION combines whole result sets";
    } else if (const auto* call = std::get_if<Clause::Call>(&c.data);
               call && (iequals_ascii(call->clause.procedure_name, "cluster") ||
                        iequals_ascii(call->clause.procedure_name, "tessel.cluster"))) {
      return "cluster() consumes the whole incoming row cohort";
    } else if (std::holds_alternative<Clause::Schema>(c.data)) {
      return "schema DDL is a standalone statement";
    } else if (std::holds_alternative<Clause::CallSubquery>(c.data)) {
      return "a CALL { } subquery crosses the LOAD CSV batch boundary";
    } else if (c.kind() >= 22) {
      return clause_label(c) + " is not batchable";
    }
  }
  return std::nullopt;
}

}  // namespace tessel::cypher::exec
