// Runs every query case file of this folder in every storage mode: memory and
// mapped storage, each as it is and saved and loaded back after every
// statement that writes, and disk graphs saved and reopened after every
// statement that writes, each with the optimizer on and off; on memory
// storage every read also runs once with each optimizer pass disabled alone
// and must answer alike. One test per file and mode,
// so ctest runs them side by side. A statement runs the way the Python
// front end runs it: execute_mut when it writes, else execute_read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "case_file.h"
#include "case_graph.h"
#include "case_values.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/pass_table.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "platform/fast_routes.h"
#include "route_compare.h"

namespace tessel::cases {
namespace {

namespace fs = std::filesystem;
using graph_file::StorageMode;

// The route a run takes through the options that choose one: the parallel
// or the serial operators, aggregation streamed as rows are matched or over
// the collected rows.
struct RunRoute {
  bool parallel = false;
  bool streaming = true;

  std::string name() const {
    return fmt::format("{}, {}", parallel ? "parallel" : "serial", streaming ? "streaming" : "collected");
  }
};

struct CaseMode {
  StorageMode storage = StorageMode::Memory;
  bool reload = false;    // save and load back after the setup and every writing statement
  bool optimizer = true;  // the planner's rewriting passes

  std::string name() const {
    return fmt::format("{}{}{}", graph_file::storage_mode_name(storage), reload ? "_reload" : "",
                       optimizer ? "" : "_optimizer_off");
  }
  // Whether every word of a known failure holds for a run of this mode.
  bool matches(const std::vector<std::string>& words, const RunRoute& route) const {
    return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      if (w == "reload") return reload;
      if (w == "optimizer-off") return !optimizer;
      if (w == "parallel" || w == "serial") return route.parallel == (w == "parallel");
      if (w == "streaming" || w == "collected") return route.streaming == (w == "streaming");
      return w == graph_file::storage_mode_name(storage);
    });
  }
};

std::vector<StorageMode> storage_modes() { return {StorageMode::Memory, StorageMode::Mapped, StorageMode::Disk}; }

// A disk graph between reloads holds the same columns a mapped one does, so
// it runs only reloaded: every writing statement publishes a generation and
// the next one reads the directory back.
std::vector<CaseMode> case_modes() {
  std::vector<CaseMode> out;
  for (StorageMode storage : storage_modes())
    for (bool reload : {false, true})
      for (bool optimizer : {true, false})
        if (storage != StorageMode::Disk || reload) out.push_back(CaseMode{storage, reload, optimizer});
  return out;
}

cypher::exec::QueryOptions query_options(const StatementOptions& o, const CaseMode& mode, const RunRoute& route) {
  cypher::exec::QueryOptions options;
  options.params = o.params;
  options.max_work_units = o.max_work_units;
  options.row_limit = o.row_limit;
  options.parallel = route.parallel;
  options.streaming = route.streaming;
  options.write_scope = o.write_scope;
  options.git_sha = o.git_sha;
  options.disable_optimizer = !mode.optimizer;
  return options;
}

RunRoute route_of(const StatementOptions& o) { return RunRoute{o.parallel, o.streaming}; }

// The routes a statement also runs by, each the statement's own with one
// choice flipped.
std::vector<RunRoute> flipped_routes(const StatementOptions& o) {
  return {RunRoute{!o.parallel, o.streaming}, RunRoute{o.parallel, !o.streaming}};
}

bool statement_writes(const std::string& text) {
  auto parsed = cypher::parse_query_cached(text);
  return parsed.ok() && cypher::query_writes(*parsed) && !parsed->explain;
}

class CaseRun {
 public:
  CaseRun(const CaseFile& file, CaseMode mode) : file_(file), mode_(mode) {}

