// The code-graph analysis procedures: affected_tests, rev_diff, dead_code
// and refresh_stats, over graphs that describe source code (File and
// Function nodes, IMPORTS and call-like relationships, per-revision
// fingerprints).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <tuple>

#include "datatypes/value_text.h"
#include "graph/dir_graph/connection_overview.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/languages/cypher/executor/procedures/rule_procedures.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::cypher::exec {
namespace {

using storage::Direction;

// An absent property, a value that is not a boolean and a false one all answer false, so a node
// without `is_test` counts as ordinary code.
bool boolean_true(const std::optional<Value>& v) { return v && v->as_bool() && *v->as_bool(); }

std::optional<Value> property_of(const DirGraph& g, storage::NodeIndex n, std::string_view name) {
  return storage::node_property_by_index(g.backend, n, name_key(name));
}

// An edge reference may already carry its record, which saves the backend lookup by edge index. An
// edge with no record gives nullopt, and nullopt compares unequal to any key, so the callers' type
// filters pass over it.
std::optional<InternedKey> edge_type_of(const DirGraph& g, const storage::EdgeRef& e) {
  if (e.record != nullptr) return e.record->connection_type;
  const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, e.index);
  return rec ? std::optional<InternedKey>(rec->connection_type) : std::nullopt;
}

// The quoted items of a list literal such as ['a.py', "b.py"].
std::vector<std::string> list_literal_strings(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Brackets, commas, spaces and bare words outside quotes are skipped without complaint, so [a,
    // 'b'] gives just b.
    const char quote = text[i];
    if (quote != '\'' && quote != '"') {
      ++i;
      continue;
    }
    std::string item;
    ++i;
    // An item closes at the same kind of quote that opened it, so "it's.py" stays whole.
    while (i < text.size() && text[i] != quote) {
      // A backslash is dropped and the character after it is taken literally, which keeps an
      // escaped quote from closing the item. There are no other escapes: \n gives the letter n.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      item += text[i++];
    }
    // Steps over the closing quote. When the text ended inside the item, this moves past the end,
    // the outer loop stops, and the item read so far is still kept.
    ++i;
    out.push_back(std::move(item));
  }
  return out;
}

// Accepts a list, a single path or a text that holds a list literal. List elements that are not
// strings are dropped, so the result can be empty; affected_tests then answers no rows.
MessageOr<std::vector<std::string>> file_paths(const ProcedureParams& params) {
  const Value* v = find_param(params, "files");
  if (v == nullptr)
    return fail_text(
        "CALL affected_tests: missing required parameter 'files'. Use map syntax \u2014 e.g. CALL "
        "affected_tests({files: ['src/foo.py'], max_depth: 5}).");
  std::vector<std::string> out;
  if (const ValueList* list = v->as_list()) {
    for (const Value& e : *list)
      if (const std::string* s = e.as_string()) out.push_back(*s);
  } else if (const std::string* s = v->as_string()) {
    // The first character decides: "['a.py', 'b.py']" is split into two paths, while "src/a.py" is
    // taken whole as one path.
    if (!s->empty() && s->front() == '[')
      out = list_literal_strings(*s);
    else
      out.push_back(*s);
  } else {
    return fail_text(fmt::format("CALL affected_tests: parameter 'files' must be a list of file paths (got {}).",
                                 value_debug_string(*v)));
  }
  return out;
}

// A missing bound, or one that is not a number, means 10. Negative numbers become 0 and fractions
// are cut off, so 2.9 allows two steps.
std::uint64_t depth_bound(const ProcedureParams& params) {
  const Value* v = find_param(params, "max_depth");
  if (v == nullptr) return 10;
  if (const std::int64_t* i = v->as_int()) return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
  if (const double* d = v->as_float()) {
    // NaN and values out of range have to be caught before the cast, because converting them to an
    // unsigned integer is undefined in C++. The literal in the next test rounds to 2^64 as a
    // double, so whatever reaches the cast fits.
    if (std::isnan(*d) || *d <= 0) return 0;
    if (*d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*d);
  }
  return 10;
}

