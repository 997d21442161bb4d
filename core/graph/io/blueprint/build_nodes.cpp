// Node building: node types read whole are prepared in parallel (filter,
// automatic keys, typing) and written one by one; large inputs are streamed
// in chunks, with their undeclared columns typed over the whole input first.
// Manual node types (no input of their own) get one node per distinct value
// that other types' foreign-key columns name.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "datatypes/value_text.h"
#include "geometry/geos_bridge.h"
#include "geometry/measures.h"
#include "geometry/wkt.h"
#include "graph/dir_graph/declaration_log.h"
#include "graph/io/blueprint/build_context.h"
#include "graph/io/blueprint/timeseries_attach.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/parallel/query_pool.h"

namespace tessel::blueprint {

// Presence alone counts: the variable set to an empty string or to 0 still turns profiling on.
bool profile_enabled() { return std::getenv("TESSEL_BLUEPRINT_PROFILE") != nullptr; }

// The steady clock has an arbitrary start, so a value has meaning only as the difference to
// another one from this process.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Whole milliseconds, rounded down: 1,999,999 ns gives 1. A start that is not before the present
// gives 0 instead of wrapping round to a huge unsigned number.
std::uint64_t elapsed_ms(std::uint64_t start_ns) {
  const std::uint64_t now = now_ns();
  return now > start_ns ? (now - start_ns) / 1'000'000 : 0;
}

// Accepts decimal digits with at most one leading plus and falls back as a whole on anything else,
// so "+12" gives 12 while "", "+", "-1", " 12" and "12MB" all give the fallback. A number too
// large for 64 bits also gives the fallback, not a clamped value.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view text(raw);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since v * 10 + d would wrap silently. With v at
    // 1844674407370955161 the digit 5 still passes and yields exactly UINT64_MAX, while the digit
    // 6 lowers the bound by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return fallback;
    v = v * 10 + d;
  }
  return v;
}

std::size_t node_chunk_size() { return env_number("TESSEL_BLUEPRINT_NODE_CHUNK_SIZE", 250000); }

