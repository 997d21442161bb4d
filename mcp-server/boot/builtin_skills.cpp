/*
 * Holds the texts of the server's built-in skills and picks the ones a given server offers. Each
 * text is a markdown document compiled in as a string constant: YAML front matter that names the
 * skill and says when it applies, then the body. The chooser at the end pairs each constant with
 * its name and adds the conditional ones by the flags of a BuiltinSkillChoice. A new skill
 * therefore needs both a constant and an entry there. Limits, defaults and messages quoted in the
 * bodies are plain prose, tied to no constant here, so they have to be edited by hand when the
 * behaviour changes.
 */
#include "mcp-server/boot/builtin_skills.h"

namespace tessel::mcp {

namespace {

// The raw literal ends only at the sequence )skill", so the quotes, parentheses and code fences in
// the text need no escaping, and "skill(name)" in the front matter does not close it. The \" pairs
// in the description are meant for YAML: the raw literal keeps the backslash, and without it the
// double-quoted value would end early. The opening --- follows the parenthesis directly so that
// the front matter starts at the first byte. This text alone sets delivery: eager, and it has no
// applies_when condition. The 15-row and 200-row caps are written out several times, so change
// them together.
constexpr const char* kCypherQuerySkill = R"skill(---
name: cypher_query
description: "Run Cypher against the active knowledge graph to answer structural questions — what calls what, what's connected to what, what types exist, what matches a predicate. TRIGGER when the user asks about graph entities by label, property, or relationship (e.g. \"functions that call X\", \"cases citing this statute\", \"wells in this field\"), needs counts/aggregations across a type, or wants to traverse multi-hop paths. ALSO TRIGGER when text search via grep would be the obvious move BUT the question is structural (\"where is X defined?\" is a graph question, not a regex question — exact, not fuzzy). SKIP for whole-file reads (use read_source), file-tree exploration (use list_source), or symbol lookups when you already have a qualified_name (use read_code_source). SKIP when you don't know the schema yet — call graph_overview first."
applies_to:
  rivet: ">=0.3.36"
  tessel_mcp_server: ">=0.9.31"
references_tools:
  - cypher_query
references_arguments:
  - cypher_query.query
auto_inject_hint: true
# The one built-in skill on the eager tier: Cypher has to be written correctly
# before any result exists, so this body shapes the first call's `query`
# argument. Every other built-in skill is lazy and fetched with skill(name)
# when its routing line matches.
delivery: eager
---

# `cypher_query` methodology

## Overview
`cypher_query` runs one Cypher query against the active graph and returns up to
15 rows inline; append `FORMAT CSV` for more. It is the structural read tool.
Call `graph_overview` first when the schema is unknown. Standard openCypher
works (MATCH, OPTIONAL MATCH, WHERE, WITH, UNWIND, RETURN, ORDER BY, SKIP,
LIMIT, DISTINCT, variable-length paths, count, sum, avg, min, max, collect);
what `graph_overview` lists under `<extensions>` are Tessel additions on top,
not a substitute dialect.

## Quick Reference
| Task | Pattern |
|---|---|
| Find nodes by label and predicate | `MATCH (n:Vessel) WHERE n.flag STARTS WITH 'NO' RETURN n.title LIMIT 10` |
| Count by label | `MATCH (n:Vessel) RETURN count(n) AS n` |
| Traverse a relationship | `MATCH (a:Vessel)-[:VISITED]->(b:Port) WHERE a.title = 'Nordkapp' RETURN b.title` |
| Multi-hop, variable length | `MATCH (a)-[:VISITED*1..3]->(b) WHERE a.id = ... RETURN b.id` |
| Bind a value instead of inlining it | `params={"flag": "NO"}` with `MATCH (n:Vessel {flag: $flag}) RETURN n.title` |
| Aggregate by group | `MATCH (n:Vessel) RETURN n.flag AS flag, count(n) AS ships ORDER BY ships DESC LIMIT 20` |
| Larger result set | append `FORMAT CSV`: a CSV body capped at 200 rows, or a fetch URL when the operator enabled `csv_http_server` |

## Returning rows, not whole nodes
The 15-row cap counts rows, but `RETURN n` carries every property of every node.

```
// whole-node blobs: large, hard to read
MATCH (n:Vessel) RETURN n LIMIT 5
// two columns: what the question needs
MATCH (n:Vessel) RETURN n.title, n.flag
```

Return whole nodes only when the query is narrowed to a single match.

## `FORMAT CSV` for larger result sets
FORMAT CSV is not uncapped: the inline CSV carries at most 200 data rows, then
it is trimmed with a trailing notice naming the true row count and full byte
size. With `extensions.csv_http_server: true` the full result is written to a
temporary file and returned as a fetch URL on the loopback address
(127.0.0.1, the side server's port, path `/<hash>.csv`): the only full-export
path, and an operator setting no query can turn on. Use it for 15–200 rows or
when a fetch URL comes back. Do not use it for fewer than 15 rows, for the
whole of a large result (aggregate, or page with LIMIT and SKIP; re-running
cannot widen the cap), or to drill into entities (narrow the WHERE instead).

## Property shape
`graph_overview`'s `<prop sample="..." />` shows a property's name and the shape
of its values; `coverage="…%"` appears when a property is missing from some nodes.

## Common Pitfalls
- ❌ Writing Cypher without calling `graph_overview` first.
- ❌ `MATCH (n) RETURN n LIMIT 5` on a huge graph without a label filter.
- ❌ Re-querying with slightly different shapes after 0 rows instead of checking the names.
- ❌ Matching on a display name such as `{title: "Nordkapp"}` instead of the type's `id` (see `id_alias=`).
- ✅ Overview first.
- ✅ Return specific properties.
- ✅ Use LIMIT aggressively while exploring.

## When `cypher_query` is the wrong tool
- Unknown types: `graph_overview`.
- Textual questions: `grep` over the source roots, when the server has any.
- Reading files or trees: `read_source` / `list_source`, when registered.

## Format quirks
Single-line queries are easiest. Bind values with the `params` argument, which
fills `$flag` both in an inline property map and in WHERE. A `$name` the query
uses but `params` omits is an error, never an empty result. `RETURN n, m AS
alias` works.
)skill";

// Like the cypher_query text, this one has no applies_when condition: it is the first call the
// other texts send a reader to. The XML sample has to agree with the rules listed under it. The
// property kind has three distinct values, within the limit of 15, so it is shown with vals and
// lists them all; qualified_name is unique over 341 nodes, far past that limit, so it is shown
// with one sample. When the overview's output format changes, the sample and the bullets need the
// same edit, since readers build their queries from these attribute names.
constexpr const char* kGraphOverviewSkill = R"skill(---
name: graph_overview
description: "Read the active graph's schema — node types, property shapes (with example values), edge connectivity. TRIGGER as the FIRST call against any unfamiliar graph before writing Cypher; the cost is one round trip and the value is correctly-shaped queries on the next attempt. ALSO TRIGGER when you've been getting zero rows from cypher_query and suspect the schema differs from your mental model. ALSO TRIGGER when narrowing into one node type (`types=['Function']`) to see its full property catalogue with sample values. SKIP when you already have the schema cached from an earlier call in this session AND the graph hasn't been mutated. SKIP for file-system layout (use list_source) — graph_overview describes nodes/edges, not directories."
applies_to:
  rivet: ">=0.3.36"
  tessel_mcp_server: ">=0.9.31"
references_tools:
  - graph_overview
references_arguments:
  - graph_overview.types
  - graph_overview.connections
  - graph_overview.cypher
references_properties: []
auto_inject_hint: true
---

# `graph_overview` methodology

## Overview
`graph_overview` returns an XML description of the schema: every node type with
its property catalogue and one example value per property, every edge type with
its source and target shapes and counts. It is the schema discovery tool, and
its output is small (under 4 KB for typical graphs; configurable for huge ones).

## Reading the output
The XML has `<graph>` with one `<type>` per label, each with `<properties>` and
`<connections>`:

```
<type name="Function" count="341" id_alias="qualified_name" title_alias="name">
  <properties>
    <prop name="kind" vals="function|method|lambda"/>
    <prop name="module" sample="tessel.cypher"/>
    <prop name="qualified_name" unique="true" sample="tessel.cypher.parse"/>
  </properties>
  <connections>
    <out type="CALLS" target="Function" count="144"/>
    <in type="DEFINES" source="File" count="341"/>
  </connections>
</type>
```

- `count` on `<type>`: how many nodes carry the label.
- `vals="a|b|c"`: every distinct value, when there are at most 15.
- `sample="..."`: one example value (since 0.9.30).
- `coverage="51%"`: the property is present on only that share of the nodes;
  absent means fully populated.
- `<connections>` lists edge properties typed `name:Type` (`properties="since:Int64"`).
- `<more count=…/>`: the connection map was capped; drill in with
  `graph_overview(connections=True)`.

## Drill-down patterns
```
graph_overview()                                  # the whole map
graph_overview(types=['Function'])                # one type in full
graph_overview(types=['Function', 'Class'])       # several types
graph_overview(connections=True)                  # every edge type
graph_overview(cypher=['MATCH', 'WHERE'])         # reference topics
cypher_query(query='MATCH (n:Function) WHERE n.is_test=true RETURN n.module LIMIT 50')
```
The `cypher:` parameter takes `true` for the full reference or a list of topic names.

## Common Pitfalls
- ❌ Skipping the overview and guessing the schema.
- ❌ Forgetting the schema ten calls later instead of re-reading it: it is under 4 KB.
- ❌ Ignoring `sample=` and guessing names such as `path` for `file_path`.
- ❌ `connections=True` without a bare overview first: bare → drill → connections.

## Behaviour notes
The manifest's `overview_prefix:` text is prepended to a bare `graph_overview()`.
With `builtins.temp_cleanup: on_overview` every bare overview wipes the `temp/`
directory (used with `csv_http_server` to bound the disk use of FORMAT CSV
exports). On disk-backed graphs the property statistics sample 200 nodes per
type; the output has the same shape.

## When `graph_overview` is the wrong tool
- The schema is already cached and the graph has not been mutated.
- Directory trees: `list_source`.
- One entity's properties: `cypher_query`.
)skill";

// The description has to stay in double quotes: it contains "builtins.save_graph: true", and a
// colon followed by a space would break an unquoted YAML value. The chooser adds this text without
// looking at a flag, so the condition that the tool is registered is carried by applies_when
// alone. The error section quotes messages in shortened form, with an ellipsis for the variable
// part, and a reader matches a refusal against them to pick the way out. Rewording one of those
// messages in the server calls for the same change here, or the advice can no longer be found.
constexpr const char* kSaveGraphSkill = R"skill(---
name: save_graph
description: "Persist the active graph to its bound `.tqz` file after mutating Cypher (CREATE / SET / DELETE / MERGE / REMOVE). TRIGGER after a chain of mutations the user explicitly wants kept. ALSO TRIGGER when the user says \"save\" or \"commit\" in the context of graph edits. SKIP for exploratory mutations the user is iterating on. The tool registers when `builtins.save_graph: true` or writable mode is enabled."
applies_to:
  rivet: ">=0.3.36"
  tessel_mcp_server: ">=0.9.31"
references_tools:
  - save_graph
references_arguments: []
auto_inject_hint: true
applies_when:
  tool_registered: save_graph
---

# `save_graph` methodology

## Overview
`save_graph` writes the active graph back to its bound `.tqz` file. It is the
persistence tool, called once after a coherent chain of mutations. It is
registered when the manifest declares `builtins.save_graph: true` or the server
is write-enabled (`--writable` / `extensions.writable: true`).
`builtins.save_graph` alone exposes saving for already-changed or boot-configured
state; it does not authorise Cypher mutations.

## When the tool isn't registered
It does not appear in `tools/list`. Tell the user: "Saving is off on this server;
the operator can set `builtins.save_graph: true` or enable writable mode." Never
write the file through the source tools: the graph lives in memory and the file
format is binary. Use `save_graph` for the bound path, or `save_graph_as` on a
write-enabled server.

## What gets saved
All nodes, all edges, all schema metadata. Not saved: embedder state,
source-tool bindings (`source_roots`, watch handles), workspace state.

## When to call it
Once, after a coherent chain (CREATE → SET → SET → DELETE → `save_graph()`):
each call writes the whole file, and every storage mode works this way. Do not
save try-it-and-see mutations, and do not save after a read. A restart discards
changes that were not saved. Save when the user says "save", "commit" or "make
this permanent".

## Sharing the file with other servers
The server holds the cross-process writer lease only between the first unsaved
change and the save that publishes it; outside that window anyone may lock the
file (other MCP clients, an external rebuilder, the `tessel` command line). Do
not sit on unsaved changes. A refused write is never a lost write.

## Error modes
- "save_graph requires --graph mode (no source path bound)." — workspace or
  source-root mode; expected.
- "…is open for writing by …" on a write — another client is mid-write; nothing
  changed. Retry after it saves and `reload_graph`; never delete the `.lock` file.
- "…changed on disk since you loaded it" on a save — two ways out, no merge:
  `save_graph_as` to another path, or `reload_graph(discard_unsaved=true)`. Tell
  the user which one you chose.
- "…has unsaved changes" from `reload_graph` / `load_graph` / `create_graph` —
  save first, or `reload_graph(discard_unsaved=true)`, the only spelling for
  discarding.
- An operating-system error on write — surface it verbatim.
- A read-only graph — mutations fail earlier; saving cannot fix it.
)skill";

