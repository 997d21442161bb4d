// The replay installer: applies a staged ReplayPlan (plan.h) to the
// checkpoint a durable graph was loaded from.
//
// The plan is applied to a private copy in one pass, in this order: resolve
// logical identities to slots, remove the nodes the log replaced or deleted,
// write the final node states, create provisional endpoints, apply the
// logged declarations, set labels, apply the relationship entries, settle,
// reinstate the logged indexes and constraints against the replayed data.
// A constraint audit before and after refuses a replay that adds a violation
// the checkpoint did not hold. The first failure ends the replay and nothing
// is published: the caller keeps its graph.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/wal_replay/plan.h"

namespace tessel::replay {

// The nodes and relationships the install created.
struct ReplayInstallReport {
  absl::flat_hash_set<storage::NodeIndex> created_nodes;
  absl::flat_hash_set<storage::EdgeIndex> created_edges;
};

// Applies the plan to `g` (held exclusively). Changes already made stay on
// `g` when it fails: the caller drops it.
MessageOr<ReplayInstallReport> install_replay_plan(DirGraph& g, const ReplayPlan& plan);

struct ReplayResult {
  // None when nothing was staged: the caller keeps its graph.
  std::optional<SharedDirGraph> graph;
  std::uint64_t highest_lsn = 0;
};

// What the replay of one logged group came to.
struct GroupReplayed {
  SharedDirGraph graph;  // the replayed copy, one version above the graph given
  std::uint64_t lsn = 0;
};
struct GroupUnchanged {  // nothing to apply: the caller keeps its graph
  std::uint64_t lsn = 0;
};
struct GroupFailed {
  std::string message;
};
using GroupReplayOutcome = std::variant<GroupReplayed, GroupUnchanged, GroupFailed>;

// Replays the staged group on a private copy of `graph`, which is never
// changed: refusal, copy, store summary and relationship vector snapshot,
// constraint baseline, install, topology check, relationship embedding
// repair, constraint audit, logged schema, node embedding records, version
// step. A failure drops the
// copy.
GroupReplayOutcome replay_logged_group(const SharedDirGraph& graph, const ReplayState& state);

// The staged frames applied on a copy of `graph` (replay_logged_group): the
// refusal left by staging, or the first failure of the application, as a text.
MessageOr<ReplayResult> replay_staged_frames(const SharedDirGraph& graph, ReplayState& state);

// Declarations other than indexes and constraints, applied leniently: a
// record this build cannot decode or keep is reported on standard error
// ("[tessel] WARN ...") and as a graph diagnostic naming its kind and
// sequence number, and replay goes on.
void replay_declarations(const ReplayPlan& plan, DirGraph& g);

// Logged index and constraint declarations, after all data: a constraint the
// replayed data does not satisfy fails the whole replay.
MessageOr<void> reinstate_logged_schema(const ReplayPlan& plan, DirGraph& g);
// The last logged build or drop of each node vector index, once the stores
// hold their replayed vectors; a build that cannot run is reported as
// skipped.
void replay_node_vector_indexes(const ReplayPlan& plan, DirGraph& g);
// The last logged build or drop of each text index, over the replayed data;
// a build that cannot run is reported as skipped.
void replay_text_indexes(const ReplayPlan& plan, DirGraph& g);

// A member of a key group: a node slot, and whether the slot is among those
// the caller names (the slots a replay wrote), so a slot freed and taken
// again by another node is told apart from the node that held it.
struct KeyGroupMember {
  storage::NodeIndex slot = 0;
  bool marked = false;
  bool operator==(const KeyGroupMember&) const = default;
};

// A constraint audit of the node types the plan touches: key groups of UNIQUE
// and NODE KEY constraints, and NOT NULL violations.
struct ConstraintBaseline {
  // (type, key properties joined, key values) -> members
  absl::flat_hash_map<std::string, std::vector<KeyGroupMember>> key_groups;
  absl::flat_hash_map<std::string, std::pair<std::string, ValueList>> key_group_names;  // key -> (type(props), values)
  absl::flat_hash_set<std::string> violations;                                          // rendered, for comparison
  absl::flat_hash_map<std::string, std::string> violation_text;
};
// Members and violations are marked when their slot is in `written` (the
// slots the install created; none marked without it).
ConstraintBaseline collect_replay_constraint_baseline(const DirGraph& g, const ReplayPlan& plan,
                                                      const ReplayInstallReport* written = nullptr);
// The same audit of the given node types, and of the relationships of the
// listed relationship types (of every relationship when none is listed).
ConstraintBaseline collect_constraint_baseline(const DirGraph& g, const std::set<std::string>& types,
                                               const std::set<std::string>* relationship_types = nullptr,
                                               const ReplayInstallReport* written = nullptr);
std::optional<std::string> first_new_violation(const ConstraintBaseline& before, const ConstraintBaseline& after,
                                               std::string_view context);

}  // namespace tessel::replay
