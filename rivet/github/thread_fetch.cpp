/*
 * Builds one JSON record for an issue, pull request or discussion and hands it to the compactor.
 * fetch_thread asks the issues endpoint first and turns to GraphQL only when that answers not
 * found. For an issue or pull request, fetch_thread_parts reads the remaining lists on threads of
 * their own and writes to the shared record only after all have been joined. build_reviews folds
 * inline comments into their reviews. Cross-references are collected last, because they are taken
 * from the filled record. The small readers at the top turn missing or mistyped members into fixed
 * defaults.
 */
#include "rivet/github/thread_fetch.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "rivet/common/regex.h"
#include "rivet/common/service_hosts.h"
#include "rivet/compact/thread_compaction.h"
#include "rivet/git_refs/cross_references.h"
#include "rivet/github/github_client.h"
#include "rivet/list_orders/list_orders.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::rivet {

using nlohmann::json;

namespace {

// Null means that v is no object or lacks the key. A member that holds JSON null still gives a
// non-null pointer, so callers must test the value's type as well. The pointer leads into v and
// lasts only as long as v is left unchanged.
const json* child(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A member of another type is treated like a missing one: a title of 5 reads as the fallback.
std::string string_or(const json& v, const char* key, const std::string& fallback = "") {
  const json* c = child(v, key);
  return c != nullptr && c->is_string() ? c->get<std::string>() : fallback;
}

std::optional<std::uint64_t> source_id(const json& v, const char* key) {
  const json* c = child(v, key);
  return c == nullptr ? std::nullopt : json_unsigned(*c);
}

// A null user, as GitHub may send for an account that is gone, gives the placeholder. The member
// name is a parameter because REST records use user or actor and GraphQL ones use author.
std::string login_in(const json& v, const char* who) {
  const json* user = child(v, who);
  if (user == nullptr || !user->is_object()) return "(deleted)";
  const json* login = child(*user, "login");
  return login != nullptr && login->is_string() ? login->get<std::string>() : "(deleted)";
}

// Blank, missing and non-string bodies all become JSON null, and build_reviews relies on that to
// recognise a review without text. The trimmed view points into v, so it is copied before
// returning.
json trimmed_body(const json& v) {
  const json* body = child(v, "body");
  if (body == nullptr || !body->is_string()) return json();
  const std::string_view t = trim_unicode_space(body->get_ref<const std::string&>());
  return t.empty() ? json() : json(std::string(t));
}

json reply_record(const json& r) {
  return json{{"author", login_in(r, "user")}, {"body", trimmed_body(r)}, {"created_at", string_or(r, "created_at")}};
}

// Replies are found through the comment's own id and listed in the order they were read. They go
// one level deep: a reply is not itself looked up as a parent.
json format_review_comment(const json& comment, const std::map<std::uint64_t, std::vector<const json*>>& replies) {
  const std::uint64_t id = source_id(comment, "id").value_or(0);
  json reply_records = json::array();
  if (const auto it = replies.find(id); it != replies.end()) {
    for (const json* r : it->second) reply_records.push_back(reply_record(*r));
  }
  json line;
  // The choice depends on the member being there, not on its value. A line of null with an
  // original_line of 5 stays null; original_line is used only when line is absent altogether.
  if (const json* l = child(comment, "line")) {
    line = *l;
  } else if (const json* o = child(comment, "original_line")) {
    line = *o;
  }
  return json{{"author", login_in(comment, "user")},
              {"body", trimmed_body(comment)},
              {"created_at", string_or(comment, "created_at")},
              {"diff_hunk", string_or(comment, "diff_hunk")},
              {"line", line},
              {"path", string_or(comment, "path")},
              {"replies", std::move(reply_records)}};
}

// A paginated read may carry an entry with _skipped_middle in place of the pages it left out. It
// becomes a [system] record at the same position, so that a reader does not take the list for
// complete.
json comment_record(const json& c) {
  if (c.is_object() && c.contains("_skipped_middle")) {
    return json{{"author", "[system]"}, {"body", "--- older comments omitted (middle pages skipped) ---"}};
  }
  return json{{"author", login_in(c, "user")},
              {"author_association", string_or(c, "author_association")},
              {"body", trimmed_body(c)},
              {"created_at", string_or(c, "created_at")}};
}

std::string source_repo_of(const json& issue, const std::string& repo) {
  // Compiled once, on the first call, so the web host is fixed from then on. Its special
  // characters are escaped, since an unescaped dot in github.com would match any character.
  static const Regex pattern = *Regex::compile("^https://" + [] {
    std::string escaped;
    for (const char c : service_hosts().web_host()) {
      if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) escaped.push_back('\\');
      escaped.push_back(c);
    }
    return escaped;
  }() + "/([^/]+/[^/]+)/");
  // The match's groups point into the text searched: it lives past them.
  const std::string url = string_or(issue, "html_url");
  RegexMatch m;
  if (pattern.find(url, 0, m) == Regex::Outcome::Match && m.groups.at(0)) {
    return std::string(*m.groups[0]);
  }
  return repo;
}

using Outcome = std::variant<json, std::string>;  // a value, or an error text

}  // namespace

