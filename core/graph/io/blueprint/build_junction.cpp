// Junction edges: a separate table holds one row per edge, naming the
// source node's key and the target node's key, read in chunks and routed to
// one of the declared target types (one type, a per-row type column, or the
// first type that holds the row's target id).
#include <algorithm>
#include <future>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/io/blueprint/build_context.h"
#include "graph/mutation/bulk_connection_write.h"

namespace tessel::blueprint {

namespace {

// Adds the rows of `more` below those of `into` when both hold the same
// columns of the same kinds (a column without values takes the other's
// kind); false, leaving both alone, when they differ.
bool append_rows(mutation::ColumnFrame& into, mutation::ColumnFrame& more) {
  if (into.columns.size() != more.columns.size()) return false;
  for (std::size_t c = 0; c < into.columns.size(); ++c) {
    const mutation::FrameColumn& a = into.columns[c];
    const mutation::FrameColumn& b = more.columns[c];
    if (a.name != b.name) return false;
    if (a.kind != b.kind && mutation::column_has_values(a) && mutation::column_has_values(b)) return false;
  }
  for (std::size_t c = 0; c < into.columns.size(); ++c) {
    mutation::FrameColumn& a = into.columns[c];
    mutation::FrameColumn& b = more.columns[c];
    if (!mutation::column_has_values(a)) a.kind = b.kind;
    a.cells.insert(a.cells.end(), std::make_move_iterator(b.cells.begin()), std::make_move_iterator(b.cells.end()));
  }
  more = {};
  return true;
}

}  // namespace

MessageOr<void> build_junction_edge(DirGraph& g, const CollectedSpec& spec, const std::string& connection,
                                    const JunctionEdge& edge, BuildContext& ctx, std::size_t chunk,
                                    const EndpointPolicy& policy, BuildReport& report) {
  const std::string& source_type = spec.node_type;
  const auto skip = [&](std::string message) -> MessageOr<void> {
    report.errors.push_back(std::move(message));
    return {};
  };
  std::vector<std::string> columns{edge.source_fk};
  const auto add_column = [&](const std::string& c) {
    if (std::find(columns.begin(), columns.end(), c) == columns.end()) columns.push_back(c);
  };
  add_column(edge.target_fk);
  for (const auto& p : edge.properties) add_column(p);
  std::vector<std::string> new_names;
  for (const auto& [column, name] : edge.rename) {
    if (column == edge.source_fk || column == edge.target_fk)
      return skip(fmt::format(
          "junction {}: rename of fk column '{}' is not supported — source_fk/target_fk name the CSV columns",
          connection, column));
    if (std::find(edge.properties.begin(), edge.properties.end(), column) == edge.properties.end())
      return skip(fmt::format("junction {}: rename key '{}' is not in 'properties'", connection, column));
    bool collides = std::find(new_names.begin(), new_names.end(), name) != new_names.end();
    for (const auto& c : columns)
      if (c == name && c != column) collides = true;
    if (collides)
      return skip(fmt::format("junction {}: rename target '{}' collides with another column", connection, name));
    new_names.push_back(name);
  }
  if (edge.target.empty()) return skip(fmt::format("junction {}: 'target' names no node type", connection));
  if (edge.target_type_column &&
      (*edge.target_type_column == edge.source_fk || *edge.target_type_column == edge.target_fk))
    return skip(
        fmt::format("junction {}: target_type_column '{}' is an fk column — it names the column holding each "
                    "row's target *type*, not its id",
                    connection, *edge.target_type_column));
  const std::optional<std::string> input_name = edge.file ? edge.file : edge.csv;
  if (!input_name) return skip(fmt::format("junction {}: neither 'csv' nor 'file' names an input", connection));
  auto input = ctx.inputs.lookup(*input_name);
  if (!input.ok()) return skip(fmt::format("junction {}: {}", connection, input.message()));

  const std::set<std::string> text_ids = string_keyed_types(g);
  OrderedMap<std::string> types;
  for (const auto& [column, word] : edge.property_types)
    if (parse_column_type(word)) ordered_put(types, column, word);
  for (const auto& [column, code] : known_column_types(**input))
    if (ordered_find(types, column) == nullptr && code != 6 && code != 8 && code != 0)
      ordered_put(types, column, std::string(type_code_word(code)));
  // An id column naming nodes that already exist takes their key's kind, so
  // one odd cell neither turns every id into text (which would find none of
  // the nodes) nor costs a pass over the input to find out.
  const std::set<std::string> int_ids = integer_keyed_types(g);
  const auto key_kind = [&](const std::string& column, const std::string& type) {
    if (text_ids.contains(type))
      ordered_put(types, column, std::string("string"));
    else if (int_ids.contains(type) && ordered_find(types, column) == nullptr)
      ordered_put(types, column, std::string("int"));
  };
  key_kind(edge.source_fk, source_type);
  if (edge.target.size() == 1) key_kind(edge.target_fk, edge.target[0]);

  // Other undeclared columns are typed over the whole input; an id column is
  // int when every cell is integral.
  OrderedMap<TypeFlags> observed;
  std::map<std::string, bool> not_integral;
  for (const auto& c : columns) {
    if (ordered_find(types, c) != nullptr) continue;
    if (c == edge.source_fk || c == edge.target_fk)
      not_integral.emplace(c, false);
    else
      observed.emplace_back(c, TypeFlags{});
  }
  std::size_t chunks = 0;
  if (!observed.empty() || !not_integral.empty()) {
    auto reader = open_chunks(**input, chunk);
    if (!reader.ok()) return skip(fmt::format("junction {}: {}", connection, reader.message()));
    while (true) {
      auto next = reader->next();
      if (!next.ok()) return skip(fmt::format("junction {}: {}", connection, next.message()));
      if (!*next) break;
      ++chunks;
      const Frame& frame = **next;
      for (auto& [column, flags] : observed) {
        const auto pos = frame.position(column);
        if (!pos) continue;
        for (const auto& row : frame.rows)
          if (!row[*pos].empty()) observe_cell(flags, row[*pos]);
      }
      for (auto& [column, flag] : not_integral) {
        const auto pos = frame.position(column);
        if (!pos) continue;
        for (const auto& row : frame.rows)
          if (!flag && !row[*pos].empty() && !cell_is_integral(row[*pos])) flag = true;
      }
    }
    std::vector<std::string> inferred;
    for (const auto& [column, flags] : observed) {
      ordered_put(types, column, type_verdict(flags));
      inferred.push_back(column);
    }
    for (const auto& [column, flag] : not_integral) ordered_put(types, column, std::string(flag ? "string" : "int"));
    if (chunks > 1 && !inferred.empty())
      push_advisory(report,
                    Advisory{fmt::format("junction '{}' (node '{}'): {} column(s) have no declared type ({}), so the "
                                         "loader read the input twice — once to infer them over every row, once to "
                                         "load. Declaring them keeps the type stable and skips the extra pass.",
                                         connection, source_type, inferred.size(), fmt::join(inferred, ", ")),
                             "undeclared_types_extra_read", DiagnosticGroup::Cosmetic});
  }

  OrderedMap<std::string> rename = edge.rename;
  std::vector<TypingWarning> warnings;
  DroppedEndpoints dropped;
  std::map<std::string, std::uint64_t> unroutable;
  bool type_column_missing = false;
  auto reader = open_chunks(**input, chunk);
  if (!reader.ok()) return skip(fmt::format("junction {}: {}", connection, reader.message()));
  // The next chunk is read and parsed on another thread while this one is
  // typed and written.
  ChunkReader& chunks_in = *reader;
  const auto read_ahead = [&chunks_in] {
    return std::async(std::launch::async, [&chunks_in] { return chunks_in.next(); });
  };
  // The typed rows of every chunk are gathered per target type and written
  // as one load, so the whole input is one first load of the relationship
  // type (identical rows are told apart across chunks as within one).
  std::vector<std::optional<mutation::ColumnFrame>> gathered(edge.target.size());
  // The identical-rows advisory belongs to the declaration: what every
  // write counts is added up and told once the input is read, named by the
  // junction.
  mutation::DuplicateEdgeStats identical;
  identical.distinct_mode = edge.distinct ? 1 : 0;
  // A declaration that begins a first load of its type from the source type
  // stays one: the rows of its later writes (another target type, or chunks
  // that could not be gathered) are appended too, so their identical copies
  // are kept as those of the first write are, not merged into one.
  const bool first_load = mutation::is_first_load_for_source_type(g, connection, source_type);
  const auto write_gathered = [&](std::size_t t) {
    if (!gathered[t]) return;
    EdgeNames names{connection, source_type, edge.source_fk, edge.target[t], edge.target_fk};
    report.edge_rows_by_type[connection] +=
        write_edge_rows(g, *gathered[t], names, edge.distinct, report, &identical, first_load);
    gathered[t].reset();
  };
  // The gathered columns take room once for the rows the file holds, as
  // estimated from the first chunk's bytes per row, so that they do not
  // move as they grow (at most 64 M rows are set aside).
  const std::optional<std::uint64_t> file_bytes = input_byte_size(**input);
  std::size_t expected_rows = 0;
  const auto estimate_rows = [&](const Frame& first) {
    std::uint64_t bytes = 0;
    for (const auto& row : first.rows)
      for (const auto& cell : row) bytes += cell.size() + 1;
    if (!file_bytes || bytes == 0) return;
    const double per_row = static_cast<double>(bytes) / static_cast<double>(first.rows.size());
    expected_rows = static_cast<std::size_t>(
        std::min(static_cast<double>(std::uint64_t{64} << 20), static_cast<double>(*file_bytes) / per_row * 1.05));
  };
  auto ahead = read_ahead();
  std::uint64_t waited_ns = 0;
  while (true) {
    const std::uint64_t wait_from = now_ns();
    auto next = ahead.get();
    waited_ns += now_ns() - wait_from;
    if (next.ok() && *next) ahead = read_ahead();
    if (!next.ok()) {
      report.errors.push_back(fmt::format("junction {}: {}", connection, next.message()));
      break;
    }
    if (!*next) break;
    const Frame& frame = **next;
    std::vector<std::string> kept;
    for (const auto& c : columns)
      if (frame.position(c)) kept.push_back(c);
    if (kept.empty()) continue;
    std::vector<std::vector<std::size_t>> groups(edge.target.size());
    if (edge.target_type_column) {
      const auto pos = frame.position(*edge.target_type_column);
      if (!pos) {
        if (!type_column_missing)
          report.errors.push_back(fmt::format("junction {}: target_type_column '{}' not found in the CSV", connection,
                                              *edge.target_type_column));
        type_column_missing = true;
        continue;
      }
      for (std::size_t r = 0; r < frame.rows.size(); ++r) {
        const std::string& named = frame.rows[r][*pos];
        const auto it = std::find(edge.target.begin(), edge.target.end(), named);
        if (it == edge.target.end())
          ++unroutable[named];
        else
          groups[static_cast<std::size_t>(it - edge.target.begin())].push_back(r);
      }
    } else if (edge.target.size() == 1) {
      for (std::size_t r = 0; r < frame.rows.size(); ++r) groups[0].push_back(r);
    } else {
      mutation::ColumnFrame ids;
      std::vector<TypingWarning> ignored;
      const bool typed =
          frame.position(edge.target_fk) && type_frame_columns(ids, frame, {edge.target_fk}, types, {}, ignored).ok();
      for (std::size_t r = 0; r < frame.rows.size(); ++r) {
        const Value* id = typed ? ids.cell(0, r) : nullptr;
        std::size_t chosen = 0;
        if (id != nullptr) {
          for (std::size_t t = 0; t < edge.target.size(); ++t) {
            if (indexes::lookup_node_by_id(g, edge.target[t], *id)) {
              chosen = t;
              break;
            }
          }
        }
        groups[chosen].push_back(r);
      }
    }
    for (std::size_t t = 0; t < groups.size(); ++t) {
      if (groups[t].empty()) continue;
      const std::string& target = edge.target[t];
      // Every row of the chunk: the chunk itself, not a copy.
      std::optional<Frame> taken;
      if (groups[t].size() != frame.rows.size()) taken = take_rows(frame, groups[t]);
      const Frame& rows = taken ? *taken : frame;
      OrderedMap<std::string> group_types = types;
      if (edge.target_type_column && text_ids.contains(target))
        ordered_put(group_types, edge.target_fk, std::string("string"));
      mutation::ColumnFrame table;
      auto typed = type_frame_columns(table, rows, kept, group_types, rename, warnings);
      if (!typed.ok()) {
        report.errors.push_back(fmt::format("junction {}: {}", connection, typed.message()));
        continue;
      }
      EdgeNames names{connection, source_type, edge.source_fk, target, edge.target_fk};
      auto filtered = filter_missing_endpoints(g, policy, edge.on_missing_endpoint, std::move(table), names, dropped);
      if (!filtered.ok()) return std::move(filtered).failure();
      if (gathered[t] && append_rows(*gathered[t], *filtered)) continue;
      write_gathered(t);
      gathered[t] = std::move(*filtered);
      if (expected_rows == 0) estimate_rows(frame);
      if (edge.target.size() == 1)
        for (auto& column : gathered[t]->columns) column.cells.reserve(expected_rows);
    }
  }
  const std::uint64_t written_from = now_ns();
  for (std::size_t t = 0; t < gathered.size(); ++t) write_gathered(t);
  if (profile_enabled())
    std::cerr << fmt::format("    junction {}: {} ms waiting for chunks, rows written in {} ms\n", connection,
                             waited_ns / 1'000'000, elapsed_ms(written_from));
  push_advisories(report, endpoints_dropped_advisories(dropped, connection, source_type));
  push_advisories(report, group_typing_warnings(std::move(warnings),
                                                fmt::format("junction '{}' (node '{}')", connection, source_type)));
  if (auto advisory = mutation::duplicate_edges_advisory(identical, connection)) {
    push_advisory(report, Advisory{fmt::format("junction (node '{}'): {}", source_type, advisory->message),
                                   advisory->code, group_of_code(advisory->code)});
  }
  for (const auto& [named, count] : unroutable)
    push_advisory(report, Advisory{fmt::format("junction '{}' (node '{}'): {} row(s) name target type '{}', which is "
                                               "not in this edge's 'target' list ({}); they built no edge",
                                               connection, source_type, count, named, fmt::join(edge.target, ", ")),
                                   "junction_unroutable_rows", DiagnosticGroup::DataQuality});
  return {};
}

}  // namespace tessel::blueprint