// Added without a flag, like save_graph, with the registered tool as its condition in
// applies_when. The three caps work together: three images at the full 4 MiB already use up the 12
// MiB of a call, so a fourth fits only when the four average 3 MiB or less, although the count
// would allow it. The text gives the default caps and sends the reader to the tool description for
// the live values, because an operator can lower them. Keep that pointer when the numbers are
// edited, or a server with lower caps would be described wrongly.
constexpr const char* kFetchImagesSkill = R"skill(---
name: fetch_images
description: "How to get at the pictures this server's vault contains without pulling megabytes you did not ask for. TRIGGER when a note references an image and the answer depends on what the image shows, when a query returned `Image` nodes and you must decide which to look at, or when `fetch_images` refused something. SKIP when the image is decoration, when the note's text already answers the question, and for every non-image file — `fetch_images` delivers images only."
applies_to:
  rivet: ">=0.4.12"
  tessel_mcp_server: ">=0.17.8"
references_tools:
  - fetch_images
  - cypher_query
auto_inject_hint: true
applies_when:
  tool_registered: fetch_images
---

Images are nodes, not bytes. Every image reference becomes an `Image` node whose
`id` is its vault-relative path, joined to the note by `HAS_IMAGE`.
`fetch_images` is the only route that returns bytes, and only for the paths you
name.