// First sorts the comments into replies by parent id and top-level ones by review id, then writes
// the reviews in input order, then the groups no review claimed. The containers hold pointers into
// both arguments, which must stay unchanged until the return; the records hold copies. A reply is
// shown only under its parent, so one whose parent was not read does not appear.
json build_reviews(const json& reviews, const json& review_comments) {
  std::map<std::uint64_t, std::vector<const json*>> replies;
  // The optional key gives comments without a review id a group of their own. It can match no
  // review, not even one whose missing id was read as 0.
  std::vector<std::pair<std::optional<std::uint64_t>, std::vector<const json*>>> groups;  // in first-seen order
  // The returned reference must be used at once: a later call may add a group and move the
  // vector's elements.
  auto group_of = [&](std::optional<std::uint64_t> key) -> std::vector<const json*>& {
    for (auto& g : groups) {
      if (g.first == key) return g.second;
    }
    groups.emplace_back(key, std::vector<const json*>{});
    return groups.back().second;
  };
  if (review_comments.is_array()) {
    for (const json& c : review_comments) {
      // A null in_reply_to_id yields no value, so that comment counts as top-level.
      if (const auto parent = source_id(c, "in_reply_to_id")) {
        replies[*parent].push_back(&c);
      } else {
        group_of(source_id(c, "pull_request_review_id")).push_back(&c);
      }
    }
  }
  json records = json::array();
  std::set<std::uint64_t> seen;
  if (reviews.is_array()) {
    for (const json& review : reviews) {
      const std::uint64_t id = source_id(review, "id").value_or(0);
      seen.insert(id);
      const json body = trimmed_body(review);
      const json* state = child(review, "state");
      const std::vector<const json*>* group = nullptr;
      for (const auto& g : groups) {
        if (g.first == id) group = &g.second;
      }
      // A COMMENTED review with neither text nor inline comments tells the reader nothing and is
      // left out. This includes a review made up only of replies, since those were filed under
      // their parents and form no group. Other states stay even when empty, as an approval matters
      // by itself.
      if (state != nullptr && state->is_string() && state->get<std::string>() == "COMMENTED" && body.is_null() &&
          group == nullptr) {
        continue;
      }
      json inline_comments = json::array();
      if (group != nullptr) {
        for (const json* c : *group) inline_comments.push_back(format_review_comment(*c, replies));
      }
      records.push_back(json{{"author", login_in(review, "user")},
                             {"author_association", string_or(review, "author_association")},
                             {"body", body},
                             {"inline_comments", std::move(inline_comments)},
                             {"state", string_or(review, "state")},
                             {"submitted_at", string_or(review, "submitted_at")}});
    }
  }
  // What remains are comments whose review was not listed or not named. Each gets a COMMENTED
  // record of its own, dated by the comment, so inline comments still show when the reviews
  // request failed.
  for (const auto& [key, comments] : groups) {
    if (key && seen.count(*key) != 0) continue;
    for (const json* c : comments) {
      records.push_back(json{{"author", login_in(*c, "user")},
                             {"author_association", string_or(*c, "author_association")},
                             {"body", nullptr},
                             {"inline_comments", json::array({format_review_comment(*c, replies)})},
                             {"state", "COMMENTED"},
                             {"submitted_at", string_or(*c, "created_at")}});
    }
  }
  return records;
}