namespace {

// The setting is in units of 1048576 bytes, so the default of 100 becomes 104857600. A setting
// whose product would overflow becomes UINT64_MAX, and 0 lets every input of known size through
// the size test of should_stream_node_input.
std::uint64_t streaming_threshold() {
  const std::uint64_t mb = env_number("TESSEL_BLUEPRINT_STREAMING_THRESHOLD_MB", 100);
  return mb > UINT64_MAX / 1048576 ? UINT64_MAX : mb * 1048576;
}

// Finds the key by a linear scan or appends it with `initial`, so entries keep the order in which
// columns were first seen. Use the returned reference before the next call for the same map,
// because an append may move the elements.
template <class V>
V& entry(OrderedMap<V>& map, const std::string& key, V initial) {
  for (auto& e : map)
    if (e.first == key) return e.second;
  map.emplace_back(key, std::move(initial));
  return map.back().second;
}

// Without a declared title the key column serves as title. Callers compare the result with the key
// to decide whether a separate title field is passed on to the write.
std::string title_of(const CollectedSpec& spec, const std::string& key) { return spec.spec.title.value_or(key); }

// The parent foreign key is left out of the node's properties unless `properties` lists it too;
// listing it is how a spec keeps the column.
std::optional<std::string> excluded_parent_fk(const NodeSpec& spec) {
  if (spec.parent_fk && ordered_find(spec.properties, *spec.parent_fk) == nullptr) return spec.parent_fk;
  return std::nullopt;
}

// Declared property types: column type words, then the input's own types.
OrderedMap<std::string> declared_types(const NodeSpec& spec, const InputSource* input) {
  // The words of the spec go in first and the input's own types only fill gaps, so a spec can
  // override what the input says. A word that parse_column_type does not accept counts as no
  // declaration and leaves the column open to the input's type.
  OrderedMap<std::string> types;
  for (const auto& [column, word] : spec.properties)
    if (parse_column_type(word)) ordered_put(types, column, word);
  if (input != nullptr) {
    for (const auto& [column, code] : known_column_types(*input)) {
      if (ordered_find(types, column) != nullptr) continue;
      // These codes add no entry, which leaves the column undeclared; the streamed path then
      // infers its type from the cells.
      if (code == 6 || code == 8 || code == 0) continue;
      ordered_put(types, column, std::string(type_code_word(code)));
    }
  }
  return types;
}

// What a worker hands to the writing loop of build_spec_nodes. It holds all that the write needs,
// so preparing a type touches neither the graph nor the report.
struct PreparedNodes {
  std::string key;
  // Set only when the title column differs from the key column.
  std::optional<std::string> title;
  mutation::ColumnFrame table;
  std::optional<SpatialConfig> spatial;  // from the spatial type words of `properties`
  std::vector<Advisory> warnings;
  // A type with time series: its plan and every screened row (the nodes
  // take the first row of each key).
  std::optional<TimeseriesPlan> series_plan;
  Frame series_frame;
};

// The first row of each key; rows without a key stay.
void keep_first_row_per_key(Frame& frame, const std::string& key) {
  const auto at = frame.position(key);
  if (!at) return;
  std::unordered_set<std::string> seen;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::uint64_t> lines;
  for (std::size_t r = 0; r < frame.rows.size(); ++r) {
    const std::string& cell = frame.rows[r][*at];
    // The empty test comes first so that keyless rows never enter `seen`; otherwise the second one
    // would be dropped as a duplicate. Keys a, empty, a, empty keep rows 0, 1 and 3.
    if (!cell.empty() && !seen.insert(cell).second) continue;
    rows.push_back(std::move(frame.rows[r]));
    // `lines` may be shorter than `rows`, hence the bound. Kept line numbers are moved along with
    // their rows so that both stay aligned.
    if (r < frame.lines.size()) lines.push_back(frame.lines[r]);
  }
  frame.rows = std::move(rows);
  frame.lines = std::move(lines);
}

// ---- geometry columns ----

// The columns that the spatial type words of `properties` name; the last key
// of each word wins. None when no spatial word occurs.
struct SpatialTargets {
  std::optional<std::string> geometry, latitude, longitude;
};

std::optional<SpatialTargets> spatial_targets(const OrderedMap<std::string>& properties) {
  std::optional<SpatialTargets> out;
  for (const auto& [column, word] : properties) {
    if (word != "geometry" && word != "location.lat" && word != "location.lon") continue;
    if (!out) out.emplace();
    (word == "geometry" ? out->geometry : word == "location.lat" ? out->latitude : out->longitude) = column;
  }
  return out;
}

// The shortest text that reads back to the number, without exponent.
std::string coordinate_text(double v) {
  std::string out;
  append_float_shortest(out, v);
  return out;
}

// Numbers after the second are ignored, so [10, 59, 5] gives x 10 and y 59. A shorter array or a
// non-number gives none, which makes the callers refuse the whole geometry.
std::optional<geo::Coord> geojson_position(const nlohmann::json& p) {
  if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number()) return std::nullopt;
  return geo::Coord{p[0].get<double>(), p[1].get<double>()};
}

