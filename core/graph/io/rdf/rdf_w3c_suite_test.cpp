// The W3C RDF 1.1 test suites of N-Triples, N-Quads, Turtle and TriG: every
// positive syntax case must parse, every negative case must fail, and every
// evaluation case must give a graph isomorphic (blank nodes renamed) to its
// expected N-Triples or N-Quads. The suites are fetched by
// scripts/install-deps into .cache/w3c-rdf (or TESSEL_W3C_RDF_DIR); the test
// is skipped without them.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include "graph/io/rdf/rdf_parser.h"

namespace tessel::rdf {
namespace {

namespace fs = std::filesystem;

// The environment variable wins and its path is taken unchecked. Otherwise the search climbs from
// the working directory through at most eight levels, so the test can run from a nested build
// directory.
std::optional<fs::path> suite_root() {
  if (const char* env = std::getenv("TESSEL_W3C_RDF_DIR")) return fs::path(env);
  fs::path dir = fs::current_path();
  for (int i = 0; i < 8; ++i) {
    if (fs::is_directory(dir / ".cache" / "w3c-rdf" / "turtle")) return dir / ".cache" / "w3c-rdf";
    // The root directory is its own parent, so the second test is what ends the climb there.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

// Binary mode keeps line endings as the suite wrote them. A file that cannot be opened reads as
// empty text; for a manifest that leaves no cases, and the size check in run_suite fails.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using Colors = absl::flat_hash_map<std::string, std::size_t>;

// Renders a term for comparison only, without escaping. A blank node shows its colour instead of
// its label, which lets texts from two documents with different labels match.
std::string term_text(const Term& t, const Colors& colors) {
  switch (t.kind) {
    case TermKind::Iri: return "<" + t.value + ">";
    case TermKind::Blank: {
      auto it = colors.find(t.value);
      return "_:" + std::to_string(it == colors.end() ? 0 : it->second);
    }
    case TermKind::Literal: return "\"" + t.value + "\"^^<" + t.datatype + ">@" + t.language + "--" + t.direction;
    case TermKind::Triple:
      return "<<(" + term_text(t.triple->subject, colors) + " " + term_text(t.triple->predicate, colors) + " " +
             term_text(t.triple->object, colors) + ")>>";
  }
  return {};
}

// Descends into triple terms, since a blank node may occur only inside one. Predicates are passed
// over because RDF allows only IRIs there.
void collect_blanks(const Term& t, std::set<std::string>& out) {
  if (t.kind == TermKind::Blank) out.insert(t.value);
  if (t.kind == TermKind::Triple) {
    collect_blanks(t.triple->subject, out);
    collect_blanks(t.triple->object, out);
  }
}

// The "-" for the default graph cannot equal a rendered graph name, which starts with "<", "_:", a
// quote or "<<(".
std::string statement_text(const Statement& s, const Colors& c) {
  return term_text(s.subject, c) + " " + term_text(s.predicate, c) + " " + term_text(s.object, c) + " " +
         (s.graph ? term_text(*s.graph, c) : std::string("-"));
}

// The statements with every blank node replaced by a colour refined from its
// surroundings; equal texts for isomorphic graphs.
std::set<std::string> canonical(const std::vector<Statement>& statements) {
  std::set<std::string> blanks;
  for (const auto& s : statements) {
    collect_blanks(s.subject, blanks);
    collect_blanks(s.object, blanks);
    if (s.graph) collect_blanks(*s.graph, blanks);
  }
  Colors colors;
  // All blank nodes start alike, so only their surroundings can tell them apart.
  for (const auto& b : blanks) colors[b] = 0;
  // The bound ends the loop even if the colours never settle.
  for (std::size_t round = 0; round <= blanks.size() + 1; ++round) {
    // A multiset, so that a node with two identical-looking statements differs from a node with
    // one.
    std::map<std::string, std::multiset<std::string>> seen;
    for (const auto& s : statements) {
      const std::string text = statement_text(s, colors);
      std::set<std::string> here;
      collect_blanks(s.subject, here);
      collect_blanks(s.object, here);
      if (s.graph) collect_blanks(*s.graph, here);
      for (const auto& b : here) {
        Colors self = colors;
        // Without the mark, both nodes of "_:a <p> _:b" would see the same text "_:0 <p> _:0 -" in
        // the first round. With it, a sees the mark as subject and b sees it as object, so they
        // get different colours.
        self[b] = static_cast<std::size_t>(-1);  // mark the node itself
        seen[b].insert(statement_text(s, self));
      }
    }
    std::map<std::string, std::size_t> ids;
    Colors next;
    for (const auto& b : blanks) {
      std::string sig;
      for (const auto& t : seen[b]) sig += t + "\n";
      // These numbers follow the order of the labels, which differs between documents. They only
      // collect the distinct signatures and are overwritten below.
      next[b] = ids.emplace(sig, ids.size() + 1).first->second;
    }
    // Renumber by signature text so both graphs agree on the numbers.
    std::map<std::string, std::size_t> order;
    for (const auto& [sig, id] : ids) order[sig] = 0;
    std::size_t k = 1;
    // The map iterates in sorted order, so a colour depends on the set of signatures alone and not
    // on any label.
    for (auto& [sig, v] : order) v = k++;
    for (const auto& b : blanks) {
      std::string sig;
      for (const auto& t : seen[b]) sig += t + "\n";
      next[b] = order[sig];
    }
    if (next == colors) break;
    colors = std::move(next);
  }
  // A set, as an RDF graph is: a statement given twice counts once.
  std::set<std::string> out;
  for (const auto& s : statements) out.insert(statement_text(s, colors));
  return out;
}

// One manifest entry. action and result are file names under the suite's folder, and result stays
// empty when the entry names no expected output.
struct SuiteCase {
  std::string name;
  std::string type;
  std::string action;
  std::string result;
};

std::vector<SuiteCase> read_manifest(const fs::path& dir) {
  auto statements = parse_rdf_text(RdfSyntax::Turtle, read_all(dir / "manifest.ttl"));
  EXPECT_TRUE(statements.ok()) << (statements.ok() ? "" : statements.message());
  // Gathers the statements of an entry by subject, whatever order they come in.
  std::map<std::string, SuiteCase> by_subject;
  if (!statements.ok()) return {};
  const std::string mf = "http://www.w3.org/2001/sw/DataAccess/tests/test-manifest#";
  for (const auto& s : *statements) {
    const std::string& p = s.predicate.value;
    SuiteCase& c = by_subject[s.subject.value];
    // Keeps the part after "#". Without a "#", find gives npos, adding 1 wraps to 0, and the whole
    // string is kept.
    if (p == std::string(kRdfType)) c.type = s.object.value.substr(s.object.value.find('#') + 1);
    if (p == mf + "name") c.name = s.object.value;
    if (p == mf + "action") c.action = s.object.value;
    if (p == mf + "result") c.result = s.object.value;
  }
  std::vector<SuiteCase> out;
  // Subjects without an action, such as the manifest itself and the nodes of its entry list, are
  // not test cases.
  for (auto& [subject, c] : by_subject)
    if (!c.action.empty()) out.push_back(std::move(c));
  return out;
}

void run_suite(const char* folder, RdfSyntax syntax, const std::string& base) {
  auto root = suite_root();
  if (!root) GTEST_SKIP() << "the W3C RDF suites are not cached (scripts/install-deps fetches them)";
  const fs::path dir = *root / folder;
  const auto cases = read_manifest(dir);
  // An empty or truncated manifest would otherwise pass with nothing tested.
  ASSERT_GT(cases.size(), 20u);
  // Failures are collected so that one run reports every failing case.
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    // Relative IRIs in a case resolve against the suite's base followed by the case's own file
    // name, and the expected files spell out the results.
    auto parsed = parse_rdf_text(syntax, read_all(dir / c.action), base + c.action);
    // Tested before "Eval", so a type that contains both words must fail to parse and is never
    // compared.
    const bool negative = c.type.find("Negative") != std::string::npos;
    if (negative) {
      if (parsed.ok()) failures.push_back(c.name + ": parsed although invalid");
      continue;
    }
    if (!parsed.ok()) {
      failures.push_back(c.name + ": " + parsed.message());
      continue;
    }
    if (c.type.find("Eval") == std::string::npos) continue;
    const RdfSyntax expected_syntax = c.result.ends_with(".nq") ? RdfSyntax::NQuads : RdfSyntax::NTriples;
    // Needs no base, because the line-based formats hold absolute IRIs only.
    auto expected = parse_rdf_text(expected_syntax, read_all(dir / c.result));
    if (!expected.ok()) {
      failures.push_back(c.name + ": expected file: " + expected.message());
      continue;
    }
    if (canonical(*parsed) != canonical(*expected)) failures.push_back(c.name + ": graphs differ");
  }
  std::string report;
  for (const auto& f : failures) report += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases.size() << " cases failed:\n" << report;
}

TEST(RdfW3cSuite, NTriples) { run_suite("ntriples", RdfSyntax::NTriples, ""); }
TEST(RdfW3cSuite, NQuads) { run_suite("nquads", RdfSyntax::NQuads, ""); }
TEST(RdfW3cSuite, Turtle) { run_suite("turtle", RdfSyntax::Turtle, "http://www.w3.org/2013/TurtleTests/"); }
TEST(RdfW3cSuite, TriG) { run_suite("trig", RdfSyntax::TriG, "http://www.w3.org/2013/TriGTests/"); }

}  // namespace
}  // namespace tessel::rdf
