// Change-data capture: a bounded in-memory log of the committed changes of
// one graph, read back by cursor. Opt-in runtime state: never saved; copies
// of the graph made while it is written share the log, a transaction's
// working copy writes to a fork of it until it commits, and an independent
// copy gets a log of its own.
//
// A cursor is "cdc:" + the log's epoch and a sequence number, each as 16
// lower-case hex digits. It is exclusive: reading from it returns the
// changes with a larger sequence number.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "datatypes/prop_map.h"
#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/storage/recording/captured_change.h"

namespace tessel::cdc {

enum class Enrichment : std::uint8_t { Off, Full };
enum class Operation : std::uint8_t { Create, Update, Delete };

inline constexpr std::uint64_t kDefaultCapacity = 65536;
inline constexpr std::uint64_t kMaximumCapacity = 10'000'000;

// A node's or relationship's state in an event, kept as plain fields: the
// read side renders a node's as {"title", "labels", "properties"} and a
// relationship's as {"properties"}, so a commit builds one map per image.
struct CdcImage {
  Value title;                      // nodes only
  std::vector<std::string> labels;  // nodes only: the secondary labels
  SharedPropMap properties;         // by name; null reads as empty
};

struct CdcEvent {
  std::uint64_t seq = 0;
  Operation operation = Operation::Create;
  bool relationship = false;
  std::string node_type;  // node events
  Value node_id;
  std::string relationship_type;  // relationship events
  std::string src_type, tgt_type;
  Value src_id, tgt_id;
  std::optional<CdcImage> before;
  std::optional<CdcImage> after;
};

// The image as the read side shows it: Null when absent.
Value cdc_image_value(const std::optional<CdcImage>& image, bool relationship);

// The events of a log (oldest first, sequence numbers ascending; any
// container read by size() and position) whose sequence number is greater
// than the cursor and that `keep` accepts, in log order; at most `limit` of
// them when a limit is given (a limit of 0 gives none). The pointers are
// valid while the log is unchanged.
template <class Events, class Keep>
std::vector<const CdcEvent*> cdc_events_after(const Events& events, std::uint64_t cursor,
                                              std::optional<std::uint64_t> limit, Keep&& keep) {
  std::vector<const CdcEvent*> out;
  if (limit && *limit == 0) return out;
  out.reserve(4);
  std::size_t first = 0, end = events.size();
  while (first < end) {
    const std::size_t mid = first + (end - first) / 2;
    if (events[mid].seq <= cursor) {
      first = mid + 1;
    } else {
      end = mid;
    }
  }
  for (std::size_t i = first; i < events.size(); ++i) {
    const CdcEvent& e = events[i];
    if (!keep(e)) continue;
    out.push_back(&e);
    if (limit && out.size() >= *limit) break;
  }
  return out;
}
template <class Events>
std::vector<const CdcEvent*> cdc_events_after(const Events& events, std::uint64_t cursor,
                                              std::optional<std::uint64_t> limit) {
  return cdc_events_after(events, cursor, limit, [](const CdcEvent&) { return true; });
}

// The retained events of a log, oldest first, in blocks of slots used as
// one circle: an evicted event's slot takes the next event, so a log that
// holds its capacity allocates no room per event. Room grows a block at a
// time, never beyond the capacity asked for, so growing moves no event.
class CdcEventRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const CdcEvent& operator[](std::size_t i) const { return at(slot(i)); }
  const CdcEvent& front() const { return at(head_); }
  // Moves the event in, first evicting the oldest while `capacity` (at
  // least 1) or more are held.
  void push_back(CdcEvent&& event, std::size_t capacity);
  void pop_front();
  // Evicts the oldest beyond `capacity` (at least 1) and gives back the
  // room beyond it.
  void shrink_to(std::size_t capacity);

 private:
  static constexpr std::size_t kBlockShift = 6;
  static constexpr std::size_t kBlockSlots = std::size_t{1} << kBlockShift;
  using Block = std::vector<CdcEvent>;  // holds at most kBlockSlots events

  const CdcEvent& at(std::size_t s) const { return blocks_[s >> kBlockShift][s & (kBlockSlots - 1)]; }
  CdcEvent& at(std::size_t s) { return blocks_[s >> kBlockShift][s & (kBlockSlots - 1)]; }
  std::size_t slot(std::size_t i) const {
    const std::size_t s = head_ + i;
    return s >= slots_ ? s - slots_ : s;
  }
  // Adds a slot after the last one, holding `event`; a block's room is
  // made for at most the slots `capacity` still allows.
  void append_slot(CdcEvent&& event, std::size_t capacity);
  // Moves the events, oldest first, into new blocks that hold exactly them.
  void relocate();

