// db.cdc.enable and db.cdc.disable (write path); db.cdc.status,
// db.cdc.current, db.cdc.earliest and db.cdc.query (read path).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "datatypes/prop_map.h"
#include "datatypes/value_text.h"
#include "graph/cdc/cdc_log.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"

namespace tessel::cypher::exec {
namespace {

// Returned verbatim when cdc_enable is asked for 'diff'. It does not pass through fmt::format, so
// braces added to this text would need no escaping.
constexpr std::string_view kDiffRefusal =
    "db.cdc.enable: 'enrichment' does not accept 'diff'. Neo4j's third txLogEnrichment value narrows the recorded "
    "before-image to the properties that changed, which saves ring bytes but not capture work \u2014 the diff is "
    "computed *from* the full before-image, so the read this mode exists to avoid still happens. Tessel offers the "
    "two modes whose cost differs: 'off' (after-image only) and 'full' (before and after). A consumer that wants a "
    "diff can compute one from a 'full' event, where both sides are present.";

// One filter map of db.cdc.query: every key it names must match.
struct Selector {
  // Unset accepts both kinds of element. Once set, true means relationships and false means nodes,
  // so 'node' is stored as an engaged optional holding false and still constrains.
  std::optional<bool> relationship;
  std::optional<cdc::Operation> operation;
  std::optional<std::string> node_type, relationship_type, src_type, tgt_type;
  // Kept as whole Values, not as strings or integers, because matches() compares the type tag as
  // well as the content.
  std::optional<Value> node_id, src_id, tgt_id;
  // An empty vector means the key was not given. When filled, the two differ: an event must carry
  // all of the labels, but one differing property is enough for changes_to.
  std::vector<std::string> labels, changes_to;
};

// Gate for parse_selector, whose later branches trust that the key is one of these. A key added
// here without its own branch would be accepted and fall into the last alternative: tgt_id if it
// ends in "Id", otherwise tgt_type. The array size must be kept in step, since a size larger than
// the list would leave empty names in it.
constexpr std::array<std::string_view, 11> kSelectorKeys = {"elementType", "operation", "nodeType", "relationshipType",
                                                            "srcType",     "tgtType",   "nodeId",   "srcId",
                                                            "tgtId",       "labels",    "changesTo"};

// Also used for a bad element inside a list. The message then names the list's key but shows the
// offending element.
GraphError selector_not_a_string(std::string_view key, const Value& v) {
  return GraphError::execution(
      fmt::format("db.cdc.query: selector key '{}' must be a string, got {}.", key, value_debug_string(v)));
}

// A list of strings: the list first, then each element in order.
Result<std::vector<std::string>> selector_strings(std::string_view key, const Value& v) {
  const ValueList* list = v.as_list();
  if (list == nullptr)
    return GraphError::execution(
        fmt::format("db.cdc.query: selector key '{}' must be a list of strings, got {}.", key, value_debug_string(v)));
  // Refused because matches() reads an empty vector as "no constraint", so the key would silently
  // have no effect.
  if (list->empty())
    return GraphError::execution(fmt::format(
        "db.cdc.query: selector key '{}' was given an empty list, which constrains nothing. Drop the key instead.",
        key));
  std::vector<std::string> out;
  for (const Value& e : *list) {
    const std::string* text = e.as_string();
    // The first element that is not a string ends the parse. For ['A', 3] the error shows 3, and
    // the 'A' already collected is dropped.
    if (text == nullptr) return selector_not_a_string(key, e);
    out.push_back(*text);
  }
  return out;
}

// Turns one filter map into a Selector, key by key in the map's own order. The first key or value
// that is not acceptable becomes the error, so a Selector is returned only if the whole map is
// valid and has at least one key.
Result<Selector> parse_selector(const Value& v) {
  const PropMap* map = v.as_map();
  if (map == nullptr)
    return GraphError::execution(fmt::format(
        "db.cdc.query: every entry in 'selectors' must be a map of constraints, got {}.", value_debug_string(v)));
  // Without this check the default Selector would be returned, and matches() lets every event
  // through when no field is set.
  if (map->entries.empty())
    return GraphError::execution(
        "db.cdc.query: an empty selector map constrains nothing, so it would match every change while looking like "
        "a filter \u2014 which is what a selector built from an empty set of conditions produces. Omit 'selectors' "
        "entirely to read everything.");
  Selector s;
  for (const auto& [key, value] : map->entries) {
    // Unknown keys are errors and are not skipped. A misspelt key that was ignored would widen the
    // filter without the caller noticing.
    if (std::find(kSelectorKeys.begin(), kSelectorKeys.end(), key) == kSelectorKeys.end())
      return GraphError::execution(
          fmt::format("db.cdc.query: unknown selector key '{}'. Accepted: {}.", key, fmt::join(kSelectorKeys, ", ")));
    // Null when the value is not a string, which is legitimate for list and id keys. Each branch
    // that dereferences it must have ruled out null first: the next line does so for elementType
    // and operation, and the final branch does it for the type keys.
    const std::string* text = value.as_string();
    if (text == nullptr && (key == "elementType" || key == "operation")) return selector_not_a_string(key, value);
    if (key == "elementType") {
      // The comparison is case-sensitive, unlike 'enrichment' in cdc_enable, which is lowercased
      // first.
      if (*text != "node" && *text != "relationship")
        return GraphError::execution(fmt::format(
            "db.cdc.query: 'elementType' must be 'node' or 'relationship', got '{}'. These are the values the "
            "elementType column reports.",
            *text));
      s.relationship = *text == "relationship";
    } else if (key == "operation") {
      if (*text != "create" && *text != "update" && *text != "delete")
        return GraphError::execution(fmt::format(
            "db.cdc.query: 'operation' must be 'create', 'update' or 'delete', got '{}'. These are the values the "
            "operation column reports \u2014 Tessel does not use Neo4j's single-letter 'c'/'u'/'d' spelling on "
            "either side.",
            *text));
      // The last arm needs no test of its own, because the check above has already limited the
      // text to the three accepted words.
      s.operation = *text == "create"   ? cdc::Operation::Create
                    : *text == "update" ? cdc::Operation::Update
                                        : cdc::Operation::Delete;
    } else if (key == "labels" || key == "changesTo") {
      (key == "labels" ? s.labels : s.changes_to) = TESSEL_TRY(selector_strings(key, value));
    } else if (key.ends_with("Id")) {
      // Nulls, lists and maps are refused, and other values are stored as given with no
      // conversion. An id written as a string therefore stays a string and will not match an
      // integer id.
      if (value.is_null() || value.as_list() || value.as_map())
        return GraphError::execution(fmt::format("db.cdc.query: selector key '{}' must be a single id value, got {}.",
                                                 key, value_debug_string(value)));
      (key == "nodeId" ? s.node_id : key == "srcId" ? s.src_id : s.tgt_id) = value;
    } else {
      if (text == nullptr) return selector_not_a_string(key, value);
      (key == "nodeType"           ? s.node_type
       : key == "relationshipType" ? s.relationship_type
       : key == "srcType"          ? s.src_type
                                   : s.tgt_type) = *text;
    }
  }
  return s;
}

// Parses the outer list, whose maps are alternatives: an event needs to satisfy one of them. One
// bad map fails the whole list. An empty list gives an empty vector, which cdc_read_procedure
// treats as no filter.
Result<std::vector<Selector>> parse_selectors(const Value& v) {
  const ValueList* list = v.as_list();
  if (list == nullptr)
    return GraphError::execution(fmt::format(
        "db.cdc.query: 'selectors' must be a list of maps, got {}. Each map is one filter and an event matches if "
        "*any* of them matches it, so [{{operation: 'delete'}}, {{nodeType: 'Person'}}] reads every delete plus "
        "every change to a Person.",
        value_debug_string(v)));
  std::vector<Selector> out;
  for (const Value& e : *list) out.push_back(TESSEL_TRY(parse_selector(e)));
  return out;
}

// The image's properties, or none.
const PropMap* image_properties(const std::optional<cdc::CdcImage>& image) {
  // A missing image and an image without a property map both come back as nullptr. The pointer is
  // borrowed from the image, so use it only while the event is alive.
  return image ? image->properties.get() : nullptr;
}

// Tests one event against one selector. Each set field can only reject, so reaching the end means
// every named key agreed.
bool matches(const Selector& s, const cdc::CdcEvent& e) {
  // Some keys make sense for one kind of element only, so naming one implies the kind even without
  // elementType. With labels: ['A'], node_only is true and a relationship event is rejected on the
  // line after next. A selector that mixes nodeType with srcType matches nothing. operation and
  // changesTo apply to both kinds.
  const bool node_only = s.node_type || s.node_id || !s.labels.empty();
  const bool rel_only = s.relationship_type || s.src_type || s.tgt_type || s.src_id || s.tgt_id;
  if (e.relationship ? node_only : rel_only) return false;
  if (s.relationship && *s.relationship != e.relationship) return false;
  if (s.operation && *s.operation != e.operation) return false;
  // An unset id passes. Otherwise the tags must agree before the contents are compared, so values
  // of different types do not match even where compare_values would rank them equal.
  auto same = [](const std::optional<Value>& want, const Value& got) {
    return !want || (want->tag() == got.tag() && compare_values(*want, got) == 0);
  };
  if (s.node_type && *s.node_type != e.node_type) return false;
  if (s.relationship_type && *s.relationship_type != e.relationship_type) return false;
  if (s.src_type && *s.src_type != e.src_type) return false;
  if (s.tgt_type && *s.tgt_type != e.tgt_type) return false;
  if (!same(s.node_id, e.node_id) || !same(s.src_id, e.src_id) || !same(s.tgt_id, e.tgt_id)) return false;
  if (!s.labels.empty()) {
    // Labels are read from the state after the change, falling back to the state before it when
    // there is no after-image. With neither image the labels cannot be established, and the event
    // is rejected.
    const std::optional<cdc::CdcImage>& image = e.after ? e.after : e.before;
    if (!image) return false;
    for (const std::string& want : s.labels)
      if (std::find(image->labels.begin(), image->labels.end(), want) == image->labels.end()) return false;
  }
  if (!s.changes_to.empty()) {
    const PropMap* before = image_properties(e.before);
    const PropMap* after = image_properties(e.after);
    // An absent image, an absent property map and an absent key all read as an empty Value.
    // Creating an element with {a: 1} thus counts as a change to 'a', since the before side is
    // empty and the after side is 1.
    auto read = [](const PropMap* m, const std::string& k) -> Value {
      const Value* v = m ? prop_map_get(*m, k) : nullptr;
      return v ? *v : Value();
    };
    // Rejects only if none of the listed properties differ. For changesTo ['a', 'b'] with before
    // {a: 1, b: 2} and after {a: 1, b: 3}, 'a' is equal but 'b' differs, so the event passes. The
    // tag is compared too, so a change of type alone counts.
    if (std::none_of(s.changes_to.begin(), s.changes_to.end(), [&](const std::string& k) {
          const Value b = read(before, k), a = read(after, k);
          return b.tag() != a.tag() || compare_values(b, a) != 0;
        }))
      return false;
  }
  return true;
}

// The log counts in unsigned 64-bit numbers, while the integers put into result rows are signed.
Value count_value(std::uint64_t n) { return Value(static_cast<std::int64_t>(n)); }

// Binds the same seven columns whether or not capture is on. Without a status, enabled is false
// and the other six are empty, so callers can always name them.
void bind_status(BindingRow& row, const std::optional<cdc::CdcStatus>& s) {
  row_set_value(row, "enabled", Value(s.has_value()));
  row_set_value(row, "epoch", s ? count_value(s->epoch) : Value());
  row_set_value(row, "capacity", s ? count_value(s->capacity) : Value());
  row_set_value(row, "enrichment", s ? Value(std::string(cdc::enrichment_name(s->enrichment))) : Value());
  row_set_value(row, "buffered", s ? count_value(s->buffered) : Value());
  row_set_value(row, "earliest", s ? count_value(s->earliest) : Value());
  row_set_value(row, "current", s ? count_value(s->current) : Value());
}

// An absent or null maxRows yields an empty optional, meaning no limit. For ordinary integers the
// smallest accepted value is 1; zero and negatives reach the error.
Result<std::optional<std::uint64_t>> read_max_rows(const ProcedureParams& params) {
  const Value* v = find_param(params, "maxRows");
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  if (const std::int64_t* i = v->as_int(); i && *i >= 1) return std::optional<std::uint64_t>(*i);
  if (const auto* u = std::get_if<UniqueId>(&v->data())) return std::optional<std::uint64_t>(u->value);
  return GraphError::execution(fmt::format("db.cdc.query: 'maxRows' must be a positive integer number of rows, got {}.",
                                           value_debug_string(*v)));
}

// Why a cursor of another epoch cannot be read here, and how to resync. When
// the graph was saved while that epoch was live, the handoff says where it
// ended and what the consumer missed.
std::string cursor_epoch_mismatch_message(std::uint64_t cursor_epoch, std::uint64_t seq, std::uint64_t serving_epoch,
                                          const std::optional<std::pair<std::uint64_t, std::uint64_t>>& handoff) {
  std::string message = fmt::format(
      "db.cdc.query: this cursor belongs to change-stream epoch {}, and this graph is serving epoch {}. The log is "
      "in-process runtime state, so a new epoch means a different log: capture was restarted, the graph was "
      "loaded from a file, or this is an independent copy.",
      cursor_epoch, serving_epoch);
  // The handoff is usable only if it describes the cursor's own epoch. Sequence numbers from
  // different epochs count different logs, so comparing them would produce a meaningless number of
  // missed changes.
  if (!handoff || handoff->first != cursor_epoch)
    return message + " Resync with db.cdc.earliest() \u2014 the changes the old cursor addressed are not in this log.";
  const std::uint64_t done = handoff->second;
  message += fmt::format(" That epoch ended at change {}, recorded when this graph was last saved.", done);
  // The branch also keeps the unsigned subtraction from wrapping. A cursor at 7 in an epoch that
  // ended at 10 reports 3 changes as undelivered. A cursor beyond the recorded end gets neither
  // sentence, because the handoff says nothing about those changes.
  if (seq < done)
    message += fmt::format(
        " You had consumed up to change {}, so {} {} published before the save were never delivered \u2014 and "
        "are not recoverable, because the log is not persisted.",
        seq, done - seq, done - seq == 1 ? "change" : "changes");
  else if (seq == done)
    message += " You were caught up at that point, so nothing published before the save was missed.";
  return message +
         " Resync with db.cdc.earliest() to read what this log holds, or db.cdc.current() to take only what happens "
         "next.";
}

// Returns the sequence number of the last change already consumed; reading starts just after it.
// The checks run from form to content: string, cursor syntax, epoch, upper bound, lower bound.
Result<std::uint64_t> read_from(const DirGraph& g, const cdc::CdcStatus& s, const ProcedureParams& params) {
  const Value* v = find_param(params, "from");
  // Cursors are exclusive, so one less than the earliest retained change includes that change:
  // with earliest at 5 this gives 4 and reading begins at 5. It is the same position
  // db.cdc.earliest hands out. The subtraction relies on earliest being at least 1.
  if (v == nullptr || v->is_null()) return s.earliest - 1;
  const std::string* text = v->as_string();
  if (text == nullptr)
    return GraphError::execution(
        fmt::format("db.cdc.query: 'from' must be a cursor string from db.cdc.current() or db.cdc.earliest(), got {}.",
                    value_debug_string(*v)));
  auto cursor = cdc::parse_cdc_cursor_text(*text);
  if (!cursor)
    return GraphError::execution(fmt::format(
        "db.cdc.query: '{}' is not a change-stream cursor. A cursor is the opaque string db.cdc.current() or "
        "db.cdc.earliest() returns \u2014 pass one of those back unmodified rather than building one.",
        *text));
  // Must come before the range checks, since the sequence number can be compared with this log's
  // bounds only when both belong to the same epoch.
  if (cursor->first != s.epoch)
    return GraphError::execution(cursor_epoch_mismatch_message(cursor->first, cursor->second, s.epoch, g.cdc_handoff));
  // A cursor equal to current is accepted: that consumer is caught up and there is nothing newer
  // to read.
  if (cursor->second > s.current)
    return GraphError::execution(fmt::format(
        "db.cdc.query: this cursor addresses change {}, and this log has published only up to change {}. A cursor is "
        "the opaque string db.cdc.current() or db.cdc.earliest() returns, and neither can name a change that does "
        "not exist \u2014 so this one was built, edited, or carried over from somewhere else. Pass back a cursor "
        "this log gave you.",
        cursor->second, s.current));
  // The first change this cursor still needs. The largest value is left as it is, because adding 1
  // would wrap to 0 and make the cursor look too old.
  const std::uint64_t next =
      cursor->second == std::numeric_limits<std::uint64_t>::max() ? cursor->second : cursor->second + 1;
  // Compares the next change, not the cursor itself. With earliest at 10, a cursor at 9 needs
  // change 10 and is fine, while a cursor at 8 needs change 9, which has been dropped.
  if (next < s.earliest)
    return GraphError::execution(fmt::format(
        "db.cdc.query: this cursor is too old \u2014 it asks for change {} but the oldest change still retained is "
        "{}. The log is a bounded ring, so a consumer that falls further behind than its capacity loses the gap for "
        "good. Resync with db.cdc.earliest() and accept the gap, or raise the retention with CALL "
        "db.cdc.enable({{capacity: <larger>}}).",
        next, s.earliest));
  // The cursor's own position, not next, because the caller passes it to read() as an exclusive
  // lower bound.
  return cursor->second;
}

}  // namespace

// Validates both options before touching the graph, so a rejected argument leaves the capture
// state as it was.
Result<ProcedureRows> cdc_enable(WriteCall& call) {
  constexpr std::array<std::string_view, 2> kKeys = {"capacity", "enrichment"};
  PROCEDURE_TRY(check_procedure_params("db.cdc.enable", call.params, kKeys));
  // Applies whenever enrichment is absent or null, including when capture is already running. A
  // caller that wants to stay on 'full' has to say so on each call.
  cdc::Enrichment enrichment = cdc::Enrichment::Off;
  if (const Value* v = find_param(call.params, "enrichment"); v && !v->is_null()) {
    const std::string* text = v->as_string();
    if (text == nullptr)
      return GraphError::execution(fmt::format(
          "db.cdc.enable: 'enrichment' must be the string 'off' or 'full', got {}.", value_debug_string(*v)));
    std::string lower = *text;
    // Folds ASCII letters only and so does not depend on the locale. 'FULL' and 'Full' are
    // accepted, while the error below still quotes the text as the caller wrote it.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "full") {
      enrichment = cdc::Enrichment::Full;
    } else if (lower == "diff") {
      // Recognised separately so that the caller learns why the mode is missing, which the generic
      // message for unknown modes would not explain.
      return GraphError::execution(std::string(kDiffRefusal));
    } else if (lower != "off") {
      return GraphError::execution(fmt::format(
          "db.cdc.enable: '{}' is not a change-capture enrichment mode. Accepted: 'off' (after-image only, the "
          "default), 'full' (before and after images).",
          *text));
    }
  }
  // Left empty when no capacity is given, which leaves the choice to enable_cdc. An explicit zero
  // or negative integer is an error and does not mean "default".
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
  // The only step here that changes the graph. A failure is re-wrapped as an execution error
  // carrying the original text.
  auto status = cdc::enable_cdc(call.g, capacity, enrichment);
  if (!status.ok()) return GraphError::execution(std::move(status).error().to_string());
  BindingRow row;
  row_set_value(row, "enabled", Value(true));
  // These columns come from the returned status and not from the arguments, so the caller sees the
  // capacity in effect even when none was passed.
  row_set_value(row, "epoch", count_value(status->epoch));
  row_set_value(row, "capacity", count_value(status->capacity));
  row_set_value(row, "enrichment", Value(std::string(cdc::enrichment_name(status->enrichment))));
  // Marks the log's current position. Passed back as 'from', it starts reading at the first change
  // published after this point.
  row_set_value(row, "cursor", Value(cdc::format_cdc_cursor(status->epoch, status->current)));
  return ProcedureRows{std::move(row)};
}