// Starts one thread per request, waits for all of them, then fills the record from this thread
// alone. When it returns false, the record has not been touched. A request that fails does not
// make the call fail: its part becomes an empty list or is left out.
bool fetch_thread_parts(const std::string& repo, std::uint64_t number, bool include_timeline, bool is_pull_request,
                        bool include_files, json& thread, std::string& failure) {
  // The outcome is written by the worker's own thread and read only after the join, so it needs no
  // lock.
  struct Worker {
    std::function<Outcome()> run;
    std::optional<Outcome> outcome;
    std::thread thread;
  };
  // The job owns its path because it runs after this lambda has returned. A failed read is turned
  // into its message, the string side of Outcome.
  auto paged = [](std::string path, std::uint64_t head, std::uint64_t tail) {
    return [path = std::move(path), head, tail]() -> Outcome {
      auto items = github_get_paginated(path, head, tail);
      if (!items.ok()) return items.message();
      return json(std::move(*items));
    };
  };
  const std::string issue = fmt::format("repos/{}/issues/{}", repo, number);
  const std::string pull = fmt::format("repos/{}/pulls/{}", repo, number);
  std::map<std::string, Worker> workers;
  // Keeps the order in which the workers were added, which is the order they start in; the map
  // itself iterates by name.
  std::vector<std::string> order;
  // A name may be added only once. A second entry in the order would assign a new thread over one
  // that is still joinable, and std::thread ends the process on that.
  auto add = [&](const std::string& name, std::function<Outcome()> run) {
    workers[name].run = std::move(run);
    order.push_back(name);
  };
  add("comments", paged(issue + "/comments", 5, 5));
  if (include_timeline) add("timeline", paged(issue + "/timeline", 3, 2));
  if (is_pull_request) {
    add("pull", [pull]() -> Outcome {
      auto value = github_get_json(pull);
      if (!value.ok()) return value.message();
      return std::move(*value);
    });
    add("reviews", paged(pull + "/reviews", 0, 0));
    add("review_comments", paged(pull + "/comments", 0, 0));
    if (include_files) add("files", paged(pull + "/files", 0, 0));
  }
  for (const std::string& name : order) {
    Worker& w = workers[name];
    try {
      // The worker can be captured by reference because map nodes do not move, and all of them
      // were added before the first thread starts.
      w.thread = std::thread([&w] { w.outcome = w.run(); });
    } catch (const std::system_error& e) {
      failure = fmt::format("failed to spawn thread: {}", e.what());
      // Threads already running must be joined before the map is destroyed, since destroying a
      // joinable std::thread calls std::terminate. Workers not yet started are not joinable and
      // are passed over.
      for (auto& [_, started] : workers) {
        if (started.thread.joinable()) started.thread.join();
      }
      return false;
    }
  }
  // After these joins no worker runs, so the outcomes can be read and the record written without
  // locking.
  for (auto& [_, w] : workers) w.thread.join();
  // A failed part looks the same as one that answered with nothing: when the reviews request gets
  // a 500, the record holds an empty reviews array.
  auto list_of = [&](const std::string& name) -> json {
    const auto& outcome = workers[name].outcome;
    return outcome && std::holds_alternative<json>(*outcome) ? std::get<json>(*outcome) : json::array();
  };

  json comments = json::array();
  for (const json& c : list_of("comments")) comments.push_back(comment_record(c));
  thread["comments"] = std::move(comments);

  // The member is added only if an entry was kept. Its absence can therefore mean a failed read,
  // an empty timeline or one with only other kinds of event.
  if (include_timeline && workers["timeline"].outcome && std::holds_alternative<json>(*workers["timeline"].outcome)) {
    json entries = json::array();
    for (const json& event : std::get<json>(*workers["timeline"].outcome)) {
      const json* kind = child(event, "event");
      if (kind == nullptr || !kind->is_string()) continue;
      if (*kind == "referenced") {
        const std::string sha = string_or(event, "commit_id");
        // Taking the substring from position 0 is valid for a short or empty id too;
        // 0123456789abcdef becomes 0123456789.
        entries.push_back(json{{"event", "commit-reference"},
                               {"commit_sha", sha.substr(0, 10)},
                               {"author", login_in(event, "actor")},
                               {"created_at", string_or(event, "created_at")}});
      } else if (*kind == "cross-referenced") {
        const json* source = child(event, "source");
        const json* source_issue = source != nullptr ? child(*source, "issue") : nullptr;
        if (source_issue == nullptr || !source_issue->is_object()) continue;
        const auto source_number = source_id(*source_issue, "number");
        // A reference without a usable number cannot point anywhere, so an entry numbered -1 is
        // dropped here.
        if (!source_number) continue;
        entries.push_back(json{{"event", "cross-reference"},
                               {"source_type", source_issue->contains("pull_request") ? "pull_request" : "issue"},
                               {"source_number", *source_number},
                               {"source_repo", source_repo_of(*source_issue, repo)},
                               {"source_title", string_or(*source_issue, "title")},
                               {"author", login_in(event, "actor")},
                               {"created_at", string_or(event, "created_at")}});
      }
    }
    if (!entries.empty()) thread["referenced_by"] = std::move(entries);
  }
  if (is_pull_request) {
    // If the pull request itself could not be read, the merge, branch and count members stay
    // absent, while reviews are still set below.
    const auto& pr_outcome = workers["pull"].outcome;
    if (pr_outcome && std::holds_alternative<json>(*pr_outcome)) {
      const json& pr = std::get<json>(*pr_outcome);
      const json* merged = child(pr, "merged");
      // Only a JSON true counts as merged. The string "true" gives false, and merged_by and
      // merged_at are then not written at all.
      const bool is_merged = merged != nullptr && merged->is_boolean() && merged->get<bool>();
      thread["merged"] = is_merged;
      if (is_merged) {
        const json* by = child(pr, "merged_by");
        const json* login = by != nullptr ? child(*by, "login") : nullptr;
        thread["merged_by"] = login != nullptr ? *login : json();
        const json* at = child(pr, "merged_at");
        thread["merged_at"] = at != nullptr ? *at : json();
      }
      const json* base = child(pr, "base");
      thread["base"] = base != nullptr ? string_or(*base, "ref") : "";
      const json* head = child(pr, "head");
      thread["head"] = head != nullptr ? string_or(*head, "label") : "";
      for (const char* key : {"additions", "deletions", "changed_files"}) {
        const json* v = child(pr, key);
        thread[key] = v != nullptr ? *v : json(0);
      }
    }
    // Both arrays are temporaries that live until the call ends, long enough for the pointers
    // build_reviews keeps into them.
    thread["reviews"] = build_reviews(list_of("reviews"), list_of("review_comments"));
    if (include_files) {
      json files = json::array();
      for (const json& f : list_of("files")) {
        // GitHub omits the patch for some files, such as binary ones; the member is then written
        // as null rather than left out.
        const json* patch = child(f, "patch");
        files.push_back(json{{"filename", string_or(f, "filename")},
                             {"status", string_or(f, "status")},
                             {"additions", source_id(f, "additions").value_or(0)},
                             {"deletions", source_id(f, "deletions").value_or(0)},
                             {"patch", patch != nullptr ? *patch : json()}});
      }
      thread["files"] = std::move(files);
    }
  }
  return true;
}

