/*
 * Drives github and local workspaces end to end and compares the text they answer, the files they
 * leave on disk and the inventory they record. Each test that opens a workspace first builds a
 * `GitFixture`, whose environment settings send clone URLs to local bare repositories, so no
 * network is needed. Requests then go through `manage_repos` or `bind_root_dir`, and the build
 * hooks show whether an activation really built. Within a test the steps share one workspace and
 * depend on their order: access counts, recorded SHAs and the active root carry over from call to
 * call.
 */
#include "rivet/server/workspace/workspace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "rivet/server/workspace/activation.h"
#include "rivet/server/workspace/inventory.h"
#include "rivet/server/workspace/repo_management.h"
#include "rivet/server/workspace/root_switch.h"
#include "rivet/server/workspace/workspace_test_util.h"

namespace tessel::rivet {
namespace {

namespace fs = std::filesystem;

// `rfind` with position 0 can match at index 0 and nowhere else, so this tests the prefix without
// searching the rest of the text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Leaves the other fields at their defaults, so the request means plain activation until a caller
// sets a flag such as `delete_repo` or `force_rebuild`.
RepoManagementArgs named(std::string name) {
  RepoManagementArgs args;
  args.name = std::move(name);
  return args;
}

// Follows one repo through clone, repeat, forced rebuild, update and failed update. `builds`
// separates an activation that built from one that was gated by the SHA.
TEST(GithubWorkspace, CloneCurrentUpdatedAndOfflineFetch) {
  GitFixture git;
  const fs::path work = git.hosted("acme/widget");
  int builds = 0;
  // The hook captures `builds` by reference; `builds` is declared before `opened` and therefore
  // outlives the workspace that holds the hook.
  auto opened = open_github_workspace(git.dir() / "ws", 7, [&](const fs::path&, const std::string&) {
    ++builds;
    return done();
  });
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  Workspace& ws = **opened;
  const fs::path clone = git.dir() / "ws" / "repos" / "acme" / "widget";
  // Empty arguments ask for the listing, which has its own text while the inventory is empty.
  EXPECT_EQ(manage_repos(ws, {}), "No repos cloned yet. Call repo_management('org/repo') to clone one.");

  EXPECT_EQ(manage_repos(ws, named("acme/widget")), "Cloned 'acme/widget' at " + clone.string() + ".");
  EXPECT_EQ(ws.active_repo_name(), "acme/widget");
  EXPECT_EQ(current_repo_name(ws), "acme/widget");
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(manage_repos(ws, named("acme/widget")), "Activated (already up to date) 'acme/widget' at " +
                                                        clone.string() +
                                                        ". [build skipped: HEAD matches last-built SHA]");
  // HEAD has not moved since the clone, so the hook is not called again and the count stays at 1.
  EXPECT_EQ(builds, 1);
  RepoManagementArgs force = named("acme/widget");
  // Forcing gets past the SHA gate, not the fetch result: the answer still says already up to
  // date, but the skip note is gone and the count reaches 2.
  force.force_rebuild = true;
  EXPECT_EQ(manage_repos(ws, force), "Activated (already up to date) 'acme/widget' at " + clone.string() + ".");
  EXPECT_EQ(builds, 2);

  // The commit is made in the working copy and must be pushed, since the clone fetches from the
  // bare repository.
  git.commit(work, "src.txt", "new\n");
  git.push(work);
  RepoManagementArgs update;
  update.update = true;
  update.name = "x/y";  // ignored by update
  EXPECT_EQ(manage_repos(ws, update), "Updated 'acme/widget' at " + clone.string() + ".");
  EXPECT_TRUE(fs::exists(clone / "src.txt"));
  const auto sha = lookup_last_built_sha(ws, "acme/widget");
  ASSERT_TRUE(sha.has_value());
  // A full SHA-1 commit id is 40 hex digits, so an abbreviated id would fail here.
  EXPECT_EQ(sha->size(), 40u);

  // The remote goes away: the fetch fails and says so; nothing is recorded.
  fs::remove_all(git.dir() / "remote");
  const std::string offline = manage_repos(ws, update);
  EXPECT_TRUE(starts_with(offline, "update failed: git fetch failed: ")) << offline;
  // The SHA recorded by the last good update must survive the failed fetch.
  EXPECT_EQ(lookup_last_built_sha(ws, "acme/widget"), sha);

  // The four accesses are the clone, the repeat, the forced rebuild and the successful update.
  // Neither the failed update nor a listing adds to the count.
  const std::string listed = manage_repos(ws, {});
  EXPECT_TRUE(starts_with(listed, "1 live repo(s):\n  acme/widget [active]  (4 accesses, last just now)")) << listed;
}

TEST(GithubWorkspace, NamesThatLeaveTheWorkspaceTouchNothing) {
  GitFixture git;
  auto opened = open_github_workspace(git.dir() / "ws", 7);
  ASSERT_TRUE(opened.ok());
  Workspace& ws = **opened;
  // Taken as a path below `ws/repos`, the name `../..` would resolve to the fixture directory
  // itself. This file sits there, so it would be lost if a delete followed that name.
  std::ofstream(git.dir() / "precious") << "keep";
  const std::pair<std::string, std::string> cases[] = {
      {"../..", "Invalid repo name \"../..\". A part may not be \".\", \"..\" or begin with \".\"."},
      {"a/b/c", "Invalid repo name \"a/b/c\". Expected 'org/repo' (exactly one slash)."},
      {"/b", "Invalid repo name \"/b\". Expected 'org/repo' (exactly one slash)."},
      {"a/", "Invalid repo name \"a/\". Expected 'org/repo' (exactly one slash)."},
      {"ab", "Invalid repo name \"ab\". Expected 'org/repo' (exactly one slash)."},
      {"a/b c", "Invalid repo name \"a/b c\". Letters/digits/dots/hyphens/underscores only."},
      {"a/.git", "Invalid repo name \"a/.git\". A part may not be \".\", \"..\" or begin with \".\"."},
  };
  // Each name is tried as an activation and as a delete, and both must give the same refusal.
  // `../..` has exactly one slash, so it meets the slash rule and is caught by the rule on dots.
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(manage_repos(ws, named(name)), text);
    RepoManagementArgs del = named(name);
    del.delete_repo = true;
    EXPECT_EQ(manage_repos(ws, del), text);
  }
  EXPECT_TRUE(fs::exists(git.dir() / "precious"));
  EXPECT_TRUE(read_inventory(ws).empty());