// Reports the result of disable_cdc as wasEnabled. There is no check that capture is running, so
// the call is not refused here when it is already off.
Result<ProcedureRows> cdc_disable(WriteCall& call) {
  PROCEDURE_TRY(check_procedure_params("db.cdc.disable", call.params, {}));
  BindingRow row;
  row_set_value(row, "enabled", Value(false));
  row_set_value(row, "wasEnabled", Value(cdc::disable_cdc(call.g)));
  return ProcedureRows{std::move(row)};
}

// Serves the four read procedures, told apart by call.name; a name that is not status, current or
// earliest is handled as the query. Status is answered first because it must also work with
// capture off, whereas the rest need a log.
Result<ProcedureRows> cdc_read_procedure(ReadCall& call) {
  BindingRow row;
  // Taken once and used for the whole call, so cursor checks and the epoch written into the rows
  // refer to the same snapshot.
  const std::optional<cdc::CdcStatus> status = cdc::cdc_status(call.g);
  if (call.name == "db.cdc.status") {
    PROCEDURE_TRY(check_procedure_params(call.name, call.params, {}));
    bind_status(row, status);
    return ProcedureRows{std::move(row)};
  }
  // Comes before the parameter checks of the remaining procedures, so with capture off this error
  // wins over one about a bad parameter. It also guarantees a value for the dereferences of status
  // below.
  if (!status)
    return GraphError::execution(fmt::format(
        "{}: change data capture is not enabled on this graph. Start it with CALL db.cdc.enable() \u2014 the log is "
        "opt-in runtime state, so nothing was recorded before it was enabled.",
        call.name));
  if (call.name == "db.cdc.current" || call.name == "db.cdc.earliest") {
    PROCEDURE_TRY(check_procedure_params(call.name, call.params, {}));
    // Both procedures return the position just before what should be read next. For the earliest
    // retained change that means subtracting 1, as read_from does for its default.
    const std::uint64_t seq = call.name == "db.cdc.current" ? status->current : status->earliest - 1;
    row_set_value(row, "id", Value(cdc::format_cdc_cursor(status->epoch, seq)));
    return ProcedureRows{std::move(row)};
  }
  constexpr std::array<std::string_view, 3> kKeys = {"from", "selectors", "maxRows"};
  PROCEDURE_TRY(check_procedure_params(call.name, call.params, kKeys));
  std::vector<Selector> selectors;
  if (const Value* v = find_param(call.params, "selectors"); v && !v->is_null())
    selectors = TESSEL_TRY(parse_selectors(*v));
  // One selector using changesTo is enough to refuse the whole query, even if other selectors
  // could be evaluated. The message is a plain literal, so its braces are single, unlike those in
  // formatted messages.
  if (status->enrichment == cdc::Enrichment::Off &&
      std::any_of(selectors.begin(), selectors.end(), [](const Selector& s) { return !s.changes_to.empty(); }))
    return GraphError::execution(
        "db.cdc.query: the 'changesTo' selector compares an event's before- and after-images, and this log captures "
        "no before-image (enrichment is 'off'). Every listed property would read as newly set, so the filter would "
        "match changes it was not asked for. Restart capture with CALL db.cdc.enable({enrichment: 'full'}) \u2014 "
        "it keeps the epoch, so live cursors survive \u2014 and changes committed after that carry both halves.");
  const std::optional<std::uint64_t> max_rows = TESSEL_TRY(read_max_rows(call.params));
  // Resolved before the log is read, so a stale or foreign cursor gives an error instead of an
  // empty or partial result.
  const std::uint64_t after = TESSEL_TRY(read_from(call.g, *status, call.params));
  ProcedureRows rows;
  // The filter is handed to read() together with the row limit. Filtering the returned events here
  // instead could yield fewer rows than maxRows although later events match. No selectors means
  // every event passes; otherwise one matching selector is enough.
  for (const cdc::CdcEvent& e : call.g.cdc_log->read(after, max_rows, [&](const cdc::CdcEvent& e) {
         return selectors.empty() ||
                std::any_of(selectors.begin(), selectors.end(), [&](const Selector& s) { return matches(s, e); });
       })) {
    BindingRow r;
    // Each row's id is itself a cursor. Passing the last row's id as 'from' in the next call
    // continues with the change after it, which is how a consumer pages through with maxRows.
    row_set_value(r, "id", Value(cdc::format_cdc_cursor(status->epoch, e.seq)));
    row_set_value(r, "seq", count_value(e.seq));
    row_set_value(r, "operation", Value(std::string(cdc::operation_name(e.operation))));
    row_set_value(r, "elementType", Value(std::string(e.relationship ? "relationship" : "node")));
    // Columns that belong to the other kind of element are bound to an empty Value and not left
    // out, so node and relationship rows have the same shape.
    row_set_value(r, "nodeType", e.relationship ? Value() : Value(e.node_type));
    row_set_value(r, "nodeId", e.relationship ? Value() : e.node_id);
    row_set_value(r, "relationshipType", e.relationship ? Value(e.relationship_type) : Value());
    row_set_value(r, "srcType", e.relationship ? Value(e.src_type) : Value());
    row_set_value(r, "srcId", e.relationship ? e.src_id : Value());
    row_set_value(r, "tgtType", e.relationship ? Value(e.tgt_type) : Value());
    row_set_value(r, "tgtId", e.relationship ? e.tgt_id : Value());
    // Both keys are put in the map whichever images the event has, so a consumer can look up
    // 'before' and 'after' without first checking the operation.
    row_set_value(r, "state",
                  Value(prop_map_from_entries({{"before", cdc::cdc_image_value(e.before, e.relationship)},
                                               {"after", cdc::cdc_image_value(e.after, e.relationship)}})));
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace tessel::cypher::exec
