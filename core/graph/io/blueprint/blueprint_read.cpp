// Reading a blueprint document: one pass over the text as a generic JSON
// value (syntax, depth, trailing characters), then a second pass into the
// records, member by member, with the fixed messages of a record reader
// ("duplicate field", "missing field", "invalid type: ..., expected ...").
#include <array>
#include <functional>

#include <fmt/format.h>

#include "graph/io/blueprint/blueprint_spec.h"
#include "graph/schema/json_cursor.h"

namespace tessel::blueprint {

// DocReader below does not consult these lists; it has its own tables with the same keys. A key
// added to a record has to be added in both places.
const std::vector<std::string> kTopLevelKeys = {"settings", "files", "nodes", "compute", "ontology"};
const std::vector<std::string> kSettingsKeys = {
    "input_root", "root",     "output_path", "output_file",         "output",
    "auto_purge", "manifest", "strict",      "on_missing_endpoint", "valid_time_default"};
const std::vector<std::string> kNodeSpecKeys = {"csv",         "file",       "pk",         "title",   "parent",
                                                "parent_fk",   "properties", "labels",     "skipped", "filter",
                                                "connections", "sub_nodes",  "timeseries", "temporal"};
const std::vector<std::string> kTimeseriesKeys = {"time_key", "channels", "resolution", "units"};
const std::vector<std::string> kFkEdgeKeys = {"target", "fk",       "properties",         "property_types",
                                              "rename", "temporal", "on_missing_endpoint"};
const std::vector<std::string> kJunctionEdgeKeys = {
    "csv",        "file",           "source_fk", "target",   "target_type_column", "target_fk",
    "properties", "property_types", "rename",    "temporal", "distinct",           "on_missing_endpoint"};

std::string_view compute_op_word(const ComputeOp& op) {
  // The order has to match the alternatives of ComputeOp, since the variant's index picks the
  // word. op_tag, op_of_tag, variant_fields and op_field rely on the same numbering.
  static constexpr std::array<std::string_view, 5> words = {"derive", "filter", "chain", "calendar", "aggregate"};
  return words[op.index()];
}

// Matches the exact lower-case words; "Drop" gives nullopt, and the caller words the error.
std::optional<MissingEndpointMode> parse_missing_endpoint_mode(std::string_view word) {
  if (word == "auto") return MissingEndpointMode::Auto;
  if (word == "vivify") return MissingEndpointMode::Vivify;
  if (word == "drop") return MissingEndpointMode::Drop;
  if (word == "error") return MissingEndpointMode::Error;
  return std::nullopt;
}

namespace {

using json_read::Fail;
using json_read::JsonReader;
using json_read::Read;

// One declared key: its name as written and the slot it fills (aliases share
// a slot; the slot's first name is the one duplicate messages use).
struct Key {
  // A view, so the text behind it must outlive the table; the tables here use string literals or
  // the static names of variant_fields.
  std::string_view name;
  int slot;
};

// Recursive descent over one document, with a method per record or value form. Each method starts
// at the next value of the shared reader, consumes that value and returns either a result or the
// first error, which callers hand up at once. `depth` is the nesting level of the value being
// read; containers read their children at depth + 1 and refuse to open beyond the limit, which
// also bounds the recursion. Several methods peek at the first character to choose between the
// forms a value may take.
class DocReader {
 public:
  explicit DocReader(std::string_view text) : text_(text), r_(text) {}
  JsonReader& r() { return r_; }

  // The raw text of the next value.
  Read<JsonText> raw_value(int depth) {
    // White space is passed before the start is noted, so the captured text begins with the value
    // itself.
    r_.skip_ws();
    const std::size_t start = r_.pos();
    auto skipped = r_.skip_value(depth);
    if (!skipped) return Fail{std::move(skipped).error()};
    return JsonText(text_.substr(start, r_.pos() - start));
  }

  // An object of declared keys; unknown keys go to `extra` (or are skipped
  // when it is null, or refused through `unknown` when that is set).
  Read<bool> object(int depth, std::string_view expected, const std::vector<Key>& keys,
                    const std::function<Read<bool>(int slot, int depth)>& member, ExtraMap* extra,
                    const std::function<std::string(std::string_view)>& unknown = {}) {
    if (r_.peek() != '{') return r_.invalid_type(depth, expected);
    if (depth + 1 > json_read::kMaxNesting) return r_.fail_at("recursion limit exceeded", r_.pos());
    r_.consume('{');
    // Indexed by slot. Aliases share a slot, so there are never more slots than keys and this size
    // is enough.
    std::vector<bool> seen(keys.size() + 1, false);
    if (r_.consume('}')) return true;
    while (true) {
      auto key = r_.string();
      if (!key) return Fail{std::move(key).error()};
      const Key* found = nullptr;
      for (const Key& k : keys)
        if (k.name == *key) found = &k;
      if (found != nullptr) {
        // Tracked by slot rather than by name, so an alias collides with its main name: "root"
        // after "input_root" fails with "duplicate field `input_root`". The table is searched from
        // the front for the name to report, which is why the preferred name has to come first
        // among its aliases.
        if (seen[static_cast<std::size_t>(found->slot)]) {
          std::string_view main = found->name;
          for (const Key& k : keys) {
            if (k.slot == found->slot) {
              main = k.name;
              break;
            }
          }
          return r_.fail(fmt::format("duplicate field `{}`", main));
        }
        seen[static_cast<std::size_t>(found->slot)] = true;
      } else if (unknown) {
        // Refused as soon as the key is read, before its value is looked at.
        return r_.fail(unknown(*key));
      }
      if (!r_.consume(':')) return r_.fail_at(fmt::format("expected `:`, found {}", r_.found_char()), r_.pos());
      if (found != nullptr) {
        // The callback must consume exactly one value, because the separator is expected right
        // after it. Its error is passed on unchanged.
        auto ok = member(found->slot, depth + 1);
        if (!ok) return ok;
      } else if (extra != nullptr) {
        auto raw = raw_value(depth + 1);
        if (!raw) return Fail{std::move(raw).error()};
        ordered_put(*extra, std::move(*key), std::move(*raw));
      } else {
        auto skipped = r_.skip_value(depth + 1);
        if (!skipped) return skipped;
      }
      if (r_.consume(',')) continue;
      if (r_.consume('}')) return true;
      return r_.fail_at(fmt::format("expected `,` or `}}`, found {}", r_.found_char()), r_.pos());
    }
  }

