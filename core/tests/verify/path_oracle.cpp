/*
 * Checks the engine's path searches against slow, plain searches over simple lists of nodes and
 * relationships. compare_path_searches grows a seed graph, opens it in memory storage and in one
 * other form, and puts 16 drawn questions to each. Compared sends a question to the engine and
 * Reference works out the answer on its own; the first difference comes back as text, while an
 * engine error is only counted and cuts that check short. Everything rests on one numbering: node
 * i of the parts carries the id i + 1 in the graph, and Compared maps between i and each storage's
 * own index. The parts must therefore describe exactly what the spec and the extra statements
 * write.
 */
#include "path_oracle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "graph/algorithms/all_paths.h"
#include "graph/algorithms/bidirectional.h"
#include "graph/algorithms/structure.h"
#include "graph/languages/cypher/executor/match/shortest_path.h"

namespace tessel::verify {
namespace {

using algo::EdgeDirection;
using graph_file::StorageMode;
// Also stands for "not reached" in Reference::least_weight, so a relationship of infinite weight
// can never improve a distance there.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The most paths allShortestPaths gives for one pair of nodes.
constexpr std::size_t kPathCap = cypher::exec::kAllShortestPathsPerPair;

// ---- the graph as its parts, and the weights it is given ----

const std::vector<std::string> kWholeWeights = {"0", "0", "1", "1", "2", "3", "5", "8"};
// Values such as 0.1 and 0.3 have no exact binary form, so a total can depend on the order of
// adding. The exact comparisons of totals rely on adding from the source onwards.
const std::vector<std::string> kFractionalWeights = {"0.5", "0.25", "1.5", "0.1", "2.0", "0.0", "3.0", "0.3", "1.0"};
// The properties a question may weigh by: whole numbers, fractions, the
// graph's own integers (negative and huge ones among them) and mixed
// values (NaN and the infinities among them), and one no relationship has.
const std::vector<std::string> kWeightKeys = {"wi", "wi", "wi", "wf", "w", "x", "none"};

// What a literal weighs as the searches read it: an integer or a float as
// its number, anything else 1.0. A division by zero is null, which leaves
// the property unset.
double literal_weight(const std::string& literal) {
  // Looked up first because the number test below would read some of these as 1.0: "1.0e308 * 10"
  // starts with a digit, but strtod stops at the space.
  static const std::map<std::string, double> odd = {{"toFloat('NaN')", std::nan("")},
                                                    {"toFloat('inf')", kInf},
                                                    {"-toFloat('inf')", -kInf},
                                                    {"1.0e308 * 10", kInf},
                                                    {"0.0 / 0.0", 1.0}};
  if (auto it = odd.find(literal); it != odd.end()) return it->second;
  const char* text = literal.c_str();
  // The cast is needed because isdigit is undefined for negative char values. Reading text[1]
  // after a '-' is within bounds even for a lone "-", since c_str ends in a terminator.
  const bool numeric = std::isdigit(static_cast<unsigned char>(text[0])) ||
                       (text[0] == '-' && std::isdigit(static_cast<unsigned char>(text[1])));
  if (!numeric) return 1.0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // The literal counts only if strtod consumed all of it: "-2" gives -2.0, while text left over
  // after the number gives 1.0.
  return *end == '\0' ? v : 1.0;
}

// Parallel relationships and loops stay separate entries, and the position in Parts::rels is what
// identifies one of them in Reference::steps.
struct Rel {
  std::size_t from = 0, to = 0;
  std::string type;
  std::map<std::string, double> weights;  // key -> weight; absent keys weigh 1.0
};

// The plain copy of the graph that the reference searches read. It covers all relationships,
// including those that path_graph moves out of the spec into statements.
struct Parts {
  std::vector<std::string> types;  // per node
  std::vector<Rel> rels;
  // A missing key weighs 1.0, so under a key that no relationship has, the total weight of a path
  // is its number of hops.
  double weight(std::size_t rel, const std::string& key) const {
    auto it = rels[rel].weights.find(key);
    return it == rels[rel].weights.end() ? 1.0 : it->second;
  }
};

// The seed's graph with unique integer ids (1, 2, ...), at times more nodes
// and relationships, and the weights wi and wf on the relationships; the
// last third of the relationships is written by statements of their own,
// so that a fork holds some of them in its overlay.
struct PathGraph {
  // After path_graph this holds only about the first two thirds of the relationships; the rest
  // exist as text in more. Both are needed to build the graph that parts describes.
  GraphSpec spec;
  std::vector<std::string> more;
  Parts parts;
};

// Takes all the properties of a relationship, not just wi and wf, and gives the inside of a map
// literal, such as "w: 1, wi: 3". No properties give empty text, which the caller's braces turn
// into an empty map.
std::string weights_text(const std::vector<Prop>& props) {
  std::string out;
  for (const Prop& p : props) out += fmt::format("{}{}: {}", out.empty() ? "" : ", ", p.key, p.literal);
  return out;
}

PathGraph path_graph(const GraphSpec& seed_spec, Random& random) {
  PathGraph out;
  GraphSpec& spec = out.spec;
  spec = seed_spec;
  // The parts are read from spec.nodes and spec.rels alone, so this count is zeroed before they
  // are built.
  spec.long_type.count = 0;
  // One entry per node, repeats kept, so the extra nodes below draw a common type more often than
  // a rare one.
  std::vector<std::string> node_types;
  for (const NodeSpec& n : spec.nodes) node_types.push_back(n.type);
  if (random.chance(20)) {
    // Larger: longer paths, more ties among equal weights.
    const std::size_t extra = 100 + random.below(300);
    for (std::size_t i = 0; i < extra; ++i) spec.nodes.push_back(NodeSpec{random.pick(node_types), {}, {}});
    const std::size_t n = spec.nodes.size();
    // At least n and fewer than 3n extra relationships: with 150 nodes, 150 to 449 of them.
    const std::size_t rels = n + random.below(2 * n);
    for (std::size_t i = 0; i < rels; ++i) {
      // Both ends are drawn independently, so loops and parallel relationships can arise.
      RelSpec r{random.below(n), random.below(n), random.pick(spec.rel_types), {}};
      if (r.type == "U") r.type = "R";  // U stays a type the graph lacks
      // Relationships left without w weigh 1.0 under that key, the same as those given "1", which
      // adds more ties.
      if (random.chance(50)) r.props.push_back({"w", random.pick(std::vector<std::string>{"1", "2", "3", "0"})});
      spec.rels.push_back(std::move(r));
    }
  }
  // Runs after the graph has grown, so that added nodes get ids too. An id from the seed is
  // removed first; a second or repeated one would break the mapping from ids back to nodes.
  for (std::size_t i = 0; i < spec.nodes.size(); ++i) {
    std::vector<Prop>& props = spec.nodes[i].props;
    std::erase_if(props, [](const Prop& p) { return p.key == "id"; });
    props.insert(props.begin(), Prop{"id", std::to_string(i + 1)});
    out.parts.types.push_back(spec.nodes[i].type);
  }
  for (RelSpec& r : spec.rels) {
    // Of 20 rolls, 17 give a number and one a string; the last two leave wi unset, which weighs
    // 1.0 as well.
    const std::size_t roll = random.below(20);
    if (roll < 17)
      r.props.push_back({"wi", random.pick(kWholeWeights)});
    else if (roll < 18)
      r.props.push_back({"wi", "'3'"});  // not a number: 1.0
    // Of 20 rolls, 16 give a fraction, one a boolean and one an integer, so that integers and
    // floats mix under one key; two leave wf unset.
    const std::size_t froll = random.below(20);
    if (froll < 16)
      r.props.push_back({"wf", random.pick(kFractionalWeights)});
    else if (froll < 17)
      r.props.push_back({"wf", "true"});
    else if (froll < 18)
      r.props.push_back({"wf", "2"});
    // Copied only after wi and wf have been added, and before the relationships are split, so the
    // parts know the weights of those written by statements too.
    Rel rel{r.from, r.to, r.type, {}};
    for (const Prop& p : r.props) rel.weights[p.key] = literal_weight(p.literal);
    out.parts.rels.push_back(std::move(rel));
  }
  // The last third, by type, through UNWIND ... MATCH ... CREATE.
  const std::size_t keep = spec.rels.size() - spec.rels.size() / 3;
  // A statement spells the relationship type out in its text, so rows are gathered by type and
  // each type gets one statement. With 10 relationships keep is 7, and those at 7, 8 and 9 come
  // here.
  std::map<std::string, std::string> rows;
  for (std::size_t i = keep; i < spec.rels.size(); ++i) {
    const RelSpec& r = spec.rels[i];
    std::string& list = rows[r.type];
    // Doubled braces print as one. A relationship from node 0 to node 4 with wi 3 becomes {a: 1,
    // b: 5, p: {wi: 3}}, the + 1 turning a position into an id.
    list += fmt::format("{}{{a: {}, b: {}, p: {{{}}}}}", list.empty() ? "" : ", ", r.from + 1, r.to + 1,
                        weights_text(r.props));
  }
  for (const auto& [type, list] : rows)
    out.more.push_back(
        fmt::format("UNWIND [{}] AS e MATCH (x {{id: e.a}}) MATCH (y {{id: e.b}}) CREATE (x)-[r:{}]->(y) "
                    "SET r = e.p",
                    list, type));
  // Has to come after the loop above, which still reads the tail being cut off here. Otherwise
  // those relationships would be written twice or lost.
  spec.rels.resize(keep);
  return out;
}

// ---- the questions and the reference searches ----

struct Question {
  // Positions in Parts, neither ids nor storage indices: add 1 for the id, or go through
  // Compared::index for the engine's index.
  std::size_t s = 0, t = 0;  // nodes of the parts
  EdgeDirection direction = EdgeDirection::Any;
  // Unset and empty differ. Unset lifts the filter; an empty list of connection types admits no
  // relationship, and an empty list of via types lets no node be passed through.
  std::optional<std::vector<std::string>> connection_types, via_types;
  std::string weight_key;
  // Read only by distances_from, where unset means no limit, and by enumerated, where unset
  // becomes 3.
  std::optional<std::uint64_t> max_hops;

