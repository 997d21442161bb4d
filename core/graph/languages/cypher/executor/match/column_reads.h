// Reads of one property of scanned nodes straight from the typed columns of
// their node type's column store. The column of every layer of the store is
// found once per node type; after that a read is the record lookup and one
// array access, with no hashing of the key and no value built for a test
// that the typed cell decides.
//
// Whatever the slices cannot answer (a null cell, a Mixed column, a row
// beyond them, a removed row, a type with field aliases, an inline record)
// takes the reader's full rules, so every answer is the one node_property
// gives.
//
//   NodeColumnRead age(graph, "age");
//   Value v = age.read(node);                  // as reader.node_property(node, "age")
//   std::optional<Tri> t = age.compare(node, ComparisonOp::GreaterThan, 30);
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/storage/column_store/typed_column.h"
#include "graph/storage/mapped/mapped_column_store.h"

namespace tessel::cypher::exec {

// One layer of a store as a read sees it: global rows [begin, begin + rows).
struct ColumnSlice {
  std::uint32_t begin = 0;
  std::uint32_t rows = 0;
  const storage::TypedColumn* column = nullptr;  // null: the layer has no column for the key
  const std::vector<std::uint8_t>* removed = nullptr;
};

// A cell read without building a value: an integer, a unique id (in i), a
// float or a text borrowed from its column. None when the full read rules must decide (a
// null or missing cell, another kind, a Mixed column); otherwise it is the
// value read() gives, unboxed.
struct RawCell {
  enum class Kind : std::uint8_t { None, Int, UniqueId, Float, Text };
  Kind kind = Kind::None;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;
};

// A cell of `Cell` at `row` of an array that may lie unaligned in a mapped
// column file (its regions follow one another without padding).
template <typename Cell>
inline Cell load_cell(const void* data, std::size_t row) {
  Cell out;
  std::memcpy(&out, static_cast<const std::uint8_t*>(data) + row * sizeof(Cell), sizeof(Cell));
  return out;
}

// Where a node's cells are, known without its record: the row of its
// type's store, and whether the record keeps its own id or title (reads of
// those two then take the record). kNoNodeRow: unknown.
inline constexpr std::uint32_t kNoNodeRow = 0xFFFF'FFFFu;
struct NodeRow {
  std::uint64_t type = 0;
  std::uint32_t row = kNoNodeRow;
  bool own_fields = false;
};

// The integer or unique-id cells of a one-layer store, read by row with
// nothing built or copied: read() gives false where the full rules must
// decide (a null, removed or missing cell).
struct IntColumnRows {
  RawCell::Kind kind = RawCell::Kind::Int;
  const void* data = nullptr;
  std::size_t data_len = 0;
  const std::uint8_t* nulls = nullptr;
  std::size_t nulls_len = 0;
  const std::uint8_t* removed = nullptr;
  std::size_t removed_len = 0;
  std::uint32_t rows = 0;

  bool read(std::uint32_t row, std::int64_t& out) const {
    if (row >= rows || row >= nulls_len || row >= data_len || nulls[row] != 0) return false;
    if (row < removed_len && removed[row] != 0) return false;
    out = kind == RawCell::Kind::Int ? load_cell<std::int64_t>(data, row)
                                     : static_cast<std::int64_t>(load_cell<std::uint32_t>(data, row));
    return true;
  }
};

// The float cells of a one-layer store, read by row: read() gives false
// where the full rules must decide (a null, removed or missing cell, and a
// NaN, which no order comparison places).
struct FloatColumnRows {
  const void* data = nullptr;
  std::size_t data_len = 0;
  const std::uint8_t* nulls = nullptr;
  std::size_t nulls_len = 0;
  const std::uint8_t* removed = nullptr;
  std::size_t removed_len = 0;
  std::uint32_t rows = 0;

