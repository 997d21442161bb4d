/*
 * Runs a blueprint's compute operations in order, turning source CSV files into new CSV files
 * under "computed" and rewriting the blueprint so that node specs and edges point at them.
 * run_computed_tables first fixes an output path for each result, then hands the operations to
 * their steps. The derive, filter and chain steps resolve the source, stream rows through CsvIn,
 * write through CsvOut and touch the blueprint only after the output is published. Later steps see
 * earlier results through that shared blueprint. check_compute_ops validates the operations
 * without running them.
 */
#include "graph/io/blueprint/compute_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "datatypes/unicode_chars.h"
#include "datatypes/unicode_text.h"
#include "graph/io/delimited/delimited_reader.h"

namespace tessel::blueprint {
namespace fs = std::filesystem;

namespace compute {

// ---- names and paths ----

std::string sanitise_file_name(std::string_view name) {
  // ASCII letters and digits stay and anything else becomes an underscore, so different names can
  // give the same result: "Order Line" and "Order/Line" both become "Order_Line". allocate_outputs
  // resolves such clashes.
  std::string out;
  std::size_t p = 0;
  while (p < name.size()) {
    const auto c = static_cast<unsigned char>(name[p]);
    if (c < 0x80) {
      out.push_back(std::isalnum(c) != 0 ? static_cast<char>(c) : '_');
      ++p;
      continue;
    }
    // One "_" for the whole character.
    (void)decode_utf8(name, p);
    out.push_back('_');
  }
  return out;
}

// The indexes into names follow the layout that collect_output_keys builds for each kind; changing
// one side means changing the other. Parts left out here can make two keys share a name: a chain
// uses only its edge, so two source types with the same edge name both ask for chain_<edge>.csv.
std::string default_file_name(const OutputKey& key) {
  const auto& n = key.names;
  const auto s = [&](std::size_t i) { return sanitise_file_name(n[i]); };
  switch (key.kind) {
    case OutputKind::Derived: return s(0) + "_derived.csv";
    case OutputKind::Filtered: return s(0) + "_filtered.csv";
    case OutputKind::Aggregated: return "aggregate_" + s(0) + ".csv";
    case OutputKind::Chained: return "chain_" + s(1) + ".csv";
    case OutputKind::CalendarTable: return "calendar_" + s(0) + ".csv";
    case OutputKind::CalendarNext: return "calendar_" + s(0) + "_" + s(1) + ".csv";
    case OutputKind::CalendarHierarchy: return "calendar_" + s(0) + "_" + s(2) + ".csv";
    case OutputKind::CalendarLinkTable: return "calendar_link_" + s(0) + "_" + s(2) + ".csv";
  }
  return "compute.csv";
}

// Lists the outputs the operations will need, so that names can be settled before any of them
// runs. The set removes duplicates and sorts the keys, which makes the allocation independent of
// the order of operations. Two derives on one type share a key and so one file: the second reads
// the first one's result and replaces it.
std::vector<OutputKey> collect_output_keys(const std::vector<ComputeOp>& ops) {
  std::set<OutputKey> keys;
  for (const auto& op : ops) {
    // The case numbers are positions in the ComputeOp variant, here and in check_op and
    // run_computed_tables. Reordering its alternatives without changing all three makes std::get
    // throw.
    switch (op.index()) {
      case 0: keys.insert({OutputKind::Derived, {std::get<DeriveOp>(op).from}}); break;
      case 1: {
        const auto& f = std::get<FilterOp>(op);
        keys.insert({OutputKind::Filtered, {f.into.value_or(f.from)}});
        break;
      }
      case 2: {
        const auto& c = std::get<ChainOp>(op);
        keys.insert({OutputKind::Chained, {c.from, c.edge}});
        break;
      }
      case 3: {
        const auto& c = std::get<CalendarOp>(op);
        keys.insert({OutputKind::CalendarTable, {c.type}});
        keys.insert({OutputKind::CalendarNext, {c.type, c.next_edge}});
        if (c.in_month_edge) {
          // The key holds only the fixed name "Month", so two calendars with months share one
          // month table, while the hierarchy key keeps their own type and edge.
          keys.insert({OutputKind::CalendarTable, {"Month"}});
          keys.insert({OutputKind::CalendarHierarchy, {c.type, "Month", *c.in_month_edge}});
        }
        if (c.in_quarter_edge) {
          keys.insert({OutputKind::CalendarTable, {"Quarter"}});
          keys.insert({OutputKind::CalendarHierarchy, {c.type, "Quarter", *c.in_quarter_edge}});
        }
        for (const auto& link : c.links) keys.insert({OutputKind::CalendarLinkTable, {link.from, c.type, link.edge}});
        break;
      }
      default: keys.insert({OutputKind::Aggregated, {std::get<AggregateOp>(op).into}}); break;
    }
  }
  return {keys.begin(), keys.end()};
}

namespace {

// Uses lstat so that a symbolic link counts as an entry even when its target does not exist; such
// a name must not be given out.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Gives each key a path relative to the root, in two passes. The first lets keys keep their
// default name when nobody else wants it; the second hands numbered names to the rest. The order
// of the passes matters, because fallback names must avoid the defaults already granted. Entries
// in taken must be lower case, since the comparisons use lower-cased names.
MessageOr<ComputePaths> allocate_outputs(const std::vector<OutputKey>& keys, std::set<std::string> taken,
                                         const std::string& computed_dir) {
  ComputePaths out;
  std::map<std::string, std::size_t> wanted;
  // Counts the claims on each name before granting any, so that all claimants of a contested name
  // move to numbered names instead of the first one winning. Lower case keeps names apart on file
  // systems that ignore case.
  for (const auto& key : keys) ++wanted[ascii_lower(default_file_name(key))];
  std::vector<const OutputKey*> waiting;
  for (const auto& key : keys) {
    const std::string name = default_file_name(key);
    const std::string lower = ascii_lower(name);
    // A file already in the directory also blocks the default name, so a leftover T_derived.csv
    // sends a new derive of T to a numbered name and is not overwritten. The length limit counts
    // bytes after sanitising.
    if (name.size() <= 120 && wanted[lower] == 1 && !taken.contains(lower) &&
        !entry_exists((fs::path(computed_dir) / name).string())) {
      taken.insert(lower);
      out.paths[key] = "computed/" + name;
    } else {
      waiting.push_back(&key);
    }
  }
  for (const OutputKey* key : waiting) {
    bool placed = false;
    // With k names taken, the k + 1 candidates from 0 to k cannot all be among them: if
    // compute_0.csv and compute_1.csv are the two taken names, the third candidate, compute_2.csv,
    // is free. The search fails only if entries on disk that are not in taken use up the
    // remainder.
    const std::size_t limit = taken.size();
    for (std::size_t n = 0; n <= limit; ++n) {
      const std::string candidate = fmt::format("compute_{}.csv", n);
      if (taken.contains(candidate) || entry_exists((fs::path(computed_dir) / candidate).string())) continue;
      taken.insert(candidate);
      out.paths[*key] = "computed/" + candidate;
      placed = true;
      break;
    }
    if (!placed) return fail_text("compute: could not allocate a unique output filename");
  }
  return out;
}

// The steps must ask with exactly the key that collect_output_keys built, including the order of
// names; a different key ends in this error.
MessageOr<std::string> output_path_for(const ComputePaths& paths, const OutputKey& key) {
  auto it = paths.paths.find(key);
  if (it == paths.paths.end()) return fail_text("compute output missing from complete allocation");
  return it->second;
}

// Top-level types win over sub-node types of the same name, and only one level of sub-nodes is
// searched. The pointer refers into the blueprint, so adding or removing nodes may invalidate it.
// Returns null for an unknown type.
NodeSpec* find_node_spec(Blueprint& bp, std::string_view type) {
  for (auto& [name, spec] : bp.nodes)
    if (name == type) return &spec;
  for (auto& [name, spec] : bp.nodes)
    for (auto& [sub_name, sub] : spec.sub_nodes)
      if (sub_name == type) return &sub;
  return nullptr;
}

// An absolute path is kept as it is and a relative one is placed under root. With an empty root it
// stays relative to the working directory.
std::string spec_input_path(const std::string& root, const std::string& csv) {
  if (!csv.empty() && csv[0] == '/') return csv;
  if (root.empty()) return csv;
  return (fs::path(root) / csv).string();
}

// Follows links, unlike entry_exists: a link whose target is gone counts as a missing source.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

JunctionEdge junction_edge_spec(const std::string& csv, const std::string& source_fk, const std::string& target,
                                const std::string& target_fk) {
  JunctionEdge e;
  e.csv = csv;
  e.source_fk = source_fk;
  e.target = {target};
  e.target_fk = target_fk;
  return e;
}

// ---- cells ----

namespace {

// Accepts an optional sign and ASCII digits over the whole text. No digits, two signs or a value
// outside 64 bits gives nothing, so the caller can try another reading.
std::optional<std::int64_t> parse_int_text(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::size_t p = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    p = 1;
  }
  if (p >= t.size()) return std::nullopt;
  for (std::size_t k = p; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  // std::from_chars does not accept a leading plus, so "+7" is passed on as "7". The minus is kept
  // in the text rather than applied afterwards, because -9223372036854775808 has no positive
  // counterpart in 64 bits.
  std::string digits = negative ? "-" : "";
  digits += t.substr(p);
  std::int64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Reads the whole text as a decimal float or as one of the words inf, infinity and nan in any
// case. Anything left over after the number makes it fail.
std::optional<double> parse_float_text(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::size_t p = 0;
  if (t[0] == '+') {
    p = 1;
    // The plus is stripped before conversion, so without this test "+-5" would be read as -5.
    if (t.size() > 1 && (t[1] == '-' || t[1] == '+')) return std::nullopt;
  }
  const std::string_view rest = t.substr(p);
  if (rest.empty()) return std::nullopt;
  // Decimal digits, a point, an exponent, or the words inf, infinity, nan.
  const std::string lower = ascii_lower(rest.starts_with("-") ? rest.substr(1) : rest);
  if (lower.empty()) return std::nullopt;
  const bool word = lower == "inf" || lower == "infinity" || lower == "nan";
  if (!word) {
    // Filters characters only; whether they form a number is decided by from_chars, so a text such
    // as "1-2" passes here and fails on the leftover check.
    for (char c : lower)
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
  }
  double v = 0;
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), v, std::chars_format::general);
  // from_chars leaves the value unset when it is out of range, so strtod supplies the rounded
  // result: "1e999" becomes infinity and "1e-999" becomes zero instead of turning into text.
  if (res.ec == std::errc::result_out_of_range) {
    const std::string copy(rest);
    char* end = nullptr;
    v = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return v;
  }
  if (res.ec != std::errc() || res.ptr != rest.data() + rest.size()) return std::nullopt;
  return v;
}

}  // namespace

// Turns a CSV cell into a value, guided by the declared type when there is one. A blank cell is
// null under any hint. Surrounding white space is ignored for reading numbers and booleans, but a
// cell that ends up as text keeps its original spacing. A cell that does not fit its hint becomes
// text, not an error: "4 2" under int stays "4 2".
ExprValue typed_cell_value(std::string_view cell, const std::string* hint) {
  const std::string_view trimmed = cypher::exec::trim_white(cell, true, true);
  if (trimmed.empty()) return ExprValue::null();
  const std::string h = hint != nullptr ? *hint : std::string();
  if (h == "int" || h == "integer") {
    if (auto v = parse_int_text(trimmed)) return ExprValue::integer(*v);
    return ExprValue::text(std::string(cell));
  }
  if (h == "str" || h == "string") return ExprValue::text(std::string(cell));
  if (h == "bool" || h == "boolean") {
    const std::string l = cypher::exec::to_lower_full(trimmed);
    if (l == "1" || l == "y" || l == "yes" || l == "true") return ExprValue::boolean(true);
    if (l == "0" || l == "n" || l == "no" || l == "false") return ExprValue::boolean(false);
    return ExprValue::text(std::string(cell));
  }
  if (h == "float") {
    if (auto v = parse_float_text(trimmed)) return ExprValue::real(*v);
    return ExprValue::text(std::string(cell));
  }
  // Without a hint, or with one not listed above, integers are tried before floats, so "42" is an
  // integer and "4.2" a float. Booleans are not guessed: "true" stays text.
  if (auto v = parse_int_text(trimmed)) return ExprValue::integer(*v);
  if (auto v = parse_float_text(trimmed)) return ExprValue::real(*v);
  return ExprValue::text(std::string(cell));
}

// The written form of a value, chosen so that the files read back sensibly. Null and NaN both
// become an empty cell, which typed_cell_value reads as null.
std::string cell_text(const ExprValue& v) {
  using K = ExprValue::Kind;
  switch (v.kind) {
    case K::Null: return "";
    case K::Bool: return v.b ? "true" : "false";
    case K::Int: return std::to_string(v.i);
    case K::Float: {
      if (std::isnan(v.f)) return "";
      // Whole floats get ".0" so that an unhinted read still yields a float: 2.0 is written "2.0",
      // not "2". The bound keeps the cast well inside the 64-bit range; larger values take the
      // plain decimal form.
      if (std::isfinite(v.f) && std::trunc(v.f) == v.f && std::fabs(v.f) < 1e15)
        return fmt::format("{}.0", static_cast<std::int64_t>(v.f));
      return expr_float_fixed(v.f);
    }
    case K::Text: return v.s;
    case K::List: return expr_text_form(v);
  }
  return "";
}

// Widens a column's kind one value at a time, starting from None. Nulls change nothing, Int and
// Float merge to Float, and other mixtures become Text, which no later value can undo. For example
// 1, null, 2.5 goes Int, Int, Float, and a following true turns it into Text.
ColumnKind fold_column_kind(ColumnKind so_far, const ExprValue& v) {
  using K = ExprValue::Kind;
  switch (v.kind) {
    case K::Null: return so_far;
    case K::Bool: return so_far == ColumnKind::None || so_far == ColumnKind::Bool ? ColumnKind::Bool : ColumnKind::Text;
    case K::Int:
      if (so_far == ColumnKind::None || so_far == ColumnKind::Int) return ColumnKind::Int;
      if (so_far == ColumnKind::Float) return ColumnKind::Float;
      return ColumnKind::Text;
    case K::Float:
      if (so_far == ColumnKind::None || so_far == ColumnKind::Int || so_far == ColumnKind::Float)
        return ColumnKind::Float;
      return ColumnKind::Text;
    default: return ColumnKind::Text;
  }
}

// A column that held only nulls is still None here and is declared a string.
std::string_view column_kind_word(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Int: return "int";
    case ColumnKind::Float: return "float";
    case ColumnKind::Bool: return "bool";
    default: return "string";
  }
}

// ---- files ----

namespace {

constexpr std::size_t kWriteBuffer = 8192;

// Quotes a field only when it contains a comma, quote or line break, doubling inner quotes. A lone
// empty field is written as a pair of quotes, because otherwise the record would be an empty line
// that a reader could take for no record.
void append_field(std::string& out, std::string_view field, bool only) {
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos || (only && field.empty());
  if (!quote) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread avoids locking. Two writers may still draw the same suffix, which the
  // exclusive open in stage settles.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int k = 0; k < 6; ++k) out.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
  return out;
}

}  // namespace

// Opens a temporary file next to the target and leaves the target untouched until publish. It has
// to be in the same directory because rename cannot move a file between file systems. Missing
// parent directories are created, and the label is put in front of error texts.
MessageOr<std::unique_ptr<CsvOut>> CsvOut::stage(const std::string& path, std::string_view label) {
  const fs::path target(path);
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail_text(fmt::format("{}: output {} has no parent", label, path));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail_text(fmt::format("{}: create {}: {}", label, parent.string(), ec.message()));
  std::unique_ptr<CsvOut> out(new CsvOut());
  out->path_ = path;
  out->label_ = std::string(label);
  for (int attempt = 0; attempt < 65536; ++attempt) {
    const std::string temp = (parent / (".tmp" + random_suffix())).string();
    // O_EXCL makes the open fail if the name exists in any form, so an existing file is not
    // reused. Only that failure leads to another attempt with a new suffix; other errors are
    // returned at once.
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out->fd_ = fd;
      out->temp_ = temp;
      return out;
    }
    if (errno != EEXIST) return fail_text(fmt::format("{}: stage {}: {}", label, path, std::strerror(errno)));
  }
  return fail_text(fmt::format("{}: stage {}: too many temporary files exist", label, path));
}