  // A name-keyed object whose values `value` reads.
  template <class V>
  Read<bool> named(int depth, OrderedMap<V>& out, const std::function<Read<V>(int depth)>& value) {
    // Unlike object, this keeps no record of the names seen: a repeated name is read in full again
    // and handed to ordered_put a second time. `out` is not cleared first, so entries it already
    // holds stay.
    if (r_.peek() != '{') return r_.invalid_type(depth, "a map");
    if (depth + 1 > json_read::kMaxNesting) return r_.fail_at("recursion limit exceeded", r_.pos());
    r_.consume('{');
    if (r_.consume('}')) return true;
    while (true) {
      auto key = r_.string();
      if (!key) return Fail{std::move(key).error()};
      if (!r_.consume(':')) return r_.fail_at(fmt::format("expected `:`, found {}", r_.found_char()), r_.pos());
      auto v = value(depth + 1);
      if (!v) return Fail{std::move(v).error()};
      ordered_put(out, std::move(*key), std::move(*v));
      if (r_.consume(',')) continue;
      if (r_.consume('}')) return true;
      return r_.fail_at(fmt::format("expected `,` or `}}`, found {}", r_.found_char()), r_.pos());
    }
  }

  Read<bool> string_map(int depth, OrderedMap<std::string>& out) {
    return named<std::string>(depth, out, [&](int d) { return json_read::read_string(r_, d); });
  }

  Read<bool> opt_string(int depth, std::optional<std::string>& out) {
    return json_read::into(out, [&] { return json_read::read_optional_string(r_, depth); });
  }
  Read<bool> string(int depth, std::string& out) {
    return json_read::into(out, [&] { return json_read::read_string(r_, depth); });
  }
  Read<bool> string_list(int depth, std::vector<std::string>& out) {
    return json_read::into(out, [&] { return json_read::read_string_list(r_, depth); });
  }
  Read<bool> boolean(int depth, bool& out) {
    return json_read::into(out, [&] { return json_read::read_bool(r_, depth); });
  }

  Read<bool> null_literal() {
    auto n = r_.literal("null");
    if (!n) return Fail{std::move(n).error()};
    return true;
  }

  // An explicit null clears the setting, just as if the key were absent. Other values must be
  // strings, and a string outside the four words fails with the list of allowed ones.
  Read<bool> mode(int depth, std::optional<MissingEndpointMode>& out) {
    if (r_.peek() == 'n') {
      out.reset();
      return null_literal();
    }
    auto word = json_read::read_string(r_, depth);
    if (!word) return Fail{std::move(word).error()};
    out = parse_missing_endpoint_mode(*word);
    if (!out)
      return r_.fail(fmt::format("invalid on_missing_endpoint '{}': expected one of auto, vivify, drop, error", *word));
    return true;
  }

  // An untagged form: the value is consumed, then the fixed message.
  Read<bool> untagged(int depth, std::string_view name) {
    // Skipping first means that an error inside the value itself is reported in preference to the
    // general message, and that the message is raised with the reader past the value.
    auto skipped = r_.skip_value(depth);
    if (!skipped) return skipped;
    return r_.fail(fmt::format("data did not match any variant of untagged enum {}", name));
  }

  // A string list inside an untagged form: a non-string element fails the
  // whole form.
  Read<bool> untagged_string_list(int depth, std::string_view name, std::vector<std::string>& out) {
    if (depth + 1 > json_read::kMaxNesting) return r_.fail_at("recursion limit exceeded", r_.pos());
    r_.consume('[');
    if (r_.consume(']')) return true;
    while (true) {
      // One element of another kind spoils the form. For ["a", 1, "b"] the loop stores "a", meets
      // 1, skips it and "b", closes the array and then fails with the message for the whole form,
      // not one about the number. Strings already stored remain in `out`, so callers must not use
      // it after a failure.
      if (r_.peek() != '"') {
        auto skipped = r_.skip_value(depth + 1);
        if (!skipped) return skipped;
        while (r_.consume(',')) {
          auto more = r_.skip_value(depth + 1);
          if (!more) return more;
        }
        r_.consume(']');
        return r_.fail(fmt::format("data did not match any variant of untagged enum {}", name));
      }
      auto s = r_.string();
      if (!s) return Fail{std::move(s).error()};
      out.push_back(std::move(*s));
      if (r_.consume(',')) continue;
      if (r_.consume(']')) return true;
      return r_.fail_at(fmt::format("expected `,` or `]`, found {}", r_.found_char()), r_.pos());
    }
  }

