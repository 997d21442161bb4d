// The aggregate and calendar operations of a blueprint's computed tables.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "datatypes/date.h"
#include "datatypes/unicode_text.h"
#include "graph/io/blueprint/compute_run.h"

namespace tessel::blueprint::compute {
namespace fs = std::filesystem;

namespace {

// ---- aggregate ----

enum class AggKind : std::uint8_t { CountStar, CountDistinct, Sum, Avg, Min, Max, First, Last, RowLevel };

// decide_kind fills `value` and `by` with pointers into this entry's own `whole` tree, so an entry
// must stay in place, and `whole` unchanged, once its kind is decided.
struct AggEntry {
  std::string name;
  AggKind kind = AggKind::RowLevel;
  BlueprintExpr whole;  // the parsed entry
  // Null for CountStar, which needs no argument, and for RowLevel, which evaluates `whole`
  // instead.
  const BlueprintExpr* value = nullptr;
  // Set only for first and last when they carry a `by` argument; null means that row order
  // decides.
  const BlueprintExpr* by = nullptr;
};

// Running state of one aggregate within one group. update folds rows into it and finish turns it
// into a cell; each kind uses just the fields it needs, so the rest stay at their defaults.
struct Accumulator {
  // Wider than the 64-bit result so that a running total may leave the 64-bit range and come back;
  // finish checks only the final total.
  __int128 int_sum = 0;
  bool int_overflowed = false;
  double float_sum = 0;
  // Set once a finite float has been added. From then on sum reports float_sum, and the integer
  // total and its overflow flag no longer matter.
  bool float_marked = false;
  // Counts the values that were really added, not the rows seen. It is the divisor of avg, and
  // zero makes both sum and avg null.
  std::uint64_t numeric = 0;
  std::uint64_t rows = 0;
  // Holds text forms, so two values count as one when expr_text_form renders them alike.
  std::set<std::string> distinct;
  // The best value so far for min and max, the picked value for first and last, or the single
  // result of a row-level entry. An empty optional means nothing was stored yet, which differs
  // from a stored null.
  std::optional<ExprValue> value;
  std::optional<ExprValue> by;
};

// Picks the aggregate from the outermost call of the expression. Whatever matches no aggregate
// keeps the default RowLevel, including non-calls and unknown function names; a known aggregate
// with unsuitable arguments mostly fails here, before any row is read.
MessageOr<void> decide_kind(AggEntry& entry) {
  const BlueprintExpr& e = entry.whole;
  if (e.node != BlueprintExpr::Node::Call) return {};
  const std::string& f = e.name;
  // Counts the arguments given without a name; arg_names runs parallel to children and is empty
  // for those.
  const auto positional = [&]() {
    std::size_t n = 0;
    for (const auto& name : e.arg_names) n += name ? 0 : 1;
    return n;
  };
  if (f == "count") {
    // The star arrives from the parser as a column reference named `*`, so that is what has to be
    // matched.
    if (e.children.size() != 1 || e.children[0].node != BlueprintExpr::Node::Column || e.children[0].name != "*")
      return fail_text("count: only count(*) supported here (use count_distinct for column counts)");
    entry.kind = AggKind::CountStar;
    return {};
  }
  if (f == "count_distinct" || f == "sum" || f == "avg") {
    if (e.children.size() != 1) return fail_text(fmt::format("{}: expected 1 argument", f));
    entry.kind = f == "sum" ? AggKind::Sum : f == "avg" ? AggKind::Avg : AggKind::CountDistinct;
    entry.value = &e.children[0];
    return {};
  }
  if (f == "min" || f == "max") {
    // Only the form with one unnamed argument is an aggregate. With two arguments, as in min(a,
    // b), the entry stays RowLevel and the whole call goes to the expression evaluator.
    if (e.children.size() == 1 && positional() == 1) {
      entry.kind = f == "min" ? AggKind::Min : AggKind::Max;
      entry.value = &e.children[0];
    }
    return {};
  }
  if (f == "first" || f == "last") {
    if (e.children.empty()) return fail_text(fmt::format("{}: expected at least 1 argument", f));
    // Named and unnamed arguments may come in either order: the single unnamed one is the value,
    // and the only name accepted is `by`.
    for (std::size_t k = 0; k < e.children.size(); ++k) {
      if (e.arg_names[k]) {
        if (*e.arg_names[k] != "by") return fail_text(fmt::format("{}: unknown named arg '{}'", f, *e.arg_names[k]));
        entry.by = &e.children[k];
      } else {
        if (entry.value != nullptr) return fail_text(fmt::format("{}: too many positional args", f));
        entry.value = &e.children[k];
      }
    }
    if (entry.value == nullptr) return fail_text(fmt::format("{}: missing value argument", f));
    entry.kind = f == "first" ? AggKind::First : AggKind::Last;
  }
  return {};
}

// Folds one source row into one accumulator. An expression that fails to evaluate ends the whole
// aggregate step, with the prefix telling which function it came from.
MessageOr<void> update(const AggEntry& entry, Accumulator& acc, const RowLookup& row) {
  const auto eval = [&](const BlueprintExpr& e, std::string_view prefix) -> MessageOr<ExprValue> {
    auto v = eval_blueprint_expression(e, row);
    if (!v.ok()) return fail_text(fmt::format("{}{}", prefix, v.message()));
    return v;
  };
  using K = ExprValue::Kind;
  switch (entry.kind) {
    case AggKind::CountStar: ++acc.rows; return {};
    case AggKind::CountDistinct: {
      auto v = eval(*entry.value, "count_distinct: ");
      if (!v.ok()) return std::move(v).failure();
      // Nulls are left out, so a group holding only nulls has a distinct count of 0.
      if (v->kind != K::Null) acc.distinct.insert(expr_text_form(*v));
      return {};
    }
    case AggKind::Sum:
    case AggKind::Avg: {
      auto v = eval(*entry.value, "sum/avg: ");
      if (!v.ok()) return std::move(v).failure();
      double as_float = 0;
      std::optional<std::int64_t> as_int;
      // Booleans add as 1 or 0, so sum over a boolean column counts its true rows.
      if (v->kind == K::Bool) {
        as_int = v->b ? 1 : 0;
        as_float = static_cast<double>(*as_int);
      } else if (v->kind == K::Int) {
        as_int = v->i;
        as_float = static_cast<double>(v->i);
      } else if (v->kind == K::Float && std::isfinite(v->f)) {
        as_float = v->f;
        acc.float_marked = true;
      } else {
        // Nulls, text, NaN and infinities are passed over without raising `numeric`, so they do
        // not pull an average down.
        return {};
      }
      // Both totals are kept side by side because a float may still turn up in a later row, and by
      // then the earlier integers must already be in the float total.
      acc.float_sum += as_float;
      if (as_int && !acc.int_overflowed) {
        if (__builtin_add_overflow(acc.int_sum, static_cast<__int128>(*as_int), &acc.int_sum))
          acc.int_overflowed = true;
      }
      ++acc.numeric;
      return {};
    }
    case AggKind::Min:
    case AggKind::Max: {
      auto v = eval(*entry.value, entry.kind == AggKind::Min ? "min: " : "max: ");
      if (!v.ok()) return std::move(v).failure();
      if (v->kind == K::Null) return {};
      // The `less` is only a filler for the first value; the next line tests for an empty
      // accumulator before it looks at `c`.
      const auto c = acc.value ? compare_expr_values(*v, *acc.value) : std::strong_ordering::less;
      // The comparison is strict, so among equal values the one seen first stays.
      if (!acc.value || (entry.kind == AggKind::Min ? c < 0 : c > 0)) acc.value = std::move(*v);
      return {};
    }
    case AggKind::First:
    case AggKind::Last: {
      const bool first = entry.kind == AggKind::First;
      auto v = eval(*entry.value, first ? "first: value: " : "last: value: ");
      if (!v.ok()) return std::move(v).failure();
      if (entry.by == nullptr) {
        // Without `by`: first keeps the group's first row, last its last.
        if (!first || !acc.value) acc.value = std::move(*v);
        return {};
      }
      auto b = eval(*entry.by, first ? "first: by: " : "last: by: ");
      if (!b.ok()) return std::move(b).failure();
      // Strict in both directions, so ties go to the earlier row even for last: with `by` values
      // 1, 3, 3 the second row is kept, not the third. The first row is taken whatever its `by`
      // value is.
      const bool take =
          !acc.by || (first ? compare_expr_values(*b, *acc.by) < 0 : compare_expr_values(*b, *acc.by) > 0);
      if (take) {
        // Value and `by` must be replaced together, since later rows are compared against the `by`
        // of the row whose value is held.
        acc.value = std::move(*v);
        acc.by = std::move(*b);
      }
      return {};
    }
    case AggKind::RowLevel: {
      // A row-level expression is evaluated on the first row of the group only. A null result is
      // stored too, so it is not tried again on later rows.
      if (acc.value) return {};
      auto v = eval(entry.whole, "row-level agg: ");
      if (!v.ok()) return std::move(v).failure();
      acc.value = std::move(*v);
      return {};
    }
  }
  return {};
}

// Turns the finished accumulator into the output value. Sum is the one kind that can fail here,
// when an all-integer total does not fit into 64 bits.
MessageOr<ExprValue> finish(const AggEntry& entry, const Accumulator& acc) {
  switch (entry.kind) {
    case AggKind::CountStar: return ExprValue::integer(static_cast<std::int64_t>(acc.rows));
    case AggKind::CountDistinct: return ExprValue::integer(static_cast<std::int64_t>(acc.distinct.size()));
    case AggKind::Sum: {
      if (acc.numeric == 0) return ExprValue::null();
      if (acc.float_marked) {
        const double s = acc.float_sum;
        // A float total without a fraction is returned as an integer: 1.5 + 2.5 gives 4, while 1.5
        // + 2.0 gives 3.5. The upper bound is exclusive because 2^63 itself does not fit a signed
        // 64-bit integer, and the cast would be undefined.
        if (std::trunc(s) == s && s >= -9223372036854775808.0 && s < 9223372036854775808.0)
          return ExprValue::integer(static_cast<std::int64_t>(s));
        return ExprValue::real(s);
      }
      if (acc.int_overflowed || acc.int_sum > std::numeric_limits<std::int64_t>::max() ||
          acc.int_sum < std::numeric_limits<std::int64_t>::min())
        return fail_text("Integer overflow in sum: result is outside the 64-bit integer range");
      return ExprValue::integer(static_cast<std::int64_t>(acc.int_sum));
    }
    case AggKind::Avg:
      if (acc.numeric == 0) return ExprValue::null();
      // The average is a float even for integer input: 1, 2 and true add up to 4 over 3 values,
      // giving about 1.33.
      return ExprValue::real(acc.float_sum / static_cast<double>(acc.numeric));
    // Min, max, first, last and row-level share this path. Min and max have no stored value when
    // each row of the group was null, and that comes out as null.
    default: return acc.value.value_or(ExprValue::null());
  }
}

// Hashes a group key part by part. Multiplying before mixing in the next part makes the order
// count, so (a, b) and (b, a) normally land apart; a collision costs time only, as the map still
// compares the full keys.
struct KeyHash {
  std::size_t operator()(const std::vector<std::string>& key) const {
    std::size_t h = 0;
    for (const auto& s : key) h = h * 1000003u ^ std::hash<std::string>{}(s);
    return h;
  }
};

}  // namespace

// Reads the source table once, keeps one accumulator per group and aggregate in memory, then
// writes the result table and declares it as node type op.into. The blueprint changes only after
// the table is published, so an earlier failure leaves it as it was.
MessageOr<void> aggregate_step(const AggregateOp& op, Blueprint& bp, const std::string& root, ComputePaths& paths) {
  NodeSpec* source = find_node_spec(bp, op.from);
  if (source == nullptr) return fail_text(fmt::format("aggregate: source type '{}' not declared", op.from));
  if (!source->csv)
    return fail_text(fmt::format(
        "aggregate: source type '{}' has no csv: declared (aggregate on synthesised types is deferred)", op.from));
  const std::string input = spec_input_path(root, *source->csv);
  // Without a source file the step succeeds and does nothing: no table is written, op.into is not
  // declared, and the checks below do not run.
  if (!path_exists(input)) return {};
  // Each edge is read back from the aggregated table, where its fk column carries the group's key
  // value, so a column outside group_by has no per-group value to link with.
  for (const auto& e : op.edges) {
    if (std::find(op.group_by.begin(), op.group_by.end(), e.fk) == op.group_by.end()) {
      std::vector<std::string> quoted;
      for (const auto& g : op.group_by) quoted.push_back("\"" + g + "\"");
      return fail_text(fmt::format("aggregate edge '{}': fk '{}' must be one of group_by [{}]", e.edge, e.fk,
                                   fmt::join(quoted, ", ")));
    }
  }
  std::vector<AggEntry> entries;
  entries.reserve(op.agg.size());
  for (const auto& [name, text] : op.agg) {
    auto parsed = parse_blueprint_expression(text);
    if (!parsed.ok()) return fail_text(fmt::format("aggregate '{}': expression parse: {}", name, parsed.message()));
    // RowLevel with null pointers is a placeholder until decide_kind has run on the entry.
    entries.push_back(AggEntry{name, AggKind::RowLevel, std::move(*parsed), nullptr, nullptr});
  }
  // Decided after the vector stops moving: the entries point into themselves.
  for (auto& entry : entries) {
    auto kind = decide_kind(entry);
    if (!kind.ok()) return fail_text(fmt::format("aggregate '{}': {}", entry.name, kind.message()));
  }
  auto in = CsvIn::open(input, "aggregate: open", "aggregate: header");
  if (!in.ok()) return std::move(in).failure();
  const auto& header = (*in)->header();
  std::vector<std::size_t> group_at;
  for (const auto& g : op.group_by) {
    auto it = std::find(header.begin(), header.end(), g);
    if (it == header.end()) return fail_text(fmt::format("aggregate: group_by '{}' not in headers", g));
    group_at.push_back(static_cast<std::size_t>(it - header.begin()));
  }
  // Declared type words by column position, null for columns the source does not declare. They
  // point into the source's properties, so those must not change while rows are read.
  std::vector<const std::string*> hints;
  for (const auto& column : header) hints.push_back(ordered_find(source->properties, column));
  std::unordered_map<std::string, std::size_t> first_column;
  // emplace keeps the first position when a header name repeats, which agrees with the search that
  // filled group_at.
  for (std::size_t k = 0; k < header.size(); ++k) first_column.emplace(header[k], k);
  std::unordered_map<std::vector<std::string>, std::vector<Accumulator>, KeyHash> groups;
  std::vector<std::string> fields;
  std::vector<ExprValue> typed;
  while (true) {
    auto got = (*in)->next(fields, "aggregate: row");
    if (!got.ok()) return std::move(got).failure();
    if (!*got) break;
    typed.resize(fields.size());
    for (std::size_t k = 0; k < fields.size(); ++k) typed[k] = typed_cell_value(fields[k], hints[k]);
    // Resolves a column name to its typed cell, or to null when the header lacks it. It refers to
    // `typed`, which the next row overwrites, so it is valid for the current row only.
    const RowLookup row = [&](std::string_view name) -> const ExprValue* {
      auto it = first_column.find(std::string(name));
      return it == first_column.end() ? nullptr : &typed[it->second];
    };
    std::vector<std::string> key;
    key.reserve(group_at.size());
    // Groups are formed on the raw cell text, not the typed value, so `1` and `1.0` are two
    // different groups.
    for (std::size_t at : group_at) key.push_back(fields[at]);
    auto [it, fresh] = groups.try_emplace(std::move(key));
    // A new group gets one accumulator per entry, and the index k pairs the two from here through
    // to the output.
    if (fresh) it->second.resize(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
      auto ok = update(entries[k], it->second[k], row);
      if (!ok.ok()) return fail_text("aggregate: " + ok.message());
    }
  }
  // The output is staged only after the input has been read to its end, so a bad row or a failed
  // expression stops the step before anything is written.
  auto rel = output_path_for(paths, {OutputKind::Aggregated, {op.into}});
  if (!rel.ok()) return std::move(rel).failure();
  auto out = CsvOut::stage(spec_input_path(root, *rel), "aggregate");
  if (!out.ok()) return std::move(out).failure();
  // For an op.into of `Sales`, which needs no sanitising, the column is `sales_id`.
  const std::string id_column = ascii_lower(sanitise_file_name(op.into)) + "_id";
  std::vector<std::string> out_header{id_column};
  out_header.insert(out_header.end(), op.group_by.begin(), op.group_by.end());
  for (const auto& [name, text] : op.agg) out_header.push_back(name);
  auto wrote = (*out)->record(out_header);
  if (!wrote.ok()) return fail_text("aggregate: write header: " + wrote.message());
  // Sorting pointers to the map's keys makes the row order independent of hashing. The order is by
  // text, so `10` comes before `9`; no group may be erased while the pointers are in use.
  std::vector<const std::vector<std::string>*> keys;
  keys.reserve(groups.size());
  for (const auto& entry : groups) keys.push_back(&entry.first);
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
  // Collects one type per aggregate column across the groups. It is complete only after the last
  // row, which is why the node spec is built after the loop.
  std::vector<ColumnKind> kinds(entries.size(), ColumnKind::None);
  std::vector<std::string> record;
  for (const auto* key : keys) {
    std::string identity;
    // The key is encoded as a JSON array, so (a, b) becomes `group:["a","b"]` and cannot be
    // confused with a single part `a,b`. dump throws when a cell is not valid UTF-8, and this
    // turns the exception into an ordinary failure.
    try {
      identity = "group:" + nlohmann::json(*key).dump();
    } catch (const std::exception& e) {
      return fail_text(fmt::format("aggregate: encode group identity: {}", e.what()));
    }
    record.assign({identity});
    record.insert(record.end(), key->begin(), key->end());
    const auto& accs = groups.at(*key);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      auto v = finish(entries[k], accs[k]);
      if (!v.ok()) return std::move(v).failure();
      kinds[k] = fold_column_kind(kinds[k], *v);
      record.push_back(cell_text(*v));
    }
    auto ok = (*out)->record(record);
    if (!ok.ok()) return fail_text("aggregate: write row: " + ok.message());
  }
  NodeSpec spec;
  spec.csv = *rel;
  spec.pk = id_column;
  spec.title = id_column;
  // Group columns keep the type word declared on the source and count as strings where there is
  // none.
  for (const auto& g : op.group_by) {
    const std::string* word = ordered_find(source->properties, g);
    ordered_put(spec.properties, g, word != nullptr ? *word : std::string("string"));
  }
  for (std::size_t k = 0; k < entries.size(); ++k)
    ordered_put(spec.properties, entries[k].name, std::string(column_kind_word(kinds[k])));
  for (const auto& e : op.edges)
    ordered_put(spec.connections.junction_edges, e.edge, junction_edge_spec(*rel, id_column, e.to, e.fk));
  // The table has to be in place before the blueprint refers to it, so a failed publish returns
  // without declaring the node.
  auto published = (*out)->publish();
  if (!published.ok()) return published;
  // Kept last because `source` points into the blueprint's nodes, and adding one may move them.
  ordered_put(bp.nodes, op.into, std::move(spec));
  return {};
}