// All or nothing: one bad position refuses the list, so that a damaged line is not silently
// shortened. An empty array is a valid, empty result.
std::optional<geo::Ring> geojson_positions(const nlohmann::json& list) {
  if (!list.is_array()) return std::nullopt;
  geo::Ring out;
  for (const auto& p : list) {
    auto c = geojson_position(p);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

// The first ring is the exterior and the others are holes. An empty array gives an empty polygon,
// not a failure.
std::optional<geo::Polygon> geojson_polygon(const nlohmann::json& rings) {
  if (!rings.is_array()) return std::nullopt;
  std::vector<geo::Ring> all;
  for (const auto& r : rings) {
    auto ring = geojson_positions(r);
    if (!ring) return std::nullopt;
    all.push_back(std::move(*ring));
  }
  if (all.empty()) return geo::Polygon{};
  geo::Ring exterior = std::move(all.front());
  // The first element has been moved from; left in place, it would be passed on as an additional
  // hole.
  all.erase(all.begin());
  return geo::make_polygon(std::move(exterior), std::move(all));
}

// A GeoJSON geometry (a Feature gives its geometry) in the planar model, x
// the first number of a position; none for anything else.
std::optional<geo::Geometry> geojson_geometry(const nlohmann::json& j, int depth = 0) {
  // Both a Feature and a GeometryCollection add one level when they recurse, so this bound stops
  // deeply nested input from exhausting the stack. Depth equal to the limit is still accepted.
  if (!j.is_object() || depth > geo::kMaxCollectionDepth) return std::nullopt;
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "Feature") {
    const auto g = j.find("geometry");
    if (g == j.end() || g->is_null()) return std::nullopt;
    return geojson_geometry(*g, depth + 1);
  }
  if (t == "GeometryCollection") {
    const auto members = j.find("geometries");
    if (members == j.end() || !members->is_array()) return std::nullopt;
    std::vector<geo::Geometry> out;
    for (const auto& m : *members) {
      auto g = geojson_geometry(m, depth + 1);
      // A single unusable member refuses the whole collection; dropping just that member would
      // shift the centroid and the WKT without notice.
      if (!g) return std::nullopt;
      out.push_back(std::move(*g));
    }
    return geo::Geometry::collection(std::move(out));
  }
  // From here on the type needs coordinates. A type without a branch, such as FeatureCollection,
  // ends up as none, and type names are compared with their exact case.
  const auto c = j.find("coordinates");
  if (c == j.end()) return std::nullopt;
  if (t == "Point") {
    auto p = geojson_position(*c);
    return p ? std::optional(geo::Geometry::point(*p)) : std::nullopt;
  }
  if (t == "MultiPoint" || t == "LineString") {
    auto ps = geojson_positions(*c);
    if (!ps) return std::nullopt;
    return t == "MultiPoint" ? geo::Geometry::multi_point(std::move(*ps)) : geo::Geometry::line_string(std::move(*ps));
  }
  if (t == "MultiLineString") {
    if (!c->is_array()) return std::nullopt;
    std::vector<geo::Ring> lines;
    for (const auto& l : *c) {
      auto ps = geojson_positions(l);
      if (!ps) return std::nullopt;
      lines.push_back(std::move(*ps));
    }
    return geo::Geometry::multi_line_string(std::move(lines));
  }
  if (t == "Polygon") {
    auto poly = geojson_polygon(*c);
    return poly ? std::optional(geo::Geometry::polygon(std::move(*poly))) : std::nullopt;
  }
  if (t == "MultiPolygon") {
    if (!c->is_array()) return std::nullopt;
    std::vector<geo::Polygon> polys;
    for (const auto& r : *c) {
      auto poly = geojson_polygon(r);
      if (!poly) return std::nullopt;
      polys.push_back(std::move(*poly));
    }
    return geo::Geometry::multi_polygon(std::move(polys));
  }
  return std::nullopt;
}

// Rewrites the declared target columns from the `_geometry` GeoJSON column,
// row by row: its WKT text and the latitude and longitude of its centroid;
// a row whose GeoJSON is empty or unusable gets empty (null) target cells.
void derive_geometry_columns(Frame& frame, const SpatialTargets& targets) {
  const auto source = frame.position("_geometry");
  if (!source) return;
  // Gives the position of an existing column or appends one. Each row gets an empty cell along
  // with the new name, because later code indexes rows by column position and needs them all
  // equally wide. All positions are settled before the row loop starts.
  const auto column_of = [&](const std::string& name) {
    if (auto at = frame.position(name)) return *at;
    frame.column_names.push_back(name);
    for (auto& row : frame.rows) row.emplace_back();
    return frame.column_names.size() - 1;
  };
  const std::optional<std::size_t> wkt_at =
      targets.geometry ? std::optional(column_of(*targets.geometry)) : std::nullopt;
  const std::optional<std::size_t> lat_at =
      targets.latitude ? std::optional(column_of(*targets.latitude)) : std::nullopt;
  const std::optional<std::size_t> lon_at =
      targets.longitude ? std::optional(column_of(*targets.longitude)) : std::nullopt;
  const bool want_centroid = lat_at || lon_at;
  for (auto& row : frame.rows) {
    std::string wkt, lat, lon;
    if (!row[*source].empty()) {
      // The last argument turns exceptions off: malformed JSON comes back as a discarded value, so
      // one bad cell leaves empty targets instead of aborting the build.
      auto doc = nlohmann::json::parse(row[*source], nullptr, false);
      if (!doc.is_discarded()) {
        if (auto geometry = geojson_geometry(doc)) {
          if (wkt_at) wkt = geo::format_wkt(*geometry);
          if (want_centroid) {
            // A collection combines its members' parts, which the graph's
            // own centroid does not take.
            if (geometry->kind == geo::GeometryKind::GeometryCollection) {
              if (auto c = geo::geos::weighted_centroid(*geometry)) {
                lat = coordinate_text(c->y);
                lon = coordinate_text(c->x);
              }
            } else if (auto centroid = geo::geometry_centroid(*geometry); centroid.ok()) {
              // The pair has latitude first, whereas the Coord in the branch above has it in y.
              // Mixing up the two would swap the axes.
              lat = coordinate_text(centroid->first);
              lon = coordinate_text(centroid->second);
            }
          }
        }
      }
    }
    // Written for every row, also when nothing could be derived, so a value the input already had
    // in a target column is replaced and never left beside a missing geometry.
    if (wkt_at) row[*wkt_at] = std::move(wkt);
    if (lat_at) row[*lat_at] = std::move(lat);
    if (lon_at) row[*lon_at] = std::move(lon);
  }
}

// The spatial configuration the targets declare: the geometry column, and
// the location only when both of its columns are named.
SpatialConfig spatial_config_of(const SpatialTargets& targets) {
  SpatialConfig config;
  config.geometry = targets.geometry;
  // With just one of the two words declared, its column is still filled by derive_geometry_columns
  // but no location is configured.
  if (targets.latitude && targets.longitude) config.location = std::pair(*targets.latitude, *targets.longitude);
  return config;
}

// Nothing for a spec without an input; a failure text for its own errors.
std::optional<MessageOr<PreparedNodes>> prepare_node_table(const CollectedSpec& spec, BuildContext& ctx) {
  if (!spec.input) return std::nullopt;
  const std::string& type = spec.node_type;
  auto input = ctx.inputs.lookup(*spec.input);
  if (!input.ok()) return MessageOr<PreparedNodes>(fail_text(fmt::format("[{}] {}", type, input.message())));
  // The cached frame may be in use by other node types that read the same input, possibly on other
  // threads. It must not be changed, which is why each step below that alters rows works on
  // `owned`.
  auto shared = ctx.cache.cached_frame(ctx.inputs, *spec.input);
  if (!shared.ok()) return MessageOr<PreparedNodes>(fail_text(fmt::format("[{}] {}", type, shared.message())));
  // The shared input is copied only when this type changes its rows.
  const bool changes_rows = !spec.spec.filter.empty() || spec.spec.timeseries || spec.spec.pk == "auto";
  std::optional<Frame> owned;
  if (changes_rows) owned = **shared;
  if (owned && !spec.spec.filter.empty()) apply_row_filter(*owned, spec.spec.filter);
  PreparedNodes out;
  std::vector<std::string> skipped = spec.spec.skipped;
  if (spec.spec.timeseries) {
    const auto screened = screen_timeseries_rows(*owned, *spec.spec.timeseries);
    out.warnings = timeseries_screen_warnings(type, *spec.spec.timeseries, screened);
    auto plan = resolve_timeseries_plan(*spec.spec.timeseries);
    if (!plan.ok()) return MessageOr<PreparedNodes>(fail_text(fmt::format("[{}] {}", type, plan.message())));
    // Series columns are skipped as node properties, because their values reach the graph through
    // attach_timeseries instead.
    skipped.insert(skipped.end(), plan->series_columns.begin(), plan->series_columns.end());
    out.series_plan = std::move(*plan);
  }
  out.key = key_column_of(spec);
  // Numbering follows the filter and the screening, so keys run without gaps over the remaining
  // rows: five rows of which the filter drops two get 1 to 3.
  if (spec.spec.pk == "auto") append_auto_key(*owned, out.key, 1);
  if (out.series_plan) {
    // Copied before duplicates of a key are removed: the nodes need one row per key, but the
    // series need every row. The copy follows the automatic key so that it holds the key column
    // too.
    out.series_frame = *owned;
    keep_first_row_per_key(*owned, out.key);
  }
  if (auto targets = spatial_targets(spec.spec.properties)) {
    // Without a `_geometry` column nothing is derived or copied, and the declared columns are used
    // as the input has them. The configuration below is set in either case.
    if ((owned ? *owned : **shared).position("_geometry")) {
      if (!owned) owned = **shared;
      derive_geometry_columns(*owned, *targets);
    }
    out.spatial = spatial_config_of(*targets);
  }
  const Frame& frame = owned ? *owned : **shared;
  const std::string title = title_of(spec, out.key);
  const auto columns = property_columns(frame.column_names, out.key, title, skipped, excluded_parent_fk(spec.spec));
  OrderedMap<std::string> types = declared_types(spec.spec, *input);
  // Replaces any type declared for this column, since the generated keys are whole numbers.
  if (spec.spec.pk == "auto") ordered_put(types, out.key, std::string("int"));
  std::vector<TypingWarning> typing;
  auto typed = type_frame_columns(out.table, frame, columns, types, {}, typing);
  if (!typed.ok()) return MessageOr<PreparedNodes>(std::move(typed).failure());
  for (auto& w : group_typing_warnings(std::move(typing), fmt::format("node '{}'", type)))
    out.warnings.push_back(std::move(w));
  if (title != out.key) out.title = title;
  return MessageOr<PreparedNodes>(std::move(out));
}

MessageOr<void> write_nodes(DirGraph& g, const std::string& type, mutation::ColumnFrame table, const std::string& key,
                            const std::optional<std::string>& title, BuildReport& report,
                            std::string_view failure_prefix) {
  // Shared by whole, streamed and manual types. Counts are added up per type over all calls,
  // created and updated alike: a chunk that creates 10 nodes and a next one that creates 3 and
  // updates 2 give 15.
  mutation::NodeLoadSpec load;
  load.node_type = type;
  load.id_field = key;
  load.title_field = title;
  auto written = mutation::add_nodes_batch(g, std::move(table), load);
  // The wording matters: build_spec_nodes recognises a failed write by a message that starts with
  // add_nodes and a quote. Changing this format means changing that test.
  if (!written.ok())
    return fail_text(fmt::format("{} '{}': {}", failure_prefix, type, bulk_error_text(written.error())));
  report.nodes_by_type[type] += written->nodes_created + written->nodes_updated;
  push_bulk_warnings(report, written->warnings, fmt::format("[{}] ", type));
  return {};
}

// Streamed node building: one chunk in memory at a time.
MessageOr<void> build_streamed_nodes(DirGraph& g, const CollectedSpec& spec, BuildContext& ctx, BuildReport& report) {
  // Reads the first chunk, settles the types of undeclared columns and keys (over the whole input
  // if there is more than one chunk), then filters, keys, types and writes chunk by chunk. A
  // failure midway returns at once and does not undo chunks already written.
  const std::string& type = spec.node_type;
  const auto fail = [&](const std::string& why) { return fail_text(fmt::format("[{}] {}", type, why)); };
  const std::size_t chunk = node_chunk_size();
  auto input = ctx.inputs.lookup(*spec.input);
  if (!input.ok()) return fail(input.message());
  const bool auto_key = spec.spec.pk == "auto";
  const std::string key = key_column_of(spec);
  const std::string title = title_of(spec, key);
  const auto excluded = excluded_parent_fk(spec.spec);
  OrderedMap<std::string> types = declared_types(spec.spec, *input);
  if (auto_key) ordered_put(types, key, std::string("int"));
  std::vector<std::string> key_columns = node_key_columns(spec, key);
  // The automatic key is not in the input, so there are no cells to judge it by.
  if (auto_key) std::erase(key_columns, key);
  const bool has_filter = !spec.spec.filter.empty();

  // Typing plan: observe undeclared property columns and key columns.
  OrderedMap<TypeFlags> observations;
  OrderedMap<bool> not_integral;
  // Adds one chunk to the running observations. It filters the frame in place, so that rows which
  // will not be loaded have no say in the types. Empty cells are passed over, as they tell nothing
  // about a type.
  const auto observe = [&](Frame& frame) {
    if (has_filter) apply_row_filter(frame, spec.spec.filter);
    for (const auto& column : property_columns(frame.column_names, key, title, spec.spec.skipped, excluded)) {
      if (ordered_find(types, column) != nullptr) continue;
      const auto pos = frame.position(column);
      if (!pos) continue;
      TypeFlags& flags = entry(observations, column, TypeFlags{});
      for (const auto& row : frame.rows) {
        if (flags.other_seen) break;
        if (!row[*pos].empty()) observe_cell(flags, row[*pos]);
      }
    }
    // Key columns are examined even when their type is declared, because the result also goes into
    // ctx.key_kinds.
    for (const auto& column : key_columns) {
      const auto pos = frame.position(column);
      if (!pos) continue;
      bool& flag = entry(not_integral, column, false);
      for (const auto& row : frame.rows) {
        if (flag) break;
        if (!row[*pos].empty() && !cell_is_integral(row[*pos])) flag = true;
      }
    }
  };
  auto reader = open_chunks(**input, chunk);
  if (!reader.ok()) return fail(reader.message());
  auto first = reader->next();
  if (!first.ok()) return fail(first.message());
  if (!*first) return {};
  std::vector<Frame> pending;
  // A copy is observed, since `observe` filters its argument, while the untouched chunk waits in
  // `pending` for the load loop, which applies the filter itself.
  Frame head = **first;
  observe(head);
  pending.push_back(std::move(**first));
  bool read_twice = false;
  // When nothing is left to find out, the second chunk is not fetched here and the load loop
  // simply goes on with the same reader after the pending chunk.
  if (!observations.empty() || !not_integral.empty()) {
    auto second = reader->next();
    if (!second.ok()) return fail(second.message());
    if (*second) {
      // More than one chunk: settle the types over the whole input, then
      // read it again to load.
      Frame more = **second;
      observe(more);
      while (true) {
        auto next = reader->next();
        if (!next.ok()) return fail(next.message());
        if (!*next) break;
        observe(**next);
      }
      // The new reader starts from the beginning again, so a first chunk left in `pending` would
      // be loaded twice.
      pending.clear();
      auto again = open_chunks(**input, chunk);
      if (!again.ok()) return fail(again.message());
      reader = std::move(again);
      read_twice = true;
    }
  }
  std::vector<std::string> inferred;
  for (const auto& [column, flags] : observations) {
    // Only now, with all observed chunks taken in, is a verdict final. Typing chunk by chunk could
    // make a column whole numbers in one chunk and text in the next.
    ordered_put(types, column, type_verdict(flags));
    inferred.push_back(column);
  }
  if (read_twice && !inferred.empty()) {
    std::string names;
    for (const auto& n : inferred) names += (names.empty() ? "" : ", ") + n;
    push_advisory(report, Advisory{fmt::format("node '{}': {} column(s) have no declared type ({}), so the loader "
                                               "read the input twice — once to infer them over every row, once to "
                                               "load. Declaring them keeps the type stable and skips the extra pass.",
                                               type, inferred.size(), names),
                                   "undeclared_types_extra_read", DiagnosticGroup::Cosmetic});
  }
  if (!not_integral.empty()) {
    KeyKinds kinds;
    // 3 marks a key column with at least one non-empty cell that is not integral, 1 a column
    // without such a cell.
    for (const auto& [column, flag] : not_integral) kinds[column] = flag ? 3 : 1;
    // The map belongs to the shared context, so the lock is held just for the assignment, after
    // the kinds have been put together. An earlier entry for the same input is replaced.
    std::lock_guard lock(ctx.key_kinds_mu);
    ctx.key_kinds[*spec.input] = std::move(kinds);
  }
  std::vector<TypingWarning> typing;
  // Runs on across chunks so that automatic keys stay unique: chunks with 3 and 2 rows after the
  // filter get 1 to 3 and 4 to 5.
  std::uint64_t next_key = 1;
  std::size_t pending_at = 0;
  while (true) {
    Frame frame;
    // Chunks read ahead for typing come first, then whatever the reader still holds. This keeps
    // the rows in input order.
    if (pending_at < pending.size()) {
      frame = std::move(pending[pending_at++]);
    } else {
      auto next = reader->next();
      if (!next.ok()) return fail(next.message());
      if (!*next) break;
      frame = std::move(**next);
    }
    if (has_filter) apply_row_filter(frame, spec.spec.filter);
    if (frame.rows.empty()) continue;
    if (auto_key) {
      append_auto_key(frame, key, next_key);
      next_key += frame.rows.size();
    }
    const auto kept = property_columns(frame.column_names, key, title, spec.spec.skipped, excluded);
    mutation::ColumnFrame table;
    auto typed = type_frame_columns(table, frame, kept, types, {}, typing);
    if (!typed.ok()) return fail(typed.message());
    auto written = write_nodes(g, type, std::move(table), key, title != key ? std::optional(title) : std::nullopt,
                               report, "add_nodes");
    // Passed on without the type prefix of `fail`, so that the caller still sees the message as a
    // failed write and stops.
    if (!written.ok()) return written;
  }
  // Warnings of all chunks are grouped once at the end, instead of being repeated per chunk.
  push_advisories(report, group_typing_warnings(std::move(typing), fmt::format("node '{}'", type)));
  return {};
}

}  // namespace