namespace {

// Owner, name and number travel as variables, so they need no quoting inside the query text.
// Comments, and the replies to each, stop at the first 100, and no further page is requested.
constexpr std::string_view kDiscussionFetchDocument =
    "query($owner: String!, $repo: String!, $number: Int!) {\n"
    "  repository(owner: $owner, name: $repo) {\n"
    "    discussion(number: $number) {\n"
    "      number\n      title\n      body\n      author { login }\n      authorAssociation\n      createdAt\n"
    "      updatedAt\n      url\n      closed\n      locked\n      answer { id }\n"
    "      labels(first: 20) { nodes { name } }\n      category { name }\n"
    "      comments(first: 100) {\n        totalCount\n        nodes {\n          author { login }\n"
    "          authorAssociation\n          createdAt\n          body\n          isAnswer\n"
    "          replies(first: 100) {\n            nodes {\n              author { login }\n"
    "              authorAssociation\n              createdAt\n              body\n            }\n          }\n"
    "        }\n      }\n    }\n  }\n}";

// The opening post, its comments and their replies share these fields. The camelCase GraphQL names
// become the snake_case ones that the issue records use.
json discussion_person(const json& node) {
  return json{{"author", login_in(node, "author")},
              {"author_association", string_or(node, "authorAssociation")},
              {"created_at", string_or(node, "createdAt")},
              {"body", trimmed_body(node)}};
}

}  // namespace