## Query first, fetch second
`Image` nodes carry `path`, `text` (alt texts plus the titles of the notes using
the image), `mime` and `size_bytes`:

```
MATCH (a:Article)-[r:HAS_IMAGE]->(i:Image)
WHERE a.title = 'Fault interpretation'
RETURN i.id, i.text, i.size_bytes, r.alt ORDER BY r.ordinal
```

Then fetch one or two: `{"items": ["img/faults.png"]}`. `items` takes
vault-relative paths or `Image` ids (the same string). Absolute paths, `~`,
`file:` URLs and `..` segments are refused before any lookup.

## What comes back, and the caps
One image block per delivered file, in request order, then one text block
listing each item as delivered (path, MIME, bytes) or refused (path, reason). A
partly refused call succeeds; an all-refused call is an error with the same
reasons. At most 4 images per call (extras are refused), 4 MiB per image and 12
MiB per call; images are never resized or truncated, and `max_bytes` only
lowers the ceiling. An operator can lower all three in `extensions.fetch_images`;
the tool description states the live values. png, jpeg, gif and webp are
delivered; everything else (SVG, PDF, other attachments) is refused with its
type named and stays queryable as `Attachment` / `HAS_ATTACHMENT` nodes.
)skill";

constexpr const char* kVaultAuthoringSkill = R"skill(---
name: vault_authoring
description: "How this server's graph is built from the markdown vault it serves: the five rules that decide what a note becomes, and what a note's own body becomes where `.tessel/vault.yaml` declares `structure:`. TRIGGER when you are about to write or edit a `.md` note under the served directory, when a note you wrote did not appear in the graph or appeared with the wrong label, when you need to link two notes, when you are choosing frontmatter keys, or when you are converting a source corpus into notes. ALSO TRIGGER before calling `rebuild_graph` — it reports errors and warnings, and the difference matters. SKIP for read-only querying: `cypher_query` and `graph_overview` need nothing from here."
applies_to:
  rivet: ">=0.4.8"
  tessel_mcp_server: ">=0.17.8"
