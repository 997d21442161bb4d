/*
 * Turns the JSON arguments of one tool call into a record and picks the mode that answers it. The
 * parser fills the record or stops at the first bad field; the tool function then resolves the
 * repository and hands the call to the caller's `fetch`, to search or to list. The schema and
 * description tell the calling model which fields exist, so they have to change together with the
 * parser. Failures travel as ordinary text, and nothing here sends a request itself.
 */
#include "rivet/github/github_issues.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "rivet/github/github_client.h"

namespace tessel::rivet {

using nlohmann::json;

// The defaults named here (kind "all", state "open", limit 20) are repeated in
// `github_issues_schema` and as initial values in `GithubIssuesArgs`, so a change to one must be
// made in all three.
const std::string_view kGithubIssuesDescription =
    "Search, list, or fetch GitHub issues / pull requests / Discussions. Pass `number=N` for FETCH (single "
    "issue/PR/discussion); `query=\"...\"` for SEARCH (across issues+PRs and Discussions); neither for LIST. `kind` ∈ "
    "\"issue\" / \"pr\" / \"discussion\" / \"all\" (default). `state` ∈ \"open\" (default) / \"closed\" / \"all\". "
    "`limit` caps result count (default 20). `labels` is a comma-separated string. `repo_name=\"org/repo\"` overrides "
    "the active repo for one call. FETCH responses collapse big code blocks / patches / comments into `cb_N` / "
    "`patch_N` / `comment_N` / `overflow` placeholders; pass `element_id=\"cb_1\"` (with the same `number`) to "
    "retrieve a single element, optionally narrowed by `lines=\"40-60\"` or `grep=\"pat\"`. `refresh=true` bypasses "
    "the cache for re-fetch.";

namespace {

// The result has two layers: the outer one fails on a wrong type, the inner one is empty when the
// field is missing or null. Callers must check `ok()` before looking at the inner value. An empty
// string counts as a given value.
MessageOr<std::optional<std::string>> optional_text(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail_text(fmt::format("failed to deserialize parameters: {}: expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

MessageOr<std::optional<std::uint64_t>> optional_count(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::uint64_t>();
  // The unsigned check comes first so that values above the signed 64-bit range are accepted
  // without passing through `int64_t`, where they could turn negative. The second half admits
  // signed values such as a `json` built from the int 5. -1, 3.0 and "5" are all refused.
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return std::optional<std::uint64_t>(it->get<std::uint64_t>());
  }
  return fail_text(fmt::format("failed to deserialize parameters: {}: expected a non-negative integer", key));
}

}  // namespace

// Null arguments give a record of defaults, while any other non-object is refused. Unknown keys
// are ignored.
MessageOr<GithubIssuesArgs> parse_github_issues_args(const json& arguments) {
  GithubIssuesArgs args;
  if (arguments.is_null()) return args;
  if (!arguments.is_object()) return fail_text("failed to deserialize parameters: expected an object");
// `#field` makes the JSON key the same as the member name, so renaming a member also renames the
// accepted argument. The `return` inside leaves the whole parser at the first failure.
#define READ_TEXT(field)                        \
  {                                             \
    auto v = optional_text(arguments, #field);  \
    if (!v.ok()) return fail_text(v.message()); \
    args.field = *v;                            \
  }
  READ_TEXT(repo_name)
  READ_TEXT(query)
  READ_TEXT(sort)
  READ_TEXT(labels)
  READ_TEXT(element_id)
  READ_TEXT(lines)
  READ_TEXT(grep)
#undef READ_TEXT
  for (const char* key : {"kind", "state"}) {
    auto v = optional_text(arguments, key);
    if (!v.ok()) return fail_text(v.message());
    // These two members are plain strings with defaults, so a missing or null argument must leave
    // them untouched. The text is not checked here against the known kinds and states.
    if (*v) (std::string_view(key) == "kind" ? args.kind : args.state) = **v;
  }
  for (const char* key : {"number", "limit", "context"}) {
    auto v = optional_count(arguments, key);
    if (!v.ok()) return fail_text(v.message());
    if (std::string_view(key) == "number") args.number = *v;
    if (std::string_view(key) == "context") args.context = *v;
    // `limit` keeps its 20 when the argument is missing or null, but an explicit 0 is stored as 0.
    // `number` and `context` are optional themselves and take the empty value as it is.
    if (std::string_view(key) == "limit" && *v) args.limit = **v;
  }
  if (const auto it = arguments.find("refresh"); it != arguments.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail_text("failed to deserialize parameters: refresh: expected a boolean");
    args.refresh = it->get<bool>();
  }
  return args;
}

// No field is listed as required, so an empty object is a valid call, which matches the parser's
// defaults.
json github_issues_schema() {
  // The inner `{"string", "null"}` becomes a JSON array, because the library builds an object only
  // from a list whose elements are all pairs starting with a string. Null is allowed in the type
  // because the parser treats it like a missing field.
  auto text = [](const char* d) { return json{{"type", {"string", "null"}}, {"description", d}}; };
  auto count = [](const char* d) { return json{{"type", {"integer", "null"}}, {"minimum", 0}, {"description", d}}; };
  return json{
      {"type", "object"},
      {"properties",
       {{"number", count("GitHub issue / PR / Discussion number (FETCH mode).")},
        {"repo_name", text("org/repo override; defaults to the active server repo.")},
        {"query", text("Free-text query (SEARCH mode). When set, `number` is ignored.")},
        {"kind",
         {{"type", "string"},
          {"default", "all"},
          {"description", "\"issue\" | \"pr\" | \"discussion\" | \"all\" (default)."}}},
        {"state",
         {{"type", "string"}, {"default", "open"}, {"description", "\"open\" (default) | \"closed\" | \"all\"."}}},
        {"sort", text("Sort key. Default \"created\" for list mode, relevance for search.")},
        {"limit",
         {{"type", "integer"},
          {"minimum", 0},
          {"default", 20},
          {"description", "Max results to return (default 20)."}}},
        {"labels", text("Comma-separated label filter (e.g. \"bug,P0\").")},
        {"element_id",
         text("Drill-down: cached collapsed-element ID returned by a previous\nFETCH (e.g. ``\"cb_1\"``, "
              "``\"comment_3\"``, ``\"overflow\"``). When\nset, `number` is required and the call returns the "
              "cached\nelement instead of re-fetching.")},
        {"lines",
         text("Line range filter for drill-down (``\"N-M\"`` 1-indexed). Only\nmeaningful alongside `element_id`. For "
              "comment segments,\ninterpreted as comment-index range.")},
        {"grep",
         text(
             "Regex pattern for drill-down. Only meaningful alongside\n`element_id`. Returns matching lines/items plus "
             "context.")},
        {"context", count("Context lines around each grep match in drill-down mode\n(default 3).")},
        {"refresh",
         {{"type", "boolean"},
          {"default", false},
          {"description",
           "Force a re-fetch (skip cache) when in FETCH mode. Useful after\nan issue has been updated upstream."}}}}}};
}

std::string github_issues_dispatch(std::string_view repo, const std::optional<std::string>& query,
                                   std::string_view kind, std::string_view state,
                                   const std::optional<std::string>& sort, std::uint64_t limit,
                                   const std::optional<std::string>& labels) {
  // The name is checked here as well, since this function can be called directly with a repository
  // that never went through `resolve_repo_name`.
  if (auto error = validate_repo_name(repo)) return *error;
  // The test is for presence, not content: an empty query string still selects search.
  if (query) return github_search(repo, *query, kind, state, sort, limit, labels);
  // Only the list gets "created" as its default sort. Search receives the unset value, so it can
  // tell "no sort given" from a chosen one.
  return github_list(repo, kind, state, sort.value_or("created"), limit, labels);
}

std::string github_issues_tool(const GithubIssuesArgs& args,
                               const std::function<std::optional<std::string>()>& default_repo,
                               const std::function<std::string(const std::string&, const GithubIssuesArgs&)>& fetch) {
  // Resolving comes first, so a bad repository name answers the call before any mode is looked at.
  auto repo = resolve_repo_name(default_repo, args.repo_name);
  if (!repo.ok()) return repo.message();
  // `fetch` gets the whole record because `element_id`, `lines`, `grep`, `context` and `refresh`
  // are not passed on to search or list.
  if (args.number) return fetch(*repo, args);
  // Reached only without a number. Without this check, a drill-down that lacks its number would
  // fall through and answer with a list or search result.
  if (args.element_id) return "element_id requires `number=N` (the issue/PR being drilled into).";
  return github_issues_dispatch(*repo, args.query, args.kind, args.state, args.sort, args.limit, args.labels);
}

}  // namespace tessel::rivet