  // Leaves out weight_key and max_hops, which the searches that use them take separately.
  algo::PathSearchOptions options() const {
    algo::PathSearchOptions o;
    o.connection_types = connection_types;
    o.via_types = via_types;
    o.direction = direction;
    return o;
  }
  // Expects the index list of the storage being compared, so that a report names each end both by
  // its position and by the engine's own index.
  std::string text(const std::vector<NodeIndex>& index) const {
    auto names = [](const std::optional<std::vector<std::string>>& v) {
      return v ? fmt::format("[{}]", fmt::join(*v, ", ")) : std::string("none");
    };
    return fmt::format(
        "from node {} (index {}) to node {} (index {}), direction {}, connection_types {}, via_types {}, weight {}, "
        "max_hops {}",
        s, index[s], t, index[t], static_cast<int>(direction), names(connection_types), names(via_types), weight_key,
        max_hops ? std::to_string(*max_hops) : "none");
  }
};

// Names drawn from the graph's own and one it lacks; at times none at all.
std::optional<std::vector<std::string>> draw_names(Random& random, const std::vector<std::string>& names,
                                                   unsigned percent) {
  if (!random.chance(percent)) return std::nullopt;
  std::vector<std::string> out;
  // The only way to an empty list: when the coin flips below pick nothing, one name is drawn
  // instead.
  if (random.chance(8)) return out;
  for (const std::string& n : names)
    if (random.chance(50)) out.push_back(n);
  if (out.empty()) out.push_back(random.pick(names));
  return out;
}

// Keeps references to the parts and the question, so both must outlive it. The via types, however,
// are copied into a set on construction, so the question must have its final filters by then.
class Reference {
 public:
  Reference(const Parts& parts, const Question& q) : parts_(parts), q_(q) {
    if (q.via_types) via_ = std::set<std::string>(q.via_types->begin(), q.via_types->end());
  }