// ---- calendar ----

namespace {

struct Day {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
};

// Accepts exactly YYYY-MM-DD and returns it as a day number, so that callers can step through a
// range by adding 1. Wrong shape and impossible dates give different messages.
MessageOr<std::int64_t> parse_calendar_day(const std::string& text) {
  // Reads n digits starting at `from`, or gives -1 at the first character that is not a digit; no
  // real number here is negative, so -1 is unambiguous.
  const auto digits = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t k = from; k < from + n; ++k) {
      if (k >= text.size() || text[k] < '0' || text[k] > '9') return -1;
      v = v * 10 + (text[k] - '0');
    }
    return v;
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return fail_text("input contains invalid characters");
  const int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (y < 0 || m < 0 || d < 0) return fail_text("input contains invalid characters");
  // The month is checked first because days_in_month is only asked about months 1 to 12.
  // 2023-02-29 fails here, as that month has 28 days.
  if (m < 1 || m > 12 || d < 1 || static_cast<unsigned>(d) > tessel::days_in_month(y, static_cast<unsigned>(m)))
    return fail_text("input is out of range");
  return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// Zero padding keeps years 0 to 9999 at ten characters, which month_iso_of and quarter_iso_of
// depend on as they cut by position.
std::string iso_of(std::int64_t days) {
  const CivilDate c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// 2024-05-17 gives `2024-05`.
std::string month_iso_of(std::string_view iso) { return iso.size() >= 7 ? std::string(iso.substr(0, 7)) : ""; }

// For 2024-05-17 the month is 5, and (5 - 1) / 3 + 1 is 2, giving `2024-Q2`. Text without a
// readable month falls back to month 1.
std::string quarter_iso_of(std::string_view iso) {
  unsigned m = 1;
  if (iso.size() >= 7 && iso[5] >= '0' && iso[5] <= '9' && iso[6] >= '0' && iso[6] <= '9')
    m = static_cast<unsigned>((iso[5] - '0') * 10 + (iso[6] - '0'));
  // The month is unsigned, so a month of 0 would wrap around in the subtraction below.
  if (m == 0) m = 1;
  return fmt::format("{}-Q{}", iso.substr(0, std::min<std::size_t>(4, iso.size())), (m - 1) / 3 + 1);
}

std::string_view weekday_name(std::int64_t days) {
  static constexpr std::array<std::string_view, 7> kNames = {"Thursday", "Friday",  "Saturday", "Sunday",
                                                             "Monday",   "Tuesday", "Wednesday"};
  // The second modulo handles days before 1970, where % yields a negative remainder: day -1 gives
  // -1, then 6, which is Wednesday.
  const std::int64_t k = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  return kNames[static_cast<std::size_t>(k)];
}

// True only for a spec that still looks exactly as write_hierarchy_level leaves it. That function
// replaces the spec outright, so any added property, edge or filter must make this false or it
// would be lost. A new NodeSpec field needs a test here as well.
bool is_calendar_level_spec(const NodeSpec& s, const std::string& csv, const std::string& key) {
  return s.csv == csv && s.pk == key && s.title == s.pk && !s.file && !s.parent && !s.parent_fk &&
         s.properties.empty() && s.labels.empty() && s.skipped.empty() && s.filter.empty() &&
         s.connections.fk_edges.empty() && s.connections.junction_edges.empty() && s.sub_nodes.empty() &&
         !s.timeseries && !s.temporal && s.extra.empty();
}

// When `skip` is set the source file is absent and `in` is null, so callers must test it before
// reading. date_hint points into the blueprint's spec and must be used before that spec is
// changed.
struct LinkSource {
  bool skip = false;
  std::unique_ptr<CsvIn> in;
  std::string key_column;
  const std::string* date_hint = nullptr;
};

MessageOr<LinkSource> resolve_link_source(Blueprint& bp, const std::string& root, const CalendarLink& link) {
  NodeSpec* spec = find_node_spec(bp, link.from);
  if (spec == nullptr) return fail_text(fmt::format("calendar link: unknown source type '{}'", link.from));
  if (!spec->pk) return fail_text(fmt::format("calendar link: source '{}' has no pk", link.from));
  if (!spec->csv) return fail_text(fmt::format("calendar link: source '{}' has no csv", link.from));
  const std::string path = spec_input_path(root, *spec->csv);
  LinkSource out;
  // A declared source whose file is absent is skipped rather than reported, as in aggregate_step.
  if (!path_exists(path)) {
    out.skip = true;
    return out;
  }
  auto in = CsvIn::open(path, "calendar link: open", "calendar link: header");
  if (!in.ok()) return std::move(in).failure();
  out.in = std::move(*in);
  out.key_column = *spec->pk;
  out.date_hint = ordered_find(spec->properties, link.date_col);
  return out;
}

// Returns the key position first and the date position second; the two may be the same column.
MessageOr<std::pair<std::size_t, std::size_t>> find_link_columns(const std::vector<std::string>& header,
                                                                 const std::string& key, const std::string& date) {
  auto k = std::find(header.begin(), header.end(), key);
  if (k == header.end()) return fail_text(fmt::format("calendar link: pk '{}' not in source headers", key));
  auto d = std::find(header.begin(), header.end(), date);
  if (d == header.end()) return fail_text(fmt::format("calendar link: date_col '{}' not in source headers", date));
  return std::make_pair(static_cast<std::size_t>(k - header.begin()), static_cast<std::size_t>(d - header.begin()));
}

// Tries out the links before calendar_step writes anything, so that a missing column or an
// unreadable row fails early and not after tables were published.
MessageOr<void> check_links(Blueprint& bp, const std::string& root, const CalendarOp& op) {
  for (const auto& link : op.links) {
    std::vector<std::string> header;
    std::string key;
    // The calendar's own type and its requested levels are not generated yet at this point, so
    // their links are checked against the header they are going to have. These lists must match
    // what calendar_step and write_hierarchy_level write.
    if (link.from == op.type) {
      header = {"iso", "year", "month", "day", "quarter", "weekday"};
      key = "iso";
    } else if (link.from == "Month" && op.in_month_edge) {
      header = {"month_iso"};
      key = "month_iso";
    } else if (link.from == "Quarter" && op.in_quarter_edge) {
      header = {"quarter_iso"};
      key = "quarter_iso";
    }
    if (!key.empty()) {
      auto cols = find_link_columns(header, key, link.date_col);
      if (!cols.ok()) return std::move(cols).failure();
      continue;
    }
    auto src = resolve_link_source(bp, root, link);
    if (!src.ok()) return std::move(src).failure();
    if (src->skip) continue;
    auto cols = find_link_columns(src->in->header(), src->key_column, link.date_col);
    if (!cols.ok()) return std::move(cols).failure();
    std::vector<std::string> fields;
    // The rows are thrown away; reading to the end brings out a row error now instead of halfway
    // through run_calendar_link.
    while (true) {
      auto got = src->in->next(fields, "calendar link: row");
      if (!got.ok()) return std::move(got).failure();
      if (!*got) break;
    }
  }
  return {};
}

// Writes a junction table from each source row's key to its day, then hangs the edge on the source
// type. The source is resolved again here because it may be a type this calendar has just
// generated.
MessageOr<void> run_calendar_link(Blueprint& bp, const std::string& root, const std::string& date_type,
                                  const CalendarLink& link, ComputePaths& paths) {
  auto src = resolve_link_source(bp, root, link);
  if (!src.ok()) return std::move(src).failure();
  if (src->skip) return {};
  auto cols = find_link_columns(src->in->header(), src->key_column, link.date_col);
  if (!cols.ok()) return std::move(cols).failure();
  auto rel = output_path_for(paths, {OutputKind::CalendarLinkTable, {link.from, date_type, link.edge}});
  if (!rel.ok()) return std::move(rel).failure();
  auto out = CsvOut::stage(spec_input_path(root, *rel), "calendar link");
  if (!out.ok()) return std::move(out).failure();
  // Keeps the two column names apart when the source key is itself called `iso`, as it is for
  // calendar types.
  const std::string second = src->key_column == "iso" ? "date_iso" : "iso";
  auto wrote = (*out)->record({src->key_column, second});
  if (!wrote.ok()) return fail_text("calendar link: write header: " + wrote.message());
  std::vector<std::string> fields;
  while (true) {
    auto got = src->in->next(fields, "calendar link: row");
    if (!got.ok()) return std::move(got).failure();
    if (!*got) break;
    // A row shorter than the header reads as empty text instead of running past its end.
    const std::string key = cols->first < fields.size() ? fields[cols->first] : std::string();
    const std::string date = cols->second < fields.size() ? fields[cols->second] : std::string();
    const ExprValue v = typed_cell_value(date, src->date_hint);
    // Rows without a date-shaped text value are left out without an error, so they simply get no
    // edge.
    if (v.kind != ExprValue::Kind::Text || v.s.size() < 10 || v.s[4] != '-' || v.s[7] != '-') continue;
    bool shaped = true;
    for (std::size_t k = 0; k < 10; ++k)
      if (!((v.s[k] >= '0' && v.s[k] <= '9') || v.s[k] == '-')) shaped = false;
    if (!shaped) continue;
    // Only the first ten characters are kept, so a text value of `2024-05-17T08:30` links to the
    // day `2024-05-17`.
    auto ok = (*out)->record({key, v.s.substr(0, 10)});
    if (!ok.ok()) return fail_text("calendar link: write row: " + ok.message());
  }
  auto published = (*out)->publish();
  if (!published.ok()) return published;
  // Looked up by name only now, once the table is published, so the edge goes onto the spec
  // currently in the blueprint.
  NodeSpec* spec = find_node_spec(bp, link.from);
  if (spec == nullptr) return fail_text("calendar link source spec disappeared between resolve and mutate");
  ordered_put(spec->connections.junction_edges, link.edge,
              junction_edge_spec(*rel, src->key_column, date_type, second));
  return {};
}

// Describes one coarser calendar type; key_of maps an ISO day to the key of the month or quarter
// that contains it.
struct Level {
  std::string type;
  std::string key_column;
  std::string (*key_of)(std::string_view);
};

// Writes the level's node table and the day-to-level junction table, declares the level type, and
// returns the edge for the caller to attach to the date type.
MessageOr<JunctionEdge> write_hierarchy_level(const Level& level, const std::set<std::string>& new_keys,
                                              const std::string& date_type, const std::string& edge, std::int64_t first,
                                              std::int64_t last, Blueprint& bp, const std::string& root,
                                              ComputePaths& paths) {
  // The level table is shared by all calendars of a run and rewritten as a whole, so the keys of
  // earlier calendars are merged in. After one calendar for 2023, another for 2024 writes 24
  // months; without the merge the first calendar's edges would point at missing nodes.
  std::set<std::string> keys = new_keys;
  if (auto it = paths.hierarchy.find(level.type); it != paths.hierarchy.end())
    keys.insert(it->second.second.begin(), it->second.second.end());
  auto table_rel = output_path_for(paths, {OutputKind::CalendarTable, {level.type}});
  if (!table_rel.ok()) return std::move(table_rel).failure();
  auto table = CsvOut::stage(spec_input_path(root, *table_rel), "calendar");
  if (!table.ok()) return std::move(table).failure();
  auto wrote = (*table)->record({level.key_column});
  if (!wrote.ok()) return fail_text("calendar: write hier header: " + wrote.message());
  for (const auto& k : keys) {
    auto ok = (*table)->record({k});
    if (!ok.ok()) return fail_text("calendar: write hier row: " + ok.message());
  }
  auto published = (*table)->publish();
  if (!published.ok()) return std::move(published).failure();
  auto junction_rel = output_path_for(paths, {OutputKind::CalendarHierarchy, {date_type, level.type, edge}});
  if (!junction_rel.ok()) return std::move(junction_rel).failure();
  auto junction = CsvOut::stage(spec_input_path(root, *junction_rel), "calendar");
  if (!junction.ok()) return std::move(junction).failure();
  wrote = (*junction)->record({"iso", level.key_column});
  if (!wrote.ok()) return fail_text("calendar: write hier junction header: " + wrote.message());
  // One row per day of this calendar alone, both ends included; earlier calendars keep their links
  // in tables of their own.
  for (std::int64_t d = first; d <= last; ++d) {
    const std::string iso = iso_of(d);
    auto ok = (*junction)->record({iso, level.key_of(iso)});
    if (!ok.ok()) return fail_text("calendar: write hier junction row: " + ok.message());
  }
  published = (*junction)->publish();
  if (!published.ok()) return std::move(published).failure();
  NodeSpec spec;
  spec.csv = *table_rel;
  spec.pk = level.key_column;
  spec.title = level.key_column;
  ordered_put(bp.nodes, level.type, std::move(spec));
  // Remembers the merged keys for the next calendar, and marks the type as generated, which
  // calendar_step checks before it lets a level be rewritten.
  paths.hierarchy[level.type] = {level.key_column, std::move(keys)};
  return junction_edge_spec(*junction_rel, "iso", level.type, level.key_column);
}

}  // namespace

// Validates the range, the levels and the links first, then writes the day table, the next-day
// table and the levels, and finally the links. Tables published before a late failure are not
// rolled back.
MessageOr<void> calendar_step(const CalendarOp& op, Blueprint& bp, const std::string& root, ComputePaths& paths) {
  if (op.in_year_edge)
    return fail_text(fmt::format(
        "calendar: 'in_year_edge' (requested '{}') is not implemented — no :Year nodes and no '{}' edges would be "
        "generated. Use 'in_month_edge' / 'in_quarter_edge', which are implemented, or group on the Date node's own "
        "'year' property (MATCH (d:{}) RETURN d.year).",
        *op.in_year_edge, *op.in_year_edge, op.type));
  auto start = parse_calendar_day(op.start);
  if (!start.ok()) return fail_text(fmt::format("calendar: invalid start '{}': {}", op.start, start.message()));
  auto end = parse_calendar_day(op.end);
  if (!end.ok()) return fail_text(fmt::format("calendar: invalid end '{}': {}", op.end, end.message()));
  // Equal dates are allowed and give a calendar of a single day.
  if (*end < *start) return fail_text(fmt::format("calendar: start ({}) must be <= end ({})", op.start, op.end));
  const Level month{"Month", "month_iso", month_iso_of};
  const Level quarter{"Quarter", "quarter_iso", quarter_iso_of};
  std::vector<std::pair<const Level*, std::string>> levels;
  if (op.in_month_edge) levels.emplace_back(&month, *op.in_month_edge);
  if (op.in_quarter_edge) levels.emplace_back(&quarter, *op.in_quarter_edge);
  for (const auto& [level, edge] : levels) {
    // Both would be declared under the same name, and one would replace the other.
    if (op.type == level->type)
      return fail_text(fmt::format("calendar: date type '{}' collides with its requested hierarchy type", op.type));
    const NodeSpec* existing = find_node_spec(bp, level->type);
    if (existing == nullptr) continue;
    auto registered = paths.hierarchy.find(level->type);
    auto table_rel = output_path_for(paths, {OutputKind::CalendarTable, {level->type}});
    if (!table_rel.ok()) return std::move(table_rel).failure();
    // An existing Month or Quarter type may be rewritten only if an earlier calendar registered it
    // and nothing was added to it since. Otherwise a type declared by the user would be
    // overwritten.
    if (registered == paths.hierarchy.end() || !is_calendar_level_spec(*existing, *table_rel, registered->second.first))
      return fail_text(
          fmt::format("calendar: hierarchy type '{}' collides with an existing unrelated type", level->type));
  }
  auto links = check_links(bp, root, op);
  if (!links.ok()) return links;
  const fs::path computed = fs::path(root.empty() ? "." : root) / "computed";
  std::error_code ec;
  // A directory that already exists is not an error here, so repeated runs pass.
  fs::create_directories(computed, ec);
  if (ec) return fail_text(fmt::format("calendar: create {}: {}", computed.string(), ec.message()));

  auto date_rel = output_path_for(paths, {OutputKind::CalendarTable, {op.type}});
  if (!date_rel.ok()) return std::move(date_rel).failure();
  auto dates = CsvOut::stage(spec_input_path(root, *date_rel), "calendar");
  if (!dates.ok()) return std::move(dates).failure();
  auto wrote = (*dates)->record({"iso", "year", "month", "day", "quarter", "weekday"});
  if (!wrote.ok()) return fail_text("calendar: write Date header: " + wrote.message());
  std::set<std::string> month_keys, quarter_keys;
  for (std::int64_t d = *start; d <= *end; ++d) {
    const CivilDate c = civil_from_days(d);
    const std::string iso = iso_of(d);
    auto ok = (*dates)->record({iso, std::to_string(c.year), std::to_string(c.month), std::to_string(c.day),
                                std::to_string((c.month - 1) / 3 + 1), std::string(weekday_name(d))});
    if (!ok.ok()) return fail_text("calendar: write Date row: " + ok.message());
    // The sets reduce the days to distinct keys: the 31 days of January add a single month key.
    month_keys.insert(month_iso_of(iso));
    quarter_keys.insert(quarter_iso_of(iso));
  }
  auto published = (*dates)->publish();
  if (!published.ok()) return fail_text("calendar: flush Date: " + published.message());

  auto next_rel = output_path_for(paths, {OutputKind::CalendarNext, {op.type, op.next_edge}});
  if (!next_rel.ok()) return std::move(next_rel).failure();
  auto next = CsvOut::stage(spec_input_path(root, *next_rel), "calendar");
  if (!next.ok()) return std::move(next).failure();
  wrote = (*next)->record({"iso", "next_iso"});
  if (!wrote.ok()) return fail_text("calendar: write NEXT_DAY header: " + wrote.message());
  // Stops before the last day, which has no successor in the range: N days give N - 1 rows, and a
  // single day leaves only the header.
  for (std::int64_t d = *start; d < *end; ++d) {
    auto ok = (*next)->record({iso_of(d), iso_of(d + 1)});
    if (!ok.ok()) return fail_text("calendar: write NEXT_DAY row: " + ok.message());
  }
  published = (*next)->publish();
  if (!published.ok()) return fail_text("calendar: flush NEXT_DAY: " + published.message());

  NodeSpec spec;
  spec.csv = *date_rel;
  spec.pk = "iso";
  spec.title = "iso";
  spec.properties = {{"year", "int"}, {"month", "int"}, {"day", "int"}, {"quarter", "int"}, {"weekday", "string"}};
  ordered_put(spec.connections.junction_edges, op.next_edge, junction_edge_spec(*next_rel, "iso", op.type, "next_iso"));
  for (const auto& [level, edge] : levels) {
    // Levels are told apart by address, which works because `levels` stores pointers to the two
    // locals above.
    auto junction = write_hierarchy_level(*level, level == &month ? month_keys : quarter_keys, op.type, edge, *start,
                                          *end, bp, root, paths);
    if (!junction.ok()) return std::move(junction).failure();
    ordered_put(spec.connections.junction_edges, edge, std::move(*junction));
  }
  // Must come before the links, since a link may start from the date type itself and
  // run_calendar_link looks its source up in the blueprint.
  ordered_put(bp.nodes, op.type, std::move(spec));
  for (const auto& link : op.links) {
    auto ok = run_calendar_link(bp, root, op.type, link, paths);
    if (!ok.ok()) return ok;
  }
  return {};
}

}  // namespace tessel::blueprint::compute