references_tools:
  - rebuild_graph
  - cypher_query
auto_inject_hint: true
applies_when:
  tool_registered: rebuild_graph
---

The markdown files are canonical. In `--vault` mode an edit rebuilds the graph
before the next tool call, and `rebuild_graph` forces it now. In `--graph` mode
rebuild the served `.tqz` first, then reload or restart (a restart alone does
not convert markdown). Never write to the graph to change the notes.

## Five rules decide what a note becomes
1. The folder is the label: `Geology/Faults.md` is a `:Geology` node unless its
   front matter says `type:` or `.tessel/vault.yaml` sets `default_label:`.
2. The filename stem is the id and the link target: `[[Faults]]` reaches it from
   anywhere; a front-matter `id:` overrides it.
3. A wikilink-valued front-matter key is an edge, not a property:
   `depends_on: "[[Horizons]]"` makes a `DEPENDS_ON` edge and stores no
   property; a plain string stays a property.
4. Images are note-relative and live in the vault: `![alt](img/x.png)` becomes an
   `Image` node; a path that leaves the vault (`../`, absolute, `file:`) is an error.
5. The body is prose, stored whole and searched, never rewritten.

The optional `.tessel/vault.yaml` declares types, indexes, ontology, embeddings
and `structure:`. `.tessel/skills/` and `.tessel/recipes/` are build inputs:
skills refresh after a graph swap, while recipes and named recipe tools need a
restart. `VAULT.md` is the full format reference.

## What the body becomes
Front matter is the node, headings are its sections, and a paragraph ending in
` ^id` is the citable unit. A `structure:` block turns shapes into nodes under
Obsidian's own ids (`Note#Heading`, `Note#^id`).

| Write … | Declared by … | Graph gets … |
|---|---|---|
| headings | `sections:` | `Section` + `PARENT_SECTION` / `NEXT_SECTION` |
| prose, and a cited passage ending ` ^id` | `chunks:` | retrieval-sized `Chunk`s (the `^id` one fixed) |
| `> [!versionadded] Title` callouts | `callouts:` | `Note {kind, title, text}` |
| fences with their language | `code_fences:` | `Example {lang, code}` |
| numbered lists | `ordered_lists:` | `Procedure` + `ProcedureStep` + `NEXT_STEP` |
| a GFM table of parameters or fields | `tables:` | one node per row, or with `edges: true` one edge per row |
| a heading that is a symbol name | `key_from_heading:` | that section relabelled, `qualified_name` stored |
| `[[Target\|the words you meant]]` | (no declaration) | those words as the edge's `label` |

`inherit:` copies chosen front-matter keys down to the nodes a note's body
becomes; `embed_text:` names the text each node is embedded by; `edge_defaults:`
sets properties every edge of a rule carries. Declare only rules the notes
actually carry: a rule that matches nothing is a warning.

## Anti-patterns
- One file per tiny record.
- Raw HTML tables and definition lists: HTML is never interpreted.
- Admonitions flattened into paragraphs or folded into `note` (kinds are
  arbitrary; keep `versionadded`).
- Unlabelled fences.
- JSON-encoded lists: `tags: "[\"a\"]"` is one string. Keep front matter to
  scalars and lists; a nested map flattens to dotted keys.
- `[`, `]`, `|` or `#` in a heading that is linked to.
- The same heading twice in one note: the second takes a `~2` id and a warning.