  bool read(std::uint32_t row, double& out) const {
    if (row >= rows || row >= nulls_len || row >= data_len || nulls[row] != 0) return false;
    if (row < removed_len && removed[row] != 0) return false;
    out = load_cell<double>(data, row);
    return out == out;
  }
};

// `cell op bound` over integer rows, decided as compare_integers decides it.
struct IntRowTest {
  IntColumnRows cells;
  ComparisonOp op = ComparisonOp::Equals;
  std::int64_t bound = 0;
};

// `cell op bound` over float rows for an order comparison (<, <=, >, >=)
// with a bound that is not NaN: on a cell that is not NaN it is what the
// full comparison gives, an integer bound being one a double holds exactly.
struct FloatRowTest {
  FloatColumnRows cells;
  ComparisonOp op = ComparisonOp::LessThan;
  double bound = 0;
};

// The verdict of a float test on a cell other than NaN.
inline bool float_test_passes(const FloatRowTest& t, double v) {
  switch (t.op) {
    case ComparisonOp::LessThan: return v < t.bound;
    case ComparisonOp::LessThanEq: return v <= t.bound;
    case ComparisonOp::GreaterThan: return v > t.bound;
    case ComparisonOp::GreaterThanEq: return v >= t.bound;
    default: return false;
  }
}

// The text cells of a one-layer store without overrides, read by row:
// read() gives false where the full rules must decide. The offsets are
// either rows + 1 start offsets (a column in memory) or, with `ends`, one
// end offset per row, row r's text starting where row r - 1's ends (a
// column read in place from a mapped column file, where they may lie
// unaligned).
struct TextColumnRows {
  const std::uint64_t* offsets = nullptr;
  std::size_t offsets_len = 0;
  const std::uint8_t* nulls = nullptr;
  std::size_t nulls_len = 0;
  const std::uint8_t* removed = nullptr;
  std::size_t removed_len = 0;
  std::string_view bytes;
  std::uint32_t rows = 0;
  bool ends = false;

  // The rows the offsets bound.
  std::size_t bounded_rows() const { return ends ? offsets_len : (offsets_len == 0 ? 0 : offsets_len - 1); }
  // Row `row`'s text bounds in `bytes`; false when the offsets do not bound it.
  bool span_of(std::uint32_t row, std::uint64_t& start, std::uint64_t& end) const {
    if (row >= bounded_rows()) return false;
    if (ends) {
      start = row == 0 ? 0 : load_cell<std::uint64_t>(offsets, row - 1);
      end = load_cell<std::uint64_t>(offsets, row);
    } else {
      start = load_cell<std::uint64_t>(offsets, row);
      end = load_cell<std::uint64_t>(offsets, std::size_t{row} + 1);
    }
    return start <= end && end <= bytes.size();
  }
  bool read(std::uint32_t row, std::string_view& out) const {
    if (row >= rows || row >= nulls_len || nulls[row] != 0) return false;
    if (row < removed_len && removed[row] != 0) return false;
    std::uint64_t start = 0, end = 0;
    if (!span_of(row, start, end)) return false;
    out = bytes.substr(start, end - start);
    return true;
  }
};

struct NodeRowMap;  // node_rows.h

// A typed cell that holds a value.
struct ColumnCell {
  const storage::TypedColumn* column = nullptr;
  std::uint32_t local = 0;
};

class NodeColumnRead {
 public:
  // REQUIRES: the graph outlives this; one reader per thread.
  NodeColumnRead(const DirGraph& graph, std::string key);

  const std::string& key() const { return key_; }
  // Where the nodes of one type have their cells, for this state of the
  // graph: read() and raw() of a node the map places then read its cells
  // without its record (a node it does not place still reads its record).
  void use_rows(std::shared_ptr<const NodeRowMap> rows) { rows_ = std::move(rows); }