std::string key_column_of(const CollectedSpec& spec) {
  // Without a declared key, a type that reads no input uses "name" and others use "id". With
  // "auto", the type Well gets the column "_Well_id".
  if (!spec.spec.pk) return spec.reads_no_input ? "name" : "id";
  if (*spec.spec.pk == "auto") return fmt::format("_{}_id", spec.node_type);
  return *spec.spec.pk;
}

bool should_stream_node_input(const CollectedSpec& spec, const InputRegistry& inputs) {
  // Keeping the first row per key, attaching series and deriving geometry happen only in
  // prepare_node_table, on the whole frame, so types that need them are not streamed whatever
  // their size.
  if (spec.reads_no_input || !spec.input || spec.spec.timeseries) return false;
  for (const auto& [column, word] : spec.spec.properties)
    if (is_spatial_word(word)) return false;
  auto input = inputs.lookup(*spec.input);
  // An input that cannot be found, or whose size is unknown, counts as not streamed;
  // prepare_node_table then looks it up again and returns the error.
  if (!input.ok()) return false;
  const auto size = input_byte_size(**input);
  if (!size) return false;
  return *size >= streaming_threshold();
}

// Numbers the rows from `first` upwards: with 4 and three rows the new cells are 4, 5 and 6.
void append_auto_key(Frame& frame, const std::string& column, std::uint64_t first) {
  frame.column_names.push_back(column);
  for (std::size_t r = 0; r < frame.rows.size(); ++r) frame.rows[r].push_back(std::to_string(first + r));
}