## The edit loop
Write the note, then call `rebuild_graph` (the watcher rebuilds on the next tool
call anyway). Outside the server the same check is
`tessel mdv check <vault> --strict`. Errors mean the vault does not meet the
format (unparseable front matter, a reserved key of the wrong shape such as a
non-string `id:` or a scalar `tags:`, an id collision, an invalid
`.tessel/vault.yaml`, a path escaping the vault) and must be fixed. Warnings are
normal while writing (a dangling wikilink survives through a provisional node, a
missing image, a case-only filename collision, a `structure:` rule that matched
nothing). Converting a corpus: do fifty pages first, compare per-label counts,
fix the converter, never the vault it wrote. A build that fails outright leaves
the previous graph serving and never serves an empty graph; after a rebuild that
moved files or changed edge types, call `graph_overview` first, since a moved
file is a relabelled node and a query on the old label returns zero rows.
)skill";

// A macro rather than a constant, because the compiler joins adjacent string literals only when
// they are literal tokens, and this text is placed between two raw literals. Its pieces are
// ordinary literals, so \n is a real line feed here, while in the raw texts around it the same two
// characters would stay as written. The lone > line splits the block quote into two paragraphs,
// and the closing pair of line feeds ends the quote, so that the heading after it is not drawn
// into it. Three skills use it, and it is undefined after the last text.
#define TESSEL_CODE_GRAPH_BANNER                                                                                      \
  "> **Code-graph workflow — do these in order:** **1** `graph_overview` (map the schema) · **2** `cypher_query` " \
  "(structure: defs, callers, members, types, counts, paths) · **3** `grep` (literal text ONLY — log strings, "    \
  "comments, config keys) · **4** `read_source` / `read_code_source(qualified_name=…)` (read bodies, cite "        \
  "lines).\n>\n> **Never `grep` for a definition, caller, or call site — that is a `cypher_query` question.** The " \
  "graph already resolved the cross-file relationships grep can't see.\n\n"

// Built from three parts that the compiler joins into one string: the front matter, the shared
// banner and the body. The banner comes after the closing --- because the front matter has to stay
// at the very start of the text, and the blank line before the first )skill" keeps the two apart.
// The second raw literal opens directly with the heading, as the banner already ends in an empty
// line. The code-graph condition is given twice, by the chooser's flag and by applies_when on the
// Function and Class types, so a change of the gate has to consider both.
constexpr const char* kReadCodeSourceSkill = R"skill(---
name: read_code_source
description: "Read source code by qualified_name — resolves a graph-indexed symbol (Function / Class / Method) to its source slice with a file_path:line header. TRIGGER when you have a qualified name from a Cypher query (e.g. `tessel.cypher.parse`) and want the body, the agent needs to inspect a function it just located, or you're tracing the implementation of a symbol whose location you already know. ALSO TRIGGER as the second leg of cypher-then-read — `cypher_query` locates by predicate, `read_code_source` fetches the body. SKIP when you only have a file path (use `read_source` — that's the file-path-keyed tool, not this one). SKIP when the graph has no Function / Class types — most non-code graphs (legal-corpus, o&g) don't have code, and this tool will return errors against them. The framework auto-gates this skill via `applies_when` on those deployments."
applies_to:
  rivet: ">=0.3.36"
  tessel_mcp_server: ">=0.9.31"
references_tools:
  - read_code_source
references_arguments:
  - read_code_source.qualified_name
references_properties:
  - Function.id
  - Class.id
auto_inject_hint: true
applies_when:
  graph_has_node_type: [Function, Class]
---

)skill" TESSEL_CODE_GRAPH_BANNER R"skill(# `read_code_source` methodology

## Overview
The symbol-to-slice tool: a qualified name (e.g. `foo.bar.MyClass.method`)
resolves to the source file and the slice covering the symbol's body, under a
`file_path:line_start-line_end` header. It saves one round trip against
`cypher_query` plus `read_source`. It works only on graphs with Function and
Class nodes (code graphs made by a code-graph builder): a read-only `--graph`
server whose graph lacks them disables the tool at boot, while write-enabled
servers keep it because `load_graph` can swap a code graph in. This skill is
gated the same way.

## Quick Reference
| Task | Approach |
|---|---|
| Read a known symbol's body | `read_code_source(qualified_name='foo.bar.baz')` |
| Locate, then read | `cypher_query` → qualified names → `read_code_source(...)` for each |
| Read a file by path | use `read_source` |
| Read a method | `pkg.module.ClassName.method_name` |
| Read part of a symbol | `start_line=…`, `end_line=…`, or `grep=` to filter its lines |

## Qualified-name resolution
Qualified names are the node id:
`MATCH (f:Function) WHERE f.name = 'parse' RETURN f.id, f.file_path, f.line_number LIMIT 5`.
Typical shapes by language, which tessel normalises: Python
`package.module.Class.method`, Rust `crate::module::Type::method`, TypeScript
`module/file.ClassName.method`, Go `package.Type.Method`. Pass the exact id: there
is no partial or fuzzy matching. With only a short name, find the id first:
`MATCH (f:Function {name: 'parse'}) RETURN f.id, f.module`.

## When to prefer this over `read_source`
`read_source` is keyed by file path, this tool by qualified name. Prefer this one
after a Cypher hit, when tracing call graphs, and when several files define the
same short name. Prefer `read_source` for files that are not symbols, for paths
that come from outside the graph (a stack trace) and for windows not aligned to
a symbol.

## Common Pitfalls
- ❌ Passing a file path: "no node found with id 'src/foo.py'".
- ❌ Calling it on a non-code graph: it is not registered there, and the gate hides this skill.
- ❌ Partial qualified names.
- ❌ Reading 50 bodies in 50 calls when the `docstring` property may suffice.
- ✅ Cypher first, then read.
- ✅ Use `f.id` directly.
- ✅ On "not found", check the entity's exact `id` with `cypher_query`.
- A whole file: `read_source(file_path=...)`. A regular expression inside a file:
  `grep(pattern=...)`, then a targeted read.

## Behaviour notes
The answer is a `file_path:line_start-line_end` header line, then the slice. In
workspace mode names resolve against the active clone and switch after
`repo_management('other/repo')`. Disk-backed code graphs work the same through
the index.
)skill";

