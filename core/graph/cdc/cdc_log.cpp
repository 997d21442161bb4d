#include "graph/cdc/cdc_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include <absl/container/flat_hash_set.h>

#include "datatypes/prop_map.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::cdc {
namespace {

std::atomic<std::uint64_t> next_epoch{1};

std::string key_name(const DirGraph& g, InternedKey key) {
  auto name = resolve_key(*g.interner, key);
  return name.ok() ? std::string(*name) : std::string();
}

// {title, labels, properties} of a live node; Null when it is gone.
Value node_image(const cypher::exec::DirGraphReader& reader, std::uint32_t n) {
  auto node = reader.node_value(n);
  if (!node) return Value();
  PropEntries props;
  Value title;
  for (const auto& [key, value] : node->properties->entries) {
    if (key == "title") title = value;
    if (key == "id" || key == "title" || key == "type") continue;
    props.emplace_back(key, value);
  }
  ValueList labels;
  for (std::size_t i = 1; i < node->labels.size(); ++i) labels.emplace_back(node->labels[i]);
  return Value(prop_map_from_entries({{"title", std::move(title)},
                                      {"labels", Value(std::move(labels))},
                                      {"properties", Value(prop_map_from_entries(std::move(props)))}}));
}

}  // namespace

CdcLog::CdcLog(std::uint64_t epoch, std::uint64_t capacity, Enrichment enrichment)
    : epoch_(epoch), capacity_(capacity), enrichment_(enrichment) {}

CdcStatus CdcLog::status() const {
  std::lock_guard lock(mu_);
  return CdcStatus{
      epoch_, capacity_, enrichment_, events_.size(), events_.empty() ? next_seq_ : events_.front().seq, next_seq_ - 1};
}

void CdcLog::reconfigure(std::uint64_t capacity, Enrichment enrichment) {
  std::lock_guard lock(mu_);
  capacity_ = capacity;
  enrichment_ = enrichment;
  evict_locked();
}

void CdcLog::publish(std::vector<CdcEvent> events) {
  std::lock_guard lock(mu_);
  for (CdcEvent& e : events) {
    e.seq = next_seq_++;
    events_.push_back(std::move(e));
  }
  evict_locked();
}

void CdcLog::evict_locked() {
  while (events_.size() > capacity_) events_.pop_front();
}

std::string_view enrichment_name(Enrichment e) { return e == Enrichment::Full ? "full" : "off"; }

std::string_view operation_name(Operation o) {
  switch (o) {
    case Operation::Create: return "create";
    case Operation::Update: return "update";
    case Operation::Delete: return "delete";
  }
  return "update";
}

std::string format_cdc_cursor(std::uint64_t epoch, std::uint64_t seq) {
  return fmt::format("cdc:{:016x}:{:016x}", epoch, seq);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cdc_cursor_text(std::string_view text) {
  if (text.size() != 37 || !text.starts_with("cdc:") || text[20] != ':') return std::nullopt;
  auto hex = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
  };
  auto epoch = hex(text.substr(4, 16));
  auto seq = hex(text.substr(21, 16));
  if (!epoch || !seq) return std::nullopt;
  return std::pair{*epoch, *seq};
}

Result<CdcStatus> enable_cdc(DirGraph& g, std::optional<std::uint64_t> capacity, Enrichment enrichment) {
  if (g.backend.innermost().kind() != storage::BackendKind::Memory &&
      g.backend.innermost().kind() != storage::BackendKind::Mapped &&
      g.backend.innermost().kind() != storage::BackendKind::Forked)
    return GraphError::argument(
        "change data capture is not supported for storage='disk'. A disk graph commits by publishing an immutable "
        "generation, so its change boundary is that publish rather than the per-mutation write capture this stream "
        "is derived from \u2014 enabling here would report a stream that silently missed writes. Use an in-memory "
        "or mapped graph for change data capture.");
  const std::uint64_t cap = capacity.value_or(kDefaultCapacity);
  if (cap == 0)
    return GraphError::argument(
        "change-data-capture capacity must be at least 1 event; a capacity of 0 would evict every event before a "
        "consumer could read it.");
  if (cap > kMaximumCapacity)
    return GraphError::argument(fmt::format(
        "change-data-capture capacity {} exceeds the maximum of {} events. The log is held in memory, so its bound "
        "is a memory bound; keep a retention window a consumer can actually catch up across, not an unbounded one.",
        cap, kMaximumCapacity));
  if (g.cdc_log) {
    g.cdc_log->reconfigure(cap, enrichment);
  } else {
    storage::CaptureState& state = storage::wrap_for_capture(g.backend);
    state.change_capture = true;
    g.cdc_log = std::make_shared<CdcLog>(next_epoch.fetch_add(1), cap, enrichment);
  }
  return g.cdc_log->status();
}

