// db.cdc.enable and db.cdc.disable (write path); db.cdc.status,
// db.cdc.current, db.cdc.earliest and db.cdc.query (read path).
#include <fmt/format.h>

#include <array>

#include "datatypes/prop_map.h"
#include "datatypes/value_text.h"
#include "graph/cdc/cdc_log.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"

namespace tessel::cypher::exec {
namespace {

constexpr std::string_view kDiffRefusal =
    "db.cdc.enable: 'enrichment' does not accept 'diff'. Neo4j's third txLogEnrichment value narrows the recorded "
    "before-image to the properties that changed, which saves ring bytes but not capture work \u2014 the diff is "
    "computed *from* the full before-image, so the read this mode exists to avoid still happens. Tessel offers the "
    "two modes whose cost differs: 'off' (after-image only) and 'full' (before and after). A consumer that wants a "
    "diff can compute one from a 'full' event, where both sides are present.";

Value count_value(std::uint64_t n) { return Value(static_cast<std::int64_t>(n)); }

void bind_status(BindingRow& row, const std::optional<cdc::CdcStatus>& s) {
  row_set_value(row, "enabled", Value(s.has_value()));
  row_set_value(row, "epoch", s ? count_value(s->epoch) : Value());
  row_set_value(row, "capacity", s ? count_value(s->capacity) : Value());
  row_set_value(row, "enrichment", s ? Value(std::string(cdc::enrichment_name(s->enrichment))) : Value());
  row_set_value(row, "buffered", s ? count_value(s->buffered) : Value());
  row_set_value(row, "earliest", s ? count_value(s->earliest) : Value());
  row_set_value(row, "current", s ? count_value(s->current) : Value());
}

Result<std::optional<std::uint64_t>> read_max_rows(const ProcedureParams& params) {
  const Value* v = find_param(params, "maxRows");
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  if (const std::int64_t* i = v->as_int(); i && *i >= 1) return std::optional<std::uint64_t>(*i);
  if (const auto* u = std::get_if<UniqueId>(&v->data())) return std::optional<std::uint64_t>(u->value);
  return GraphError::execution(fmt::format("db.cdc.query: 'maxRows' must be a positive integer number of rows, got {}.",
                                           value_debug_string(*v)));
}

Result<std::uint64_t> read_from(const DirGraph& g, const cdc::CdcStatus& s, const ProcedureParams& params) {
  const Value* v = find_param(params, "from");
  if (v == nullptr || v->is_null()) return s.earliest - 1;
  const std::string* text = v->as_string();
  if (text == nullptr)
    return GraphError::execution(
        fmt::format("db.cdc.query: 'from' must be a cursor string from db.cdc.current() or db.cdc.earliest(), got {}.",
                    value_debug_string(*v)));
  auto cursor = cdc::parse_cdc_cursor_text(*text);
  if (!cursor)
    return GraphError::execution(fmt::format(
        "db.cdc.query: '{}' is not a change-stream cursor; cursors come from db.cdc.current() or db.cdc.earliest()",
        *text));
  if (cursor->first != s.epoch) {
    std::string message = fmt::format(
        "db.cdc.query: this cursor belongs to change-stream epoch {}, and this graph is serving epoch {}. The log is "
        "in-process runtime state, so a new epoch means a different log: capture was restarted, the graph was "
        "loaded from a file, or this is an independent copy.",
        cursor->first, s.epoch);
    if (g.cdc_handoff && g.cdc_handoff->first == cursor->first) {
      const std::uint64_t done = g.cdc_handoff->second, seq = cursor->second;
      if (seq < done)
        message += fmt::format(
            " You had consumed up to change {}, so {} {} published before the save were never delivered \u2014 and "
            "are not recoverable, because the log is not persisted.",
            seq, done - seq, done - seq == 1 ? "change" : "changes");
      else if (seq == done)
        message += " You were caught up at that point, so nothing published before the save was missed.";
    }
    return GraphError::execution(std::move(message));
  }
  if (cursor->second > s.current)
    return GraphError::execution(
        fmt::format("db.cdc.query: this cursor names change {}, but the newest change published is {}.", cursor->second,
                    s.current));
  if (cursor->second + 1 < s.earliest)
    return GraphError::execution(fmt::format(
        "db.cdc.query: this cursor has expired: changes after {} up to {} were evicted from the log (capacity {}). "
        "Resync from db.cdc.earliest().",
        cursor->second, s.earliest - 1, s.capacity));
  return cursor->second;
}

}  // namespace

Result<ProcedureRows> cdc_enable(WriteCall& call) {
  constexpr std::array<std::string_view, 2> kKeys = {"capacity", "enrichment"};
  PROCEDURE_TRY(check_procedure_params("db.cdc.enable", call.params, kKeys));
  cdc::Enrichment enrichment = cdc::Enrichment::Off;
  if (const Value* v = find_param(call.params, "enrichment"); v && !v->is_null()) {
    const std::string* text = v->as_string();
    if (text == nullptr)
      return GraphError::execution(fmt::format(
          "db.cdc.enable: 'enrichment' must be the string 'off' or 'full', got {}.", value_debug_string(*v)));
    std::string lower = *text;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "full") {
      enrichment = cdc::Enrichment::Full;
    } else if (lower == "diff") {
      return GraphError::execution(std::string(kDiffRefusal));
    } else if (lower != "off") {
      return GraphError::execution(fmt::format(
          "db.cdc.enable: '{}' is not a change-capture enrichment mode. Accepted: 'off' (after-image only, the "
          "default), 'full' (before and after images).",
          *text));
    }
  }
  std::optional<std::uint64_t> capacity;
  if (const Value* v = find_param(call.params, "capacity"); v && !v->is_null()) {
    if (const std::int64_t* i = v->as_int(); i && *i > 0) {
      capacity = static_cast<std::uint64_t>(*i);
    } else if (const auto* u = std::get_if<UniqueId>(&v->data())) {
      capacity = u->value;
    } else {
      return GraphError::execution(fmt::format(
          "db.cdc.enable: 'capacity' must be a positive integer number of events, got {}.", value_debug_string(*v)));
    }
  }
  auto status = cdc::enable_cdc(call.g, capacity, enrichment);
  if (!status.ok()) return GraphError::execution(std::move(status).error().to_string());
  BindingRow row;
  row_set_value(row, "enabled", Value(true));
  row_set_value(row, "epoch", count_value(status->epoch));
  row_set_value(row, "capacity", count_value(status->capacity));
  row_set_value(row, "enrichment", Value(std::string(cdc::enrichment_name(status->enrichment))));
  row_set_value(row, "cursor", Value(cdc::format_cdc_cursor(status->epoch, status->current)));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> cdc_disable(WriteCall& call) {
  PROCEDURE_TRY(check_procedure_params("db.cdc.disable", call.params, {}));
  BindingRow row;
  row_set_value(row, "enabled", Value(false));
  row_set_value(row, "wasEnabled", Value(cdc::disable_cdc(call.g)));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> cdc_read_procedure(ReadCall& call) {
  BindingRow row;
  const std::optional<cdc::CdcStatus> status = cdc::cdc_status(call.g);
  if (call.name == "db.cdc.status") {
    PROCEDURE_TRY(check_procedure_params(call.name, call.params, {}));
    bind_status(row, status);
    return ProcedureRows{std::move(row)};
  }
  if (!status)
    return GraphError::execution(fmt::format(
        "{}: change data capture is not enabled on this graph. Start it with CALL db.cdc.enable() \u2014 the log is "
        "opt-in runtime state, so nothing was recorded before it was enabled.",
        call.name));
  if (call.name == "db.cdc.current" || call.name == "db.cdc.earliest") {
    PROCEDURE_TRY(check_procedure_params(call.name, call.params, {}));
    const std::uint64_t seq = call.name == "db.cdc.current" ? status->current : status->earliest - 1;
    row_set_value(row, "id", Value(cdc::format_cdc_cursor(status->epoch, seq)));
    return ProcedureRows{std::move(row)};
  }
  constexpr std::array<std::string_view, 3> kKeys = {"from", "selectors", "maxRows"};
  PROCEDURE_TRY(check_procedure_params(call.name, call.params, kKeys));
  if (param_given(call.params, "selectors"))
    return GraphError::execution(
        "db.cdc.query: 'selectors' needs the change-stream selector reader, which this build does not have yet; "
        "filter the rows with WHERE instead");
  const std::optional<std::uint64_t> max_rows = TESSEL_TRY(read_max_rows(call.params));
  const std::uint64_t after = TESSEL_TRY(read_from(call.g, *status, call.params));
  ProcedureRows rows;
  for (const cdc::CdcEvent& e : call.g.cdc_log->read(after, max_rows, [](const cdc::CdcEvent&) { return true; })) {
    BindingRow r;
    row_set_value(r, "id", Value(cdc::format_cdc_cursor(status->epoch, e.seq)));
    row_set_value(r, "seq", count_value(e.seq));
    row_set_value(r, "operation", Value(std::string(cdc::operation_name(e.operation))));
    row_set_value(r, "elementType", Value(std::string(e.relationship ? "relationship" : "node")));
    row_set_value(r, "nodeType", e.relationship ? Value() : Value(e.node_type));
    row_set_value(r, "nodeId", e.relationship ? Value() : e.node_id);
    row_set_value(r, "relationshipType", e.relationship ? Value(e.relationship_type) : Value());
    row_set_value(r, "srcType", e.relationship ? Value(e.src_type) : Value());
    row_set_value(r, "srcId", e.relationship ? e.src_id : Value());
    row_set_value(r, "tgtType", e.relationship ? Value(e.tgt_type) : Value());
    row_set_value(r, "tgtId", e.relationship ? e.tgt_id : Value());
    row_set_value(r, "state", Value(prop_map_from_entries({{"before", e.before}, {"after", e.after}})));
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace tessel::cypher::exec