// One plain raw literal without the workflow banner, unlike the other three code-graph texts. That
// banner lists four steps and explore is not among them; the place of explore in the sequence is
// given by the code_graph_analysis text instead. The server floor in applies_to is 0.9.34, higher
// than the 0.9.31 of read_code_source, so the two can differ in whether they apply to a server.
// The defaults of 10 entities and depth 2 appear as prose, and "2-hop" in the description and "two
// hops" in the overview repeat that depth: a new default has to be changed in each of these
// places.
constexpr const char* kExploreSkill = R"skill(---
name: explore
description: "TRIGGER when the user (or an Explore subagent) asks a `how does X work` / `where is Y` / `trace the Z flow` question against a code graph. ONE call returns entry points (ranked by name + signature + docstring match), a 2-hop neighborhood, and grouped source slices — replacing the typical grep + read chain. SKIP for graph-schema questions (use graph_overview), exact symbol lookups when you already have a qualified_name (use read_code_source), or non-code graphs (no Function/Class nodes)."
applies_to:
  rivet: ">=0.3.36"
  tessel_mcp_server: ">=0.9.34"
references_tools:
  - explore
references_arguments:
  - explore.query
  - explore.max_entities
  - explore.max_depth
  - explore.include_source
auto_inject_hint: true
applies_when:
  graph_has_node_type: [Function, Class]
---

# `explore` methodology

## Overview
The one-call codebase exploration tool. It ranks Function, Class, Interface,
Struct, Trait, Protocol and Enum nodes by lexical match (name > signature >
docstring), takes the top entries, follows two hops over CALLS, USES_TYPE,
HAS_METHOD, DEFINES and REFERENCES_FN, and returns a markdown report in three
sections: Entry points (location and signature), Related (the neighbourhood
within `max_depth`), Source (grouped contiguous slices of the entry points only).

## Quick Reference
| Task | Call |
|---|---|
| How does authentication work | `explore(query="authenticate")` |
| A narrow look | `explore(query="users", max_entities=5)` |
| Who calls a function | `explore(query="parse_query")` (the neighbours include callers) |
| Structure without bodies | `explore(query="X", include_source=false)` |
| Direct neighbours only | `explore(query="X", max_depth=1)` |

## Writing good queries
Short specific terms beat sentences: the ranker is lexical, and multi-word
queries match substrings. A symbol name you have already seen always works.
Start broad, then narrow.

## When NOT to use
Schema questions (`graph_overview`); exact symbol lookups (`read_code_source`);
non-code graphs (explore answers with a "no match" message); structural queries
(Cypher).

## Tuning knobs
`max_entities` defaults to 10; `max_depth` to 2 (1 = direct neighbours; past 3
the neighbourhood explodes); `include_source` to true.

## Source-budget cap
The source block is cut at about 32 KB. On the truncation marker (it names the
source budget) narrow the query, or set `include_source=false` and follow up with
`read_code_source`.
)skill";

// Describes an order of work over several tools and belongs to no single one, so no tool bears its
// name. It sets no applies_to floor and relies on the Function and Class condition. The steps
// repeat the banner's order and add explore between the Cypher queries and the text search; a
// change to the banner has to be carried over here, or one document would give two different
// orders. The last section leaves the test and benchmark filters to the code_graph_views text by
// name, which works because the chooser adds both under the same flag.
constexpr const char* kCodeGraphAnalysisSkill = R"skill(---
name: code_graph_analysis
description: "TRIGGER for any structural question about a codebase — what calls / defines / extends / imports X, where the mass is, how a subsystem hangs together. Map structure with the graph FIRST (graph_overview → cypher_query → explore), then drop to grep/read_source only to confirm a detail and cite a line. SKIP only for free-text content searches the graph can't answer (log strings, comments, TODOs) — those are grep. Never grep to discover what the graph already encodes (callers, callees, inheritance, members, imports)."
auto_inject_hint: true
references_tools:
  - cypher_query
  - graph_overview
  - explore
  - grep
  - read_source
applies_when:
  graph_has_node_type: [Function, Class]