  std::vector<Block> blocks_;
  std::size_t slots_ = 0;  // slots made, each holding an event or an evicted one's empty place
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct CdcStatus {
  std::uint64_t epoch = 0;
  std::uint64_t capacity = 0;
  Enrichment enrichment = Enrichment::Off;
  std::uint64_t buffered = 0;
  std::uint64_t earliest = 0;
  std::uint64_t current = 0;
};

class CdcLog {
 public:
  CdcLog(std::uint64_t epoch, std::uint64_t capacity, Enrichment enrichment);
  CdcStatus status() const;
  Enrichment enrichment() const;
  void reconfigure(std::uint64_t capacity, Enrichment enrichment);
  // Gives the events consecutive sequence numbers and appends them, moved
  // out of the span, evicting the oldest beyond the capacity.
  void publish(std::span<CdcEvent> events);
  void publish(std::vector<CdcEvent>&& events) { publish(std::span<CdcEvent>(events)); }
  // A copy of the log (its events, cursor and settings) for a transaction's
  // working graph: what the transaction writes is published there only.
  std::shared_ptr<CdcLog> fork() const;
  // Takes over `base`'s epoch (1 for epoch 0) and enrichment and drops the
  // events `base` no longer buffers. Never holds both locks at once.
  void align_with(const CdcLog& base);
  // The events after `after_seq`, oldest first, that `keep` accepts, at most
  // `max_rows` of them.
  template <class Keep>
  std::vector<CdcEvent> read(std::uint64_t after_seq, std::optional<std::uint64_t> max_rows, Keep&& keep) const {
    std::lock_guard lock(mu_);
    std::vector<CdcEvent> out;
    out.reserve(4);
    for (const CdcEvent* e : cdc_events_after(events_, after_seq, max_rows, keep)) out.push_back(*e);
    return out;
  }

 private:
  void evict_locked();
  mutable std::mutex mu_;
  CdcEventRing events_;
  std::uint64_t epoch_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t capacity_;
  // Written under the mutex; read without it by every captured commit.
  std::atomic<Enrichment> enrichment_;
};

std::string_view enrichment_name(Enrichment e);
std::string_view operation_name(Operation o);
std::string format_cdc_cursor(std::uint64_t epoch, std::uint64_t seq);
// (epoch, seq), or none when the text is not a cursor.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cdc_cursor_text(std::string_view text);

// Starts capture, or reconfigures the running log in place (an omitted
// capacity is the default). Refused on disk storage and for capacities of 0
// or above the maximum (invalid-argument errors).
Result<CdcStatus> enable_cdc(DirGraph& g, std::optional<std::uint64_t> capacity, Enrichment enrichment);
// Detaches the log; true when there was one.
bool disable_cdc(DirGraph& g);
std::optional<CdcStatus> cdc_status(const DirGraph& g);

// At commit of a transaction whose working graph writes to a fork of `base`:
// when the committed graph still serves `base` (`current`), the working
// graph keeps its own log (aligned with `base`), so the transaction's
// changes, and capture it enabled or disabled, take effect; otherwise the
// working graph takes `current`.
void adopt_cdc_log(DirGraph& working, const std::shared_ptr<CdcLog>& base, const std::shared_ptr<CdcLog>& current);
// An independent copy captures into a log of its own: a new epoch with the
// same capacity and enrichment and no events, so neither graph's changes
// reach the other's stream.
void give_own_cdc_log(DirGraph& copy);

// What one statement changed, read from the capture wrapper and the
// statement's undo journal before the commit is made durable.
struct PendingChanges {
  std::vector<storage::CapturedChange> changes;
  std::vector<std::uint32_t> created_nodes, created_edges;
  // Under enrichment full: each changed node's state before the statement
  // first changed it (title and properties; the labels are filled in when
  // the event is made), by node slot, and the removed nodes' states by type
  // and id.
  std::vector<std::pair<std::uint32_t, CdcImage>> node_before;
  std::vector<std::tuple<InternedKey, Value, CdcImage>> removed_before;
  // The labels each changed node gained and lost in the statement, so that
  // its before-image carries the labels it had then.
  std::vector<std::pair<std::uint32_t, std::vector<InternedKey>>> labels_added, labels_removed;
  // Under enrichment full: each changed relationship's properties before
  // the statement, by slot, and the removed relationships' images in the
  // order they were removed.
  std::vector<std::pair<std::uint32_t, CdcImage>> edge_before;
  std::vector<CdcImage> removed_edge_before;
  // A relationship removed and then added again between the same ends with
  // the same type is one update (a bulk write's merge), not a delete and a
  // create.
  bool rewrites_are_updates = false;
};
// A relationship's properties as the statement first found them (the
// writer's own record of property edits, which the journal does not keep).
using EdgePropertiesBefore = std::vector<std::pair<std::uint32_t, std::vector<std::pair<InternedKey, Value>>>>;
// A write's recorded changes, taken once per committed write while its undo
// journal still tells what it created and what stood before: the wrapper's
// change list (a copy when the write-ahead log drains it too), the created
// elements and, under enrichment full, the before-images. None when the
// graph has no log or its storage is not wrapped by the recording wrapper.
std::optional<PendingChanges> capture_cdc_events(DirGraph& g, const EdgePropertiesBefore& edges = {});
// After the commit: the changes coalesced into one event per element, at its
// last touch, numbered and appended to the log; nothing when the graph has
// no log. The wrapper's per-commit bookkeeping is cleared (the change list
// taken at capture goes back to it, emptied).
void publish_cdc_events(DirGraph& g, PendingChanges& pending);
// Commits a write's snapshot and publishes what the write changed to the
// change feed (a feed that cannot take the events loses them, never the
// write). For writes made durable after their commit. `rewrites_are_updates`
// for bulk writes, which rewrite the relationships they merge into.
void commit_with_capture(StatementSnapshot snapshot, DirGraph& g, bool rewrites_are_updates = false);

}  // namespace tessel::cdc
