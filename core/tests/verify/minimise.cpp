/*
 * Greedily reduces a mismatch by trying smaller copies of it and keeping those that recheck still
 * finds apart, then prints the result as case-file text. Shrinker holds the smallest mismatch so
 * far in best_; each pass copies it, removes something and hands the copy to attempt, the one
 * place that replaces best_. Passes repeat until a whole round removes nothing or the deadline
 * passes. The report builds its setup from the reduced graph and takes its expected rows from the
 * answers stored in the mismatch, so both must belong to the same reduction.
 */
#include "minimise.h"

#include <fmt/format.h>

#include <functional>
#include <set>

namespace tessel::verify {
namespace {

using Clock = std::chrono::steady_clock;

// The order a statement's rows compare by, once its clauses changed.
RowOrder order_of(const Query& q, RowOrder original) {
  bool ordered = false, limited = false;
  for (const Clause& c : q.clauses) {
    ordered = ordered || c.head == "ORDER BY";
    limited = limited || c.head == "LIMIT" || c.head == "SKIP";
  }
  // Total survives only while an ORDER BY remains and the statement was Total before. Once lost it
  // can't return in later steps, since each step passes in the order of the current best.
  if (ordered && original == RowOrder::Total) return RowOrder::Total;
  // Without a total order, a LIMIT or SKIP may keep different rows, so only their number can be
  // compared.
  return limited ? RowOrder::CountOnly : RowOrder::Unordered;
}

// Relationships name their ends by node index, so removing nodes means dropping those that touch
// the removed range and moving higher indices down. With first 2 and count 2, a relationship 1 to
// 5 becomes 1 to 3, and one from 3 to 0 goes. The range must lie within the nodes.
GraphSpec without_node(const GraphSpec& g, std::size_t first, std::size_t count) {
  GraphSpec out = g;
  out.nodes.erase(out.nodes.begin() + static_cast<std::ptrdiff_t>(first),
                  out.nodes.begin() + static_cast<std::ptrdiff_t>(first + count));
  out.rels.clear();
  for (RelSpec r : g.rels) {
    const bool from_gone = r.from >= first && r.from < first + count;
    const bool to_gone = r.to >= first && r.to < first + count;
    if (from_gone || to_gone) continue;
    if (r.from >= first + count) r.from -= count;
    if (r.to >= first + count) r.to -= count;
    out.rels.push_back(std::move(r));
  }
  return out;
}

class Shrinker {
 public:
  Shrinker(Mismatch m, Clock::time_point deadline) : best_(std::move(m)), deadline_(deadline) {}

  Mismatch run() {
    bool progress = true;
    // Passes feed each other: a dropped clause may make a node needless that an earlier round had
    // to keep. Each success removes something, so the rounds end even without the deadline.
    while (progress && Clock::now() < deadline_) {
      progress = false;
      // The |= runs the pass whatever progress already holds; a short-circuiting || would skip the
      // later ones.
      progress |= shrink_long_type();
      progress |= shrink_nodes();
      progress |= shrink_rels();
      progress |= shrink_query();
      progress |= shrink_props();
    }
    return best_;
  }

 private:
  // Keeps the candidate when it still mismatches.
  bool attempt(Mismatch candidate) {
    // Once time is up all further attempts fail, so the running pass drains without rechecks. A
    // recheck already begun isn't interrupted.
    if (Clock::now() >= deadline_) return false;
    std::optional<Mismatch> still = recheck(candidate);
    if (!still) return false;
    // Keeps what recheck returned rather than the candidate, which may still carry the answers of
    // the larger case.
    best_ = std::move(*still);
    return true;
  }

  bool shrink_long_type() {
    bool any = false;
    while (best_.graph.long_type.count > 0) {
      Mismatch c = best_;
      // Halves down to 64, then tries none at all: 200 goes to 100, 50, 0. The first size that no
      // longer mismatches ends the pass.
      c.graph.long_type.count = c.graph.long_type.count > 64 ? c.graph.long_type.count / 2 : 0;
      if (!attempt(std::move(c))) break;
      any = true;
    }
    return any;
  }

  bool shrink_nodes() {
    bool any = false;
    // Ten nodes are tried in chunks of 5, 2 and 1. The size is taken at the start, while the inner
    // bound is read again as nodes disappear.
    for (std::size_t chunk = std::max<std::size_t>(1, best_.graph.nodes.size() / 2); chunk >= 1; chunk /= 2) {
      for (std::size_t first = 0; first + chunk <= best_.graph.nodes.size();) {
        Mismatch c = best_;
        c.graph = without_node(best_.graph, first, chunk);
        // After a success first stays put, because the following nodes have slid into its place.
        if (attempt(std::move(c)))
          any = true;
        else
          first += chunk;
      }
      if (chunk == 1) break;
    }
    return any;
  }

  bool shrink_rels() {
    bool any = false;
    for (std::size_t chunk = std::max<std::size_t>(1, best_.graph.rels.size() / 2); chunk >= 1; chunk /= 2) {
      for (std::size_t first = 0; first + chunk <= best_.graph.rels.size();) {
        Mismatch c = best_;
        auto& rels = c.graph.rels;
        rels.erase(rels.begin() + static_cast<std::ptrdiff_t>(first),
                   rels.begin() + static_cast<std::ptrdiff_t>(first + chunk));
        if (attempt(std::move(c)))
          any = true;
        else
          first += chunk;
      }
      if (chunk == 1) break;
    }
    return any;
  }

