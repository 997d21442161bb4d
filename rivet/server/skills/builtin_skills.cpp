/*
 * Holds the guidance texts for five tools as string constants and adds them to a skill
 * configuration as name and text pairs. Each text is a Markdown document behind a YAML header that
 * carries its name, the tools and arguments it refers to, and a description saying when to use the
 * tool and when to choose another. The constants are private to this unit and leave it through one
 * table, built on first use, which the configuration step copies from. The texts refer to each
 * other's tools by name, so renaming a tool means searching all of them.
 */
#include "rivet/server/skills/builtin_skills.h"

namespace tessel::rivet {

namespace {

// The raw literal keeps backslashes as written: in an ordinary literal the `\b` of `\bparse\b`
// would turn into a backspace character, and the `\"` that YAML needs inside the quoted
// description would lose its backslash. Only a closing parenthesis followed by skill and a quote
// ends the text, so the quotes and parentheses in it need no escaping. The header marker follows
// the opening parenthesis directly, because a line break there would become the first character of
// the text. The three arguments listed in the header are the ones the Quick Reference explains;
// change both together.
constexpr const char* kGrepSkill = R"skill(---
name: grep
description: "Regex text search across the configured source roots, with file-glob scoping and result caps. SKIP FIRST for structural questions when a code graph / structural index is active — \"where is X defined?\", \"what calls Y?\", finding a function/class/variable by name, or locating call sites are graph queries (exact); grep is fuzzy text and will validate a wrong turn. Also SKIP single-file reads (use read_source) and directory-layout questions (use list_source). TRIGGER for literal text that no graph indexes: error-message strings, log lines, comments, config keys, string literals, TODO/FIXME markers, license headers — or, only when NO structural index is available for this source root, symbol/definition/call-site sweeps as a fallback."
applies_to:
  rivet: ">=0.3.35"
references_tools:
  - grep
references_arguments:
  - grep.pattern
  - grep.glob
  - grep.max_results
auto_inject_hint: true
delivery: lazy
---

# grep: searching the source text

## Overview
`grep` runs a regular expression over every file of the active source roots and
returns matching lines as `path:line: text`. It is a text search: it finds what
is written, not what the code means. Use it for literal evidence — messages,
keys, comments, markers — and as a fallback for symbols when no structural
index is available.

## Quick Reference
- `pattern` (required): the regular expression.
- `glob`: restrict the search to files matching a glob, e.g. `**/*.py`.
- `max_results`: cap on the number of matching lines returned.

## Choosing a good pattern
- Be specific: search for the distinctive part of a message, not a common word.
- Use word boundaries (`\bparse\b`) so `parse` does not match `parser`.
- Escape metacharacters: `.`, `(`, `[`, `*`, `?`, `+`, `{`, `|` and `\` mean
  something in a pattern; write `config\.yaml`, `foo\(`.
- Anchor on the language's syntax: `def name\(`, `fn name\b`, `class Name\b`,
  `name\s*=` narrow a symbol search to definitions or assignments.

## Scoping with `glob`
Scope early. `glob: "src/**/*.rs"` keeps vendored code, generated files and
fixtures out of the answer and keeps the result within its cap.

## Reading results
Each line names the file and line number; follow up with `read_source` on a
tight window around the line rather than re-running wider searches. When the
cap is reached the result says so: narrow the pattern or the glob.

## Common Pitfalls
- A greedy `.*` across a long line matches more than intended.
- Case matters unless the pattern says otherwise (`(?i)`).
- No match is evidence only about text: a symbol may be built dynamically.

## When `grep` is the wrong tool
- Definitions, callers and call sites when a graph of the code is loaded: ask
  the graph, which answers exactly.
- A file whose path you already know: `read_source`.
- How the repository is laid out: `list_source`.

## Size limits
Results are capped by `max_results` and by the response budget; a large answer
comes back as a preview with calls to page through it.
)skill";

constexpr const char* kReadSourceSkill = R"skill(---
name: read_source
description: "Read source files from the configured source roots, with optional line slicing and in-file regex filtering. TRIGGER when the user wants the actual contents of a file at a known path, to slice into a specific line window after `grep` has pointed somewhere, to extract a function or section, or to filter to lines matching a pattern within a file. The framework enforces path-traversal protection — `..`, absolute paths, and symlinks that escape the configured roots all reject. ALSO TRIGGER when the user names a file (\"show me src/lib.rs\", \"open the manifest YAML\", \"what's in that test file\") rather than asking the agent to discover it. SKIP for locating which file holds something (use grep), seeing directory layout (use list_source), or reading binary artefacts and large logs (the tool is for source code, not raw artefacts)."
applies_to:
  rivet: ">=0.3.35"
references_tools:
  - read_source
references_arguments:
  - read_source.file_path
  - read_source.start_line
  - read_source.end_line
  - read_source.grep
  - read_source.grep_context
  - read_source.max_chars
  - read_source.rev
auto_inject_hint: true
delivery: lazy
---

# read_source: reading files of the source roots

## Overview
`read_source` returns the text of one file under the active source roots, whole
or as a window of lines, optionally filtered to the lines that match a pattern.
Paths are relative to a source root; `..`, absolute paths and links that leave
the roots are refused.

## Quick Reference
- `file_path` (required): the file, relative to a source root.
- `start_line` / `end_line`: a 1-based, inclusive window.
- `grep`: a regular expression; only matching lines (and their context) are shown.
- `grep_context`: lines of context around each match.
- `max_chars`: an upper bound on the characters returned.
- `rev`: read the file as it was at a git revision of the active repository.

## Path semantics
Give the path as `list_source` or `grep` printed it. A leading `./` is fine; a
path that escapes the roots is an error, not an empty file.

## Slicing
After `grep` points at line 412, read `start_line: 380, end_line: 460` rather
than the whole file. Windows keep answers small and focused.

## In-file filtering with `grep`
`grep` inside one file shows every match with its context, merged where windows
touch, separated by `--`. It is the fastest way to see all error paths or all
uses of a name within a large file.

## Reading a past revision with `rev`
`rev` takes a tag, branch or commit id known to the active repository; the file
is read from that revision, not from the working tree.

## Output sizing
Large files come back as a preview page with calls to fetch the rest; prefer a
window or a pattern over paging through a whole file.

## Common Pitfalls
- Line numbers are 1-based and both ends are included.
- A pattern that matches nothing returns no lines, not an error.

## When `read_source` is the wrong tool
Finding which file holds something (`grep`), seeing the layout (`list_source`),
binary artefacts and large logs.

## Common patterns
- Read a function in a tight window around the line `grep` found.
- Read a small file whole.
- Find error paths: `grep: "raise|throw|return Err"` with `grep_context: 3`.
- Read test fixtures next to the code under test.
)skill";

// The description is one long quoted YAML value on a single line, with its inner quotes escaped
// for YAML and not for C++. Its SKIP clause and the section on the wrong tool near the end give
// the same routing advice, so an edit to one belongs in the other too. Paths are described as
// relative to a source root and not to the previous listing: after listing `src`, its entry
// `module` is asked for as `src/module`.
constexpr const char* kListSourceSkill = R"skill(---
name: list_source
description: "List directory contents under the configured source roots in tree format, with optional depth control. TRIGGER when the user wants to see how a repository is organized (\"what's in this repo?\", \"show me the layout\", \"first contact\" exploration), confirm a path exists before passing it to `read_source` or `grep`, drill into a subdirectory to see its modules, or spot conventions (monorepo `crates/`/`packages/`, test layout `tests/`/`test/`, migrations dir). ALSO TRIGGER when an agent has been wandering in `read_source` for a while without finding what it wants — a quick `list_source` of the parent dir often reveals what they missed. SKIP for finding files by content (use grep with a glob), reading file contents (use read_source), or symbol-graph navigation (use cypher_query / equivalent when available)."
applies_to:
  rivet: ">=0.3.35"
references_tools:
  - list_source
references_arguments:
  - list_source.path
  - list_source.depth
auto_inject_hint: true
delivery: lazy
---

# list_source: seeing the layout of the source roots

## Overview
`list_source` prints a directory of the active source roots as a tree, entries
in byte order, subdirectories expanded down to the requested depth.

## Quick Reference
- `path`: the directory to list, relative to a source root (default: the root).
- `depth`: how many levels to expand.

## When to reach for `list_source`
- First contact with a repository: list the root at depth 1 or 2.
- Confirming a path exists before `read_source` or `grep`.
- Spotting conventions: monorepo layouts (`crates/`, `packages/`), test layouts
  (`tests/`, `test/`), migrations, generated code.

## Depth control
Start shallow and drill into the directory that matters; a deep listing of a
large repository is long and mostly noise.

## Reading the tree output
Build files (`CMakeLists.txt`, `Cargo.toml`, `pyproject.toml`, `package.json`)
name the components; CI directories show how the project is tested; `docs/`
and test directories show where behaviour is described and checked.

## Common Pitfalls
- Hidden and ignored files are not the interesting part; the listing focuses on
  the tree you would read.
- A path is relative to a source root, not to the previous listing.

## When `list_source` is the wrong tool
Finding files by content (`grep` with a glob), reading files (`read_source`),
navigating symbols (the graph query tool when one is available).

## Common patterns
- `list_source` at depth 2, then `read_source` on the README and build file.
- `list_source path: "src/module"` before grepping inside it.
)skill";

// The header carries a condition on the tool being registered, which the three source tool texts
// lack, because the description says this tool appears only with a manifest opt-in and a token.
// The description must stay quoted: it contains `builtins.github: true`, and a colon followed by a
// space is not allowed in a plain YAML value. The order under Mode dispatch matters: a call with
// both number 1234 and a query is a FETCH, as the number is looked at first. The default state is
// open, which is why the search advice adds `state: all` to reach closed items.
constexpr const char* kGithubIssuesSkill = R"skill(---
name: github_issues
description: "Search, list, or fetch GitHub issues, pull requests, and Discussions, with smart compaction and drill-down via element_id. TRIGGER when the user names a specific issue/PR/discussion number (FETCH mode with `number=N`), wants to search across topics by keyword (SEARCH mode with `query=\"...\"`), wants to see recent open items in a repo (LIST mode, no args), or wants to drill into a collapsed element (code block `cb_N`, patch `patch_N`, long comment `comment_N`, or `overflow`) inside a previously-fetched issue using `element_id=`. ALSO TRIGGER for questions like \"what's been broken lately?\", \"how was this handled before?\", \"read PR 1234\" — these map cleanly to LIST / SEARCH / FETCH respectively. The tool only registers when the manifest opts in with `builtins.github: true` *and* a `GITHUB_TOKEN`/`GH_TOKEN` is reachable at boot; if it doesn't appear in `tools/list`, the manifest opt-in is missing or the server has no token. SKIP for commits, branches, releases, or repo metadata (use github_api), reading the actual code a PR touches (use read_source against the local checkout — the conversation tells you *why*, the code tells you *what*), or authoring/commenting on issues (out of scope, read-only)."
applies_to:
  rivet: ">=0.3.35"
applies_when:
  tool_registered: github_issues
references_tools:
  - github_issues
references_arguments:
  - github_issues.number
  - github_issues.query
  - github_issues.kind
  - github_issues.state
  - github_issues.element_id
  - github_issues.lines
  - github_issues.grep
  - github_issues.refresh
auto_inject_hint: true
delivery: lazy
---

# github_issues: issues, pull requests and discussions

## Overview
`github_issues` reads the conversation around the code: issues, pull requests
(with reviews and changed files) and discussions of one repository. Long
threads are compacted to a byte budget; collapsed parts stay available by
element id.

## Quick Reference
- `number`: FETCH one issue, pull request or discussion.
- `query`: SEARCH by keyword.
- neither: LIST recent items.
- `kind`: issues, prs, discussions or all (default all).
- `state`: open, closed or all (default open).
- `element_id`: drill into a collapsed element of a fetched item.
- `lines`, `grep`: slice or filter a drilled element.
- `refresh`: fetch again instead of using the cached thread.

## Mode dispatch
- `number` set → FETCH.
- else `query` set → SEARCH.
- else → LIST.
Triggers: "read PR 1234" is FETCH; "how was this handled before?" is SEARCH;
"what's been broken lately?" is LIST.

## FETCH compaction and `element_id` drill-down
Long code blocks become `cb_N`, patches `patch_N`, long comments `comment_N`,
and items beyond the budget `overflow`. Bot comments are filtered. Ask for an
element with `element_id`, then narrow it with `lines: "10-40"` or `grep`.

## SEARCH efficiency
Search with the distinctive words of an error or feature; add `state: all` to
include closed items, which often hold the answer.

## Common Pitfalls
- The repository defaults to the active one; pass `repo_name` for another.
- A cached thread is served without a request; use `refresh` after new activity.

## When `github_issues` is the wrong tool
Commits, branches, releases and repository metadata (`github_api`); the code a
pull request touches (`read_source` on the checkout).

## Common patterns
- FETCH a pull request, then drill into `patch_N` for the change that matters.
- SEARCH for an error message before proposing a fix.

## Authorisation
The tool exists only when the manifest enables it and a token is set; it is
read-only.
)skill";

// Like the text for issues, this one is conditional on its tool being registered. The header also
// refers to `set_root_dir`, since the text sends readers with a local directory there; a rename of
// that tool has to be carried into this text as well. The two forms of `revs` count differently:
// the number 3 stands for three release tags plus HEAD, four revisions in all, while a list of two
// names loads exactly those two. Names need exactly one slash, so `numpy/numpy` fits and `numpy`
// alone does not.
constexpr const char* kRepoManagementSkill = R"skill(---
name: repo_management
description: "Clone GitHub repos into the workspace, swap which repo is currently active, update clones to latest, force a rebuild, or delete a tracked repo. TRIGGER when the user wants to start work on a new repo (`set` with `name=\"org/repo\"`), pull latest on the active checkout (`update`), see the workspace inventory (`list`), drop a clone to reclaim disk (`delete`), or bypass the last-built-SHA gate (`force_rebuild`). ALSO TRIGGER for phrasings like \"switch to numpy\", \"what repos do I have?\", \"rebuild the graph\" — these map to set / list / force_rebuild. The tool only registers when the server has a `kind: github` workspace configured; sessions with no workspace, or with a `kind: local` one, don't see it at all — local-workspace deployments use `set_root_dir` instead. SKIP for reading code (use read_source/grep — repo_management only chooses *which* checkout the source tools see), one-off GitHub API queries without cloning (use github_api or github_issues), or pointing at a directory that's not on GitHub (use a local-mode workspace with `set_root_dir`)."
applies_to:
  rivet: ">=0.3.35"
applies_when:
  tool_registered: repo_management
references_tools:
  - repo_management
  - set_root_dir
references_arguments:
  - repo_management.action
  - repo_management.name
  - repo_management.expire_days
  - repo_management.revs
auto_inject_hint: true
delivery: lazy
---

# repo_management: which repository the source tools see

## Overview
`repo_management` manages the clones of a github workspace: it clones and
activates a repository, refreshes the active one, lists what the workspace
holds and deletes clones. The active clone is the root that `read_source`,
`grep` and `list_source` read, and the graph is built for it.

## Quick Reference
- `name: "org/repo"`: clone if missing, then activate.
- `update: true`: fetch upstream changes for the active repository.
- `force_rebuild: true`: rebuild even when HEAD matches the last build.
- `delete: true` with `name`: remove the clone.
- `revs`: load several revisions into one graph.
- no arguments: list the repositories with their access counts.

## Workspace types
A github workspace holds clones and offers this tool. A local workspace is one
directory on the machine; it moves with `set_root_dir` and this tool only
rebuilds its current root.

## SHA-gating and the post-activate hook
Activating a repository whose HEAD matches the last successful build skips the
rebuild and says so. `force_rebuild` bypasses the gate, for instance after the
builder itself changed.

## Loading multiple revisions
`revs: 3` loads the newest three stable release tags of the repository's main
tag family plus HEAD; `revs: ["v1.0", "main"]` loads exactly those revisions.
A revisions request always rebuilds.

## TTL cleanup
Clones idle for longer than the workspace's threshold are removed at the next
call and listed as stale; activating one again clones it afresh.

## Common patterns
- set: `name: "numpy/numpy"`.
- switch: `name` of another repository already cloned.
- update: `update: true`.
- list: no arguments.
- delete: `name` and `delete: true`.
- force_rebuild: `update: true, force_rebuild: true`.

## Common Pitfalls
- Names are `org/repo` with exactly one slash.
- Deleting the active repository leaves the source tools without a root.

## When `repo_management` is the wrong tool
Reading code (`read_source`, `grep`), one-off API questions (`github_api`,
`github_issues`), directories not hosted on the service (`set_root_dir`).
)skill";

}  // namespace

// The only way to the texts from outside this unit. A new skill needs both a constant above and an
// entry here; a constant without an entry is never handed out. Each key repeats the `name` in the
// header of its text, and nothing here compares the two, so they have to be changed together. The
// order of the entries is the order in which they are appended to a configuration.
const std::vector<std::pair<std::string, std::string>>& framework_skill_texts() {
  // A function-local static is built on the first call, and the language makes that happen once
  // even when several threads arrive together. It also avoids depending on the initialization
  // order of other units. Building it copies each literal into a std::string, so later calls cost
  // no more than returning the reference.
  static const std::vector<std::pair<std::string, std::string>> texts = {
      {"grep", kGrepSkill},
      {"read_source", kReadSourceSkill},
      {"list_source", kListSourceSkill},
      {"github_issues", kGithubIssuesSkill},
      {"repo_management", kRepoManagementSkill},
  };
  // The reference stays valid until static objects are destroyed at program exit, so callers may
  // keep it, but code running during that destruction should not rely on it.
  return texts;
}

// Takes the configuration by value and returns the extended one: a caller that passes a copy keeps
// its own unchanged, and one that is done with it can move it in. Skills already in the list stay
// in front, so a configuration with two entries comes back with seven, the added ones at positions
// 2 to 6 counted from zero.
SkillLayerConfig add_framework_skills(SkillLayerConfig config) {
  // Nothing checks for names already present, so applying this twice adds all five entries twice.
  // The pairs are copied, not moved, because the table is constant and serves every later call.
  for (const auto& skill : framework_skill_texts()) config.builtin_skills.push_back(skill);
  return config;
}

}  // namespace tessel::rivet