// An output dropped before publish, for instance on a row error, removes its temporary file. After
// a successful publish both members are reset and nothing is left to do.
CsvOut::~CsvOut() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

// A write may accept only part of the buffer, so the loop continues from the bytes done so far. An
// interrupted call is simply repeated.
MessageOr<void> CsvOut::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_text(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

// Rows gather in memory and go to the file once the buffer reaches kWriteBuffer, so a write error
// can surface on a later record than the one that caused it, or in publish.
MessageOr<void> CsvOut::record(const std::vector<std::string>& fields) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) buffer_.push_back(',');
    append_field(buffer_, fields[k], fields.size() == 1);
  }
  buffer_.push_back('\n');
  if (buffer_.size() >= kWriteBuffer) return flush();
  return {};
}

// Makes the finished file visible under its final name in one rename, so a reader sees the old
// content or the complete new one. Rows still in the buffer must be written before the descriptor
// is closed.
MessageOr<void> CsvOut::publish() {
  auto flushed = flush();
  if (!flushed.ok()) return fail_text(fmt::format("{}: flush {}: {}", label_, path_, flushed.message()));
  ::close(fd_);
  // Cleared before the rename can fail, so that the destructor does not close a descriptor number
  // that may belong to another file by then.
  fd_ = -1;
  if (::rename(temp_.c_str(), path_.c_str()) != 0)
    return fail_text(fmt::format("{}: publish {}: {}", label_, path_, std::strerror(errno)));
  // The temporary name no longer belongs to this object, and the empty string keeps the destructor
  // from unlinking it. After a failed rename it stays set and the file is removed.
  temp_.clear();
  return {};
}