  Read<bool> strict(int depth, std::optional<StrictSetting>& out) {
    // Null, a boolean and a list of strings are the accepted forms, told apart by their first
    // character. A single string is not a short form of a list here; like a number or an object,
    // it ends in the untagged failure.
    const char c = r_.peek();
    if (c == 'n') {
      out.reset();
      return null_literal();
    }
    if (c == 't' || c == 'f') {
      bool b = false;
      auto ok = boolean(depth, b);
      if (!ok) return ok;
      out = b;
      return true;
    }
    if (c == '[') {
      std::vector<std::string> names;
      auto ok = untagged_string_list(depth, "StrictSetting", names);
      if (!ok) return ok;
      out = std::move(names);
      return true;
    }
    return untagged(depth, "StrictSetting");
  }

  Read<bool> one_or_many(int depth, std::vector<std::string>& out) {
    // "A" and ["A"] give the same list of one. An empty array is accepted and leaves the list
    // empty.
    out.clear();
    const char c = r_.peek();
    if (c == '"') return string_list_of_one(out);
    if (c == '[') return untagged_string_list(depth, "OneOrMany", out);
    return untagged(depth, "OneOrMany");
  }
  Read<bool> string_list_of_one(std::vector<std::string>& out) {
    auto s = r_.string();
    if (!s) return Fail{std::move(s).error()};
    out.push_back(std::move(*s));
    return true;
  }

  Read<bool> time_key(int depth, TimeKey& out) {
    // A string names a single column, an object maps part names to columns. Both end up in the
    // same TimeKey, in `column` or in `parts`.
    const char c = r_.peek();
    if (c == '"') {
      auto s = r_.string();
      if (!s) return Fail{std::move(s).error()};
      out.column = std::move(*s);
      return true;
    }
    if (c != '{') return untagged(depth, "TimeKey");
    // An object whose values are all strings; anything else is no TimeKey.
    r_.skip_ws();
    const std::size_t start = r_.pos();
    // Moves the main reader past the whole object whether or not it fits, so the second look can
    // be taken on the slice alone.
    auto raw = raw_value(depth);
    if (!raw) return Fail{std::move(raw).error()};
    OrderedMap<std::string> parts;
    // A separate reader parses the slice at the same depth, so the nesting limit still applies.
    // Its own error is dropped for the fixed message, since its positions would count from the
    // start of the slice and not of the document. {"year": "y"} is accepted, {"year": 1} is not.
    DocReader sub(text_.substr(start, r_.pos() - start));
    auto ok = sub.string_map(depth, parts);
    if (!ok) return r_.fail("data did not match any variant of untagged enum TimeKey");
    out.parts = std::move(parts);
    return true;
  }

  Read<bool> temporal(int depth, std::optional<TemporalSpec>& out) {
    const char c = r_.peek();
    if (c == 'n') {
      out.reset();
      return null_literal();
    }
    // Filled locally and moved to `out` at the end, so a record that fails halfway leaves the
    // target untouched.
    TemporalSpec t;
    if (c == '[') {
      if (depth + 1 > json_read::kMaxNesting) return r_.fail_at("recursion limit exceeded", r_.pos());
      r_.consume('[');
      std::size_t count = 0;
      if (!r_.consume(']')) {
        while (true) {
          // The array form is positional: from, to, convention, empty_when. A fifth element is
          // refused where it starts, before it is read.
          if (count >= 4) {
            r_.skip_ws();
            return r_.fail_at("trailing characters", r_.pos());
          }
          Read<bool> ok = count == 0   ? string(depth + 1, t.from)
                          : count == 1 ? string(depth + 1, t.to)
                          : count == 2 ? opt_string(depth + 1, t.convention)
                                       : opt_string(depth + 1, t.empty_when);
          if (!ok) return ok;
          ++count;
          if (r_.consume(',')) continue;
          if (r_.consume(']')) break;
          return r_.fail_at(fmt::format("expected `,` or `]`, found {}", r_.found_char()), r_.pos());
        }
      }
      // The last two fields may be left off: ["a", "b"] is complete, while ["a"] fails with
      // "invalid length 1".
      if (count < 2)
        return r_.fail(fmt::format("invalid length {}, expected struct TemporalSpec with 4 elements", count));
      out = std::move(t);
      return true;
    }
    // Duplicates are caught inside object; this second record of slots serves to find required
    // keys that never appeared. A value that is no object is refused there too.
    std::vector<bool> seen(4, false);
    static const std::vector<Key> keys = {{"from", 0}, {"to", 1}, {"convention", 2}, {"empty_when", 3}};
    auto ok = object(
        depth, "struct TemporalSpec", keys,
        [&](int slot, int d) -> Read<bool> {
          seen[static_cast<std::size_t>(slot)] = true;
          switch (slot) {
            case 0: return string(d, t.from);
            case 1: return string(d, t.to);
            case 2: return opt_string(d, t.convention);
            default: return opt_string(d, t.empty_when);
          }
        },
        nullptr,
        [](std::string_view key) {
          // The other records here keep or skip unknown keys; this one refuses them, so a misspelt
          // optional field can't pass unnoticed.
          return fmt::format("unknown field `{}`, expected one of `from`, `to`, `convention`, `empty_when`", key);
        });
    if (!ok) return ok;
    if (!seen[0]) return r_.fail("missing field `from`");
    if (!seen[1]) return r_.fail("missing field `to`");
    out = std::move(t);
    return true;
  }