  void run() {
    auto fresh = empty_graph(mode_.storage);
    ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
    live_ = std::move(*fresh);
    for (const Block& block : file_.blocks) {
      if (const auto* setup = std::get_if<Setup>(&block)) {
        run_setup(*setup);
      } else {
        run_statement(std::get<Statement>(block));
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  Outcome execute(LiveGraph& live, const std::string& text, const StatementOptions& o, const RunRoute& route,
                  const std::string* disabled_pass = nullptr) {
    cypher::exec::QueryOptions options = query_options(o, mode_, route);
    if (disabled_pass != nullptr) options.disabled_passes = std::set<std::string>{*disabled_pass};
    return execute_statement(live, text, options);
  }
  Outcome execute(const std::string& text, const StatementOptions& o) { return execute(live_, text, o, route_of(o)); }

  const KnownFailure* known_failure(const Statement& s, const RunRoute& route) const {
    const KnownFailure* known = nullptr;
    for (const KnownFailure& k : s.known_failures)
      if (mode_.matches(k.words, route)) known = &k;
    return known;
  }

  void reload_if_asked(int line) {
    if (!mode_.reload) return;
    auto reloaded = save_and_reload(live_, mode_.storage);
    if (!reloaded.ok())
      ADD_FAILURE_AT(file_.path.c_str(), line) << where() << "save and reload: " << reloaded.error().to_string();
  }

  void run_setup(const Setup& setup) {
    auto fresh = empty_graph(mode_.storage);
    ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
    live_ = std::move(*fresh);
    auto applied = apply_setup_options(dir_graph_make_mut(live_.graph), setup);
    if (!applied.ok()) {
      ADD_FAILURE_AT(file_.path.c_str(), setup.line) << where() << applied.error().to_string();
      return;
    }
    for (const auto& [line, text] : setup.statements) {
      Outcome outcome = execute(text, {});
      if (outcome.got.error) {
        ADD_FAILURE_AT(file_.path.c_str(), line)
            << where() << "setup statement failed: " << outcome.got.error->second << "\n  " << text;
        return;
      }
    }
    auto ontology = apply_setup_ontology(dir_graph_make_mut(live_.graph), setup);
    if (!ontology.ok()) {
      ADD_FAILURE_AT(file_.path.c_str(), setup.line) << where() << ontology.error().to_string();
      return;
    }
    // The statements run on one graph; the cases read what a save and load
    // of the whole setup gives.
    reload_if_asked(setup.line);
  }

  void run_statement(const Statement& s) {
    const KnownFailure* known = known_failure(s, route_of(s.options));
    // A writing statement takes its other routes first, each on a copy of
    // the graph as the statement finds it.
    std::vector<std::pair<RunRoute, Outcome>> flipped;
    if (known == nullptr && mode_.optimizer && statement_writes(s.text)) {
      for (const RunRoute& route : flipped_routes(s.options)) {
        LiveGraph copy = live_;
        flipped.emplace_back(route, execute(copy, s.text, s.options, route));
      }
    }

    Outcome outcome = execute(s.text, s.options);
    std::vector<std::string> faults;
    if (s.expected) {
      Expectation got = outcome.got;
      if (!s.expected->counters) got.counters.reset();
      const std::string want = expectation_text(*s.expected, s.unordered);
      const std::string have = expectation_text(std::move(got), s.unordered);
      if (want != have) faults.push_back(fmt::format("expected:\n{}got:\n{}", want, have));
    } else if (outcome.got.error) {
      faults.push_back(
          fmt::format("expected success, got:\nerror {}\n{}\n", outcome.got.error->first, outcome.got.error->second));
    }
    // A write statement raises the graph's version exactly when it succeeds.
    if (outcome.wrote && !outcome.explained && outcome.version_moved == outcome.got.error.has_value())
      faults.push_back(outcome.got.error ? "the failed write statement moved the graph's version"
                                         : "the write statement did not move the graph's version");

    if (known != nullptr && faults.empty()) {
      ADD_FAILURE_AT(file_.path.c_str(), known->line)
          << where() << "passes now; remove the known failure (" << known->reason << ")\n  " << s.text;
    } else if (known != nullptr) {
      fmt::print("{}:{}: {}known failure: {}\n", file_.path, known->line, where(), known->reason);
    } else {
      for (const std::string& fault : faults)
        ADD_FAILURE_AT(file_.path.c_str(), s.line) << where() << s.text << "\n" << fault;
    }
    if (known == nullptr && faults.empty()) {
      const RowOrder order = row_order_of(s.text);
      each_route_flipped(s, outcome, order, std::move(flipped));
      each_pass_disabled(s, outcome, order);
    }
    // A read leaves the graph as the last reload made it.
    if (outcome.wrote) reload_if_asked(s.line);
  }

  // The whole plan a read is prepared into, as text; nothing when it does not
  // prepare. The executor reads nothing but the plan, so two equal plans give
  // equal answers.
  std::optional<std::string> plan_text(const Statement& s, const std::string* disabled_pass) {
    cypher::exec::QueryOptions options = query_options(s.options, mode_, route_of(s.options));
    if (disabled_pass != nullptr) options.disabled_passes = std::set<std::string>{*disabled_pass};
    cypher::exec::DirGraphQuery views(*live_.graph);
    auto prepared = cypher::exec::prepare_statement(views.query(), s.text, options, false);
    if (!prepared.ok()) return std::nullopt;
    return cypher::debug_string(*prepared->plan);
  }

  // On the plain memory mode, a read (not EXPLAIN, which lists the passes
  // that ran) gives the same answer with any one pass disabled. A pass whose
  // absence leaves the plan as it was cannot change the answer, so the read
  // runs again only for the passes that shape its plan.
  void each_pass_disabled(const Statement& s, const Outcome& outcome, const RowOrder& order) {
    if (mode_.storage != StorageMode::Memory || mode_.reload || !mode_.optimizer || outcome.wrote || outcome.explained)
      return;
    for (const KnownFailure& k : s.known_failures)
      if (std::find(k.words.begin(), k.words.end(), "optimizer-off") != k.words.end()) return;
    const std::optional<std::string> full_plan = plan_text(s, nullptr);
    for (const std::string& pass : cypher::optimizer_pass_names()) {
      if (full_plan && plan_text(s, &pass) == full_plan) continue;
      const Outcome have = execute(live_, s.text, s.options, route_of(s.options), &pass);
      if (auto difference = route_difference(outcome, have, order))
        ADD_FAILURE_AT(file_.path.c_str(), s.line) << where() << "with " << pass << " disabled: " << s.text << "\n"
                                                   << *difference;
    }
  }

  // In every storage mode with the optimizer on (the optimizer-off modes
  // check the general route against the expected answer already), a
  // statement gives the answer it gave by its own route with parallel
  // flipped and with streaming flipped, unless a known failure names the
  // flipped route. A read runs again on the graph; a write ran on copies
  // before the statement itself (`flipped`). EXPLAIN shows the plan of its
  // own route.
  void each_route_flipped(const Statement& s, const Outcome& outcome, const RowOrder& order,
                          std::vector<std::pair<RunRoute, Outcome>> flipped) {
    if (outcome.explained || !mode_.optimizer) return;
    if (!outcome.wrote)
      for (const RunRoute& route : flipped_routes(s.options))
        flipped.emplace_back(route, execute(live_, s.text, s.options, route));
    for (const auto& [route, have] : flipped) {
      std::optional<std::string> difference = route_difference(outcome, have, order);
      const KnownFailure* known = known_failure(s, route);
      const std::string run = fmt::format("[{}, {}] ", mode_.name(), route.name());
      if (known != nullptr && !difference) {
        ADD_FAILURE_AT(file_.path.c_str(), known->line)
            << run << "agrees now; remove the known failure (" << known->reason << ")\n  " << s.text;
      } else if (known != nullptr) {
        fmt::print("{}:{}: {}known failure: {}\n", file_.path, known->line, run, known->reason);
      } else if (difference) {
        ADD_FAILURE_AT(file_.path.c_str(), s.line)
            << run << "differs from " << route_of(s.options).name() << ": " << s.text << "\n"
            << *difference;
      }
    }
  }

  std::string where() const { return fmt::format("[{}] ", mode_.name()); }

  const CaseFile& file_;
  CaseMode mode_;
  LiveGraph live_;
};

struct CaseParam {
  std::string path;
  CaseMode mode;
};

void PrintTo(const CaseParam& param, std::ostream* out) {
  *out << fs::path(param.path).filename().string() << " [" << param.mode.name() << "]";
}

// The case files the build lists (TESSEL_CASE_FILES), or every case file of
// the folder the environment variable TESSEL_CASE_DIR names.
std::vector<std::string> case_paths() {
  std::vector<std::string> paths;
  if (const char* dir = std::getenv("TESSEL_CASE_DIR")) {
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".case") paths.push_back(entry.path().string());
  } else {
    std::istringstream names(TESSEL_CASE_FILES);
    for (std::string name; std::getline(names, name, ',');)
      if (!name.empty()) paths.push_back((fs::path(TESSEL_CASE_DIR) / name).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<CaseParam> case_params() {
  std::vector<CaseParam> out;
  for (const std::string& path : case_paths())
    for (const CaseMode& mode : case_modes()) out.push_back(CaseParam{path, mode});
  return out;
}

class QueryCases : public ::testing::TestWithParam<CaseParam> {};

// At the end of a run, how many times each route of the table answered in
// it, one line per route.
class RouteCountReport : public ::testing::Environment {
 public:
  void TearDown() override {
    fmt::print("route counts of this run:\n");
    for (const fast_routes::RouteCount& c : fast_routes::route_counts()) fmt::print("  {} {}\n", c.name, c.count);
  }
};
const auto* const kRouteCountReport = ::testing::AddGlobalTestEnvironment(new RouteCountReport);

TEST_P(QueryCases, Run) {
  auto file = read_case_file(GetParam().path);
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  CaseRun(*file, GetParam().mode).run();
}

INSTANTIATE_TEST_SUITE_P(Files, QueryCases, ::testing::ValuesIn(case_params()),
                         [](const ::testing::TestParamInfo<CaseParam>& info) {
                           std::string name = fs::path(info.param.path).stem().string() + "_" + info.param.mode.name();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The routes only a front end takes, which front_end_routes_test.cpp takes:
// the binding's warm lookup, the command line's row stream, and the
// persisted bundles of a disk graph's indexes (which the binding's
// create_index builds; a statement's CREATE INDEX keeps its index in memory).
// A disk graph's global bundles, which its saves write, and the lookups by
// text id read in place from a reopened disk graph's id index file serve the
// disk runs of the case files alone.
// The searches over slot lists, from one end or both, with or without cost
// buckets, serve the binding's path methods alone: the verification run's
// hop and path searches and hop_search_test.cpp take them.
bool front_end_route(fast_routes::Route route) {
  return route == fast_routes::Route::WarmLookup || route == fast_routes::Route::StreamedReturn ||
         route == fast_routes::Route::PersistedWhereBundle || route == fast_routes::Route::SlotListSearch ||
         route == fast_routes::Route::TwoEndedLeastWeight || route == fast_routes::Route::BucketLeastWeight ||
         route == fast_routes::Route::GlobalIndex || route == fast_routes::Route::MappedTextIds;
}

// The case files reach every route of the table (the front ends' aside),
// each compared with the general route as every case is: every file run on
// memory storage, where the pass-disabled and flipped runs are made too.
TEST(CaseRoutes, TheCaseFilesReachEveryRoute) {
  if (std::getenv("TESSEL_CASE_DIR") != nullptr) GTEST_SKIP() << "another folder's cases";
  fast_routes::reset_route_counts();
  for (const std::string& path : case_paths()) {
    auto file = read_case_file(path);
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    CaseRun(*file, CaseMode{StorageMode::Memory, false, true}).run();
  }
  const std::vector<fast_routes::RouteCount> counts = fast_routes::route_counts();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    fmt::print("route {}: {}\n", counts[i].name, counts[i].count);
    if (!front_end_route(static_cast<fast_routes::Route>(i)))
      EXPECT_GT(counts[i].count, 0u) << "no case takes the route " << counts[i].name << " (" << counts[i].what
                                     << "): add one to the file of its family";
  }
}

// The reader refuses a malformed file at the line that is wrong.
TEST(CaseFileFormat, MalformedFilesNameTheLine) {
  const std::pair<std::string, std::string> bad[] = {
      {"statement\nRETURN 1 AS x\n----\nerror CypherExecution\n",
       "t.case:1: an error line is followed by the exact message"},
      {"# note\n\nquery\nRETURN 1\n", "t.case:3: a block begins with 'setup' or 'statement'"},
      {"statement {\"limit\": 1}\nRETURN 1\n", "t.case:1: unknown statement option 'limit'"},
      {"statement\nfails in tape: not built\nRETURN 1\n",
       "t.case:1: unknown mode word 'tape' (memory, mapped, disk, reload, optimizer-off, parallel, serial, "
       "streaming, collected)"},
      {"statement\nRETURN 1\n----\ncounters nodes=1\n",
       "t.case:1: 'nodes=1' is not <counter>=<count> with a known counter"},
  };
  for (const auto& [text, message] : bad) {
    auto file = parse_case_text("t.case", text);
    ASSERT_FALSE(file.ok()) << text;
    EXPECT_EQ(file.error().as<GraphError::Argument>()->message, message);
  }
}

// Values that differ print differently: types, escapes, directions.
TEST(CaseValueText, TellsValuesApart) {
  auto props = [](std::string key, Value v) {
    auto map = std::make_shared<PropMap>();
    map->entries.emplace_back(std::move(key), std::move(v));
    return map;
  };
  const NodeValue a{7, {"P"}, props("id", Value(1))};
  const NodeValue b{8, {"Q"}, props("odd key", Value("x'\n"))};
  const RelValue into_a{3, 8, 7, "R", props("w", Value(0.5)), std::nullopt};
  const std::pair<Value, std::string> cases[] = {
      {Value(ValueList{Value(1), Value(1.0), Value("1"), Value(), Value(-0.0)}), "[1, 1.0, '1', null, -0.0]"},
      {Value(b), "(:Q {`odd key`: 'x\\'\\n'})"},
      {Value(PathValue{{a, b}, {into_a}}), "<(:P {id: 1})<-[:R {w: 0.5}]-(:Q {`odd key`: 'x\\'\\n'})>"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(case_value_text(value), text);
}

}  // namespace
}  // namespace tessel::cases