  // The property as DirGraphReader::node_property answers it.
  Value read(NodeIdx node);
  // The record's value when its typed cell (or, for "id" and "title", its
  // own field) holds one: then it is the value every read rule gives. None
  // when the full rules must decide.
  std::optional<Value> stored(const storage::NodeRecord& rec);
  // The node's value as a raw cell; Kind::None sends the caller to read().
  // REQUIRES: nothing writes the graph while this reader is in use (the
  // column arrays are looked up once per node type).
  RawCell raw(NodeIdx node);
  RawCell raw(const storage::NodeRecord& rec) {
    RawCell out;
    if (raw_from_arrays(rec, out)) return out;
    return raw_by_cell(rec);
  }
  // The cell at a known row, as raw(record) gives it for that node; false
  // when the record must decide (the row is unknown, the key reads the
  // record's own id or title, or the arrays do not answer).
  bool raw_at(const NodeRow& at, RawCell& out) {
    if (at.row == kNoNodeRow) return false;
    if (!resolved_ || type_ != at.type) resolve(::tessel::InternedKey{at.type});
    if (!usable_ || (at.own_fields && which_ != Which::Property)) return false;
    return raw_from_row(at.row, out);
  }
  // The key's cells in the store of `type` as integer rows, when the store
  // is one layer whose column for the key holds integers or unique ids.
  // REQUIRES: the rows are of nodes whose records keep no id or title of
  // their own.
  std::optional<IntColumnRows> int_rows(std::uint64_t type) {
    if (!resolved_ || type_ != type) resolve(::tessel::InternedKey{type});
    if (!usable_ || raw_slices_.size() != 1) return std::nullopt;
    const RawSlice& s = raw_slices_[0];
    if (s.begin != 0 || (s.kind != RawCell::Kind::Int && s.kind != RawCell::Kind::UniqueId)) return std::nullopt;
    check_whole(s);
    return IntColumnRows{s.kind, s.data, s.data_len, s.nulls, s.nulls_len, s.removed->data(), s.removed->size(),
                         s.rows};
  }
  // The same for a column of floats.
  std::optional<FloatColumnRows> float_rows(std::uint64_t type) {
    if (!resolved_ || type_ != type) resolve(::tessel::InternedKey{type});
    if (!usable_ || raw_slices_.size() != 1) return std::nullopt;
    const RawSlice& s = raw_slices_[0];
    if (s.begin != 0 || s.kind != RawCell::Kind::Float) return std::nullopt;
    check_whole(s);
    return FloatColumnRows{s.data, s.data_len, s.nulls, s.nulls_len, s.removed->data(), s.removed->size(), s.rows};
  }
  // The same for a column of texts.
  std::optional<TextColumnRows> text_rows(std::uint64_t type) {
    if (!resolved_ || type_ != type) resolve(::tessel::InternedKey{type});
    if (!usable_ || raw_slices_.size() != 1) return std::nullopt;
    const RawSlice& s = raw_slices_[0];
    if (s.begin != 0 || s.kind != RawCell::Kind::Text) return std::nullopt;
    check_whole(s);
    return TextColumnRows{s.offsets,         s.offsets_len, s.nulls, s.nulls_len, s.removed->data(),
                          s.removed->size(), s.bytes,       s.rows,  s.text_ends};
  }
  // raw() of nodes[row] for each row of `live`, into out[row]: a batch of
  // a one-layer store placed by the row map reads its cells straight from
  // the arrays, a mapped file's blocks checked once for the rows the batch
  // spans. A row whose node is kUnboundSlot gets Kind::None.
  void raw_rows(std::span<const std::uint32_t> nodes, std::span<const std::uint32_t> live, RawCell* out);
  // The typed cell holding the node's value, when the slices answer.
  std::optional<ColumnCell> cell(NodeIdx node);
  // `value op literal` decided on an Int64 cell; none when the cell cannot
  // decide it (then the caller compares values).
  std::optional<Tri> compare_int(NodeIdx node, ComparisonOp op, std::int64_t literal);

 private:
  std::optional<ColumnCell> cell_of(const storage::NodeRecord& rec);
  void resolve(::tessel::InternedKey type);

  DirGraphReader reader_;
  std::string key_;
  ::tessel::InternedKey interned_{};
  enum class Which : std::uint8_t { Property, Id, Title } which_ = Which::Property;
  bool resolved_ = false;
  std::uint64_t type_ = 0;
  bool usable_ = false;  // the key reads without the alias rules and the type has a column store
  std::vector<ColumnSlice> slices_;
  // The arrays of each slice's column, for raw reads.
  struct RawSlice {
    std::uint32_t begin = 0;
    std::uint32_t rows = 0;
    RawCell::Kind kind = RawCell::Kind::None;  // None: the slice's cells take cell_of
    const void* data = nullptr;
    std::size_t data_len = 0;
    const std::uint8_t* nulls = nullptr;
    std::size_t nulls_len = 0;
    const std::vector<std::uint8_t>* removed = nullptr;
    const std::uint64_t* offsets = nullptr;  // text: rows + 1 offsets into bytes
    std::size_t offsets_len = 0;
    std::string_view bytes;
    bool text_ends = false;  // text: one end offset per row (TextColumnRows::ends)
    // A column read in place from its type's mapped column file: its bytes
    // are checked (the file's block checks) before they are read.
    const storage::MappedColumnStore* mapped = nullptr;
    std::uint64_t data_at = 0, nulls_at = 0;  // the regions' offsets in the file
    std::uint64_t offsets_at = 0;             // text: the end offsets' region
    std::uint32_t width = 0;                  // bytes per cell (0 for a text)
  };
  std::vector<RawSlice> raw_slices_;