  Read<FkEdge> fk_edge(int depth) {
    FkEdge e;
    // Marks which keys were present, whatever their value: an empty string for `target` satisfies
    // the check below, a missing key does not. If both required keys are absent, `target` is the
    // one reported.
    std::vector<bool> seen(7, false);
    static const std::vector<Key> keys = {
        {"target", 0}, {"fk", 1},       {"properties", 2},         {"property_types", 3},
        {"rename", 4}, {"temporal", 5}, {"on_missing_endpoint", 6}};
    auto ok = object(
        depth, "struct FkEdge", keys,
        [&](int slot, int d) -> Read<bool> {
          seen[static_cast<std::size_t>(slot)] = true;
          switch (slot) {
            case 0: return string(d, e.target);
            case 1: return string(d, e.fk);
            case 2: return string_list(d, e.properties);
            case 3: return string_map(d, e.property_types);
            case 4: return string_map(d, e.rename);
            case 5: return temporal(d, e.temporal);
            default: return mode(d, e.on_missing_endpoint);
          }
        },
        &e.extra);
    if (!ok) return Fail{std::move(ok).error()};
    if (!seen[0]) return r_.fail("missing field `target`");
    if (!seen[1]) return r_.fail("missing field `fk`");
    return e;
  }

  Read<JunctionEdge> junction_edge(int depth) {
    JunctionEdge e;
    // Numbered like the key table below; the checks after the read use 2, 3 and 5 for `source_fk`,
    // `target` and `target_fk`. Inserting a key in the middle means renumbering the table, the
    // switch and these checks together.
    std::vector<bool> seen(12, false);
    static const std::vector<Key> keys = {{"csv", 0},
                                          {"file", 1},
                                          {"source_fk", 2},
                                          {"target", 3},
                                          {"target_type_column", 4},
                                          {"target_fk", 5},
                                          {"properties", 6},
                                          {"property_types", 7},
                                          {"rename", 8},
                                          {"temporal", 9},
                                          {"distinct", 10},
                                          {"on_missing_endpoint", 11}};
    auto ok = object(
        depth, "struct JunctionEdge", keys,
        [&](int slot, int d) -> Read<bool> {
          seen[static_cast<std::size_t>(slot)] = true;
          switch (slot) {
            // `csv` and `file` have slots of their own, so both may be given without a duplicate
            // error, and neither is required at this stage.
            case 0: return opt_string(d, e.csv);
            case 1: return opt_string(d, e.file);
            case 2: return string(d, e.source_fk);
            case 3: return one_or_many(d, e.target);
            case 4: return opt_string(d, e.target_type_column);
            case 5: return string(d, e.target_fk);
            case 6: return string_list(d, e.properties);
            case 7: return string_map(d, e.property_types);
            case 8: return string_map(d, e.rename);
            case 9: return temporal(d, e.temporal);
            case 10: return boolean(d, e.distinct);
            default: return mode(d, e.on_missing_endpoint);
          }
        },
        &e.extra);
    if (!ok) return Fail{std::move(ok).error()};
    if (!seen[2]) return r_.fail("missing field `source_fk`");
    if (!seen[3]) return r_.fail("missing field `target`");
    if (!seen[5]) return r_.fail("missing field `target_fk`");
    return e;
  }

  Read<bool> fk_map(int depth, OrderedMap<FkEdge>& out) {
    return named<FkEdge>(depth, out, [&](int d) { return fk_edge(d); });
  }
  Read<bool> junction_map(int depth, OrderedMap<JunctionEdge>& out) {
    return named<JunctionEdge>(depth, out, [&](int d) { return junction_edge(d); });
  }

  Read<bool> connections(int depth, Connections& out) {
    // Either an object with named maps or an array holding the foreign-key map and then the
    // junction map. The array may stop early: [] leaves both maps as they were and one element
    // fills the foreign-key edges alone. A third element fails with "trailing characters".
    const char c = r_.peek();
    if (c == '[') {
      if (depth + 1 > json_read::kMaxNesting) return r_.fail_at("recursion limit exceeded", r_.pos());
      r_.consume('[');
      std::size_t count = 0;
      if (r_.consume(']')) return true;
      while (true) {
        if (count >= 2) {
          r_.skip_ws();
          return r_.fail_at("trailing characters", r_.pos());
        }
        auto ok = count == 0 ? fk_map(depth + 1, out.fk_edges) : junction_map(depth + 1, out.junction_edges);
        if (!ok) return ok;
        ++count;
        if (r_.consume(',')) continue;
        if (r_.consume(']')) return true;
        return r_.fail_at(fmt::format("expected `,` or `]`, found {}", r_.found_char()), r_.pos());
      }
    }
    // With no place for extras and no refusal function, object skips unknown keys here without
    // keeping them.
    static const std::vector<Key> keys = {{"fk_edges", 0}, {"junction_edges", 1}};
    return object(
        depth, "struct Connections", keys,
        [&](int slot, int d) { return slot == 0 ? fk_map(d, out.fk_edges) : junction_map(d, out.junction_edges); },
        nullptr);
  }