struct CsvIn::Impl {
  std::unique_ptr<delimited::RecordReader> reader;
};

CsvIn::~CsvIn() = default;

// The two prefixes let callers word an unreadable file and a bad header differently. The header is
// read here, so it is available before the first call to next.
MessageOr<std::unique_ptr<CsvIn>> CsvIn::open(const std::string& path, std::string_view open_prefix,
                                              std::string_view header_prefix) {
  {
    // Opened only to learn the system's reason for a failure; the reader opens the path again by
    // itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_text(fmt::format("{} {}: {}", open_prefix, path, std::strerror(errno)));
    ::close(fd);
  }
  auto reader = delimited::RecordReader::open(path, path, std::nullopt);
  if (!reader.ok()) return fail_text(fmt::format("{}: {}", header_prefix, reader.message()));
  std::unique_ptr<CsvIn> in(new CsvIn());
  in->impl_ = std::make_unique<Impl>();
  in->impl_->reader = std::move(*reader);
  in->header_ = in->impl_->reader->column_names();
  return in;
}

// Delivers the next data row, or false at the end of the file. It guarantees as many fields as
// header columns, which type_cells and the steps rely on when they index without checks. The
// record number in the message starts at 1 with the first row after the header.
MessageOr<bool> CsvIn::next(std::vector<std::string>& fields, std::string_view row_prefix) {
  auto got = impl_->reader->next(fields);
  if (!got.ok()) return fail_text(fmt::format("{}: {}", row_prefix, got.message()));
  if (!*got) return false;
  ++record_;
  if (fields.size() != header_.size())
    return fail_text(fmt::format("{}: record {} has {} fields, but the header has {}", row_prefix, record_,
                                 fields.size(), header_.size()));
  return true;
}

