/*
 * Gives text files, typed frames and spreadsheet sheets one shape: a Frame of text cells, or a
 * ChunkReader that yields such frames. A caller's typed frame is first converted by
 * typed_frame_to_frame, which also records the type codes that known_column_types returns later.
 * load_frame reads an input whole, while visit_cells scans it in chunks from open_chunks.
 * InputRegistry resolves names to inputs, and BuildCache keeps the outcome of load_frame under
 * each name. Sheet state is shared between copies of an input, and its failure must be checked
 * before its frame or types are used.
 */
#include "graph/io/blueprint/input_source.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/typed_json.h"

namespace tessel::blueprint {

// Relies on to_chars without a precision giving the shortest digits that read back as the same
// double, then adjusts the spelling. 5 becomes "5.0", 1e16 goes from "1e+16" to "1e16", and
// 0.00001 goes from "1e-05" to "1e-5".
std::string float_cell_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const double mag = std::fabs(v);
  // Zero is excluded so that it takes the fixed form and prints as "0.0". The range also bounds
  // the length of fixed output: a value such as 1e300 would need hundreds of characters and
  // overrun the 64 the buffer holds.
  if (mag != 0 && (mag >= 1e16 || mag < 1e-4)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, end);
    const std::size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.erase(0, 1);
    // Points at the first digit after an optional minus sign. The loop below removes leading zeros
    // but leaves at least one digit, so "-05" becomes "-5".
    std::size_t digits = exp[0] == '-' ? 1 : 0;
    while (digits + 1 < exp.size() && exp[digits] == '0') exp.erase(digits, 1);
    return mant + "e" + exp;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, end);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

namespace {

// Null becomes the empty text, which a Frame treats as null. An empty string value gives the same
// text, so the two are not told apart after this point.
std::string value_cell_text(mutation::ColumnKind kind, const Value& v) {
  using K = mutation::ColumnKind;
  if (std::holds_alternative<Null>(v.data())) return "";
  switch (kind) {
    case K::Float64:
      // A value in a float column that is not a double falls through and is written by the type it
      // holds.
      if (const auto* d = std::get_if<double>(&v.data())) return float_cell_text(*d);
      break;
    case K::List:
    case K::Map:
    case K::Duration: return value_to_json_text(v, JsonMarkers::On);
    default: break;
  }
  // From here the stored type decides, not the column kind. Types without a branch of their own
  // end up as JSON text.
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        if constexpr (std::is_same_v<T, UniqueId>) return std::to_string(x.value);
        if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        if constexpr (std::is_same_v<T, double>) return float_cell_text(x);
        if constexpr (std::is_same_v<T, Date>) return format_date_text(x);
        if constexpr (std::is_same_v<T, Timestamp>) return format_timestamp_text(x);
        return value_to_json_text(v, JsonMarkers::On);
      },
      v.data());
}

}  // namespace

std::optional<std::size_t> Frame::position(std::string_view name) const {
  for (std::size_t i = 0; i < column_names.size(); ++i)
    if (column_names[i] == name) return i;
  return std::nullopt;
}

// Takes the half-open range from start to end; the caller must keep start <= end <= row count, as
// nothing is checked here.
Frame slice_rows(const Frame& frame, std::size_t start, std::size_t end) {
  Frame out;
  out.column_names = frame.column_names;
  out.rows.assign(frame.rows.begin() + static_cast<std::ptrdiff_t>(start),
                  frame.rows.begin() + static_cast<std::ptrdiff_t>(end));
  for (std::size_t i = start; i < end; ++i) out.lines.push_back(i < frame.lines.size() ? frame.lines[i] : i + 1);
  return out;
}

Frame take_rows(const Frame& frame, const std::vector<std::size_t>& positions) {
  Frame out;
  out.column_names = frame.column_names;
  out.rows.reserve(positions.size());
  // A position may repeat and yields a copy each time, but each one must be below the row count.
  for (std::size_t p : positions) {
    out.rows.push_back(frame.rows[p]);
    out.lines.push_back(p < frame.lines.size() ? frame.lines[p] : p + 1);
  }
  return out;
}

std::string escape_cell_text(std::string_view text) {
  if (text.empty()) return "\\e";
  // Doubling the leading backslash keeps real text apart from the marker: a cell that holds \e is
  // written as \\e, so a bare \e can only mean the empty string.
  if (text.front() == '\\') return "\\" + std::string(text);
  return std::string(text);
}