  Read<TimeseriesSpec> timeseries(int depth) {
    TimeseriesSpec t;
    // `time_key` is the one required member, so a single flag does the work of the slot vector
    // used by the edge records.
    bool has_key = false;
    static const std::vector<Key> keys = {{"time_key", 0}, {"channels", 1}, {"resolution", 2}, {"units", 3}};
    auto ok = object(
        depth, "struct TimeseriesSpec", keys,
        [&](int slot, int d) -> Read<bool> {
          switch (slot) {
            // The flag is set before the value is read; that is harmless, as a failing read ends
            // the whole record anyway.
            case 0: has_key = true; return time_key(d, t.time_key);
            case 1: return string_map(d, t.channels);
            case 2: return opt_string(d, t.resolution);
            default: return string_map(d, t.units);
          }
        },
        &t.extra);
    if (!ok) return Fail{std::move(ok).error()};
    if (!has_key) return r_.fail("missing field `time_key`");
    return t;
  }

  Read<NodeSpec> node_spec(int depth) {
    NodeSpec n;
    // None of these keys is required, so an empty object gives a NodeSpec with its defaults.
    // Unknown keys are kept as raw text in `extra`.
    static const std::vector<Key> keys = {{"csv", 0},         {"file", 1},      {"pk", 2},           {"title", 3},
                                          {"parent", 4},      {"parent_fk", 5}, {"properties", 6},   {"labels", 7},
                                          {"skipped", 8},     {"filter", 9},    {"connections", 10}, {"sub_nodes", 11},
                                          {"timeseries", 12}, {"temporal", 13}};
    auto ok = object(
        depth, "struct NodeSpec", keys,
        [&](int slot, int d) -> Read<bool> {
          switch (slot) {
            case 0: return opt_string(d, n.csv);
            case 1: return opt_string(d, n.file);
            case 2: return opt_string(d, n.pk);
            case 3: return opt_string(d, n.title);
            case 4: return opt_string(d, n.parent);
            case 5: return opt_string(d, n.parent_fk);
            case 6: return string_map(d, n.properties);
            case 7: return string_list(d, n.labels);
            case 8: return string_list(d, n.skipped);
            // Filter conditions may be JSON of any kind, so each is stored as its source text and
            // not interpreted here.
            case 9: return named<JsonText>(d, n.filter, [&](int dd) { return raw_value(dd); });
            case 10: return connections(d, n.connections);
            // Child nodes have the full shape of a node and may nest further. Each level adds to
            // the depth, so the nesting limit stops the recursion.
            case 11: return named<NodeSpec>(d, n.sub_nodes, [&](int dd) { return node_spec(dd); });
            case 12:
              // An explicit null clears the section; otherwise the value has to be a complete
              // record with its own required key.
              if (r_.peek() == 'n') {
                n.timeseries.reset();
                return null_literal();
              }
              return json_read::into(n.timeseries, [&] { return timeseries(d); });
            default: return temporal(d, n.temporal);
          }
        },
        &n.extra);
    if (!ok) return Fail{std::move(ok).error()};
    return n;
  }

  Read<FileSpec> file_spec(int depth) {
    FileSpec f;
    if (r_.peek() == '[') return r_.invalid_type(depth, "struct FileSpec");
    static const std::vector<Key> keys = {{"path", 0}, {"format", 1}};
    // `path` accepts null, while `format` must be a string if it is given. Neither has to be
    // present.
    auto ok = object(
        depth, "struct FileSpec", keys,
        [&](int slot, int d) { return slot == 0 ? opt_string(d, f.path) : string(d, f.format); }, &f.extra);
    if (!ok) return Fail{std::move(ok).error()};
    return f;
  }

  Read<bool> settings(int depth, Settings& s) {
    if (r_.peek() == '[') return r_.invalid_type(depth, "struct Settings");
    // Slots 0 and 2 have two names each. "output_file" and "output" fill the same field, so a
    // document with both fails with "duplicate field `output_file`" instead of letting one of them
    // win.
    static const std::vector<Key> keys = {
        {"input_root", 0}, {"root", 0},     {"output_path", 1}, {"output_file", 2},         {"output", 2},
        {"auto_purge", 3}, {"manifest", 4}, {"strict", 5},      {"on_missing_endpoint", 6}, {"valid_time_default", 7}};
    return object(
        depth, "struct Settings", keys,
        [&](int slot, int d) -> Read<bool> {
          switch (slot) {
            case 0: return opt_string(d, s.input_root);
            case 1: return opt_string(d, s.output_path);
            case 2: return opt_string(d, s.output_file);
            case 3: return boolean(d, s.auto_purge);
            case 4: return opt_string(d, s.manifest);
            case 5: return strict(d, s.strict);
            case 6: return mode(d, s.on_missing_endpoint);
            default: return opt_string(d, s.valid_time_default);
          }
        },
        &s.extra);
  }

  // ---- compute operations ----