std::vector<std::string> property_columns(const std::vector<std::string>& names, const std::string& key,
                                          const std::string& title, const std::vector<std::string>& skipped,
                                          const std::optional<std::string>& excluded) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    // Key and title pass even when a skip list, the parent key rule or the `_geometry` rule would
    // drop them, since the node write refers to both by name.
    const bool always = name == key || name == title;
    if (!always) {
      if (std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
      if (name == "_geometry") continue;
      if (excluded && name == *excluded) continue;
    }
    // A name that occurs twice in the header is taken once, and the result keeps the header's
    // order.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

MessageOr<void> build_spec_nodes(DirGraph& g, const std::vector<CollectedSpec>& specs, BuildContext& ctx,
                                 BuildReport& report) {
  std::vector<std::optional<MessageOr<PreparedNodes>>> prepared(specs.size());
  std::vector<bool> streamed(specs.size(), false);
  // Decided for all specs before the parallel part. Elements of a vector<bool> share bytes, so
  // setting them from several threads would be a data race; the workers only read them.
  for (std::size_t i = 0; i < specs.size(); ++i) streamed[i] = should_stream_node_input(specs[i], ctx.inputs);
  const bool profile = profile_enabled();
  std::uint64_t t = now_ns();
  // Each worker writes just its own slot of `prepared`, so the slots need no lock.
  tessel::for_each_index(specs.size(), [&](std::size_t i) {
    if (!streamed[i] && !specs[i].reads_no_input) prepared[i] = prepare_node_table(specs[i], ctx);
  });
  if (profile) std::cerr << fmt::format("    prepare_node_tables: {} ms\n", elapsed_ms(t));
  // Writes run one at a time in the order of the specs, so the order of graph changes does not
  // depend on which worker finished first.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const CollectedSpec& spec = specs[i];
    if (streamed[i]) {
      auto built = build_streamed_nodes(g, spec, ctx, report);
      if (!built.ok()) {
        // A failed write ends the whole build. Other errors of a streamed type, such as an
        // unreadable input, are recorded and the next type goes on; whole types are treated the
        // same way below.
        if (built.message().starts_with("add_nodes '")) return built;
        report.errors.push_back(built.message());
      }
      continue;
    }
    // Empty for types that read no input, which build_manual_nodes handles, and for specs that
    // name none.
    if (!prepared[i]) continue;
    if (!prepared[i]->ok()) {
      report.errors.push_back(prepared[i]->message());
      continue;
    }
    PreparedNodes& p = prepared[i]->value();
    push_advisories(report, std::move(p.warnings));
    t = now_ns();
    auto written = write_nodes(g, spec.node_type, std::move(p.table), p.key, p.title, report, "add_nodes");
    if (!written.ok()) return written;
    if (p.spatial) set_spatial_config(g, spec.node_type, std::move(*p.spatial));
    if (profile) std::cerr << fmt::format("    write_nodes {}: {} ms\n", spec.node_type, elapsed_ms(t));
    if (p.series_plan) {
      // Runs after the nodes are written, with every screened row and the key column by which rows
      // belong to nodes.
      auto attached = attach_timeseries(g, spec.node_type, p.key, p.series_frame, *p.series_plan);
      if (!attached.ok()) return attached;
    }
  }
  return {};
}