// Needs the repo as owner/name and splits it at the first slash, so o/r becomes o and r. One
// request brings the post, comments and replies together. The shared members are named as in an
// issue record, which lets fetch_thread treat both alike from there on; category, answered,
// is_answer and replies appear only when there is something to put in them.
MessageOr<json> fetch_discussion(const std::string& repo, std::uint64_t number) {
  const std::size_t slash = repo.find('/');
  if (slash == std::string::npos) return fail_text("Invalid repo format for GraphQL");
  auto data =
      github_graphql(kDiscussionFetchDocument,
                     json{{"owner", repo.substr(0, slash)}, {"repo", repo.substr(slash + 1)}, {"number", number}});
  if (!data.ok()) return fail_text(data.message());
  const json* repository = child(*data, "repository");
  const json* d = repository != nullptr && repository->is_object() ? child(*repository, "discussion") : nullptr;
  // An unknown number comes back as a null discussion, so null and absent are both reported as not
  // found.
  if (d == nullptr || d->is_null()) return fail_text(fmt::format("Discussion #{} not found in {}", number, repo));
  json record = discussion_person(*d);
  record["type"] = "discussion";
  record["number"] = number;
  record["repo"] = repo;
  record["title"] = string_or(*d, "title");
  const json* closed = child(*d, "closed");
  record["state"] = closed != nullptr && closed->is_boolean() && closed->get<bool>() ? "closed" : "open";
  record["updated_at"] = string_or(*d, "updatedAt");
  record["url"] = string_or(*d, "url");
  json labels = json::array();
  const json* label_box = child(*d, "labels");
  if (const json* nodes = label_box != nullptr ? child(*label_box, "nodes") : nullptr; nodes && nodes->is_array()) {
    for (const json& l : *nodes) {
      if (const json* name = child(l, "name"); name && name->is_string()) labels.push_back(*name);
    }
  }
  record["labels"] = std::move(labels);
  const json* comments_box = child(*d, "comments");
  // This is the server's total, not the length of the list below: a totalCount of 250 stays 250
  // even if a single comment was returned.
  record["comment_count"] = comments_box != nullptr ? source_id(*comments_box, "totalCount").value_or(0) : 0;
  json comments = json::array();
  if (const json* nodes = comments_box != nullptr ? child(*comments_box, "nodes") : nullptr;
      nodes && nodes->is_array()) {
    for (const json& c : *nodes) {
      json rec = discussion_person(c);
      if (const json* a = child(c, "isAnswer"); a && a->is_boolean() && a->get<bool>()) rec["is_answer"] = true;
      const json* replies_box = child(c, "replies");
      if (const json* rn = replies_box != nullptr ? child(*replies_box, "nodes") : nullptr;
          rn && rn->is_array() && !rn->empty()) {
        json replies = json::array();
        for (const json& r : *rn) replies.push_back(discussion_person(r));
        rec["replies"] = std::move(replies);
      }
      comments.push_back(std::move(rec));
    }
  }
  record["comments"] = std::move(comments);
  const json* category = child(*d, "category");
  if (const std::string name = category != nullptr ? string_or(*category, "name") : ""; !name.empty()) {
    record["category"] = name;
  }
  if (const json* answer = child(*d, "answer"); answer != nullptr && !answer->is_null()) record["answered"] = true;
  return record;
}