bool disable_cdc(DirGraph& g) {
  if (!g.cdc_log) return false;
  const CdcStatus s = g.cdc_log->status();
  g.cdc_handoff = std::pair{s.epoch, s.current};
  g.cdc_log.reset();
  if (storage::CaptureState* state = g.backend.recording()) {
    state->change_capture = false;
    storage::unwrap_recording(g.backend);
  }
  return true;
}

std::optional<CdcStatus> cdc_status(const DirGraph& g) {
  if (!g.cdc_log) return std::nullopt;
  return g.cdc_log->status();
}

std::optional<PendingChanges> collect_statement_changes(const DirGraph& g) {
  if (!g.cdc_log) return std::nullopt;
  const storage::CaptureState* state = g.backend.recording();
  if (state == nullptr) return std::nullopt;
  PendingChanges out;
  out.changes = state->changes;
  if (const UndoJournal* journal = g.backend.journal()) {
    out.created_nodes.assign(journal->created_nodes.begin(), journal->created_nodes.end());
    out.created_edges.assign(journal->created_edges.begin(), journal->created_edges.end());
  }
  return out;
}

void publish_statement_changes(DirGraph& g, const PendingChanges& pending) {
  if (g.cdc_log) {
    cypher::exec::DirGraphReader reader(g);
    const absl::flat_hash_set<std::uint32_t> created_nodes(pending.created_nodes.begin(), pending.created_nodes.end());
    const absl::flat_hash_set<std::uint32_t> created_edges(pending.created_edges.begin(), pending.created_edges.end());
    absl::flat_hash_set<std::uint32_t> seen_nodes, seen_edges;
    std::vector<CdcEvent> events;
    auto node_event = [&](std::uint32_t n) {
      if (!seen_nodes.insert(n).second) return;
      auto type = storage::backend_node_type(g.backend, n);
      if (!type) return;  // gone again within the statement
      CdcEvent e;
      e.operation = created_nodes.contains(n) ? Operation::Create : Operation::Update;
      e.node_type = key_name(g, *type);
      e.node_id = storage::backend_node_id(g.backend, n).value_or(Value());
      e.after = node_image(reader, n);
      events.push_back(std::move(e));
    };
    for (const storage::CapturedChange& change : pending.changes) {
      if (const auto* w = change.as<storage::NodeWritten>()) {
        node_event(w->node);
      } else if (const auto* l = change.as<storage::NodeLabelsChanged>()) {
        node_event(l->node);
      } else if (const auto* r = change.as<storage::NodeRemoved>()) {
        CdcEvent e;
        e.operation = Operation::Delete;
        e.node_type = key_name(g, r->node_type);
        e.node_id = r->id;
        events.push_back(std::move(e));
      } else if (const auto* c = change.as<storage::ConnectionWritten>()) {
        if (!seen_edges.insert(c->edge).second) continue;
        auto rel = reader.relationship_value(c->edge);
        auto ends = storage::edge_endpoints_by_index(g.backend, c->edge);
        if (!rel || !ends) continue;
        CdcEvent e;
        e.relationship = true;
        e.operation = created_edges.contains(c->edge) ? Operation::Create : Operation::Update;
        e.relationship_type = rel->rel_type;
        e.src_type = key_name(g, storage::backend_node_type(g.backend, ends->first).value_or(InternedKey{}));
        e.tgt_type = key_name(g, storage::backend_node_type(g.backend, ends->second).value_or(InternedKey{}));
        e.src_id = storage::backend_node_id(g.backend, ends->first).value_or(Value());
        e.tgt_id = storage::backend_node_id(g.backend, ends->second).value_or(Value());
        e.after = Value(prop_map_from_entries({{"properties", Value(rel->properties)}}));
        events.push_back(std::move(e));
      } else if (const auto* d = change.as<storage::ConnectionRemoved>()) {
        CdcEvent e;
        e.relationship = true;
        e.operation = Operation::Delete;
        e.relationship_type = key_name(g, d->connection_type);
        e.src_type = key_name(g, d->source_type);
        e.tgt_type = key_name(g, d->target_type);
        e.src_id = d->source_id;
        e.tgt_id = d->target_id;
        events.push_back(std::move(e));
      }
    }
    g.cdc_log->publish(std::move(events));
  }
  // Without the write-ahead log nothing else drains the wrapper.
  if (storage::CaptureState* state = g.backend.recording(); state && !storage::logs_writes(g.backend)) {
    state->changes.clear();
    state->aside.clear();
    state->node_keys.clear();
    state->pending_image.reset();
  }
}

}  // namespace tessel::cdc
