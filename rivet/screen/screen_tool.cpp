/*
 * Turns one tool call into one block of text. JSON arguments are decoded into a plain struct, and
 * screen_stargazers_tool builds from it a seed, a fetch config and an optional focused view.
 * run_stargazer_screen then derives a cache key from the seed and takes one of three paths: a
 * drill into a cached screen, a re-classification of cached people, or a fetch whose result is
 * cached. The cache is shared between calls, so its mutex is held whenever an entry is being read
 * or replaced. A drill needs an earlier call that cached a screen under the same key.
 */
#include "rivet/screen/screen_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "datatypes/text_util.h"
#include "datatypes/unicode_chars.h"
#include "rivet/github/github_client.h"
#include "rivet/screen/classify.h"
#include "rivet/screen/drill_views.h"
#include "rivet/screen/fetch_screen.h"
#include "rivet/screen/overview.h"

namespace tessel::rivet::screen {

namespace {

using nlohmann::json;
namespace ut = cypher::exec;

// Shared prefix of the argument refusals; the field helpers add the key after it, as in "failed to
// deserialize parameters: top: invalid type: expected a non-negative integer".
constexpr std::string_view kDeserialize = "failed to deserialize parameters: ";

// A missing key and an explicit null both come back as an empty optional, so callers can't tell
// them apart. An empty string counts as given.
MessageOr<std::optional<std::string>> text_field(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail_text(fmt::format("{}{}: invalid type: expected a string", kDeserialize, key));
  return std::optional<std::string>(it->get<std::string>());
}

// nlohmann stores a parsed non-negative integer as unsigned, so 10 passes while -1 and 10.0 are
// refused. A json value built in C++ from a signed int is refused too, even when it is positive.
MessageOr<std::optional<std::uint64_t>> count_field(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (!it->is_number_unsigned()) {
    return fail_text(fmt::format("{}{}: invalid type: expected a non-negative integer", kDeserialize, key));
  }
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

// Unlike the other two helpers this has no "not given" state: missing and null both read as false.
MessageOr<bool> flag_field(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail_text(fmt::format("{}{}: invalid type: expected a boolean", kDeserialize, key));
  return it->get<bool>();
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The header's extern declaration gives this const external linkage; without that include it would
// be local to this file. The cohort keys and element_id forms listed here have to stay in step
// with dispatch_drill, and the default of 10 with screen_stargazers_tool.
const std::string_view kScreenStargazersDescription =
    "Screen the people around a GitHub project to find relevant developers, notable/legendary devs, architectural "
    "peers, and actual users — cheaply. Seed on a repo (`repo=\"owner/repo\"` → screens its stargazers) OR an "
    "explicit user list (`users=\"alice,bob\"` → screens them directly). With just a repo it auto-derives relevance "
    "keywords + tech stack from the repo itself, bulk-fetches each person's public repo portfolio over plain REST (~1 "
    "request per person, no GraphQL, no READMEs), classifies them, and enriches a bounded shortlist with follower "
    "counts, dependency-adoption, stack co-location, and contributions. Every person gets a normalized 0–100 score "
    "vector on four axes — relatedness, popularity, effort, recency. RANK/FILTER: pass a `preset` "
    "(\"outreach\"=relevant+active by reach, \"peers\"=your stack by effort, \"legends\"=biggest reach any domain, "
    "\"intel\"=on-domain by popularity, \"adopters\"=actual users), or `rank_by`=relatedness|popularity|effort|recency "
    "with filters (`min_keywords`, `active_since`, `adopters_only`, `stack_only`) and `top`=N (rank-then-take-N, "
    "default 10) for a focused filter→rank→take view; with none, the full multi-lens browse: `✅ ADOPTERS` (stargazers "
    "whose repos actually declare your package as a dependency — real users, not just watchers), `★ MOST RELEVANT` "
    "(relatedness — repos matching your topic keywords, with follower counts and external contributions), `🏆 "
    "NOTABLE` (popularity/reach lens — your highest-traction stargazers, flagged `LEGEND` for big audiences/projects), "
    "`✦ QUALITY` (best-kept maintained projects), `⚙ STACK MATCH` (architectural peers who build in your stack — "
    "co-location-confirmed where possible), and a cohort inventory. Override the auto-config with "
    "`keywords=\"graph,rag,agent\"` (single words — \"knowledge,graph\" not \"knowledge-graph\") and "
    "`stack=\"Rust,Python\"`; re-calling with new values re-ranks the cached fetch for free. Treat description-based "
    "leads as candidates to verify by drilling. DRILL via `element_id`: `\"cohort:<key>\"` (established / single / "
    "prolific / casual / dormant / consumers — the overview lists each key), `\"user:<login>\"` (portfolio), "
    "`\"user:<login>/repo:<name>\"` (repo profile), or `\"user:<login>/repo:<name>/readme\"` (README gist — the only "
    "drill that costs a request). `max_stargazers` samples the most-recent N (the overview reports if results are "
    "partial); `refresh=true` re-fetches.";

// Decodes through three tables that pair a member of `out` with its JSON key, one table per value
// type. The first bad value ends the decoding, with texts checked before counts and counts before
// flags. Keys outside the tables are ignored. A new argument needs a struct member, a table row
// here and a property in screen_stargazers_schema.
MessageOr<ScreenStargazersArgs> parse_screen_stargazers_args(const json& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) {
    return fail_text(fmt::format("{}invalid type: expected an object", kDeserialize));
  }
  // Null arguments are read as an empty object. Keeping that object static lets `args` be a
  // reference in both cases, so the caller's JSON isn't copied.
  static const json kEmpty = json::object();
  const json& args = arguments.is_object() ? arguments : kEmpty;
  ScreenStargazersArgs out;
  using TextField = std::pair<std::optional<std::string>*, const char*>;
  const TextField texts[] = {{&out.repo, "repo"},
                             {&out.users, "users"},
                             {&out.preset, "preset"},
                             {&out.rank_by, "rank_by"},
                             {&out.active_since, "active_since"},
                             {&out.keywords, "keywords"},
                             {&out.stack, "stack"},
                             {&out.element_id, "element_id"}};
  for (const auto& [field, key] : texts) {
    auto value = text_field(args, key);
    if (!value.ok()) return fail_text(value.message());
    *field = std::move(*value);
  }
  using CountField = std::pair<std::optional<std::uint64_t>*, const char*>;
  const CountField counts[] = {
      {&out.top, "top"}, {&out.min_keywords, "min_keywords"}, {&out.max_stargazers, "max_stargazers"}};
  for (const auto& [field, key] : counts) {
    auto value = count_field(args, key);
    if (!value.ok()) return fail_text(value.message());
    *field = *value;
  }
  using FlagField = std::pair<bool*, const char*>;
  const FlagField flags[] = {
      {&out.adopters_only, "adopters_only"}, {&out.stack_only, "stack_only"}, {&out.refresh, "refresh"}};
  for (const auto& [field, key] : flags) {
    auto value = flag_field(args, key);
    if (!value.ok()) return fail_text(value.message());
    *field = *value;
  }
  return out;
}

// Property names must equal the keys that parse_screen_stargazers_args looks up. There is no
// "required" list, so a call may leave out any property. Texts and counts admit null because the
// parser reads null as not given, and the minimum of 0 mirrors count_field's refusal of negatives.
json screen_stargazers_schema() {
  auto text = [](const char* description) { return json{{"type", {"string", "null"}}, {"description", description}}; };
  auto count = [](const char* description) {
    return json{{"type", {"integer", "null"}}, {"minimum", 0}, {"description", description}};
  };
  auto flag = [](const char* description) {
    return json{{"type", "boolean"}, {"default", false}, {"description", description}};
  };
  return json{
      {"type", "object"},
      {"properties",
       {{"repo", text("Repo whose stargazers to screen, as \"owner/repo\".")},
        {"users", text("Alternatively, screen an explicit set of users — comma-separated\nlogins "
                       "(\"octocat,tamvrel\"). Takes precedence over `repo`.")},
        {"preset", text("Focused view via a named preset: \"outreach\" (relevant+active by\nreach), \"peers\" (your "
                        "stack by effort), \"legends\" (biggest reach),\n\"intel\" (on-domain by popularity), "
                        "\"adopters\" (actual users).")},
        {"rank_by", text("Or rank explicitly by one axis: relatedness | popularity | effort | recency.")},
        {"top", count("Top-K for the focused/preset view (default 10).")},
        {"min_keywords", count("Filter: minimum distinct keyword hits (relatedness gate).")},
        {"active_since", text("Filter: only people active since this date (YYYY-MM-DD).")},
        {"adopters_only", flag("Filter: only people who actually depend on the seed package.")},
        {"stack_only", flag("Filter: only architectural (stack) peers.")},
        {"keywords", text("Comma-separated topic keywords for the relevance gate (e.g.\n\"graph,rag,agent,llm\"). "
                          "Matched whole-word against repo\nname/topics/description; devs hitting ≥2 distinct "
                          "keywords are\nsurfaced as leads, single-keyword hits demoted to a footnote.")},
        {"stack", text("Comma-separated languages defining the seed project's stack (e.g.\n\"Rust,Python\"). "
                       "Stargazers using all of them are flagged as a\nkeyword-invisible \"stack match\" to drill "
                       "into.")},
        {"max_stargazers", count("Cap the number of stargazers screened (most-recent first).")},
        {"element_id", text("Drill into the cached screen instead of returning the overview:\n`cohort:<key>`, "
                            "`user:<login>`, `user:<login>/repo:<name>`, or\n\".../readme\". Requires a prior "
                            "no-element_id call for the repo.")},
        {"refresh", flag("Re-fetch from GitHub instead of reusing the cached screen.")}}}};
}

// The pointer leads into the map's own entry, and a later insert under the same key overwrites
// that entry in place. Callers therefore keep the mutex until they are done with the pointer, not
// just for the lookup.
const StargazerScreen* ScreenCache::find(const std::string& key) const {
  const auto it = screens_.find(key);
  return it == screens_.end() ? nullptr : &it->second;
}

void ScreenCache::insert(const std::string& key, StargazerScreen screen) { screens_[key] = std::move(screen); }

// An absent text gives an empty list, the same as a text without usable items. Order and
// duplicates are kept: "graph, ,rag" becomes "graph" and "rag". Each item is copied into its own
// string, so the result doesn't depend on `text` staying alive.
std::vector<std::string> split_csv(const std::optional<std::string>& text) {
  std::vector<std::string> items;
  if (!text) return items;
  for (std::string_view piece : ut::split_pieces(*text, ",")) {
    const std::string_view trimmed = ut::trim_white(piece, true, true);
    if (!trimmed.empty()) items.emplace_back(trimmed);
  }
  return items;
}

// A repo seed is keyed by its full name. A user list is sorted in a copy first, so "bob,alice" and
// "alice,bob" share the key "users:alice,bob" and thus one cached screen, while the seed keeps the
// caller's order.
std::string screen_key(const ScreenSeed& seed) {
  if (const auto* repo = std::get_if<RepoSeed>(&seed)) return repo->full_name;
  std::vector<std::string> logins = std::get<UsersSeed>(seed).logins;
  std::sort(logins.begin(), logins.end());
  std::string key = "users:";
  for (std::size_t i = 0; i < logins.size(); ++i) {
    if (i > 0) key += ',';
    key += logins[i];
  }
  return key;
}

// Resolves an element_id against people already screened, and answers unknown cohorts, logins and
// repos with a text instead of an error. For "user:alice/repo:graph/readme", dropping the 5-byte
// prefix leaves "alice/repo:graph/readme"; the separator is found at 5, so the login is "alice"
// and the rest, from 5 + 6 = 11, is "graph/readme". Cutting the 7-byte suffix leaves the repo name
// "graph".
std::string dispatch_drill(const std::vector<PersonProfile>& people, std::string_view element_id) {
  if (starts_with(element_id, "cohort:")) {
    const std::string_view rest = element_id.substr(7);
    if (const auto cohort = cohort_from_key(rest)) return render_cohort_list(*cohort, people);
    return fmt::format("unknown cohort '{}'. Try: established, single, prolific, casual, dormant, consumers", rest);
  }
  std::string_view text = element_id;
  // The prefix is optional, so a bare login drills as well.
  if (starts_with(text, "user:")) text.remove_prefix(5);
  const std::size_t separator = text.find("/repo:");
  // Without a "/repo:" part `separator` is npos, and substr then takes the whole text as the
  // login. The same npos later selects the portfolio view.
  const std::string_view login = text.substr(0, separator);
  const PersonProfile* person = nullptr;
  for (const PersonProfile& p : people) {
    if (iequals_ascii(p.login, login)) {
      person = &p;
      break;
    }
  }
  if (!person) return fmt::format("no such stargazer in this screen: '{}'", login);
  if (separator == std::string_view::npos) return render_portfolio(*person);
  std::string_view repo_name = text.substr(separator + 6);
  bool readme = false;
  // The length test has to come first: size() - 7 is unsigned and would wrap for a shorter name,
  // making substr throw.
  if (repo_name.size() >= 7 && repo_name.substr(repo_name.size() - 7) == "/readme") {
    readme = true;
    repo_name.remove_suffix(7);
  }
  const auto repo = std::find_if(person->portfolio.begin(), person->portfolio.end(),
                                 [&](const RepoSummary& r) { return iequals_ascii(r.name, repo_name); });
  // Checked ahead of the README branch, so a repo outside the screened portfolio is answered
  // without a fetch.
  if (repo == person->portfolio.end()) return fmt::format("{} has no repo '{}' in this screen", login, repo_name);
  if (readme) {
    const std::string full_name = fmt::format("{}/{}", login, repo_name);
    ReadmeGist gist = fetch_readme_gist(full_name);
    if (!gist.ok) return gist.text;
    return fmt::format("README — {}\n\n{}", full_name, gist.text);
  }
  return render_repo_profile(login, *repo);
}

// `element_id` is tested first and outranks `refresh`: a drill doesn't fetch a missing screen but
// asks for it to be built. Without one, a cached screen is re-ranked unless `refresh` is set, and
// a cache miss falls through to the fetch.
std::string run_stargazer_screen(ScreenCache& cache, const ScreenSeed& seed, const FetchConfig& config,
                                 const std::optional<ViewSpec>& view, const std::optional<std::string>& element_id,
                                 bool refresh) {
  const std::string key = screen_key(seed);
  if (element_id) {
    // Held until dispatch_drill has returned its text, because `screen` points into the cache and
    // another call could replace the entry during rendering.
    std::lock_guard lock(cache.mutex());
    const StargazerScreen* screen = cache.find(key);
    if (!screen) {
      return fmt::format("No screen cached for {}. Call screen(target=\"{}\") first (no element_id) to build it.", key,
                         key);
    }
    return dispatch_drill(screen->people, *element_id);
  }
  if (!refresh) {
    std::lock_guard lock(cache.mutex());
    if (const StargazerScreen* screen = cache.find(key)) {
      // An empty or absent setting means "not given" and falls back to the config stored with the
      // screen. With keywords {"rag"} and no stack, the people are matched on "rag" and the stored
      // stack. The merged config is local and isn't written back, so an override lasts for this
      // call.
      FetchConfig effective;
      effective.max_stargazers = config.max_stargazers ? config.max_stargazers : screen->config.max_stargazers;
      effective.keywords = config.keywords.empty() ? screen->config.keywords : config.keywords;
      effective.stack = config.stack.empty() ? screen->config.stack : config.stack;
      effective.portfolio_cap = config.portfolio_cap;
      std::vector<PersonProfile> people;
      people.reserve(screen->people.size());
      for (const PersonProfile& cached : screen->people) {
        // Classification is redone from the cached portfolio, since new keywords or a new stack
        // can change its result. The fields copied below aren't among classify_person's inputs, so
        // they are carried over from the cached profile; a new field of that kind needs a line
        // here or it is lost on re-ranking.
        PersonProfile p = classify_person(cached.login, cached.portfolio, cached.portfolio_capped, effective);
        p.followers = cached.followers;
        p.colocated_repos = cached.colocated_repos;
        p.contributions = cached.contributions;
        p.adoption_evidence = cached.adoption_evidence;
        p.adopter = cached.adopter;
        people.push_back(std::move(p));
      }
      // Runs once over the finished list, after each profile has its carried-over fields back.
      compute_scores(people);
      return render_overview(key, people, screen->summary, effective, view);
    }
  }
  // No lock is held during the fetch, so other calls can use the cache meanwhile. If two calls
  // fetch the same key, the later insert stays. A failed fetch returns before the insert and
  // leaves an existing entry as it was.
  auto fetched = fetch_screen(seed, config);
  if (!fetched.ok()) return fetched.message();
  // Rendered before the insert because `*fetched` is moved into the cache below; reading its
  // people or summary after that would see moved-from data.
  std::string report = render_overview(key, fetched->people, fetched->summary, fetched->config, view);
  std::lock_guard lock(cache.mutex());
  cache.insert(key, std::move(*fetched));
  return report;
}

std::string screen_stargazers_tool(ScreenCache& cache, const ScreenStargazersArgs& args,
                                   const std::function<std::optional<std::string>()>& default_repo) {
  ScreenSeed seed;
  // A given user list wins over `repo`, and `default_repo` isn't passed on in that case.
  if (args.users) {
    seed = UsersSeed{split_csv(args.users)};
  } else {
    auto repo = resolve_repo_name(default_repo, args.repo);
    if (!repo.ok()) return repo.message();
    seed = RepoSeed{*repo};
  }
  FetchConfig config;
  config.max_stargazers = args.max_stargazers;
  // Keywords are lower-cased here, while stack names keep the spelling they were given.
  for (std::string& keyword : split_csv(args.keywords)) config.keywords.push_back(ut::to_lower_full(keyword));
  config.stack = split_csv(args.stack);
  config.portfolio_cap = 100;
  // The default of 10 replaces an absent value, not an explicit 0. `top` alone doesn't create a
  // view: without a preset, filter or axis, `view` stays empty.
  const std::uint64_t top = args.top.value_or(10);
  std::optional<ViewSpec> view;
  // A preset settles the view together with `top`; `rank_by` and the filters given beside it are
  // not read.
  if (args.preset) {
    view = preset_view_spec(*args.preset, top);
  } else if (args.min_keywords || args.active_since || args.rank_by || args.adopters_only || args.stack_only) {
    ViewSpec spec;
    spec.heading = "SELECTION";
    spec.min_keywords = args.min_keywords;
    spec.active_since = args.active_since;
    spec.adopters_only = args.adopters_only;
    spec.stack_only = args.stack_only;
    spec.top = top;
    // Relatedness is used both when no axis is given, as with a lone filter, and when
    // parse_rank_axis yields no value for the name.
    spec.rank_by =
        args.rank_by ? parse_rank_axis(*args.rank_by).value_or(RankAxis::Relatedness) : RankAxis::Relatedness;
    view = std::move(spec);
  }
  return run_stargazer_screen(cache, seed, config, view, args.element_id, args.refresh);
}

}  // namespace tessel::rivet::screen