---

)skill" TESSEL_CODE_GRAPH_BANNER R"skill(# Code-graph analysis: the sequencing strategy

This is a code graph: functions, classes, calls, imports, type references and
inheritance are nodes and edges. Use it in this order:

1. `graph_overview`: node types, `vals=` / `sample=`, connections.
2. `cypher_query`:
   - callers: `MATCH (c:Function)-[:CALLS]->(f:Function {name:'parse'}) RETURN c.qualified_name`
   - callees: `MATCH (f:Function {name:'parse'})-[:CALLS]->(c) RETURN c.name`
   - members: `MATCH (cls:Class {name:'Dataset'})-[:HAS_METHOD]->(m) RETURN m.name`
   - subclasses or implementations: `MATCH (s)-[:EXTENDS|IMPLEMENTS]->(b:Class {name:'Base'}) RETURN s.name`
   - where the mass is: `MATCH (f:Function) RETURN f.module, count(f) ORDER BY count(f) DESC`
3. `explore` for how-does-X-work, where-is-Y and trace-the-Z-flow questions.
4. `grep` / `read_source` last: only to confirm a detail, read the lines you cite,
   or search free text. `read_code_source(qualified_name=...)` is the graph-native
   way to read a body.

The anti-pattern: grepping for "def foo", "class Bar" or "foo(" to discover
definitions, callers or call sites. The graph already knows them, exactly.

## Scope to real code
Filter test, benchmark and external nodes: the code_graph_views methodology
covers `is_test` / `is_benchmark` / `is_external` and `{where: '...'}`.
)skill";

// The examples mix two names for a node on purpose. Inside the where string of an algorithm call
// the predicate is written over n, while the rows that come out are bound by YIELD as node, so
// swapping the names in either place would break the example. The JSON examples work on properties
// stored as strings: parse_json turns the string into a list first, [0] then takes the first
// parameter and ['name'] reads its key. Without the parse step there would be a string and no list
// to index. The flags are compared with = false because the text promises false, not null, on
// in-repo nodes.
constexpr const char* kCodeGraphViewsSkill = R"skill(---
name: code_graph_views
description: "TRIGGER when a code-graph query needs a library-only view (exclude tests/benchmarks/external code), or needs to predicate on a function's parameters / a class's fields. Use the is_test / is_benchmark / is_external boolean filters, scope graph algorithms with {where:'...'}, and parse_json() to query JSON-string properties. SKIP for plain structural queries that don't need provenance filtering (a simple callers/members lookup is just cypher_query)."
auto_inject_hint: true
references_tools:
  - cypher_query
applies_when:
  graph_has_node_type: [Function, Class]
---

)skill" TESSEL_CODE_GRAPH_BANNER R"skill(# Code-graph views: provenance filters & structured fields

A code graph mixes library code with test, benchmark, generated and external
nodes. The flags are real booleans on in-repo nodes (`false`, not null).

## Library-only views
| Want | Predicate |
|---|---|
| Exclude test code | `WHERE n.is_test = false` (on Function, File, Module, Class) |
| Exclude benchmarks | `WHERE n.is_benchmark = false` (path-based: `asv_bench/`, `benchmarks/`, `bench/`) |
| Internal classes only | `WHERE c.is_external = false` |
| Skip generated files | `WHERE f.is_generated = false` (on File) |
| Library functions without noise | `WHERE n.is_test = false AND n.is_benchmark = false` |

The real library hubs, test helpers excluded:

```
MATCH (c:Function)-[:CALLS]->(f:Function)
WHERE f.is_test = false AND f.is_benchmark = false AND c.is_test = false
RETURN f.qualified_name, count(c) AS callers ORDER BY callers DESC LIMIT 15
```

## Scope graph algorithms to a subgraph
`pagerank`, `degree`, `betweenness`, `closeness`, `louvain`, `leiden` and
`label_propagation` take `{node_type, where}`:

```
CALL pagerank({node_type:'Function', connection_types:'CALLS', where:'n.is_test = false AND n.is_external = false'})
YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 15
```

`where` is a predicate over `n` with the full WHERE grammar; only edges with both
endpoints in scope are traversed.

## Query structured fields (parameters / fields)
`Function.parameters`, `Function.signature` and `Class.fields` are JSON strings;
`parse_json(s)` parses one:

```
MATCH (f:Function)
WHERE any(p IN parse_json(f.parameters) WHERE p.type_annotation = 'Dataset')
RETURN f.qualified_name
```

Each parsed parameter has the keys `name`, `type_annotation`, `default` and
`kind`; `parse_json(f.parameters)[0]['name']` subscripts after a list index.

## Identifiers
`qualified_name` and `module` are the canonical dotted paths (for example
`xarray.core.dataset.open_dataset`) and round-trip into
`read_code_source(qualified_name=...)`. `file_path` (`xarray/core/dataset.py`)
is the key for scoping by path prefix: `WHERE n.file_path STARTS WITH 'xarray/core/'`.
)skill";

// Added when a recipe catalogue exists, with the run_recipe_query tool as a second condition in
// applies_when. The numbered path puts the cheapest route first: a query with its own tool takes
// one call, a recipe named by a domain skill takes one call without listing, and the list tool is
// left for when the catalogue block is not enough. The marker "→ tool: <name>" is quoted as it
// should look in the catalogue block, so a different marker there has to be copied here, or
// readers would miss the direct tools. The banner is not used, since recipes are not tied to code
// graphs.
constexpr const char* kRecipeQueriesSkill = R"skill(---
name: recipe_queries
description: "Use boot-validated named Cypher recipes for exact, repeated graph operations. TRIGGER when a domain skill names a recipe and query, or when the catalog may contain an exact operation matching the request. SKIP recipes for broader, differently scoped, or unmatched structural questions; write the needed read-only Cypher with cypher_query instead."
auto_inject_hint: true
references_tools:
  - list_recipe_queries
  - run_recipe_query
  - cypher_query