  bool shrink_props() {
    bool any = false;
    for (std::size_t n = 0; n < best_.graph.nodes.size(); ++n) {
      for (std::size_t p = 0; p < best_.graph.nodes[n].props.size();) {
        Mismatch c = best_;
        auto& props = c.graph.nodes[n].props;
        props.erase(props.begin() + static_cast<std::ptrdiff_t>(p));
        if (attempt(std::move(c)))
          any = true;
        else
          ++p;
      }
      // Labels go all together or not at all, unlike properties, which are tried singly.
      if (!best_.graph.nodes[n].labels.empty()) {
        Mismatch c = best_;
        c.graph.nodes[n].labels.clear();
        any |= attempt(std::move(c));
      }
    }
    for (std::size_t r = 0; r < best_.graph.rels.size(); ++r) {
      for (std::size_t p = 0; p < best_.graph.rels[r].props.size();) {
        Mismatch c = best_;
        auto& props = c.graph.rels[r].props;
        props.erase(props.begin() + static_cast<std::ptrdiff_t>(p));
        if (attempt(std::move(c)))
          any = true;
        else
          ++p;
      }
    }
    return any;
  }

  bool shrink_query() {
    bool any = false;
    for (std::size_t i = 0; i < best_.query.clauses.size();) {
      // The partition slot's clause must stay, as the partition's predicate belongs there; only
      // its items may go, further down.
      if (static_cast<int>(i) == best_.query.partition_slot) {
        ++i;
        continue;
      }
      Mismatch c = best_;
      Query& q = c.query;
      q.clauses.erase(q.clauses.begin() + static_cast<std::ptrdiff_t>(i));
      // Keeps the slot on the same clause: with the slot at 2, removing clause 0 makes it 1.
      if (q.partition_slot > static_cast<int>(i)) --q.partition_slot;
      // Must be worked out again before the recheck, or rows would be compared by an order the
      // shortened statement no longer fixes.
      q.order = order_of(q, best_.query.order);
      // A statement opens with a reading clause.
      static const std::set<std::string> openers = {"MATCH", "OPTIONAL MATCH", "UNWIND"};
      if (!q.clauses.empty() && !openers.contains(q.clauses.front().head)) {
        ++i;
        continue;
      }
      if (attempt(std::move(c)))
        any = true;
      else
        ++i;
    }
    for (std::size_t i = 0; i < best_.query.clauses.size(); ++i) {
      // An ORDER BY that lost a key no longer orders every row apart.
      if (best_.query.clauses[i].head == "ORDER BY") continue;
      for (std::size_t k = 0; k < best_.query.clauses[i].items.size();) {
        const bool slot = static_cast<int>(i) == best_.query.partition_slot;
        // A clause keeps its last item, but the slot's clause may lose all of them.
        if (!slot && best_.query.clauses[i].items.size() == 1) break;
        Mismatch c = best_;
        auto& items = c.query.clauses[i].items;
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
        if (attempt(std::move(c)))
          any = true;
        else
          ++k;
      }
    }
    return any;
  }

  Mismatch best_;
  Clock::time_point deadline_;
};

// Prefixes each line so that an answer can't be read as part of the case. A final newline adds no
// extra line, and empty text gets a placeholder.
std::string commented(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += "#   " + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  if (text.empty()) out += "#   (no columns, no rows)\n";
  return out;
}

std::string statement_block(const Query& q, const std::string& answer) {
  // Any order short of Total, CountOnly included, is marked unordered.
  return fmt::format("statement{}\n{}\n----\n{}", q.order == RowOrder::Total ? "" : " unordered", q.text(), answer);
}

}  // namespace

Mismatch minimise(Mismatch m, Clock::time_point deadline) { return Shrinker(std::move(m), deadline).run(); }

std::string mismatch_report(const Mismatch& m, std::uint64_t seed, std::size_t statement) {
  std::string out = fmt::format("# {} mismatch: seed {}, statement {}\n",
                                kOracleNames[static_cast<std::size_t>(m.oracle)], seed, statement);
  if (m.oracle == Oracle::Routes)
    out += fmt::format("# {} and {} answer apart\n", kBaseRoute.name(), m.route.name());
  else
    out += fmt::format("# p = {}\n", m.predicate);
  if (writes_reopened_updates(m.graph))
    out += fmt::format("# after the setup, {} writes f = s.id % 4 on every S whose id % 7 = 3\n",
                       m.graph.long_type.float_writer == FloatWriter::Update ? "the fluent update"
                                                                             : "a mutation batch of update rows");
  out += m.graph.ontology ? fmt::format("setup {{\"ontology\": {}}}\n", *m.graph.ontology) : std::string("setup\n");
  for (const std::string& s : create_statements(m.graph)) out += s + "\n";
  for (const std::string& s : reopened_statements(m.graph)) out += s + "\n";
  // Index statements are needed only if the differing route ran with indexes.
  if (m.oracle == Oracle::Routes && m.route.indexed)
    for (const std::string& s : index_statements(m.graph)) out += s + "\n";
  out += "\n";
  if (m.oracle == Oracle::Routes) {
    // The first answer stands as the expected one; the other appears only in the comments at the
    // end.
    out += statement_block(m.query, m.answers.front().second);
  } else {
    const Query whole = m.oracle == Oracle::PartitionCount ? counted(m.query) : m.query;
    out += statement_block(whole, m.answers.front().second);
    // Answer 0 belongs to the whole statement and the parts follow in the order partition_parts
    // gives them; at() throws if there are fewer answers than parts.
    std::size_t i = 1;
    for (const Query& part : partition_parts(whole, m.predicate))
      out += "\n" + statement_block(part, m.answers.at(i++).second);
  }
  for (const auto& [what, text] : m.answers) out += fmt::format("\n# {} answered:\n{}", what, commented(text));
  return out;
}

}  // namespace tessel::verify