  // The tag word of an operation: a string naming one of the five variants.
  Read<int> op_tag(int depth) {
    // The position in this list is the tag that op_of_tag and variant_fields take, so "chain"
    // yields 2. Reordering the words would make the reader build a different operation.
    static const std::vector<std::string_view> words = {"derive", "filter", "chain", "calendar", "aggregate"};
    if (r_.peek() != '"') return r_.invalid_type(depth, "variant identifier");
    auto word = r_.string();
    if (!word) return Fail{std::move(word).error()};
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == *word) return static_cast<int>(i);
    return r_.fail(fmt::format(
        "unknown variant `{}`, expected one of `derive`, `filter`, `chain`, `calendar`, `aggregate`", *word));
  }

  // A CalendarLink or an AggregateEdge: three strings, as an object or an
  // array in declaration order.
  Read<bool> three_strings(int depth, std::string_view record, const std::array<std::string_view, 3>& names,
                           const std::array<std::string*, 3>& out) {
    // `names` and `out` run in parallel: the first name belongs to the first target string. The
    // array form goes by position alone and the object form by name, so both fill the same
    // targets.
    const char c = r_.peek();
    if (c == '[') {
      if (depth + 1 > json_read::kMaxNesting) return r_.fail_at("recursion limit exceeded", r_.pos());
      r_.consume('[');
      std::size_t count = 0;
      if (!r_.consume(']')) {
        while (true) {
          if (count < 3) {
            auto ok = string(depth + 1, *out[count]);
            if (!ok) return ok;
          } else {
            // Surplus elements are still consumed and counted, so the message can give the real
            // length: five elements fail with "invalid length 5, expected 3 elements in sequence".
            auto skipped = r_.skip_value(depth + 1);
            if (!skipped) return skipped;
          }
          ++count;
          if (r_.consume(',')) continue;
          if (r_.consume(']')) break;
          return r_.fail_at(fmt::format("expected `,` or `]`, found {}", r_.found_char()), r_.pos());
        }
      }
      if (count < 3) return r_.fail(fmt::format("invalid length {}, expected {} with 3 elements", count, record));
      if (count > 3) return r_.fail(fmt::format("invalid length {}, expected 3 elements in sequence", count));
      return true;
    }
    if (c != '{') return r_.invalid_type(depth, record);
    std::array<bool, 3> seen{};
    // Built on each call, not static as elsewhere, because the names differ between the two
    // records that share this reader.
    const std::vector<Key> keys = {{names[0], 0}, {names[1], 1}, {names[2], 2}};
    auto ok = object(
        depth, record, keys,
        [&](int slot, int d) {
          seen[static_cast<std::size_t>(slot)] = true;
          return string(d, *out[static_cast<std::size_t>(slot)]);
        },
        nullptr);
    if (!ok) return ok;
    // All three are required, and the first one missing in declaration order is reported. Unknown
    // keys were skipped by object.
    for (std::size_t i = 0; i < 3; ++i)
      if (!seen[i]) return r_.fail(fmt::format("missing field `{}`", names[i]));
    return true;
  }

  // Reads an array of records into `out`, replacing what it held. `fill` gets the depth of the
  // element and a default-built item, and must consume one value; an item is appended only after
  // it was read without error.
  template <class T, class Fill>
  Read<bool> record_list(int depth, std::vector<T>& out, Fill fill) {
    if (r_.peek() != '[') return r_.invalid_type(depth, "a sequence");
    if (depth + 1 > json_read::kMaxNesting) return r_.fail_at("recursion limit exceeded", r_.pos());
    r_.consume('[');
    out.clear();
    if (r_.consume(']')) return true;
    while (true) {
      T item;
      auto ok = fill(depth + 1, item);
      if (!ok) return ok;
      out.push_back(std::move(item));
      if (r_.consume(',')) continue;
      if (r_.consume(']')) return true;
      return r_.fail_at(fmt::format("expected `,` or `]`, found {}", r_.found_char()), r_.pos());
    }
  }

  // The fields of each variant, in declaration order, and how many of them
  // (from the front) are required.
  struct VariantFields {
    std::vector<std::string_view> names;
    // Parallel to `names` and tested by index, because the required fields need not come first: a
    // calendar may omit `type` but needs `start` and `end`.
    std::vector<bool> required;
    std::string_view description;
  };
  static const VariantFields& variant_fields(int tag) {
    static const std::array<VariantFields, 5> all = {{
        {{"from", "set"}, {true, true}, "struct variant ComputeOp::Derive with 2 elements"},
        {{"from", "where", "into"}, {true, true, false}, "struct variant ComputeOp::Filter with 3 elements"},
        {{"from", "group_by", "order_by", "edge"},
         {true, true, true, true},
         "struct variant ComputeOp::Chain with 4 elements"},
        {{"type", "start", "end", "next_edge", "in_month_edge", "in_quarter_edge", "in_year_edge", "links"},
         {false, true, true, false, false, false, false, false},
         "struct variant ComputeOp::Calendar with 8 elements"},
        {{"from", "group_by", "into", "agg", "edges"},
         {true, true, true, true, false},
         "struct variant ComputeOp::Aggregate with 5 elements"},
    }};
    return all[static_cast<std::size_t>(tag)];
  }