  // A fixed-width cell straight from its slice's arrays: true when the
  // arrays answer (out stays None for a null or removed cell).
  bool raw_from_arrays(const storage::NodeRecord& rec, RawCell& out) const {
    if (!resolved_ || !usable_ || type_ != rec.node_type.value) return false;
    if (which_ == Which::Id && !rec.id.is_null()) return false;
    if (which_ == Which::Title && !rec.title.is_null()) return false;
    const auto* columnar = std::get_if<storage::ColumnarRow>(&rec.properties);
    if (columnar == nullptr) return false;
    return raw_from_row(columnar->row, out);
  }
  bool raw_from_row(std::uint32_t row, RawCell& out) const {
    for (const RawSlice& s : raw_slices_) {
      if (row < s.begin || row - s.begin >= s.rows) continue;
      const std::uint32_t local = row - s.begin;
      if (s.kind == RawCell::Kind::None) return false;
      if (local < s.removed->size() && (*s.removed)[local] != 0) return true;
      if (s.mapped != nullptr && local < s.nulls_len && local < s.data_len) ensure_cell(s, local);
      cell_at(s, local, out);
      return true;
    }
    return false;
  }
  // The checks of the file bytes one cell of a mapped slice reads (for a
  // text, its end offsets; its characters are checked with the slice).
  static void ensure_cell(const RawSlice& s, std::uint32_t local) {
    s.mapped->ensure(s.nulls_at + local, 1);
    if (s.kind == RawCell::Kind::Text) {
      const std::uint64_t first = local == 0 ? 0 : std::uint64_t{local - 1} * 8;
      s.mapped->ensure(s.offsets_at + first, std::uint64_t{local} * 8 + 8 - first);
    } else {
      s.mapped->ensure(s.data_at + std::uint64_t{local} * s.width, s.width);
    }
  }
  // The cell at `local` of a slice of a typed kind, its bytes checked:
  // out stays None for a null cell or one the arrays do not bound.
  static void cell_at(const RawSlice& s, std::uint32_t local, RawCell& out) {
    if (local >= s.nulls_len || local >= s.data_len || s.nulls[local] != 0) return;
    if (s.kind == RawCell::Kind::Text) {
      std::uint64_t start = 0, end = 0;
      if (!text_span(s, local, start, end)) return;
      out.kind = RawCell::Kind::Text;
      out.text = s.bytes.substr(start, end - start);
      return;
    }
    out.kind = s.kind;
    if (s.kind == RawCell::Kind::Int)
      out.i = load_cell<std::int64_t>(s.data, local);
    else if (s.kind == RawCell::Kind::UniqueId)
      out.i = load_cell<std::uint32_t>(s.data, local);
    else
      out.f = load_cell<double>(s.data, local);
  }
  static bool text_span(const RawSlice& s, std::uint32_t local, std::uint64_t& start, std::uint64_t& end) {
    const TextColumnRows t{s.offsets, s.offsets_len, nullptr, 0, nullptr, 0, s.bytes, s.rows, s.text_ends};
    if (!t.span_of(local, start, end)) return false;
    // A mapped text's characters are checked as they are read.
    if (s.mapped != nullptr) s.mapped->ensure(s.data_at + start, end - start);
    return true;
  }
  // Points `raw` at the key's column in a mapped column file, when it has
  // one of integers, unique ids, floats or texts.
  void mapped_slice(const storage::MappedColumnStore& base, RawSlice& raw) const;
  // A scan by rows reads a mapped slice whole: its blocks are checked first.
  static void check_whole(const RawSlice& s) {
    if (s.mapped == nullptr) return;
    s.mapped->ensure(s.nulls_at, s.nulls_len);
    if (s.kind == RawCell::Kind::Text) {
      s.mapped->ensure(s.offsets_at, std::uint64_t{s.offsets_len} * 8);
      s.mapped->ensure(s.data_at, s.bytes.size());
    } else {
      s.mapped->ensure(s.data_at, std::uint64_t{s.data_len} * s.width);
    }
  }
  RawCell raw_by_cell(const storage::NodeRecord& rec);
  // The node's cell through rows_: false when the record must decide.
  bool raw_by_row(NodeIdx node, RawCell& out);
  PropertyReadCache fallback_;
  std::shared_ptr<const NodeRowMap> rows_;
  // raw_rows: each batch row's row in the slice, and the span of rows below
  // which a batch's blocks are checked at once whatever its size.
  std::vector<std::uint32_t> local_rows_;
  static constexpr std::size_t kCheckSpanRows = 1024;
};

// `v op literal` of two integers; none for an operator that is not an order
// or equality comparison.
std::optional<Tri> compare_integers(std::int64_t v, ComparisonOp op, std::int64_t literal);

// The values of an IN list as what a cell of one kind may equal: the
// integers an integer cell may equal (an integral float among them, past
// 2^53 none: the full comparison decides), sorted, when the list holds
// numbers and nulls only; the texts a text cell may equal, sorted, when it
// holds texts and nulls only. A null in the list makes a cell outside it
// null, not false.
struct MemberLists {
  std::optional<std::vector<std::int64_t>> ints;
  std::optional<std::vector<std::string>> texts;
  bool has_null = false;
};
inline MemberLists member_lists(std::span<const Value> values) {
  constexpr double kExact = 9007199254740992.0;
  MemberLists out;
  std::vector<std::int64_t> ints;
  std::vector<std::string> texts;
  bool numbers = true, strings = true;
  for (const Value& v : values) {
    if (v.is_null()) {
      out.has_null = true;
      continue;
    }
    if (const std::int64_t* i = v.as_int()) {
      ints.push_back(*i);
      strings = false;
    } else if (const double* f = v.as_float()) {
      strings = false;
      if (*f != *f || std::trunc(*f) != *f) continue;  // equals no integer
      if (*f < -kExact || *f > kExact) numbers = false;
      ints.push_back(static_cast<std::int64_t>(*f));
    } else if (const std::string* text = v.as_string()) {
      texts.push_back(*text);
      numbers = false;
    } else {
      numbers = strings = false;
    }
  }
  if (numbers && texts.empty()) {
    std::sort(ints.begin(), ints.end());
    out.ints = std::move(ints);
  }
  if (strings && ints.empty()) {
    std::sort(texts.begin(), texts.end());
    out.texts = std::move(texts);
  }
  return out;
}

// `cell IN list` over the integer or the text rows of one column, or its
// negation: a cell in the list fails the negation, one outside it passes
// only when the list holds no null (NOT of a null is null).
struct MemberRowTest {
  std::optional<IntColumnRows> int_cells;
  std::optional<TextColumnRows> text_cells;
  std::vector<std::int64_t> ints;  // sorted
  std::vector<std::string> texts;  // sorted, through set_texts
  bool negate = false;
  bool has_null = false;