  // Each step from u: (neighbour, relationship), one per relationship.
  std::vector<std::pair<std::size_t, std::size_t>> steps(std::size_t u) const {
    // Scans all relationships on each call, trading speed for plainness. With direction Any, a
    // loop passes both tests and is listed twice; the searches cope because a loop only leads back
    // to a node already reached.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < parts_.rels.size(); ++i) {
      const Rel& r = parts_.rels[i];
      if (q_.connection_types &&
          std::find(q_.connection_types->begin(), q_.connection_types->end(), r.type) == q_.connection_types->end())
        continue;
      if (q_.direction != EdgeDirection::Incoming && r.from == u) out.emplace_back(r.to, i);
      if (q_.direction != EdgeDirection::Outgoing && r.to == u) out.emplace_back(r.from, i);
    }
    return out;
  }
  // Knows nothing of source and target, which are exempt from the filter. Callers test for them
  // before asking.
  bool via(std::size_t v) const { return !via_ || via_->contains(parts_.types[v]); }

  // Hop distances from s: every reached node, walked on only when it passes
  // the via types (s always), nothing beyond max_hops.
  std::vector<std::optional<std::uint64_t>> hops_from(std::size_t s, std::optional<std::uint64_t> max_hops) const {
    std::vector<std::optional<std::uint64_t>> dist(parts_.types.size());
    dist[s] = 0;
    std::vector<std::size_t> layer = {s};
    // d is the distance of the layer being walked on from. With max_hops 2, layers 0 and 1 are
    // expanded and distances up to 2 appear; with 0 the loop never runs and only the source is
    // reached.
    for (std::uint64_t d = 0; !layer.empty() && (!max_hops || d < *max_hops); ++d) {
      std::vector<std::size_t> next;
      for (std::size_t u : layer) {
        // Tested when leaving a node, not when reaching it, so a node outside the via types still
        // gets a distance and can be the target.
        if (u != s && !via(u)) continue;
        for (auto [v, rel] : steps(u))
          if (!dist[v]) {
            dist[v] = d + 1;
            next.push_back(v);
          }
      }
      layer = std::move(next);
    }
    return dist;
  }
  // Ignores the question's max_hops: the searches compared with it are given no limit.
  std::optional<std::uint64_t> hops() const {
    if (q_.s == q_.t) return 0;
    return hops_from(q_.s, std::nullopt)[q_.t];
  }