std::pair<FrameInput, std::vector<std::string>> typed_frame_to_frame(const std::string& name,
                                                                     const mutation::ColumnFrame& typed) {
  using K = mutation::ColumnKind;
  FrameInput input;
  input.label = fmt::format("frame '{}'", name);
  std::vector<std::string> messages;
  for (const auto& column : typed.columns) {
    input.frame.column_names.push_back(column.name);
    // Starts as string so that the timestamp and map cases, which only add a message, keep that
    // code. Their cells are still written as text further down.
    std::uint8_t code = 3;
    switch (column.kind) {
      case K::UniqueId:
      case K::Int64: code = 1; break;
      case K::Float64: code = 2; break;
      case K::String: code = 3; break;
      case K::Boolean: code = 4; break;
      case K::DateTime: code = 5; break;
      case K::List: code = 7; break;
      case K::Duration: code = 9; break;
      case K::Timestamp:
      case K::Map:
        messages.push_back(fmt::format(
            "frame '{}' column '{}' has type {}, which the blueprint vocabulary cannot hold; stored as string", name,
            column.name, column.kind == K::Timestamp ? "timestamp" : "map"));
        break;
    }
    // emplace keeps the first code when two columns share a name, which matches Frame::position
    // finding the first column.
    input.known.emplace(column.name, code);
  }
  const std::size_t rows = typed.row_count();
  // The typed frame is stored by column and the result by row, so the whole grid is created first.
  // Cells for which typed.cell gives no value stay empty, meaning null.
  input.frame.rows.assign(rows, std::vector<std::string>(typed.columns.size()));
  for (std::size_t c = 0; c < typed.columns.size(); ++c) {
    for (std::size_t r = 0; r < rows; ++r) {
      if (const Value* v = typed.cell(c, r)) input.frame.rows[r][c] = value_cell_text(typed.columns[c].kind, *v);
    }
  }
  for (std::size_t r = 0; r < rows; ++r) input.frame.lines.push_back(r + 1);
  return {std::move(input), std::move(messages)};
}

// A chunk of 0 is raised to 1. Otherwise next would report the end at once for a reader, and for a
// frame would return empty chunks without advancing. Each constructor fills just one of reader_
// and frame_, and the other methods branch on which is set.
ChunkReader::ChunkReader(std::unique_ptr<delimited::RecordReader> reader, std::size_t chunk)
    : reader_(std::move(reader)), chunk_(chunk == 0 ? 1 : chunk) {}
ChunkReader::ChunkReader(std::shared_ptr<const Frame> frame, std::size_t chunk)
    : frame_(std::move(frame)), chunk_(chunk == 0 ? 1 : chunk) {}

const std::vector<std::string>& ChunkReader::column_names() const {
  return reader_ ? reader_->column_names() : frame_->column_names;
}

MessageOr<std::optional<Frame>> ChunkReader::next() {
  if (frame_) {
    if (offset_ >= frame_->row_count()) return std::optional<Frame>{};
    const std::size_t end = std::min(frame_->row_count(), offset_ + chunk_);
    Frame out = slice_rows(*frame_, offset_, end);
    offset_ = end;
    return std::optional<Frame>{std::move(out)};
  }
  Frame out;
  out.column_names = reader_->column_names();
  const std::size_t width = out.column_names.size();
  const auto& prefixes = reader_->prefixes();
  std::vector<std::string> fields;
  while (out.rows.size() < chunk_) {
    auto got = reader_->next(fields);
    // A read failure discards the rows already gathered for this chunk; chunks returned earlier
    // are unaffected.
    if (!got.ok()) return std::move(got).failure();
    if (!*got) break;
    std::vector<std::string> row(width);
    // A record shorter than the header leaves its remaining cells empty, and fields beyond the
    // header are ignored. Indexing prefixes by column requires the reader to supply one prefix per
    // column, empty where there is nothing to strip.
    for (std::size_t c = 0; c < width && c < fields.size(); ++c) {
      std::string& cell = fields[c];
      if (!prefixes[c].empty() && std::string_view(cell).starts_with(prefixes[c])) cell.erase(0, prefixes[c].size());
      row[c] = std::move(cell);
    }
    out.rows.push_back(std::move(row));
    // line_ lives in the reader object, so numbering continues across chunks: after 4096 rows the
    // next chunk starts at 4097.
    out.lines.push_back(++line_);
  }
  // The end is signalled only when no row was read, so a short last chunk is still delivered and
  // the call after it reports the end.
  if (out.rows.empty()) return std::optional<Frame>{};
  return std::optional<Frame>{std::move(out)};
}

std::string input_label(const InputSource& input) {
  return std::visit([](const auto& in) { return in.label; }, input);
}