// ---- manual nodes ----

namespace {

using ReferencedIds = std::map<std::string, std::unordered_set<std::string>>;

void collect_referenced_ids(const Frame& frame, const std::vector<std::pair<std::string, std::string>>& pairs,
                            ReferencedIds& ids) {
  // Each pair is a foreign-key column and the node type it points to; a column absent from the
  // frame is passed over. Cells are trimmed before they are collected, so "7" and " 7" name one
  // node, and blank cells name none.
  for (const auto& [fk, target] : pairs) {
    const auto pos = frame.position(fk);
    if (!pos) continue;
    auto& set = ids[target];
    for (const auto& row : frame.rows) {
      if (row[*pos].empty()) continue;
      const std::string_view t = trim_cell(row[*pos]);
      if (!t.empty()) set.emplace(t);
    }
  }
}

}  // namespace

MessageOr<void> build_manual_nodes(DirGraph& g, const std::vector<CollectedSpec>& core,
                                   const std::vector<CollectedSpec>& sub, BuildContext& ctx, BuildReport& report) {
  std::vector<const CollectedSpec*> manual;
  std::set<std::string> manual_names;
  for (const auto& s : core) {
    if (s.reads_no_input) {
      manual.push_back(&s);
      manual_names.insert(s.node_type);
    }
  }
  if (manual.empty()) return {};
  ReferencedIds ids;
  // Manual types are declared in `core` only, but the foreign keys of `sub` types can name their
  // nodes as well.
  for (const auto* list : {&core, &sub}) {
    for (const auto& spec : *list) {
      if (!spec.input) continue;
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto& [name, edge] : spec.spec.connections.fk_edges)
        if (manual_names.contains(edge.target)) pairs.emplace_back(edge.fk, edge.target);
      if (pairs.empty()) continue;
      // Ids are collected per spec first, so that an input that fails halfway contributes nothing
      // instead of an arbitrary part. Unreadable inputs are passed over here without an entry in
      // the report.
      ReferencedIds local;
      bool failed = false;
      if (should_stream_node_input(spec, ctx.inputs)) {
        auto input = ctx.inputs.lookup(*spec.input);
        if (!input.ok()) continue;
        auto reader = open_chunks(**input, node_chunk_size());
        if (!reader.ok()) continue;
        while (true) {
          auto chunk = reader->next();
          if (!chunk.ok()) {
            failed = true;
            break;
          }
          if (!*chunk) break;
          collect_referenced_ids(**chunk, pairs, local);
        }
      } else {
        auto frame = ctx.cache.cached_frame(ctx.inputs, *spec.input);
        if (!frame.ok()) continue;
        // Rows are taken as read, without the spec's filter, in both branches.
        collect_referenced_ids(**frame, pairs, local);
      }
      if (failed) continue;
      for (auto& [target, set] : local) ids[target].merge(set);
    }
  }
  for (const CollectedSpec* spec : manual) {
    auto it = ids.find(spec->node_type);
    // A manual type that no foreign key names gets no nodes.
    if (it == ids.end() || it->second.empty()) continue;
    std::vector<std::string> sorted(it->second.begin(), it->second.end());
    // The set has no defined order, so sorting keeps the order of the new nodes the same from run
    // to run. It is text order: "10" comes before "9".
    std::sort(sorted.begin(), sorted.end());
    const std::string key = key_column_of(*spec);
    const std::string title = spec->spec.title.value_or(key);
    std::uint8_t kind = 1;
    // One id that is not integral turns the whole key column to kind 3: with "1", "2" and "A7" all
    // three are stored under that kind, as a column has a single kind.
    for (const auto& id : sorted)
      if (!cell_is_integral(id)) kind = 3;
    std::vector<std::optional<std::string>> values(sorted.begin(), sorted.end());
    mutation::ColumnFrame table;
    auto added = add_column_from_values(table, key, values, kind);
    if (!added.ok()) return fail_text("manual nodes: " + added.message());
    // A separate title column repeats the ids as text, also when the key itself is numeric: key 7
    // gets the title "7".
    if (title != key) {
      mutation::FrameColumn column{title, mutation::ColumnKind::String, {}};
      for (const auto& id : sorted) column.cells.emplace_back(id);
      table.columns.push_back(std::move(column));
    }
    auto written = write_nodes(g, spec->node_type, std::move(table), key,
                               title != key ? std::optional(title) : std::nullopt, report, "manual nodes");
    if (!written.ok()) return written;
  }
  return {};
}

}  // namespace tessel::blueprint