  void set_texts(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    texts = std::move(list);
    short_texts.clear();
    few_short = texts.size() <= kFewTexts;
    for (const std::string& t : texts) {
      if (t.size() > 16) few_short = false;
      if (!few_short) break;
      ShortText w;
      std::memcpy(w.words, t.data(), t.size());
      w.len = static_cast<std::uint32_t>(t.size());
      short_texts.push_back(w);
    }
    if (!few_short) short_texts.clear();
  }
  // -1 when the row's cell fails, 1 when it passes, 0 when the cell does
  // not read.
  int verdict(std::uint32_t row) const {
    bool member = false;
    if (int_cells) {
      std::int64_t v = 0;
      if (!int_cells->read(row, v)) return 0;
      member = ints.size() <= 8 ? std::find(ints.begin(), ints.end(), v) != ints.end()
                                : std::binary_search(ints.begin(), ints.end(), v);
    } else {
      if (!text_cells) return 0;
      const TextColumnRows& c = *text_cells;
      if (row >= c.rows || row >= c.nulls_len || c.nulls[row] != 0) return 0;
      if (row < c.removed_len && c.removed[row] != 0) return 0;
      std::uint64_t start = 0, end = 0;
      if (!c.span_of(row, start, end)) return 0;
      const std::size_t len = end - start;
      const char* at = c.bytes.data() + start;
      if (few_short) {
        // A few texts of up to 16 bytes: the cell's bytes as two words,
        // compared with each.
        if (len <= 16) {
          std::uint64_t w[2] = {0, 0};
          if (std::endian::native == std::endian::little && start + 16 <= c.bytes.size()) {
            std::memcpy(w, at, 16);
            w[0] &= len >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * len)) - 1;
            w[1] &= len >= 16 ? ~std::uint64_t{0} : len <= 8 ? 0 : (std::uint64_t{1} << (8 * (len - 8))) - 1;
          } else {
            std::memcpy(w, at, len);
          }
          for (const ShortText& t : short_texts) member |= (t.words[0] == w[0]) & (t.words[1] == w[1]) & (t.len == len);
        }
      } else {
        member = std::binary_search(texts.begin(), texts.end(), std::string_view(at, len),
                                    [](std::string_view a, std::string_view b) { return a < b; });
      }
    }
    if (!negate) return member ? 1 : -1;
    return !member && !has_null ? 1 : -1;
  }

 private:
  static constexpr std::size_t kFewTexts = 8;
  struct ShortText {
    std::uint64_t words[2] = {0, 0};
    std::uint32_t len = 0;
  };
  std::vector<ShortText> short_texts;
  bool few_short = false;
};

}  // namespace tessel::cypher::exec