// ---- derive, filter, chain ----

namespace {

// The spec points into the blueprint. A missing file is not an error: the steps then return
// successfully without writing output or changing the blueprint.
struct Source {
  NodeSpec* spec = nullptr;
  std::string path;
  bool missing = false;
};

// Finds the spec and the input path of an operation's source. The spec's current csv is used, so a
// step reads what an earlier step on the same type published. The step name selects the message
// wording, and chain also requires a primary key.
MessageOr<Source> resolve_source(Blueprint& bp, const std::string& root, const std::string& from,
                                 std::string_view step) {
  Source s;
  s.spec = find_node_spec(bp, from);
  if (s.spec == nullptr) {
    if (step == "chain") return fail_text(fmt::format("chain: source type '{}' not declared", from));
    return fail_text(fmt::format("source type '{}' not declared in blueprint", from));
  }
  if (step == "chain" && !s.spec->pk)
    return fail_text(fmt::format("chain: source type '{}' has no pk: declared", from));
  if (!s.spec->csv) {
    if (step == "chain")
      return fail_text(
          fmt::format("chain: source type '{}' has no csv: declared (chain on synthesised types is deferred)", from));
    return fail_text(fmt::format("source type '{}' has no csv: declared ({} on synthesised types is deferred)", from,
                                 step == "derive" ? "compute" : step));
  }
  s.path = spec_input_path(root, *s.spec->csv);
  s.missing = !path_exists(s.path);
  return s;
}

// One entry per header column, null where the type declares no such property. The pointers refer
// to the spec's own strings, so the properties must not change while rows are being read.
std::vector<const std::string*> column_hints(const NodeSpec& spec, const std::vector<std::string>& header) {
  std::vector<const std::string*> hints;
  hints.reserve(header.size());
  for (const auto& column : header) hints.push_back(ordered_find(spec.properties, column));
  return hints;
}

// The row lookup over a header: the first column of a name.
class RowColumns {
 public:
  explicit RowColumns(const std::vector<std::string>& header) {
    for (std::size_t k = 0; k < header.size(); ++k) first_.emplace(header[k], k);
  }
  // The returned function refers to both this object and the row, so neither may go away while it
  // is in use. It sees the row's current content, and an unknown name gives null, which evaluation
  // reports as an undefined identifier.
  RowLookup lookup(const std::vector<ExprValue>& row) const {
    return [this, &row](std::string_view name) -> const ExprValue* {
      auto it = first_.find(std::string(name));
      return it == first_.end() ? nullptr : &row[it->second];
    };
  }