  // The least total weight as a search from s alone finds it: nodes settled
  // by (distance, larger index first), and a negative weight met on the way
  // ends it with none.
  // With `path`, also the path it settles the target by: each node's
  // predecessor is the node that first gave it its final distance.
  std::optional<double> least_weight(const std::vector<NodeIndex>& index,
                                     std::vector<std::size_t>* path = nullptr) const {
    // Set up front for the case where source and target are one. If no path is found it stays at
    // just the source and means nothing.
    if (path != nullptr) *path = {q_.s};
    if (q_.s == q_.t) return 0.0;
    const std::size_t n = parts_.types.size();
    std::vector<double> dist(n, kInf);
    // n is no node's position, so it marks "no predecessor" and ends the walk back from the target
    // at the source.
    std::vector<std::size_t> pred(n, n);
    std::vector<bool> settled(n, false);
    dist[q_.s] = 0.0;
    for (;;) {
      // A linear scan in place of a heap. Ties go by the storage's index, not the position in the
      // parts, so the expected path can differ between storages that number nodes differently.
      std::optional<std::size_t> u;
      for (std::size_t v = 0; v < n; ++v)
        if (!settled[v] && dist[v] < kInf &&
            (!u || dist[v] < dist[*u] || (dist[v] == dist[*u] && index[v] > index[*u])))
          u = v;
      if (!u) return std::nullopt;
      // Tested before the target's own relationships are looked at, so a negative weight met only
      // beyond the target does not end the search.
      if (*u == q_.t) {
        if (path != nullptr) {
          path->clear();
          for (std::size_t v = q_.t; v != n; v = pred[v]) path->push_back(v);
          std::reverse(path->begin(), path->end());
        }
        return dist[*u];
      }
      settled[*u] = true;
      for (auto [v, rel] : steps(*u)) {
        // Comes before the weight is read: a negative weight leading to a node outside the via
        // types is not met and must not end the search.
        if (v != q_.t && !via(v)) continue;
        const double w = parts_.weight(rel, q_.weight_key);
        // NaN passes this test, since comparing with it is false, and then fails the one below for
        // the same reason, so a relationship weighing NaN is never taken. Negative infinity ends
        // the search here.
        if (w < 0.0) return std::nullopt;
        // Strictly less, so the first predecessor to give a distance keeps it: if a later node
        // offers 3 where 3 already stands, pred is unchanged.
        if (dist[*u] + w < dist[v]) {
          dist[v] = dist[*u] + w;
          pred[v] = *u;
        }
      }
    }
  }

  // Every simple path of at most max_hops steps, as sorted lists of nodes.
  std::vector<std::vector<std::size_t>> all_paths(std::uint64_t max_hops) const {
    std::vector<std::vector<std::size_t>> out;
    std::vector<std::size_t> path = {q_.s};
    std::vector<bool> on(parts_.types.size(), false);
    on[q_.s] = true;
    extend(q_.s, max_hops, path, on, out);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The distinct node sequences of the fewest hops, at most `cap` of them.
  std::set<std::vector<std::size_t>> shortest_sequences(std::size_t cap) const {
    std::set<std::vector<std::size_t>> out;
    const std::optional<std::uint64_t> h = hops();
    if (!h) return out;
    if (q_.s == q_.t) return {{q_.s}};
    // The same question with its arrows turned round, so that distances from t count the steps
    // still left to reach it. It needs a name of its own because the Reference below only refers
    // to it.
    Question back = q_;
    back.direction = q_.direction == EdgeDirection::Outgoing   ? EdgeDirection::Incoming
                     : q_.direction == EdgeDirection::Incoming ? EdgeDirection::Outgoing
                                                               : EdgeDirection::Any;
    const std::vector<std::optional<std::uint64_t>> from_s = hops_from(q_.s, std::nullopt);
    const std::vector<std::optional<std::uint64_t>> to_t = Reference(parts_, back).hops_from(q_.t, std::nullopt);
    std::vector<std::size_t> path = {q_.s};
    // A std::function so that the walk can call itself. It does not ask via(); its caller,
    // cypher(), has cleared the via types. Parallel relationships lead to the same sequence, which
    // the set keeps once.
    std::function<void()> walk = [&] {
      if (out.size() >= cap) return;
      if (path.size() == *h + 1) {
        out.insert(path);
        return;
      }
      const std::uint64_t depth = path.size() - 1;
      for (auto [v, rel] : steps(path.back())) {
        // Keeps only nodes on a shortest path. With 3 hops and the path at the source, depth is 0,
        // so v must be 1 from the source and 2 from the target. An unset distance equals no number
        // and is skipped. Depth is below the hop count here, so the subtraction cannot wrap.
        if (from_s[v] != depth + 1 || to_t[v] != *h - depth - 1) continue;
        path.push_back(v);
        walk();
        path.pop_back();
      }
    };
    walk();
    return out;
  }

  // Why `path` is not a path of the question with that many steps or that
  // total weight (by the lightest relationship of each step), or none.
  std::optional<std::string> check_path(const std::vector<std::size_t>& path, std::optional<double> weight) const {
    // Runs first because the steps below count on starting at the source. A storage index that
    // nodes_of could not map is no node's position, so the step into it is refused before via()
    // would look up its type.
    if (path.empty() || path.front() != q_.s || path.back() != q_.t) return "does not run from source to target";
    if (std::set<std::size_t>(path.begin(), path.end()).size() != path.size()) return "repeats a node";
    double total = 0.0;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      if (i > 0 && !via(path[i])) return fmt::format("passes through node {} outside the via types", path[i]);
      // Parallel relationships are judged by the lightest. NaN is never less and so is passed
      // over; if nothing else joins the two nodes, the step weighs infinity.
      double lightest = kInf;
      bool joined = false;
      for (auto [v, rel] : steps(path[i])) {
        if (v != path[i + 1]) continue;
        joined = true;
        const double w = parts_.weight(rel, q_.weight_key);
        if (w < lightest) lightest = w;
      }
      if (!joined) return fmt::format("steps from node {} to node {} with no relationship", path[i], path[i + 1]);
      // Added from the source onwards, the same order as in least_weight, so that the exact
      // comparison below holds for fractions too.
      total = total + lightest;
    }
    if (weight && total != *weight) return fmt::format("weighs {} along its relationships", total);
    return std::nullopt;
  }