  // A symbolic link planted at an owner directory is never followed.
  fs::create_directories(git.dir() / "elsewhere");
  // `create_directory_symlink` does not create parents, so this relies on opening the workspace
  // having made `repos`.
  fs::create_directory_symlink(git.dir() / "elsewhere", git.dir() / "ws" / "repos" / "evil");
  // `evil/repo` is a well-formed name, so the refusal has to come from the activation step rather
  // than from the name check.
  const std::string answer = manage_repos(ws, named("evil/repo"));
  EXPECT_TRUE(starts_with(answer, "activate failed: activation request ")) << answer;
  EXPECT_TRUE(fs::is_empty(git.dir() / "elsewhere"));
}

TEST(GithubWorkspace, DeleteSweepAndList) {
  GitFixture git;
  git.hosted("acme/widget");
  git.hosted("acme/gadget");
  auto opened = open_github_workspace(git.dir() / "ws", 7);
  ASSERT_TRUE(opened.ok());
  Workspace& ws = **opened;
  ASSERT_TRUE(starts_with(manage_repos(ws, named("acme/gadget")), "Cloned"));
  // Cloning widget second makes it the active repo and leaves gadget inactive for the sweep.
  ASSERT_TRUE(starts_with(manage_repos(ws, named("acme/widget")), "Cloned"));

  // gadget idle for years: swept on the next call, listed as stale.
  {
    // The lock spans the whole read, change and write, so no other holder can alter the inventory
    // in between. The block releases it before `manage_repos` is called.
    std::lock_guard lock(ws.inventory_lock);
    Inventory inv = read_inventory_file(ws);
    inv.at("acme/gadget").last_accessed = "2001-01-01T00:00:00";
    ASSERT_TRUE(write_inventory(ws, inv).ok());
  }
  // The expected age is computed at run time: 978307200 is 2001-01-01T00:00:00 UTC in Unix
  // seconds, the timestamp written above, and dividing by 86400 drops any part day, so 36 hours
  // would read as 1d.
  const std::string listed = manage_repos(ws, {});
  EXPECT_EQ(listed,
            "[Swept 1 idle repo(s) (>7d): acme/gadget]\n\n1 live repo(s):\n  acme/widget [active]  (1 access, last "
            "just now)\n\n1 stale repo(s):\n  acme/gadget  [STALE — re-fetch with repo_management('acme/gadget')]  (1 "
            "access, last " +
                std::to_string((std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() -
                                978307200) /
                               86400) +
                "d ago)");
  // A sweep removes the clone from disk but keeps the inventory entry, which is why gadget is
  // still listed as stale.
  EXPECT_FALSE(fs::exists(git.dir() / "ws" / "repos" / "acme" / "gadget"));

  RepoManagementArgs del = named("acme/widget");
  del.delete_repo = true;
  EXPECT_EQ(manage_repos(ws, del), "Deleted repo. Active repo cleared.");
  EXPECT_EQ(ws.active_root(), std::nullopt);
  // The sweep already took gadget, so deleting widget empties the owner directory and it goes too.
  EXPECT_FALSE(fs::exists(git.dir() / "ws" / "repos" / "acme"));  // pruned
  EXPECT_EQ(manage_repos(ws, del), "Nothing to delete — 'acme/widget' not found.");
  RepoManagementArgs update;
  update.update = true;
  EXPECT_EQ(manage_repos(ws, update), "No active repository. Call repo_management('org/repo') first.");
}

// Covers a request for several revisions, which goes to `revs_build_hook` with the resolved names.
TEST(GithubWorkspace, RevisionsAlwaysBuild) {
  GitFixture git;
  const fs::path work = git.hosted("acme/tags");
  git.tag(work, "v1.0.0");
  git.commit(work, "b.txt", "b\n");
  git.tag(work, "v1.1.0");
  // The bare repository was cloned before the tags existed and `push` sends just main, so the tags
  // need this explicit push.
  GitFixture::sh("git -C " + GitFixture::q(work) + " push -q --tags origin main");
  auto opened = open_github_workspace(git.dir() / "ws", 7);
  ASSERT_TRUE(opened.ok());
  Workspace& ws = **opened;
  std::vector<std::string> built;
  ws.revs_build_hook = [&](const fs::path&, const std::string&, const std::vector<std::string>& revs) {
    built = revs;
    return done();
  };
  RepoManagementArgs args = named("acme/tags");
  // A count of 2 picks two release tags and adds HEAD, giving three revisions, oldest first. HEAD
  // is listed although it is the same commit as v1.1.0.
  args.revs = RevsCount{2};
  const std::string text = manage_repos(ws, args);
  EXPECT_TRUE(text.ends_with(".\nrevs: v1.0.0, v1.1.0, HEAD")) << text;
  EXPECT_EQ(built, (std::vector<std::string>{"v1.0.0", "v1.1.0", "HEAD"}));
  // The inventory keeps the request as made, the count 2, and not the three names it resolved to.
  EXPECT_EQ(lookup_last_built_revs(ws, "acme/tags"), std::optional<RevsRequest>(RevsCount{2}));
}

TEST(GithubWorkspace, OpeningFailures) {
  GitFixture git;
  std::ofstream(git.dir() / "file") << "x";
  auto on_file = open_github_workspace(git.dir() / "file", 7);
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().message, "failed to create workspace dir " + (git.dir() / "file").string());
  auto sandboxed = with_sandbox_root(*open_github_workspace(git.dir() / "ws", 7), git.dir());
  ASSERT_FALSE(sandboxed.ok());
  EXPECT_EQ(sandboxed.error().message, "sandbox_root is only valid for local workspaces (this one is github)");
  auto ws = *open_github_workspace(git.dir() / "ws", 7);
  {
    // `describe_active` reads the shared state, so a reader lock is held around it; the block ends
    // it before the next calls use the workspace.
    std::shared_lock lock(ws->state_mutex);
    EXPECT_EQ(describe_active(ws->state), "nothing");
  }
  EXPECT_EQ(bind_root_dir(*ws, git.dir(), std::nullopt), "set_root_dir is only valid in local-workspace mode.");
  EXPECT_EQ(adopt_client_root(*ws, git.dir()).text,
            "the active root was chosen by the operator; client roots are fallback-only");
}

