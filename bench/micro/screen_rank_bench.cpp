// Ranking a screen of 10,000 people: re-classifying every cached portfolio
// with new keywords and stack, scoring the whole set and rendering the
// overview, as a re-rank of a cached screen does. The target: under 1 s.
#include <benchmark/benchmark.h>

#include <random>

#include "rivet/screen/classify.h"
#include "rivet/screen/overview.h"

namespace {

using namespace tessel::rivet::screen;

// Built once and kept out of the timing. The fixed seed repeats the same random sequence on each
// run.
const StargazerScreen& ten_thousand_people() {
  static const StargazerScreen screen = [] {
    StargazerScreen s;
    std::mt19937_64 random(7);
    const char* languages[] = {"Rust", "Python", "Go", "C++", "TypeScript", "Haskell"};
    const char* words[] = {"graph", "agent", "rag", "database", "vector", "tool", "web", "cli"};
    // The config must be filled before the loop, because classify_person reads it for each person.
    s.config.keywords = {"graph", "rag", "agent"};
    s.config.stack = {"Rust", "Python"};
    s.summary.population_label = "stargazers";
    for (int i = 0; i < 10000; ++i) {
      std::vector<RepoSummary> repos;
      // Between 0 and 39 repositories, so some people have an empty portfolio.
      const int count = static_cast<int>(random() % 40);
      for (int r = 0; r < count; ++r) {
        RepoSummary repo;
        repo.name = std::string(words[random() % 8]) + "-" + words[random() % 8] + std::to_string(r);
        repo.description = std::string("A ") + words[random() % 8] + " " + words[random() % 8] + " project";
        repo.topics = {words[random() % 8], words[random() % 8]};
        repo.language = languages[random() % 6];
        // About one repository in ten draws up to 4,999 stars; the others stay below 20.
        repo.stargazers_count = random() % 10 == 0 ? random() % 5000 : random() % 20;
        // Months run from 1 to 9, so the fixed "0" keeps the date at two month digits, from
        // 2020-01-15 to 2026-09-15.
        repo.pushed_at = "202" + std::to_string(random() % 7) + "-0" + std::to_string(1 + random() % 9) + "-15";
        repo.size = random() % 100000;
        repo.fork = random() % 4 == 0;
        repos.push_back(std::move(repo));
      }
      s.people.push_back(classify_person("user" + std::to_string(i), std::move(repos), false, s.config));
    }
    compute_scores(s.people);
    s.summary.total_count = s.summary.screened_count = s.people.size();
    return s;
  }();
  return screen;
}

void BM_RerankTenThousandPeople(benchmark::State& state) {
  const StargazerScreen& cached = ten_thousand_people();
  FetchConfig config = cached.config;
  // Differs from the keywords the cached people were classified with; the stack stays as it was.
  config.keywords = {"vector", "database"};
  for (auto _ : state) {
    std::vector<PersonProfile> people;
    people.reserve(cached.people.size());
    // The cached people are only read, so each iteration starts from the same portfolios.
    for (const PersonProfile& p : cached.people) {
      people.push_back(classify_person(p.login, p.portfolio, p.portfolio_capped, config));
    }
    // Runs after the loop because it takes the whole set of people at once.
    compute_scores(people);
    benchmark::DoNotOptimize(render_overview("o/r", people, cached.summary, config, std::nullopt));
  }
}
BENCHMARK(BM_RerankTenThousandPeople)->Unit(benchmark::kMillisecond);

}  // namespace