 private:
  void extend(std::size_t u, std::uint64_t h, std::vector<std::size_t>& path, std::vector<bool>& on,
              std::vector<std::vector<std::size_t>>& out) const {
    // Tested before the hop limit, so a target reached with the last hop counts. Stopping here
    // also keeps a path from running through the target, and gives the one path {s} when source
    // and target are the same.
    if (u == q_.t) {
      out.push_back(path);
      return;
    }
    if (h == 0) return;
    std::vector<std::size_t> next;
    for (auto [v, rel] : steps(u)) next.push_back(v);
    // Only for direction Any. With a fixed direction, two parallel relationships give the same
    // list of nodes twice, and the comparison in enumerated expects both.
    if (q_.direction == EdgeDirection::Any) {
      // Each neighbour once.
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
    }
    for (std::size_t v : next) {
      if (on[v] || (v != q_.t && !via(v))) continue;
      // The path and the marks are shared by the whole recursion, so each is undone after the
      // call, before the next neighbour is tried.
      on[v] = true;
      path.push_back(v);
      extend(v, h - 1, path, on, out);
      path.pop_back();
      on[v] = false;
    }
  }

  const Parts& parts_;
  const Question& q_;
  std::optional<std::set<std::string>> via_;
};

// ---- the engine's answers ----

std::string optional_text(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "none"; }
std::string optional_text(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "none"; }

// One storage beside the parts it was built from. Each check returns a text for a difference and
// none otherwise, where none covers both agreement and an engine error. index and node_of must be
// filled and be each other's inverse before a check runs.
struct Compared {
  const DirGraph& g;
  const Parts& parts;
  std::vector<NodeIndex> index;              // node of the parts -> its index in this storage
  std::map<NodeIndex, std::size_t> node_of;  // and back
  std::string storage;
  OracleStats& stats;

  std::vector<std::size_t> nodes_of(const std::vector<NodeIndex>& path) const {
    // An index that belongs to no node becomes the largest size_t rather than an exception, so the
    // path checks report it as a difference.
    std::vector<std::size_t> out;
    for (NodeIndex n : path) out.push_back(node_of.contains(n) ? node_of.at(n) : std::size_t(-1));
    return out;
  }
  // Counts the mismatch as well as wording it, so it is to be called only where its text is
  // returned.
  std::string differ(const Question& q, const std::string& what) const {
    stats.mismatches.fetch_add(1);
    return fmt::format("path searches in {} storage, {}: {}", storage, q.text(index), what);
  }
  template <class T>
  bool failed(const Result<T>& r) const {
    // An error is not a difference: it is counted and the caller gives up the rest of its check.
    if (r.ok()) return false;
    stats.errored.fetch_add(1);
    return true;
  }

  std::optional<std::string> fewest_hops(const Question& q, const Reference& ref) const {
    const std::optional<std::uint64_t> want = ref.hops();
    stats.runs.fetch_add(2);
    // Two layers: the result may be an error, and a good result may still hold no path. Only the
    // second is compared with the reference.
    auto found = algo::shortest_path(g, index[q.s], index[q.t], q.options());
    if (failed(found)) return std::nullopt;
    const std::optional<std::uint64_t> got = *found ? std::optional<std::uint64_t>((*found)->hops) : std::nullopt;
    if (got != want)
      return differ(
          q, fmt::format("shortest_path found {} hops, the reference {}", optional_text(got), optional_text(want)));
    if (*found) {
      // check_path is not told the hop count, so this ties it to the node list: 3 hops must come
      // with 4 nodes. Together with the count matched above, that makes the path a shortest one.
      if ((*found)->nodes.size() != (*found)->hops + 1) return differ(q, "shortest_path's hops miscount its nodes");
      if (auto why = ref.check_path(nodes_of((*found)->nodes), std::nullopt))
        return differ(q, "shortest_path's path " + *why);
    }
    // This search has an options type of its own, so the filters are copied by hand and must stay
    // in step with Question::options().
    algo::BatchDistanceOptions batch;
    batch.connection_types = q.connection_types;
    batch.via_types = q.via_types;
    batch.direction = q.direction;
    auto distances = algo::batch_hop_distances(g, {{index[q.s], index[q.t]}}, batch);
    if (failed(distances)) return std::nullopt;
    // One pair was asked, so exactly one answer is due. The size is tested first, since an empty
    // list has no first entry to read.
    if (distances->size() != 1 || (*distances)[0] != want)
      return differ(q,
                    fmt::format("batch_hop_distances answered {}, the reference {}",
                                distances->empty() ? "nothing" : optional_text((*distances)[0]), optional_text(want)));
    return std::nullopt;
  }