TEST(LocalWorkspace, RootSwitchingInsideTheBoundary) {
  GitFixture git;
  const fs::path root = git.dir() / "root";
  fs::create_directories(root / "sub" / "deeper");
  std::ofstream(root / "sub" / "a.txt") << "a";
  auto bad = init_local_workspace(git.dir() / "missing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "local workspace root does not exist or is not a directory: " + (git.dir() / "missing").string());
  EXPECT_TRUE(bad.error().causes.empty());

  // The `sub/..` detour checks that the root is stored in canonical form; the fixture directory is
  // canonical as well, so the paths compare equal.
  auto opened = init_local_workspace(git.dir() / "root" / "sub" / "..");
  ASSERT_TRUE(opened.ok());
  Workspace& ws = **opened;
  EXPECT_EQ(ws.root, root);
  EXPECT_EQ(ws.active_repo_name(), "local/root");
  EXPECT_TRUE(fs::is_directory(root / ".mcp-workspace"));
  EXPECT_TRUE(init_local_workspace(root).ok());  // a second open finds .mcp-workspace

  EXPECT_EQ(bind_root_dir(ws, root / "nope", std::nullopt),
            "Path does not exist or is not a directory: " + (root / "nope").string());
  EXPECT_EQ(bind_root_dir(ws, root / "sub" / "a.txt", std::nullopt),
            "Path does not exist or is not a directory: " + (root / "sub" / "a.txt").string());
  // Without a configured sandbox the workspace root is the boundary.
  EXPECT_EQ(bind_root_dir(ws, git.dir(), std::nullopt), "set_root_dir: " + git.dir().string() +
                                                            " escapes workspace.sandbox_root (" + root.string() +
                                                            "). The active root is unchanged.");
  EXPECT_EQ(ws.active_root(), root);

  const fs::path sub = root / "sub";
  // The first activation of a directory is reported as Cloned even in local mode, where nothing is
  // copied. The name is `local/` plus the last path component.
  EXPECT_EQ(bind_root_dir(ws, sub, std::nullopt), "Cloned 'local/sub' at " + sub.string() + ".");
  EXPECT_EQ(ws.active_root(), sub);
  EXPECT_EQ(bind_root_dir(ws, sub, std::nullopt), "Activated (already up to date) 'local/sub' at " + sub.string() +
                                                      ". [build skipped: HEAD matches last-built SHA]");
  // A hidden or ignored file does not change the tree; a new file does.
  std::ofstream(sub / ".hidden") << "x";
  // `.gitignore` is itself a hidden file, so adding it does not count as a change, while its
  // pattern hides `noise.log`.
  std::ofstream(sub / ".gitignore") << "*.log\n";
  std::ofstream(sub / "noise.log") << "x";
  EXPECT_TRUE(starts_with(bind_root_dir(ws, sub, std::nullopt), "Activated (already up to date)"));
  std::ofstream(sub / "b.txt") << "b";
  // In local mode empty arguments refresh the active root instead of listing repos, and the new
  // `b.txt` makes that an update.
  EXPECT_EQ(manage_repos(ws, {}), "Updated 'local/sub' at " + sub.string() + ".");

  RepoManagementArgs named_args = named("o/r");
  EXPECT_TRUE(starts_with(manage_repos(ws, named_args), "Local-workspace mode does not accept a repo name."));
}

TEST(LocalWorkspace, SandboxAndReentry) {
  GitFixture git;
  // `a/b` is a textual prefix of `a/bc` but not its parent, so containment must be judged by whole
  // path components.
  fs::create_directories(git.dir() / "a" / "bc");
  fs::create_directories(git.dir() / "a" / "b");
  auto ws = *init_local_workspace(git.dir() / "a" / "bc");
  auto refused = with_sandbox_root(ws, git.dir() / "a" / "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "active root " + (git.dir() / "a" / "bc").string() + " is outside sandbox_root " +
                                         (git.dir() / "a" / "b").string() +
                                         ": the configured root must lie inside the containment boundary");
  auto shared = ws;  // a second owner
  auto late = with_sandbox_root(ws, git.dir() / "a");
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().message.find("would not be enforced"), std::string::npos);
  shared.reset();
  // Dropping `shared` and moving `ws` leaves a single owner, which lets the boundary be set. `ws`
  // is empty afterwards, so the rest goes through `w`.
  auto widened = with_sandbox_root(std::move(ws), git.dir() / "a");
  ASSERT_TRUE(widened.ok());
  Workspace& w = **widened;

  std::string inner;
  w.build_hook = [&](const fs::path&, const std::string&) {
    // A nested switch on the hook's own thread is refused with a message, and the outer activation
    // still completes.
    inner = bind_root_dir(w, git.dir() / "a" / "b", std::nullopt);
    std::string other;
    // Joining at once keeps `other` alive for the thread and makes its value ready for the check.
    std::thread([&] { other = std::to_string(activation_hook_depth()); }).join();
    EXPECT_EQ(other, "0");  // only this thread is inside the hook
    return done();
  };
  // `a/b` lies outside the original root `a/bc`, so this switch depends on the sandbox having been
  // widened to `a`.
  EXPECT_TRUE(starts_with(bind_root_dir(w, git.dir() / "a" / "b", std::nullopt), "Cloned 'local/b'"));
  EXPECT_TRUE(starts_with(inner, "set_root_dir was called from inside an activation hook."));
  EXPECT_EQ(activation_hook_depth(), 0);
}