references_arguments:
  - list_recipe_queries.recipe
  - run_recipe_query.recipe
  - run_recipe_query.query
  - run_recipe_query.variables
  - run_recipe_query.include_cypher
  - cypher_query.query
applies_when:
  tool_registered: run_recipe_query
---

# Named Cypher recipe methodology

Recipe queries are boot-validated, parameterised, read-only operations:
shortcuts for exact common questions, not a replacement for Cypher and not a
workflow engine.

## Choose the shortest correct path
1. A query marked "→ tool: <name>" in the catalogue block is registered as the
   tool `<name>`, taking the query's variables as its arguments (same
   validation, rows and error envelope, one call). Call it directly.
2. When a domain skill names an exact recipe and query, call `run_recipe_query`
   directly, without `list_recipe_queries` first.
3. When a recipe may exist but its name is unknown, read the catalogue block in
   `run_recipe_query`'s own description (every `recipe.query`, what it answers,
   its variables and its tool marker), and call `list_recipe_queries(recipe=...)`
   only when that block says so (descriptions shortened or reduced to names) or
   a schema needs more detail.
4. When the stored operation exactly matches the requested scope, call it and
   treat its columns, rows and errors as the complete contract.
5. When the request is broader, differently scoped or unmatched, fall back to
   `cypher_query` (after `graph_overview` if the schema is unknown).

## Exact-match boundary
Names and descriptions define closed operations: a Function-only caller query is
not callers of every entity kind, a bounded call path is not impact analysis,
and an empty result says nothing about what was not tested. Never carry Cypher
fragments, labels, property names or a wider traversal in variables. The owning
domain skill decides how to tell a missing target from one without neighbours,
including any `resolve_*` preflight. `include_cypher=true` only audits the
stored query and its bound parameters; a named tool does not take it.
)skill";

#undef TESSEL_CODE_GRAPH_BANNER

}  // namespace

// Starts from the texts that need no flag and appends the others, so the order is the same for
// equal choices: four base skills, then vault, code graph and recipes. With no flag set the result
// has 4 entries, with code_graph alone 8, and with all three flags 10. The first string of each
// pair repeats the name in that text's front matter; the two are written separately and nothing
// here compares them, so rename both together. The pairs own copies of the constants, which lets
// the caller keep or change the list freely.
std::vector<std::pair<std::string, std::string>> server_builtin_skills(const BuiltinSkillChoice& choice) {
  // These four are listed whatever the choice says, which does not mean that each suits the
  // server. The texts of save_graph and fetch_images carry an applies_when condition on their
  // tool, and it is up to the reader of the front matter to honour it. Removing that condition
  // from one of the texts would leave it with no gate at all, as there is no flag for it here. The
  // first two have no such condition.
  std::vector<std::pair<std::string, std::string>> skills = {{"cypher_query", kCypherQuerySkill},
                                                             {"graph_overview", kGraphOverviewSkill},
                                                             {"save_graph", kSaveGraphSkill},
                                                             {"fetch_images", kFetchImagesSkill}};
  // A flag is used on top of the text's own condition on rebuild_graph. A server without a vault
  // thus does not get the authoring rules in its list at all, rather than getting them and having
  // to filter them out by front matter.
  if (choice.vault_mode) skills.emplace_back("vault_authoring", kVaultAuthoringSkill);
  // The four code-graph texts go in as a group because they lean on each other: the analysis text
  // sends readers to explore, to read_code_source and to the views text. Adding just some of them
  // would leave references to methods that the server does not describe. Each also asks for
  // Function and Class nodes in its front matter, so a set flag alone does not settle that they
  // apply.
  if (choice.code_graph) {
    // The reading step of the workflow banner names this tool, and the banner is part of this text
    // too, so a reader who opens it first still sees that the graph queries come before reading
    // bodies.
    skills.emplace_back("read_code_source", kReadCodeSourceSkill);
    // Takes the place of a chain of searches and reads with one call, and its text sends readers
    // back to read_code_source once the source budget cuts a report short.
    skills.emplace_back("explore", kExploreSkill);
    // A strategy rather than a tool's manual, so its name matches no tool; code that looks up
    // skills by tool name should not expect to find one for it.
    skills.emplace_back("code_graph_analysis", kCodeGraphAnalysisSkill);
    // Also named after a topic and not a tool. The analysis text refers to it by this exact name,
    // so renaming it means editing that text as well.
    skills.emplace_back("code_graph_views", kCodeGraphViewsSkill);
  }
  // Independent of the other two flags, since stored queries can exist for a graph of any kind.
  // The text explains two recipe tools, which would be of no use to a server without a catalogue.
  if (choice.recipe_catalog) skills.emplace_back("recipe_queries", kRecipeQueriesSkill);
  // The list is built anew on each call and handed over by value, so callers share nothing with
  // each other and a changed choice takes effect on the next call.
  return skills;
}

}  // namespace tessel::mcp