  std::optional<std::string> least_weight(const Question& q, const Reference& ref) const {
    std::vector<std::size_t> want_path;
    // Given this storage's index list because ties are settled by it.
    const std::optional<double> want = ref.least_weight(index, &want_path);
    stats.runs.fetch_add(1);
    auto found = algo::weighted_shortest_path(g, index[q.s], index[q.t], q.weight_key, q.options());
    if (failed(found)) return std::nullopt;
    const std::optional<double> got = *found ? std::optional<double>((*found)->weight) : std::nullopt;
    // Bit for bit: NaN is never a total, and both add the same weights in
    // the same order.
    if (got != want)
      return differ(q, fmt::format("weighted_shortest_path weighs {}, the reference {}", optional_text(got),
                                   optional_text(want)));
    if (*found) {
      if (auto why = ref.check_path(nodes_of((*found)->nodes), got))
        return differ(q, "weighted_shortest_path's path " + *why);
      // Among paths of equal weight, the one the settling order fixes.
      if (nodes_of((*found)->nodes) != want_path)
        return differ(q, "weighted_shortest_path's path is not the one settled by (distance, larger index first)");
    }
    // The length alone, which may be searched from both ends.
    stats.runs.fetch_add(1);
    auto length = algo::weighted_shortest_path_length(g, index[q.s], index[q.t], q.weight_key, q.options());
    if (failed(length)) return std::nullopt;
    if (*length != want)
      return differ(q, fmt::format("weighted_shortest_path_length weighs {}, the reference {}", optional_text(*length),
                                   optional_text(want)));
    return std::nullopt;
  }

  std::optional<std::string> distances_from(const Question& q, const Reference& ref) const {
    const std::vector<std::optional<std::uint64_t>> want = ref.hops_from(q.s, q.max_hops);
    // Both functions answer the same question and must pass the same checks.
    for (bool lists : {true, false}) {
      stats.runs.fetch_add(1);
      auto got = lists ? algo::hop_distances_from(g, index[q.s], q.options(), q.max_hops)
                       : algo::hop_distances_walked(g, index[q.s], q.options(), q.max_hops);
      if (failed(got)) return std::nullopt;
      const char* name = lists ? "hop_distances_from" : "hop_distances_walked";
      std::vector<std::optional<std::uint64_t>> seen(parts.types.size());
      // Counts may stay level or rise along the list: 0, 1, 1, 2 passes, while 0, 2, 1 is reported
      // at the last entry.
      std::uint64_t last = 0;
      for (std::size_t i = 0; i < got->size(); ++i) {
        const algo::NodeCount& r = (*got)[i];
        if (!node_of.contains(r.node)) return differ(q, fmt::format("{} reports index {}, no node", name, r.node));
        const std::size_t v = node_of.at(r.node);
        if (i == 0 && (v != q.s || r.count != 0))
          return differ(q, fmt::format("{} does not start at the source", name));
        if (seen[v]) return differ(q, fmt::format("{} reports node {} twice", name, v));
        if (r.count < last) return differ(q, fmt::format("{} reports node {} nearer than the one before", name, v));
        seen[v] = r.count;
        last = r.count;
      }
      // Also catches what the loop above cannot see: nodes left out, and an empty list, since the
      // source is always expected at 0.
      for (std::size_t v = 0; v < want.size(); ++v)
        if (seen[v] != want[v])
          return differ(q, fmt::format("{} puts node {} at {}, the reference at {}", name, v, optional_text(seen[v]),
                                       optional_text(want[v])));
    }
    return std::nullopt;
  }