TEST(RepoName, FromRemoteUrls) {
  for (const char* url : {"git@github.com:acme/widget", "https://github.com/acme/widget.git",
                          "http://github.com/acme/widget//", "ssh://git@github.com/acme/widget.git"}) {
    EXPECT_EQ(repo_name_from_remote_url(url, "github.com"), "acme/widget") << url;
  }
  // The `.git` suffix is dropped when it ends the URL. Here a slash follows it, so the slash goes
  // and the suffix stays.
  EXPECT_EQ(repo_name_from_remote_url("https://github.com/acme/widget.git/", "github.com"), "acme/widget.git");
  // Refused in turn: no repo part, an empty owner, one part too many, and a different host.
  for (const char* url : {"https://github.com/acme", "https://github.com//widget", "https://github.com/a/b/c",
                          "https://gitlab.com/acme/widget"}) {
    EXPECT_EQ(repo_name_from_remote_url(url, "github.com"), std::nullopt) << url;
  }
  // One matching pattern is enough, case counts, and an empty list matches nothing.
  EXPECT_TRUE(workspace_applies_to_matches({"other", "proj-*"}, "proj-a"));
  EXPECT_FALSE(workspace_applies_to_matches({"Proj-*"}, "proj-a"));
  EXPECT_FALSE(workspace_applies_to_matches({}, "proj-a"));
  // The filesystem root has no last component to use as a name, so `local` stands in for it.
  EXPECT_EQ(local_repo_name("/"), "local/local");
}

}  // namespace
}  // namespace tessel::rivet