  // Shared by the array and the object form: `slot` is the position of the field in
  // variant_fields, so the cases must keep that order. The fields that compute_op does not require
  // keep their defaults when this is never called for them. Null is accepted only by the
  // opt_string fields; `next_edge`, for example, may be left out but not set to null.
  Read<bool> op_field(ComputeOp& op, int slot, int d) {
    switch (op.index()) {
      case 0: {
        auto& o = std::get<DeriveOp>(op);
        return slot == 0 ? string(d, o.from) : string_map(d, o.set);
      }
      case 1: {
        auto& o = std::get<FilterOp>(op);
        return slot == 0 ? string(d, o.from) : slot == 1 ? string(d, o.where) : opt_string(d, o.into);
      }
      case 2: {
        auto& o = std::get<ChainOp>(op);
        switch (slot) {
          case 0: return string(d, o.from);
          case 1: return string_list(d, o.group_by);
          case 2: return string(d, o.order_by);
          default: return string(d, o.edge);
        }
      }
      case 3: {
        auto& o = std::get<CalendarOp>(op);
        switch (slot) {
          case 0: return string(d, o.type);
          case 1: return string(d, o.start);
          case 2: return string(d, o.end);
          case 3: return string(d, o.next_edge);
          case 4: return opt_string(d, o.in_month_edge);
          case 5: return opt_string(d, o.in_quarter_edge);
          case 6: return opt_string(d, o.in_year_edge);
          default:
            // The braces pair each key name with the member it fills, so the two lists have to
            // stay in step.
            return record_list(d, o.links, [&](int dd, CalendarLink& l) {
              return three_strings(dd, "struct CalendarLink", {"from", "date_col", "edge"},
                                   {&l.from, &l.date_col, &l.edge});
            });
        }
      }
      default: {
        auto& o = std::get<AggregateOp>(op);
        switch (slot) {
          case 0: return string(d, o.from);
          case 1: return string_list(d, o.group_by);
          case 2: return string(d, o.into);
          case 3: return string_map(d, o.agg);
          default:
            return record_list(d, o.edges, [&](int dd, AggregateEdge& e) {
              return three_strings(dd, "struct AggregateEdge", {"to", "fk", "edge"}, {&e.to, &e.fk, &e.edge});
            });
        }
      }
    }
  }

  // Gives the variant its alternative before any field is read, as op_field dispatches on the
  // index of the operation. The cases must therefore follow the order of the alternatives in
  // ComputeOp.
  static ComputeOp op_of_tag(int tag) {
    switch (tag) {
      case 0: return DeriveOp{};
      case 1: return FilterOp{};
      case 2: return ChainOp{};
      case 3: return CalendarOp{};
      default: return AggregateOp{};
    }
  }

  // An operation as an object (the `op` key anywhere; the other members are
  // read once the variant is known) or as an array (tag, then the fields).
  Read<ComputeOp> compute_op(int depth) {
    const char c = r_.peek();
    if (c == '[') {
      if (depth + 1 > json_read::kMaxNesting) return r_.fail_at("recursion limit exceeded", r_.pos());
      r_.consume('[');
      if (r_.consume(']')) return r_.fail("missing field `op`");
      // In the array form the tag has to come first, since it decides how each later element is
      // read.
      auto tag = op_tag(depth + 1);
      if (!tag) return Fail{std::move(tag).error()};
      ComputeOp op = op_of_tag(*tag);
      const VariantFields& fields = variant_fields(*tag);
      // `count` is the number of fields filled and stops at the number the variant has; `elements`
      // also counts the surplus. For a derive operation with three elements after the tag they end
      // at 2 and 3, which gives "invalid length 3, expected 2 elements in sequence".
      std::size_t count = 0;
      std::size_t elements = 0;
      while (true) {
        if (r_.consume(']')) break;
        if (!r_.consume(','))
          return r_.fail_at(fmt::format("expected `,` or `]`, found {}", r_.found_char()), r_.pos());
        if (count < fields.names.size()) {
          auto ok = op_field(op, static_cast<int>(count), depth + 1);
          if (!ok) return Fail{std::move(ok).error()};
          ++count;
        } else {
          auto skipped = r_.skip_value(depth + 1);
          if (!skipped) return Fail{std::move(skipped).error()};
        }
        ++elements;
      }
      if (elements > fields.names.size())
        return r_.fail(fmt::format("invalid length {}, expected {} elements in sequence", elements, count));
      // Fields the array did not reach matter only if they are required. ["filter", "A", "x"] may
      // omit `into`, but ["filter", "A"] stops before `where` and fails with "invalid length 1".
      // An optional field in front, such as the calendar's `type`, can't be left out in this form,
      // as later elements would shift.
      for (std::size_t i = count; i < fields.names.size(); ++i)
        if (fields.required[i])
          return r_.fail(fmt::format("invalid length {}, expected {}", count, fields.description));
      return op;
    }
    if (c != '{') return r_.invalid_type(depth, "internally tagged enum ComputeOp");
    if (depth + 1 > json_read::kMaxNesting) return r_.fail_at("recursion limit exceeded", r_.pos());
    // The place to return to for the second pass. The `op` key may stand after the fields it
    // governs, so they can't be interpreted on the way through.
    const std::size_t start = r_.pos();
    // First pass: find the tag.
    std::optional<int> tag;
    r_.consume('{');
    if (!r_.consume('}')) {
      while (true) {
        auto key = r_.string();
        if (!key) return Fail{std::move(key).error()};
        if (!r_.consume(':')) return r_.fail_at(fmt::format("expected `:`, found {}", r_.found_char()), r_.pos());
        if (*key == "op") {
          if (tag) return r_.fail("duplicate field `op`");
          // Read during the search, so an unknown operation is reported before any fault in the
          // other members that is more than plain syntax.
          auto t = op_tag(depth + 1);
          if (!t) return Fail{std::move(t).error()};
          tag = *t;
        } else {
          auto skipped = r_.skip_value(depth + 1);
          if (!skipped) return Fail{std::move(skipped).error()};
        }
        if (r_.consume(',')) continue;
        if (r_.consume('}')) break;
        return r_.fail_at(fmt::format("expected `,` or `}}`, found {}", r_.found_char()), r_.pos());
      }
    }
    if (!tag) return r_.fail("missing field `op`");
    // Second pass: the fields of the chosen variant.
    r_.seek(start);
    ComputeOp op = op_of_tag(*tag);
    const VariantFields& fields = variant_fields(*tag);
    std::vector<Key> keys;
    for (std::size_t i = 0; i < fields.names.size(); ++i) keys.push_back({fields.names[i], static_cast<int>(i)});
    // Gets a slot after the last field. The second pass meets the key again and has to recognise
    // it in order to skip its value, which is already known.
    keys.push_back({"op", static_cast<int>(fields.names.size())});
    std::vector<bool> seen(fields.names.size() + 1, false);
    // Also where a repeated field is caught, since the first pass checks only `op` for duplicates.
    // Keys that belong to no field of this variant are skipped, even if another variant has them.
    auto ok = object(
        depth, "internally tagged enum ComputeOp", keys,
        [&](int slot, int d) -> Read<bool> {
          seen[static_cast<std::size_t>(slot)] = true;
          if (static_cast<std::size_t>(slot) == fields.names.size()) return r_.skip_value(d);
          return op_field(op, slot, d);
        },
        nullptr);
    if (!ok) return Fail{std::move(ok).error()};
    // Missing fields are reported in declaration order: a chain without `group_by` and `edge`
    // names `group_by`.
    for (std::size_t i = 0; i < fields.names.size(); ++i)
      if (fields.required[i] && !seen[i]) return r_.fail(fmt::format("missing field `{}`", fields.names[i]));
    return op;
  }