  // The Cypher forms: shortestPath and allShortestPaths patterns (no via
  // types; connection types as the pattern's relationship types) and the
  // scalar shortest_path_length (any direction, every type).
  std::optional<std::string> cypher(cases::LiveGraph& live, const Question& asked) const {
    Question q = asked;
    q.via_types.reset();
    // A pattern without types matches any type, whereas Reference takes an empty list as matching
    // none. Clearing it makes both sides ask the same thing.
    if (q.connection_types && q.connection_types->empty()) q.connection_types.reset();
    // Built anew, after the filters have changed, because the caller's reference still follows the
    // original question.
    const Reference ref(parts, q);
    auto run = [&](const std::string& text) -> std::optional<cases::Outcome> {
      stats.runs.fetch_add(1);
      cases::Outcome outcome = cases::execute_statement(live, text, {});
      if (outcome.got.error) {
        stats.errored.fetch_add(1);
        return std::nullopt;
      }
      return outcome;
    };
    // A row's list of ids as nodes of the parts; empty when it is not one.
    auto path_of = [&](const std::vector<Value>& row) {
      // Turns id 1 back into node 0, and so on. An empty list is enough to signal a bad row,
      // because the caller expects at least one node and reports the size.
      std::vector<std::size_t> out;
      const ValueList* ids = row.size() == 1 ? row[0].as_list() : nullptr;
      if (ids == nullptr) return out;
      for (const Value& id : *ids) {
        const std::int64_t* i = id.as_int();
        if (i == nullptr || *i < 1 || static_cast<std::size_t>(*i) > parts.types.size())
          return std::vector<std::size_t>{};
        out.push_back(static_cast<std::size_t>(*i - 1));
      }
      return out;
    };
    if (q.s != q.t) {
      const std::string types =
          q.connection_types ? ":" + fmt::format("{}", fmt::join(*q.connection_types, "|")) : std::string();
      // The pattern keeps the source on the left whatever the direction and turns only the arrow,
      // as in (a)<-[:A|B*]-(b) for Incoming, so the nodes are expected from source to target.
      const std::string left = q.direction == EdgeDirection::Incoming ? "<-" : "-";
      const std::string right = q.direction == EdgeDirection::Outgoing ? "->" : "-";
      const std::optional<std::uint64_t> want = ref.hops();
      for (const char* form : {"shortestPath", "allShortestPaths"}) {
        const std::string text =
            fmt::format("MATCH p = {}((a {{id: {}}}){}[{}*]{}(b {{id: {}}})) RETURN [n IN nodes(p) | n.id] AS ids",
                        form, q.s + 1, left, types, right, q.t + 1);
        const std::optional<cases::Outcome> got = run(text);
        // An error in one form does not stop the other, nor the scalar query below.
        if (!got) continue;
        const bool all = std::string_view(form) == "allShortestPaths";
        // There must be rows exactly when the reference finds a path, and shortestPath may give
        // only one. This also guards the reads of *want below, which happen only when there are
        // rows.
        if (got->values.empty() != !want || (!all && got->values.size() > 1))
          return differ(
              q, fmt::format("{} gave {} rows, the reference {} hops", text, got->values.size(), optional_text(want)));
        // Holds distinct node sequences, since rows that differ only in which parallel
        // relationship they use show the same ids.
        std::set<std::vector<std::size_t>> found;
        for (const std::vector<Value>& row : got->values) {
          const std::vector<std::size_t> path = path_of(row);
          if (path.size() != *want + 1)
            return differ(q, fmt::format("{} gave a path of {} nodes, the reference {} hops", text, path.size(),
                                         optional_text(want)));
          if (auto why = ref.check_path(path, std::nullopt)) return differ(q, text + ": its path " + *why);
          found.insert(path);
        }
        // Below the cap every shortest node sequence is among the rows.
        if (all && got->values.size() < kPathCap && found != ref.shortest_sequences(kPathCap))
          return differ(q, fmt::format("{} gave {} distinct paths, the reference {}", text, found.size(),
                                       ref.shortest_sequences(kPathCap).size()));
      }
    }
    // The scalar call names neither types nor a direction, so the reference must answer without
    // them, even when the patterns above were filtered.
    Question plain = q;
    plain.connection_types.reset();
    plain.direction = EdgeDirection::Any;
    const std::optional<std::uint64_t> want = Reference(parts, plain).hops();
    const std::string text =
        fmt::format("MATCH (a {{id: {}}}), (b {{id: {}}}) RETURN shortest_path_length(a, b) AS d", q.s + 1, q.t + 1);
    const std::optional<cases::Outcome> got = run(text);
    if (!got) return std::nullopt;
    const std::int64_t* d =
        got->values.size() == 1 && got->values[0].size() == 1 ? got->values[0][0].as_int() : nullptr;
    const bool null = got->values.size() == 1 && got->values[0].size() == 1 && got->values[0][0].is_null();
    // With a path, the answer must be an integer equal to its hops; without one, it must be null.
    // No row at all, or more than one, differs in both cases.
    if (want ? d == nullptr || static_cast<std::uint64_t>(*d) != *want : !null)
      return differ(plain, fmt::format("{} answered {}, the reference {}", text,
                                       got->got.rows.empty() ? "no row" : got->got.rows[0], optional_text(want)));
    return std::nullopt;
  }