// The record is built in one of two ways, then both share the steps for related references and
// compaction. A string result is an error text meant for the caller to show.
std::variant<ThreadFetch, std::string> fetch_thread(const std::string& repo, std::uint64_t number) {
  // Tested before the first request, so without a token nothing is sent.
  if (!github_token()) {
    return std::string(
        "No GitHub token found. A token is required for fetching issues/PRs (cross-references, higher rate "
        "limits).\n\nSet the GITHUB_TOKEN or GH_TOKEN environment variable, or use load_env() to load it from a .env "
        "file.\n\nThe token needs no special scopes — a classic PAT with default (no) permissions works for public "
        "repos.");
  }
  json thread;
  auto issue = github_get_json(fmt::format("repos/{}/issues/{}", repo, number));
  if (!issue.ok()) {
    // A missing issue is told from other failures by how the message begins, so this prefix and
    // the wording in github_get_json must change together or discussions are no longer tried.
    // Other errors, such as a rate limit, are returned as they are.
    if (issue.message().rfind("Not found:", 0) != 0) return issue.message();
    auto discussion = fetch_discussion(repo, number);
    if (!discussion.ok()) {
      return fmt::format("#{} not found in {} (checked Issues, PRs, and Discussions).", number, repo);
    }
    thread = std::move(*discussion);
  } else {
    const json& r = *issue;
    // The issues endpoint answers for pull requests too and marks them with this member. Its
    // presence decides, whatever its value, and an empty object is enough.
    const bool is_pull = r.is_object() && r.contains("pull_request");
    json labels = json::array();
    if (const json* l = child(r, "labels"); l != nullptr && l->is_array()) {
      for (const json& label : *l) {
        if (const json* name = child(label, "name"); name && name->is_string()) labels.push_back(*name);
      }
    }
    thread = json{{"type", is_pull ? "pull_request" : "issue"},
                  {"number", number},
                  {"repo", repo},
                  {"title", string_or(r, "title")},
                  {"state", string_or(r, "state")},
                  {"author", login_in(r, "user")},
                  {"author_association", string_or(r, "author_association")},
                  {"created_at", string_or(r, "created_at")},
                  {"updated_at", string_or(r, "updated_at")},
                  {"url", string_or(r, "html_url")},
                  {"labels", std::move(labels)},
                  {"body", trimmed_body(r)},
                  {"comment_count", source_id(r, "comments").value_or(0)}};
    std::string failure;
    // Must come before the references are collected, since it adds the comments and timeline
    // entries. A discussion skips it because its comments came with the post.
    if (!fetch_thread_parts(repo, number, true, is_pull, true, thread, failure)) return failure;
  }
  std::vector<IssueRef> related;
  for (auto& ref : collect_cross_references(thread, repo)) {
    // Leaves out the thread's mention of itself. The comparison is case-sensitive: in o/r number
    // 7, a mention of O/r#7 stays.
    if (ref.repo == repo && ref.number == number) continue;
    related.push_back(std::move(ref));
  }
  // Sorting comes before the cut, so the ten that remain are the first in that order and not the
  // first ten found.
  order_issue_refs(related);
  if (related.size() > 10) related.resize(10);
  if (!related.empty()) {
    json refs = json::array();
    for (const auto& ref : related) refs.push_back(json{{"number", ref.number}, {"repo", ref.repo}});
    thread["related_refs"] = std::move(refs);
  }
  // By default dump throws on invalid UTF-8; with replace, a bad byte becomes U+FFFD and the
  // thread still comes through.
  auto compacted =
      compact_thread_json(thread.dump(-1, ' ', false, json::error_handler_t::replace), std::string("{\"_n\":0}"));
  if (auto* error = std::get_if<std::string>(&compacted)) return fmt::format("Compaction error: {}", *error);
  auto& out = std::get<CompactedThread>(compacted);
  return ThreadFetch{std::move(out.thread_text), std::move(out.store_text)};
}

}  // namespace tessel::rivet