// Only text inputs have a size here; an error from the file system gives no value instead of a
// failure.
std::optional<std::uint64_t> input_byte_size(const InputSource& input) {
  const auto* text = std::get_if<TextInput>(&input);
  if (text == nullptr) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(text->resolved, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::vector<std::string> xlsx_cell_errors(const XlsxInput& input) {
  // Unlike xlsx_sheet, this does not trigger a load. The acquire read has to come before the other
  // fields are touched, so that a thread seeing true also sees what was written before the
  // matching release.
  if (!input.sheet->loaded.load(std::memory_order_acquire) || input.sheet->failure) return {};
  return input.sheet->cell_errors;
}

MessageOr<ChunkReader> open_chunks(const InputSource& input, std::size_t chunk) {
  if (const auto* text = std::get_if<TextInput>(&input)) {
    auto reader = delimited::RecordReader::open(text->resolved, text->label, text->knobs);
    if (!reader.ok()) return std::move(reader).failure();
    return ChunkReader(std::move(*reader), chunk);
  }
  if (const auto* frame = std::get_if<FrameInput>(&input))
    return ChunkReader(std::make_shared<const Frame>(frame->frame), chunk);
  const XlsxSheetState& sheet = xlsx_sheet(std::get<XlsxInput>(input));
  if (sheet.failure) return fail_text(*sheet.failure);
  return ChunkReader(sheet.frame, chunk);
}

MessageOr<Frame> load_frame(const InputSource& input) {
  if (const auto* frame = std::get_if<FrameInput>(&input)) return frame->frame;
  if (const auto* xlsx = std::get_if<XlsxInput>(&input)) {
    const XlsxSheetState& sheet = xlsx_sheet(*xlsx);
    if (sheet.failure) return fail_text(*sheet.failure);
    return *sheet.frame;
  }
  // No row count reaches this chunk size, so a single next call reads to the end of the file.
  auto reader = open_chunks(input, std::numeric_limits<std::size_t>::max());
  if (!reader.ok()) return std::move(reader).failure();
  auto chunk = reader->next();
  if (!chunk.ok()) return std::move(chunk).failure();
  if (*chunk) return std::move(**chunk);
  // A file without data rows yields no chunk, yet its column names must still reach the caller.
  Frame empty;
  empty.column_names = reader->column_names();
  return empty;
}

// A sheet that failed to load gives no types instead of an error; the failure itself surfaces
// through load_frame or open_chunks. For a sheet this call can be the one that triggers the load.
KnownTypes known_column_types(const InputSource& input) {
  if (const auto* frame = std::get_if<FrameInput>(&input)) return frame->known;
  if (const auto* xlsx = std::get_if<XlsxInput>(&input)) {
    const XlsxSheetState& sheet = xlsx_sheet(*xlsx);
    if (sheet.failure) return {};
    return sheet.known;
  }
  return {};
}

// The visitor receives the position within names, not the column index. Names the input lacks are
// skipped silently, empty cells are not visited, and Stop ends the whole scan as a success. The
// text view points into the current chunk, so a visitor must copy what it wants to keep.
MessageOr<void> visit_cells(const InputSource& input, const std::vector<std::string>& names,
                            const CellVisitor& visitor) {
  auto reader = open_chunks(input, 4096);
  if (!reader.ok()) return std::move(reader).failure();
  std::vector<std::pair<std::size_t, std::size_t>> targets;  // (request position, column)
  const auto& columns = reader->column_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c] == names[i]) {
        targets.emplace_back(i, c);
        break;
      }
    }
  }
  if (targets.empty()) return {};
  while (true) {
    auto chunk = reader->next();
    if (!chunk.ok()) return std::move(chunk).failure();
    if (!*chunk) return {};
    for (const auto& row : (*chunk)->rows) {
      for (const auto& [position, column] : targets) {
        if (row[column].empty()) continue;
        if (visitor(position, row[column]) == Visit::Stop) return {};
      }
    }
  }
}

void InputRegistry::add(std::string name, InputSource input) {
  for (const auto& entry : entries)
    if (entry.first == name) return;
  entries.emplace_back(std::move(name), std::move(input));
}

// The pointer refers into entries, so a later add may invalidate it when the vector grows.
MessageOr<const InputSource*> InputRegistry::lookup(std::string_view name) const {
  for (const auto& entry : entries)
    if (entry.first == name) return &entry.second;
  if (entries.empty()) return fail_text(fmt::format("input '{}' is not declared (no inputs declared)", name));
  std::string names;
  for (const auto& entry : entries) names += (names.empty() ? "" : ", ") + entry.first;
  return fail_text(fmt::format("input '{}' is not declared; declared inputs: {}", name, names));
}

// The key is the name alone, so one cache must serve one registry. A load failure is stored as its
// message and returned again on later calls, whereas an undeclared name returns before anything is
// stored and is looked up afresh.
MessageOr<SharedFrame> BuildCache::cached_frame(const InputRegistry& inputs, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = loaded_.find(name);
    if (it != loaded_.end()) {
      if (const auto* f = std::get_if<SharedFrame>(&it->second)) return *f;
      return fail_text(std::get<std::string>(it->second));
    }
  }
  auto input = inputs.lookup(name);
  if (!input.ok()) return std::move(input).failure();
  auto frame = load_frame(**input);
  std::variant<SharedFrame, std::string> entry;
  if (frame.ok())
    entry = std::make_shared<const Frame>(std::move(*frame));
  else
    entry = frame.message();
  std::lock_guard lock(mu_);
  loaded_[name] = entry;
  if (const auto* f = std::get_if<SharedFrame>(&entry)) return *f;
  return fail_text(std::get<std::string>(entry));
}

}  // namespace tessel::blueprint