  std::optional<std::string> enumerated(const Question& q, const Reference& ref) const {
    algo::AllPathsOptions options;
    // Simple paths multiply quickly with length, so an unset limit becomes 3. The reference gets
    // the same number.
    options.max_hops = q.max_hops.value_or(3);
    options.search = q.options();
    stats.runs.fetch_add(1);
    auto got = algo::enumerate_all_paths(g, index[q.s], index[q.t], options);
    if (failed(got)) return std::nullopt;
    std::vector<std::vector<std::size_t>> paths;
    for (const std::vector<NodeIndex>& p : *got) paths.push_back(nodes_of(p));
    // Both sides are sorted, so the order in which the engine lists paths does not matter, while
    // the number of times each appears does.
    std::sort(paths.begin(), paths.end());
    const std::vector<std::vector<std::size_t>> want = ref.all_paths(options.max_hops);
    if (paths != want)
      return differ(q, fmt::format("enumerate_all_paths found {} paths, the reference {}", paths.size(), want.size()));
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> compare_path_searches(const GraphSpec& seed_spec, Random& random, OracleStats& stats) {
  const PathGraph pg = path_graph(seed_spec, random);
  // Drawing a source or target needs at least one node.
  if (pg.parts.types.empty()) return std::nullopt;
  auto graphs = GraphSet::make(pg.spec, pg.more);
  if (!graphs.ok()) {
    stats.errored.fetch_add(1);
    return std::nullopt;
  }
  // Memory storage is always tried, and one of four other forms beside it, which keeps a single
  // run short.
  const std::size_t other = random.below(4);
  std::vector<std::pair<std::string, Result<cases::LiveGraph*>>> storages;
  storages.emplace_back("memory", graphs->live(StorageMode::Memory, false));
  if (other == 0) storages.emplace_back("mapped", graphs->live(StorageMode::Mapped, false));
  if (other == 1) storages.emplace_back("disk", graphs->live(StorageMode::Disk, false));
  if (other == 2) storages.emplace_back("memory reloaded", graphs->live(StorageMode::Memory, true));
  if (other == 3) storages.emplace_back("memory forked beside a snapshot", graphs->forked());
  std::vector<std::string> rel_types = pg.spec.rel_types;  // "U" among them: a type no relationship has
  std::vector<std::string> types = pg.spec.types;
  const std::size_t n = pg.parts.types.size();
  for (auto& [name, live] : storages) {
    if (!live.ok()) {
      stats.errored.fetch_add(1);
      continue;
    }
    const DirGraph& g = *(*live)->graph;
    // The index list starts with no valid entries and is filled by the ids read back below, so
    // nothing is assumed about the order in which a storage numbers its nodes.
    Compared c{g, pg.parts, std::vector<NodeIndex>(n, storage::kNoIndex), {}, name, stats};
    for (NodeIndex v : algo::scope_node_list(g, nullptr)) {
      const std::optional<Value> id = storage::backend_node_id(g.backend, v);
      const std::int64_t* i = id ? id->as_int() : nullptr;
      if (i == nullptr || *i < 1 || static_cast<std::size_t>(*i) > n) continue;
      c.index[*i - 1] = v;
      c.node_of[v] = static_cast<std::size_t>(*i - 1);
    }
    // The questions use c.index for any node, so a node that was not found has to end the
    // comparison here. With 10 nodes and one missing, the report says 9 of 10.
    if (c.node_of.size() != n) {
      stats.mismatches.fetch_add(1);
      return fmt::format("path searches in {} storage: {} of the graph's {} nodes found by id", name, c.node_of.size(),
                         n);
    }
    // The draws go on from one storage to the next, so each storage gets questions of its own, and
    // adding or moving a draw changes all that follow.
    for (int k = 0; k < 16; ++k) {
      Question q;
      q.s = random.below(n);
      q.t = random.chance(8) ? q.s : random.below(n);
      const std::size_t d = random.below(4);
      // Draws 0 and 1 both give Any, so about half the questions ignore direction.
      q.direction = d == 2 ? EdgeDirection::Outgoing : d == 3 ? EdgeDirection::Incoming : EdgeDirection::Any;
      q.connection_types = draw_names(random, rel_types, 30);
      q.via_types = draw_names(random, types, 30);
      q.weight_key = random.pick(kWeightKeys);
      if (random.chance(30)) q.max_hops = random.below(4);
      // Refers to q, so q must be complete by here and must not change while the checks run.
      const Reference ref(pg.parts, q);
      stats.statements.fetch_add(1);
      if (auto differ = c.fewest_hops(q, ref)) return differ;
      if (auto differ = c.least_weight(q, ref)) return differ;
      // The costlier checks run on a share of the 16 questions: distances on the 8 even ones,
      // enumeration on 0, 4, 8 and 12, and Cypher on 1, 5, 9 and 13.
      if (k % 2 == 0)
        if (auto differ = c.distances_from(q, ref)) return differ;
      // The number of simple paths can grow steeply with the size of the graph, so enumeration is
      // kept to 60 nodes or fewer.
      if (k % 4 == 0 && n <= 60)
        if (auto differ = c.enumerated(q, ref)) return differ;
      if (k % 4 == 1)
        if (auto differ = c.cypher(**live, q)) return differ;
    }
  }
  return std::nullopt;
}

}  // namespace tessel::verify