 private:
  std::unordered_map<std::string, std::size_t> first_;
};

void type_cells(const std::vector<std::string>& fields, const std::vector<const std::string*>& hints,
                std::vector<ExprValue>& out) {
  out.resize(fields.size());
  for (std::size_t k = 0; k < fields.size(); ++k) out[k] = typed_cell_value(fields[k], hints[k]);
}

// Writes the source rows with the set columns replaced or appended. The expressions are parsed up
// front, so a bad one fails before any file is staged. An error at any row leaves the blueprint
// unchanged and drops the staged file. The column types are known only after the last row, hence
// the property updates at the end.
MessageOr<void> derive_step(const DeriveOp& op, Blueprint& bp, const std::string& root, const ComputePaths& paths) {
  auto src = resolve_source(bp, root, op.from, "derive");
  if (!src.ok()) return std::move(src).failure();
  if (src->missing) return {};
  std::vector<BlueprintExpr> exprs;
  for (const auto& [name, text] : op.set) {
    auto e = parse_blueprint_expression(text);
    if (!e.ok()) return fail_text(fmt::format("derive '{}': expression: {}", name, e.message()));
    exprs.push_back(std::move(*e));
  }
  auto in = CsvIn::open(src->path, "derive: open", "derive: csv header");
  if (!in.ok()) return std::move(in).failure();
  const auto& header = (*in)->header();
  const auto hints = column_hints(*src->spec, header);
  auto rel = output_path_for(paths, {OutputKind::Derived, {op.from}});
  if (!rel.ok()) return std::move(rel).failure();
  auto out = CsvOut::stage(spec_input_path(root, *rel), "derive");
  if (!out.ok()) return std::move(out).failure();
  // Output header: the source columns, then the new names.
  std::vector<std::string> out_header = header;
  std::vector<std::optional<std::size_t>> source_slot(header.size());  // source column -> set entry
  std::vector<std::size_t> appended;                                   // set entries after the source columns
  // A set name that matches a source column takes over its position, and a new name goes at the
  // end. With header a, b and set entries b, c, source_slot[1] is 0, appended holds 1 and the
  // output header is a, b, c.
  for (std::size_t s = 0; s < op.set.size(); ++s) {
    const auto& name = op.set[s].first;
    bool replaced = false;
    for (std::size_t k = 0; k < header.size(); ++k) {
      if (header[k] == name) {
        // If the header repeats a name, each such column gets the value, as the inner loop does
        // not stop at the first match.
        if (!source_slot[k]) source_slot[k] = s;
        replaced = true;
      }
    }
    if (!replaced) {
      out_header.push_back(name);
      appended.push_back(s);
    }
  }
  auto wrote = (*out)->record(out_header);
  if (!wrote.ok()) return fail_text("derive: write header: " + wrote.message());
  RowColumns columns(header);
  std::vector<ColumnKind> kinds(op.set.size(), ColumnKind::None);
  std::vector<std::string> fields;
  std::vector<ExprValue> typed;
  std::vector<ExprValue> values(op.set.size());
  std::vector<std::string> record;
  while (true) {
    auto got = (*in)->next(fields, "derive: csv row");
    if (!got.ok()) return std::move(got).failure();
    if (!*got) break;
    type_cells(fields, hints, typed);
    const RowLookup lookup = columns.lookup(typed);
    // The expressions see only the source row, not each other's results. With a = 1, setting a to
    // a + 1 and b to a * 2 gives a = 2 and b = 2, because values are kept apart from the typed
    // row.
    for (std::size_t s = 0; s < exprs.size(); ++s) {
      auto v = eval_blueprint_expression(exprs[s], lookup);
      if (!v.ok()) return fail_text(fmt::format("derive '{}': eval: {}", op.set[s].first, v.message()));
      kinds[s] = fold_column_kind(kinds[s], *v);
      values[s] = std::move(*v);
    }
    record.clear();
    // Untouched columns are copied as their original text instead of going through a typed value,
    // so a cell like "007" is not rewritten as "7".
    for (std::size_t k = 0; k < fields.size(); ++k)
      record.push_back(source_slot[k] ? cell_text(values[*source_slot[k]]) : fields[k]);
    for (std::size_t s : appended) record.push_back(cell_text(values[s]));
    auto ok = (*out)->record(record);
    if (!ok.ok()) return fail_text("derive: write row: " + ok.message());
  }
  auto published = (*out)->publish();
  if (!published.ok()) return published;
  NodeSpec* spec = find_node_spec(bp, op.from);
  if (spec == nullptr) return fail_text("source spec disappeared between resolve and mutate");
  // From here on the type reads the derived file, so a later operation on it continues from this
  // result.
  spec->csv = *rel;
  // The observed kinds become the declared types, which later steps use as cell hints. A column
  // that held 1 and 2.5 is declared float, so its cell "1" reads back as a float.
  for (std::size_t s = 0; s < op.set.size(); ++s)
    ordered_put(spec->properties, op.set[s].first, std::string(column_kind_word(kinds[s])));
  return {};
}

// Copies the rows whose condition is true, keeping the original cell text. Typed values serve only
// to evaluate the condition. The result either replaces the source type's input or becomes a new
// type when into is given.
MessageOr<void> filter_step(const FilterOp& op, Blueprint& bp, const std::string& root, const ComputePaths& paths) {
  auto src = resolve_source(bp, root, op.from, "filter");
  if (!src.ok()) return std::move(src).failure();
  if (src->missing) return {};
  auto where = parse_blueprint_expression(op.where);
  if (!where.ok()) return fail_text("filter 'where' expression: " + where.message());
  auto in = CsvIn::open(src->path, "filter: open", "filter: csv header");
  if (!in.ok()) return std::move(in).failure();
  const auto& header = (*in)->header();
  const auto hints = column_hints(*src->spec, header);
  auto rel = output_path_for(paths, {OutputKind::Filtered, {op.into.value_or(op.from)}});
  if (!rel.ok()) return std::move(rel).failure();
  auto out = CsvOut::stage(spec_input_path(root, *rel), "filter");
  if (!out.ok()) return std::move(out).failure();
  auto wrote = (*out)->record(header);
  if (!wrote.ok()) return fail_text("filter: write header: " + wrote.message());
  RowColumns columns(header);
  std::vector<std::string> fields;
  std::vector<ExprValue> typed;
  while (true) {
    auto got = (*in)->next(fields, "filter: csv row");
    if (!got.ok()) return std::move(got).failure();
    if (!*got) break;
    type_cells(fields, hints, typed);
    auto v = eval_blueprint_expression(*where, columns.lookup(typed));
    if (!v.ok()) return fail_text("filter 'where' eval: " + v.message());
    if (!expr_truthy(*v)) continue;
    auto ok = (*out)->record(fields);
    if (!ok.ok()) return fail_text("filter: write row: " + ok.message());
  }
  auto published = (*out)->publish();
  if (!published.ok()) return published;
  NodeSpec* spec = find_node_spec(bp, op.from);
  if (spec == nullptr) return fail_text("source spec disappeared between resolve and mutate");
  if (op.into) {
    // The new type inherits the source's whole spec and differs only in its file. The copy is made
    // before the insertion, since adding a node may move the spec that the pointer refers to.
    NodeSpec copy = *spec;
    copy.csv = *rel;
    ordered_put(bp.nodes, *op.into, std::move(copy));
  } else {
    spec->csv = *rel;
  }
  return {};
}

std::optional<std::size_t> first_column(const std::vector<std::string>& header, std::string_view name) {
  for (std::size_t k = 0; k < header.size(); ++k)
    if (header[k] == name) return k;
  return std::nullopt;
}

// Links consecutive rows of each group by primary key. All rows are read first because a group's
// members may be scattered over the file, so memory grows with the input. Ordered by order_by, a
// group with b = 1, a = 2, c = 3 gives the rows b, a, 0 and a, c, 1. The type's own file stays as
// it is; it only gains an edge.
MessageOr<void> chain_step(const ChainOp& op, Blueprint& bp, const std::string& root, const ComputePaths& paths) {
  auto src = resolve_source(bp, root, op.from, "chain");
  if (!src.ok()) return std::move(src).failure();
  if (src->missing) return {};
  auto in = CsvIn::open(src->path, "chain: open", "chain: csv header");
  if (!in.ok()) return std::move(in).failure();
  const auto& header = (*in)->header();
  const std::string pk = *src->spec->pk;
  const auto pk_at = first_column(header, pk);
  if (!pk_at) return fail_text(fmt::format("chain: pk column '{}' not in csv headers", pk));
  const auto order_at = first_column(header, op.order_by);
  if (!order_at) return fail_text(fmt::format("chain: order_by column '{}' not in csv headers", op.order_by));
  std::vector<std::size_t> group_at;
  for (const auto& g : op.group_by) {
    auto at = first_column(header, g);
    if (!at) return fail_text(fmt::format("chain: group_by column '{}' not in csv headers", g));
    group_at.push_back(*at);
  }
  // The declared type decides the order: cells "9" and "10" sort numerically as integers, but "10"
  // comes first if the property is declared a string.
  const std::string* hint = ordered_find(src->spec->properties, op.order_by);
  struct Member {
    ExprValue order;
    std::string pk;
  };
  std::map<std::vector<std::string>, std::vector<Member>> chains;
  std::vector<std::string> fields;
  while (true) {
    auto got = (*in)->next(fields, "chain: csv row");
    if (!got.ok()) return std::move(got).failure();
    if (!*got) break;
    // A row without a primary key cannot be an end of an edge, so it is left out and its
    // neighbours are linked directly.
    if (fields[*pk_at].empty()) continue;
    std::vector<std::string> key;
    key.reserve(group_at.size());
    // Groups compare the raw cell text, so "1" and "1.0" are different groups and empty cells form
    // a group of their own. The map also makes the order of groups in the output repeatable.
    for (std::size_t at : group_at) key.push_back(fields[at]);
    chains[std::move(key)].push_back({typed_cell_value(fields[*order_at], hint), fields[*pk_at]});
  }
  auto rel = output_path_for(paths, {OutputKind::Chained, {op.from, op.edge}});
  if (!rel.ok()) return std::move(rel).failure();
  auto out = CsvOut::stage(spec_input_path(root, *rel), "chain");
  if (!out.ok()) return std::move(out).failure();
  const std::string prev = pk + "_prev", next = pk + "_next";
  auto wrote = (*out)->record({prev, next, "step_index"});
  if (!wrote.ok()) return fail_text("chain: write header: " + wrote.message());
  for (auto& [key, members] : chains) {
    // The total order accepts mixed kinds and puts nulls first, and a stable sort keeps rows with
    // equal order values in file order.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return compare_expr_values(a.order, b.order) < 0; });
    // Writing k + 1 < size avoids unsigned underflow, and a group with a single member yields no
    // rows.
    for (std::size_t k = 0; k + 1 < members.size(); ++k) {
      // The step is the position of the first member with the same key, not always k. For the
      // members a, b, a, c the rows are a to b with 0, b to a with 1, and a to c with 0. The
      // search makes large groups quadratic in the worst case.
      std::size_t step = k;
      for (std::size_t j = 0; j < members.size(); ++j) {
        if (members[j].pk == members[k].pk) {
          step = j;
          break;
        }
      }
      auto ok = (*out)->record({members[k].pk, members[k + 1].pk, std::to_string(step)});
      if (!ok.ok()) return fail_text("chain: write row: " + ok.message());
    }
  }
  auto published = (*out)->publish();
  if (!published.ok()) return published;
  NodeSpec* spec = find_node_spec(bp, op.from);
  if (spec == nullptr) return fail_text("source spec disappeared between resolve and mutate");
  // The edge leads from the type to itself: the _prev column holds the start and the _next column
  // the end. The step index is carried along as an integer property.
  JunctionEdge edge = junction_edge_spec(*rel, prev, op.from, next);
  edge.properties = {"step_index"};
  edge.property_types = {{"step_index", "int"}};
  ordered_put(spec->connections.junction_edges, op.edge, std::move(edge));
  return {};
}

// ---- checks ----

bool calendar_shape(const std::string& t) {
  // Tests the form only, with dashes at positions 4 and 7 and digits elsewhere. Month and day
  // ranges are not looked at here.
  if (t.size() != 10) return false;
  for (std::size_t k = 0; k < 10; ++k) {
    const bool dash = k == 4 || k == 7;
    if (dash ? t[k] != '-' : (t[k] < '0' || t[k] > '9')) return false;
  }
  return true;
}

// The length is tested first so that its message can mention the ten characters; it counts bytes.
std::optional<std::string> check_calendar_date_text(std::string_view field, const std::string& text) {
  if (text.size() != 10) return fmt::format("calendar '{}': expected YYYY-MM-DD (10 chars), got '{}'", field, text);
  if (!calendar_shape(text)) return fmt::format("calendar '{}': expected YYYY-MM-DD, got '{}'", field, text);
  return std::nullopt;
}

// Returns the first problem as text, or nothing. The two prefixes let callers tell a syntax error
// from an aggregate call that has no place in a per-row expression.
std::optional<std::string> parse_row_level(const std::string& text, const std::string& parse_prefix,
                                           const std::string& check_prefix) {
  auto e = parse_blueprint_expression(text);
  if (!e.ok()) return parse_prefix + e.message();
  if (auto bad = check_row_level_expression(*e)) return check_prefix + *bad;
  return std::nullopt;
}

const NodeSpec* find_spec_const(const Blueprint& bp, std::string_view type) {
  return find_node_spec(const_cast<Blueprint&>(bp), type);  // NOLINT: the search does not write
}

// The source types an operation reads must take CSV input.
std::optional<std::string> csv_only(const Blueprint& bp, const std::string& type) {
  const NodeSpec* spec = find_spec_const(bp, type);
  // A type that an earlier operation will create has no spec in the blueprint yet, and it passes
  // here because its input will be a CSV file written by a compute step.
  if (spec == nullptr || !spec->file) return std::nullopt;
  const FileSpec* file = ordered_find(bp.files, *spec->file);
  if (file == nullptr || file->format == "csv") return std::nullopt;
  return fmt::format(
      "source type '{}' reads input '{}' (format '{}'), but compute reads CSV files only. Materialise that input as "
      "CSV, or drop the compute op.",
      type, *spec->file, file->format);
}

// Validates one operation against the types known so far and returns the first problem. Types that
// the operation introduces are added to known, so later operations may use them and earlier ones
// may not. Nothing is read from or written to disk.
std::optional<std::string> check_op(const ComputeOp& op, const Blueprint& bp, std::set<std::string>& known) {
  switch (op.index()) {
    case 0: {
      const auto& d = std::get<DeriveOp>(op);
      if (!known.contains(d.from)) return fmt::format("derive: unknown source type '{}'", d.from);
      if (d.set.empty()) return "derive: 'set' must declare at least one property";
      for (const auto& [name, text] : d.set)
        if (auto bad = parse_row_level(text, fmt::format("derive '{}': expression parse: ", name),
                                       fmt::format("derive '{}': ", name)))
          return bad;
      return csv_only(bp, d.from);
    }
    case 1: {
      const auto& f = std::get<FilterOp>(op);
      if (!known.contains(f.from)) return fmt::format("filter: unknown source type '{}'", f.from);
      if (auto bad = parse_row_level(f.where, "filter 'where' parse: ", "filter 'where': ")) return bad;
      if (f.into && known.contains(*f.into))
        return fmt::format("filter: 'into' type '{}' collides with existing type", *f.into);
      if (auto bad = csv_only(bp, f.from)) return bad;
      // Added only after the source checks, so the new type is not visible to its own filter.
      if (f.into) known.insert(*f.into);
      return std::nullopt;
    }
    case 2: {
      const auto& c = std::get<ChainOp>(op);
      if (!known.contains(c.from)) return fmt::format("chain: unknown source type '{}'", c.from);
      if (c.group_by.empty()) return "chain: 'group_by' must be non-empty";
      if (c.order_by.empty()) return "chain: 'order_by' required";
      if (c.edge.empty()) return "chain: 'edge' name required";
      return csv_only(bp, c.from);
    }
    case 3: {
      const auto& c = std::get<CalendarOp>(op);
      if (auto bad = check_calendar_date_text("start", c.start)) return bad;
      if (auto bad = check_calendar_date_text("end", c.end)) return bad;
      // Comparing the texts is enough, because the fixed width with leading zeros makes
      // alphabetical order equal to date order: "2024-02-01" sorts before "2024-10-01".
      if (c.start > c.end) return fmt::format("calendar: start ({}) must be <= end ({})", c.start, c.end);
      if (c.type.empty()) return "calendar: node_type required";
      if (known.contains(c.type)) return fmt::format("calendar: node_type '{}' collides with existing type", c.type);
      // The calendar's own types are registered before the links are examined, so the type names
      // they introduce count as known from that point.
      known.insert(c.type);
      if (c.in_month_edge) known.insert("Month");
      if (c.in_quarter_edge) known.insert("Quarter");
      if (c.in_year_edge) known.insert("Year");
      for (const auto& link : c.links) {
        if (!known.contains(link.from)) return fmt::format("calendar link: unknown source type '{}'", link.from);
        if (link.date_col.empty()) return fmt::format("calendar link from '{}': 'date_col' required", link.from);
        if (link.edge.empty()) return fmt::format("calendar link from '{}': 'edge' name required", link.from);
      }
      for (const auto& link : c.links)
        if (auto bad = csv_only(bp, link.from)) return bad;
      return std::nullopt;
    }
    default: {
      const auto& a = std::get<AggregateOp>(op);
      if (!known.contains(a.from)) return fmt::format("aggregate: unknown source type '{}'", a.from);
      if (!a.into.empty() && known.contains(a.into))
        return fmt::format("aggregate: 'into' type '{}' collides with existing type", a.into);
      if (a.group_by.empty()) return "aggregate: 'group_by' must be non-empty";
      if (a.agg.empty()) return "aggregate: 'agg' must declare at least one aggregated property";
      // Only the syntax is checked. The row-level check is left out because aggregate calls are
      // what these expressions are for.
      for (const auto& [name, text] : a.agg) {
        auto e = parse_blueprint_expression(text);
        if (!e.ok()) return fmt::format("aggregate '{}': expression parse: {}", name, e.message());
      }
      // Edge targets may be the group type itself.
      if (!a.into.empty()) known.insert(a.into);
      for (const auto& e : a.edges) {
        if (!known.contains(e.to)) return fmt::format("aggregate edge → '{}': unknown target type", e.to);
        if (e.fk.empty()) return fmt::format("aggregate edge → '{}': 'fk' name required", e.to);
        if (e.edge.empty()) return fmt::format("aggregate edge → '{}': 'edge' name required", e.to);
      }
      return csv_only(bp, a.from);
    }
  }
}

// The lower-cased name of a path that lies directly in the computed directory.
void note_input_under(std::set<std::string>& names, const std::string& root, const fs::path& computed,
                      const std::string& path) {
  const fs::path resolved = spec_input_path(root, path);
  std::error_code ec;
  // Links in the existing part of the path are resolved, so an input that reaches the computed
  // directory by a roundabout path is still recognised. The computed path passed in must be
  // normalised the same way, or the comparison of parents fails.
  fs::path normal = fs::weakly_canonical(resolved, ec);
  if (ec) normal = resolved.lexically_normal();
  if (normal.parent_path() == computed) names.insert(ascii_lower(normal.filename().string()));
}

// Covers the type's own file, the files of its junction edges and, by recursion, those of its
// sub-nodes. A new output must not take the name of any of these inputs.
void collect_spec_inputs(std::set<std::string>& names, const std::string& root, const fs::path& computed,
                         const NodeSpec& spec) {
  if (spec.csv) note_input_under(names, root, computed, *spec.csv);
  for (const auto& [name, edge] : spec.connections.junction_edges)
    if (edge.csv) note_input_under(names, root, computed, *edge.csv);
  for (const auto& [name, sub] : spec.sub_nodes) collect_spec_inputs(names, root, computed, sub);
}

}  // namespace
}  // namespace compute