  Read<bool> compute(int depth, std::vector<ComputeOp>& out) {
    if (r_.peek() != '[') return r_.invalid_type(depth, "a sequence");
    if (depth + 1 > json_read::kMaxNesting) return r_.fail_at("recursion limit exceeded", r_.pos());
    r_.consume('[');
    // Operations replace what the list held and keep their order in the document.
    out.clear();
    if (r_.consume(']')) return true;
    while (true) {
      auto op = compute_op(depth + 1);
      if (!op) return Fail{std::move(op).error()};
      out.push_back(std::move(*op));
      if (r_.consume(',')) continue;
      if (r_.consume(']')) return true;
      return r_.fail_at(fmt::format("expected `,` or `]`, found {}", r_.found_char()), r_.pos());
    }
  }

  Read<Blueprint> blueprint(int depth) {
    Blueprint b;
    if (r_.peek() == '[') return r_.invalid_type(depth, "struct Blueprint");
    // No member is required, so "{}" gives a Blueprint with its defaults; other top-level keys are
    // kept as raw text in `extra`.
    static const std::vector<Key> keys = {{"settings", 0}, {"files", 1}, {"nodes", 2}, {"compute", 3}, {"ontology", 4}};
    auto ok = object(
        depth, "struct Blueprint", keys,
        [&](int slot, int d) -> Read<bool> {
          switch (slot) {
            case 0: return settings(d, b.settings);
            case 1: return named<FileSpec>(d, b.files, [&](int dd) { return file_spec(dd); });
            case 2: return named<NodeSpec>(d, b.nodes, [&](int dd) { return node_spec(dd); });
            case 3: return compute(d, b.compute);
            default: return opt_string(d, b.ontology);
          }
        },
        &b.extra);
    if (!ok) return Fail{std::move(ok).error()};
    return b;
  }

 private:
  // The same text the reader walks, so its positions can be used to cut raw slices. It is a view:
  // the document must outlive the reader.
  std::string_view text_;
  JsonReader r_;
};

// Depth starts below zero so that 128 levels of nesting are accepted.
constexpr int kStartDepth = -1;

}  // namespace

// The generic pass comes first so that malformed text is reported as such, wherever it occurs: a
// wrong type near the start does not hide a syntax error near the end. Errors from either pass get
// the same prefix.
MessageOr<Blueprint> parse_blueprint(std::string_view text) {
  const auto failed = [](std::string message) { return fail_text("Invalid blueprint JSON: " + message); };
  {
    DocReader generic(text);
    // The reader and the outcome are passed together. The order in which the two arguments are
    // evaluated does not matter, because r() only returns a reference.
    auto checked = json_read::finish(generic.r(), generic.r().skip_value(kStartDepth));
    if (!checked) return failed(checked.error());
  }
  // A new reader, because the first one has moved to the end of the text.
  DocReader doc(text);
  auto result = json_read::finish(doc.r(), doc.blueprint(kStartDepth));
  if (!result) return failed(result.error());
  return std::move(*result);
}

}  // namespace tessel::blueprint