// A breadth-first walk from the given files against the direction of IMPORTS: each step goes from
// a file to the files that import it. The test files reached are reported with their shortest
// distance.
Result<ProcedureRows> affected_tests(ReadCall& call) {
  const std::vector<std::string> paths = PROCEDURE_TRY(file_paths(call.params));
  const std::uint64_t bound = depth_bound(call.params);
  const RuleYields yields(call.resolved_yields);
  if (!yields_column(yields, "test_file") && !yields_column(yields, "depth"))
    return GraphError::execution("CALL affected_tests: must YIELD at least one of 'test_file', 'depth'.");
  ProcedureRows rows;
  auto files = call.g.type_index.nodes_of_type("File");
  if (!files || paths.empty()) return rows;
  absl::flat_hash_map<std::string, storage::NodeIndex> by_path;
  for (storage::NodeIndex n : *files) {
    std::optional<Value> id = storage::backend_node_id(call.g.backend, n);
    // Files are matched by exact id text. If two File nodes share an id, emplace keeps the first
    // one; ids that are not strings cannot be matched.
    if (const std::string* s = id ? id->as_string() : nullptr) by_path.emplace(*s, n);
  }
  // Doubles as the visited set: a node enters it once, at the distance where it was first reached,
  // so import cycles end.
  absl::flat_hash_map<storage::NodeIndex, std::uint64_t> depth;
  std::deque<storage::NodeIndex> queue;
  for (const std::string& path : paths) {
    auto it = by_path.find(path);
    // A path with no File node is ignored, and a path given twice is queued once because the
    // second emplace inserts nothing.
    if (it != by_path.end() && depth.emplace(it->second, 0).second) queue.push_back(it->second);
  }
  const InternedKey imports = name_key("IMPORTS");
  while (!queue.empty()) {
    const storage::NodeIndex n = queue.front();
    queue.pop_front();
    // Copied rather than held by reference, since the emplace below can rehash the map and move
    // its entries.
    const std::uint64_t d = depth[n];
    // A node at the bound stays in the result, but its importers are not followed. With max_depth
    // 1 the given files (0) are expanded and their importers (1) are not; with 0 nothing beyond
    // the given files is reached.
    if (d >= bound) continue;
    auto edges = storage::backend_edges_directed(call.g.backend, n, Direction::Incoming);
    while (auto e = edges.next()) {
      if (edge_type_of(call.g, *e) != imports) continue;
      if (depth.emplace(e->source, d + 1).second) queue.push_back(e->source);
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> found;
  for (const auto& entry : depth) {
    // Distance 0 marks the given files themselves, which are left out even when they are tests.
    if (entry.second == 0 || !boolean_true(property_of(call.g, entry.first, "is_test"))) continue;
    std::optional<Value> id = storage::backend_node_id(call.g.backend, entry.first);
    if (const std::string* s = id ? id->as_string() : nullptr) found.emplace_back(*s, entry.second);
  }
  // The hash map has no fixed order, so the rows are sorted by path to keep the answer the same
  // from run to run.
  std::sort(found.begin(), found.end());
  for (const auto& [file, d] : found) {
    BindingRow row;
    row_set_value(row, "test_file", Value(file));
    row_set_value(row, "depth", Value(static_cast<std::int64_t>(d)));
    rows.push_back(std::move(row));
  }
  return rows;
}

MessageOr<std::string> revision_param(const ProcedureParams& params, std::string_view key) {
  const Value* v = find_param(params, key);
  if (v == nullptr)
    return fail_text(fmt::format(
        "CALL rev_diff: missing required parameter '{}'. Use map syntax \u2014 e.g. CALL rev_diff({{from: 'v1', to: "
        "'v2'}}).",
        key));
  if (const std::string* s = v->as_string()) return *s;
  return fail_text(fmt::format("CALL rev_diff: parameter '{}' must be a string, got {}", key, value_debug_string(*v)));
}

// The position matters as well as the presence: rev_diff uses it to pick the matching entry of
// `rev_fp`, which runs parallel to `revs`.
std::optional<std::size_t> position_of(const ValueList& list, const std::string& text) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (const std::string* s = list[i].as_string(); s && *s == text) return i;
  return std::nullopt;
}

std::string as_text(const std::optional<Value>& v) {
  if (!v) return std::string();
  if (const std::string* s = v->as_string()) return *s;
  return format_value(*v, "%Y-%m-%dT%H:%M:%S");
}

// Sorts nodes into added, removed and changed by looking up both revisions in the node's `revs`
// list. The revision names are checked after the scan, because the known revisions are collected
// during it.
Result<ProcedureRows> rev_diff(ReadCall& call) {
  const std::string from = PROCEDURE_TRY(revision_param(call.params, "from"));
  const std::string to = PROCEDURE_TRY(revision_param(call.params, "to"));
  std::vector<storage::NodeIndex> candidates;
  std::vector<std::string> types;
  if (const Value* t = find_param(call.params, "node_type")) {
    if (const std::string* s = t->as_string()) {
      types.push_back(*s);
    } else if (const ValueList* list = t->as_list()) {
      for (const Value& e : *list)
        if (const std::string* s = e.as_string()) types.push_back(*s);
    }
  }
  // With no usable type name, which includes a `node_type` that is neither a string nor a list,
  // the scan covers the whole graph.
  if (types.empty()) {
    auto nodes = storage::iter_node_indices(call.g.backend);
    while (auto n = nodes.next()) candidates.push_back(*n);
  } else {
    for (const std::string& type : types)
      if (auto nodes = call.g.type_index.nodes_of_type(type))
        for (storage::NodeIndex n : *nodes) candidates.push_back(n);
  }
  std::set<std::string> known;
  bool any_revs = false;
  // (bucket, qualified name, node)
  std::vector<std::tuple<std::string, std::string, storage::NodeIndex>> entries;
  for (storage::NodeIndex n : candidates) {
    if (storage::backend_node_record(call.g.backend, n) == nullptr) continue;
    std::optional<Value> revs = property_of(call.g, n, "revs");
    const ValueList* list = revs ? revs->as_list() : nullptr;
    if (list == nullptr) continue;
    // Set before the revisions are compared, so that a graph without `revs` lists and a misspelt
    // revision name get different messages below.
    any_revs = true;
    for (const Value& e : *list)
      if (const std::string* s = e.as_string()) known.insert(*s);
    const auto at_from = position_of(*list, from);
    const auto at_to = position_of(*list, to);
    std::string bucket;
    if (at_to && !at_from) {
      bucket = "added";
    } else if (at_from && !at_to) {
      bucket = "removed";
    } else if (at_from && at_to) {
      std::optional<Value> fp = property_of(call.g, n, "rev_fp");
      const ValueList* prints = fp ? fp->as_list() : nullptr;
      // With revs ['v1', 'v2'] and rev_fp ['a', 'b'], going from v1 to v2 compares entries 0 and 1
      // and finds a change. A missing or too short fingerprint list leaves the bucket empty, so
      // the node is not reported.
      if (prints != nullptr && *at_from < prints->size() && *at_to < prints->size()) {
        const Value& a = (*prints)[*at_from];
        const Value& b = (*prints)[*at_to];
        // Values with different tags count as changed whatever value_equals would say about them.
        if (a.tag() != b.tag() || !value_equals(a, b)) bucket = "changed";
      }
    }
    // An empty bucket stands for a node in neither revision, or in both with no difference found;
    // it yields no row.
    if (!bucket.empty())
      entries.emplace_back(std::move(bucket), as_text(storage::backend_node_id(call.g.backend, n)), n);
  }
  if (!any_revs)
    return GraphError::execution(
        "CALL rev_diff: this graph has no `revs` property \u2014 it is not a multi-rev graph. Build one with a "
        "multi-rev code-graph builder (for example a code-graph build run with --revs v1,v2).");
  // Runs even when there are entries: a misspelt `from` would otherwise show every node of `to` as
  // added. `from` is checked first, so its message wins when both are unknown.
  for (const std::string* rev : {&from, &to}) {
    if (known.contains(*rev)) continue;
    std::string quoted = "\"";
    for (char c : *rev) {
      // Quotes and backslashes are escaped so that the name's end stays visible in the message.
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    return GraphError::execution(
        fmt::format("CALL rev_diff: revision {} is not present in this graph. Available revs: [{}].", quoted,
                    fmt::join(known, ", ")));
  }
  // The tuple order gives added, changed, removed, then the qualified name; the node index settles
  // ties between equal names.
  std::sort(entries.begin(), entries.end());
  ProcedureRows rows;
  for (const auto& [bucket, qualified, n] : entries) {
    BindingRow row;
    row_set_value(row, "bucket", Value(bucket));
    std::optional<std::string> type;
    // The type key is turned back into its name through the interner; if either step finds
    // nothing, the column holds an empty string.
    if (auto key = storage::backend_node_type(call.g.backend, n))
      if (const std::string* name = call.g.interner->find(*key)) type = *name;
    row_set_value(row, "type", Value(type.value_or(std::string())));
    row_set_value(row, "qualified_name", Value(qualified));
    row_set_value(row, "name", Value(as_text(storage::backend_node_title(call.g.backend, n))));
    row_set_value(row, "file", property_of(call.g, n, "file_path").value_or(Value()));
    row_set_value(row, "line", property_of(call.g, n, "line_number").value_or(Value()));
    rows.push_back(std::move(row));
  }
  return rows;
}

bool bool_flag(const ProcedureParams& params, std::string_view key) {
  const Value* v = find_param(params, key);
  return v != nullptr && v->as_bool() && *v->as_bool();
}

// main, or a dunder name such as __init__, as the id's last segment.
bool entry_point_name(const std::string& id) {
  // Cuts after the last dot or colon, so "pkg.mod::main" gives main and "app.Foo.__init__" gives
  // __init__. An id with neither is tested whole.
  const std::size_t cut = id.find_last_of(".:");
  const std::string_view last = cut == std::string::npos ? std::string_view(id) : std::string_view(id).substr(cut + 1);
  return last == "main" || (last.size() >= 2 && last.starts_with("__") && last.ends_with("__"));
}

// Reports functions that have no incoming use-like edge and no outgoing DECORATES edge, after
// leaving out tests, entry points and, on request, public functions.
Result<ProcedureRows> dead_code(ReadCall& call) {
  PROCEDURE_TRY(require_yield_column(RuleYields(call.resolved_yields), "dead_code", "node"));
  const bool exclude_public = bool_flag(call.params, "exclude_public");
  const bool include_tests = bool_flag(call.params, "include_tests");
  ProcedureRows rows;
  auto functions = call.g.type_index.nodes_of_type("Function");
  if (!functions) return rows;
  std::vector<InternedKey> uses;
  // The names are turned into keys once, so the edge loops compare keys and not text.
  for (std::string_view t : {"CALLS", "REFERENCES_FN", "HANDLES", "IMPLEMENTED_BY", "DECORATES"})
    uses.push_back(name_key(t));
  const InternedKey decorates = name_key("DECORATES");
  for (storage::NodeIndex n : *functions) {
    if (storage::backend_node_record(call.g.backend, n) == nullptr) continue;
    if (!include_tests && boolean_true(property_of(call.g, n, "is_test"))) continue;
    if (exclude_public) {
      std::optional<Value> vis = property_of(call.g, n, "visibility");
      const std::string* s = vis ? vis->as_string() : nullptr;
      // A function with no visibility, or one that is not a string, stays a candidate even under
      // `exclude_public`.
      if (s != nullptr && (*s == "pub" || *s == "public" || *s == "exported")) continue;
    }
    std::optional<Value> id = storage::backend_node_id(call.g.backend, n);
    if (const std::string* s = id ? id->as_string() : nullptr; s && entry_point_name(*s)) continue;
    bool used = false;
    auto in = storage::backend_edges_directed(call.g.backend, n, Direction::Incoming);
    while (auto e = in.next()) {
      auto type = edge_type_of(call.g, *e);
      if (type && std::find(uses.begin(), uses.end(), *type) != uses.end()) {
        used = true;
        break;
      }
    }
    // A decorator is used through the edge it sends out, not one it receives, so the outgoing
    // edges are read too, but just when the incoming ones settled nothing.
    if (!used) {
      auto out = storage::backend_edges_directed(call.g.backend, n, Direction::Outgoing);
      while (auto e = out.next()) {
        if (edge_type_of(call.g, *e) == decorates) {
          used = true;
          break;
        }
      }
    }
    if (used) continue;
    BindingRow row;
    row_set_node(row, "node", n);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<ProcedureRows> refresh_stats(ReadCall& call) {
  const RuleYields yields(call.resolved_yields);
  if (std::none_of(yields.begin(), yields.end(), [](std::string_view y) {
        return y == "src_type" || y == "edge_type" || y == "tgt_type" || y == "count";
      }))
    return GraphError::execution(
        "CALL refresh_stats: must YIELD at least one of 'src_type', 'edge_type', 'tgt_type', 'count'.");
  // The counts are a cache behind their own lock, derived from the graph's
  // contents: recounting them is not a change of the graph.
  DirGraph& cache_owner = const_cast<DirGraph&>(call.g);
  // Has to come before the triples are read; in the other order the rows could be built from the
  // old counts.
  invalidate_edge_caches(cache_owner);
  std::vector<ConnectivityTriple> triples = introspection::connectivity_triples(call.g);
  std::sort(triples.begin(), triples.end(), [](const ConnectivityTriple& a, const ConnectivityTriple& b) {
    return std::tie(a.src, a.conn, a.tgt) < std::tie(b.src, b.conn, b.tgt);
  });
  ProcedureRows rows;
  for (const ConnectivityTriple& t : triples) {
    BindingRow row;
    row_set_value(row, "src_type", Value(t.src));
    row_set_value(row, "edge_type", Value(t.conn));
    row_set_value(row, "tgt_type", Value(t.tgt));
    row_set_value(row, "count", Value(static_cast<std::int64_t>(t.count)));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Any name not tested here falls through to refresh_stats, so a new procedure needs its own branch
// above the last line.
Result<ProcedureRows> analysis_procedure(ReadCall& call) {
  if (call.name == "affected_tests") return affected_tests(call);
  if (call.name == "rev_diff") return rev_diff(call);
  if (call.name == "dead_code") return dead_code(call);
  return refresh_stats(call);
}

}  // namespace tessel::cypher::exec