// Starts from the declared types and their direct sub-types, then checks the operations in order,
// as each may add types for the next. The first problem is reported with the operation's index,
// counted from 0.
MessageOr<void> check_compute_ops(const Blueprint& bp) {
  std::set<std::string> known;
  for (const auto& [type, spec] : bp.nodes) {
    known.insert(type);
    for (const auto& [sub_type, sub] : spec.sub_nodes) known.insert(sub_type);
  }
  for (std::size_t i = 0; i < bp.compute.size(); ++i)
    if (auto bad = compute::check_op(bp.compute[i], bp, known))
      return fail_text(fmt::format("blueprint compute[{}]: {}", i, *bad));
  return {};
}

// Prepares the output directory, collects names that must not be reused, allocates all outputs and
// then runs the operations in order. Allocation comes first so that a naming failure stops the run
// before any table is written. The first failing operation ends the run; files and spec changes
// from the operations before it remain.
MessageOr<void> run_computed_tables(Blueprint& bp, const std::string& root, const std::string& base,
                                    const std::optional<std::string>& output_path) {
  using namespace compute;
  const fs::path computed = fs::path(root.empty() ? "." : root) / "computed";
  std::error_code ec;
  fs::create_directories(computed, ec);
  if (ec) return fail_text(fmt::format("compute: failed to create {}: {}", computed.string(), ec.message()));
  // The directory must be a real directory inside the blueprint's own.
  {
    struct stat st {};
    const fs::path canon_base = fs::canonical(base.empty() ? "." : base, ec);
    const fs::path canon = fs::canonical(computed, ec);
    const std::string b = canon_base.string(), c = canon.string();
    // A plain prefix test is not enough: with base /a/b, the path /a/bc/computed also starts with
    // /a/b. The next character must be a slash, unless the base itself ends in one, as the root
    // directory does.
    const bool inside =
        !ec && c.size() > b.size() && c.compare(0, b.size(), b) == 0 && (b.back() == '/' || c[b.size()] == '/');
    // Creating the directory succeeds when a link to a directory already stands there, so the
    // entry is examined itself, without following it.
    if (::lstat(computed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !inside)
      return fail_text(
          fmt::format("compute: '{}' must be a real directory inside the blueprint directory (a link there is refused)",
                      computed.string()));
  }
  // The same normal form that note_input_under gives to inputs, so that parent directories can be
  // compared directly.
  fs::path normal = fs::weakly_canonical(computed, ec);
  if (ec) normal = computed.lexically_normal();
  std::set<std::string> taken;
  {
    fs::directory_iterator it(computed, ec);
    if (ec) return fail_text(fmt::format("compute: inspect {}: {}", computed.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail_text("compute: inspect output: " + ec.message());
      taken.insert(ascii_lower(it->path().filename().string()));
    }
    // An increment that fails can also end the loop, so the error is looked at once more here;
    // otherwise a partly read directory would pass as complete.
    if (ec) return fail_text("compute: inspect output: " + ec.message());
  }
  // Inputs count as taken even when the file does not exist yet, which the directory listing alone
  // could not tell. The same goes for the output path and the specs' files below.
  for (const auto& [name, file] : bp.files)
    if (file.path && file.format != "frame") note_input_under(taken, root, normal, *file.path);
  if (output_path) note_input_under(taken, root, normal, *output_path);
  for (const auto& [type, spec] : bp.nodes) collect_spec_inputs(taken, root, normal, spec);
  auto paths = allocate_outputs(collect_output_keys(bp.compute), std::move(taken), computed.string());
  if (!paths.ok()) return std::move(paths).failure();
  // The operations are moved out so that the steps can modify the blueprint while the list is
  // walked. The blueprint's own list is empty afterwards, even when an operation fails, so a
  // second call has nothing to run.
  std::vector<ComputeOp> ops = std::move(bp.compute);
  bp.compute.clear();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    MessageOr<void> ran;
    switch (ops[i].index()) {
      case 0: ran = derive_step(std::get<DeriveOp>(ops[i]), bp, root, *paths); break;
      case 1: ran = filter_step(std::get<FilterOp>(ops[i]), bp, root, *paths); break;
      case 2: ran = chain_step(std::get<ChainOp>(ops[i]), bp, root, *paths); break;
      case 3: ran = calendar_step(std::get<CalendarOp>(ops[i]), bp, root, *paths); break;
      default: ran = aggregate_step(std::get<AggregateOp>(ops[i]), bp, root, *paths); break;
    }
    if (!ran.ok()) return fail_text(fmt::format("compute[{}] ({}): {}", i, compute_op_word(ops[i]), ran.message()));
  }
  return {};
}

}  // namespace tessel::blueprint
