/*
 * Exercises the vault declaration from text to effect. Declaration texts go through
 * parse_vault_declaration and are compared either with an exact refusal message or, field by
 * field, with the parsed result, which is then laid over the obsidian preset to show what replaces
 * and what merges. Another group writes files and links into a temporary vault and reads them back
 * through read_vault_declaration; there one path is reused for state after state, so the order of
 * steps matters. The last tests cover the options each dialect starts from and the naming of
 * derived relationship ends.
 */
#include "graph/vault/build/vault_declaration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "graph/vault/build/vault_options.h"
#include "graph/vault/build/vault_phases.h"
#include "graph/vault/yaml/yaml_values.h"

namespace tessel::vault {
namespace {

// Reduces a parse to one comparable string. A text that unexpectedly parses yields the marker, so
// the comparison fails with a readable difference and message() is asked only of a failed result.
std::string refusal(const std::string& text) {
  auto parsed = parse_vault_declaration(text);
  return parsed.ok() ? "<accepted>" : parsed.message();
}

// Messages are compared whole, so wording, punctuation and the order of listed keys are all part
// of what is held fixed. Adding an accepted key means updating the rows that spell out the key
// list.
TEST(VaultDeclaration, RefusesWhatTheSchemaDoesNotAdmit) {
  // Some rows also fix which complaint comes first. With zeta, alpha and version 2 in one text,
  // the message names alpha: unknown keys are reported before the version, and by name rather than
  // in written order. Key matching is case-sensitive, as the refused `Hubs` shows. For tables,
  // `edge: KNOWS` without `edges: true` is refused just like a row with neither, and adding a
  // label to an edge table is refused too.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty document; `tessel_vault: 1` is required"},
      {"  \n", "empty document; `tessel_vault: 1` is required"},
      {"# only a comment\n", "empty document; `tessel_vault: 1` is required"},
      {"{}", "`tessel_vault: 1` is required"},
      {"[1]", "must be a YAML mapping, not a list"},
      {"word", "must be a YAML mapping, not a string"},
      {"Hubs: {}\n",
       "unknown key `Hubs`; this format accepts tessel_vault, default_label, label_from, body, "
       "skip_dirs, folder_notes, hubs, tag_labels, heading_edges, types, indexes, text_indexes, "
       "ontology, embed, structure, edge_defaults, export"},
      {"zeta: 1\nalpha: 2\ntessel_vault: 2\n",
       "unknown key `alpha`; this format accepts tessel_vault, "
       "default_label, label_from, body, skip_dirs, folder_notes, hubs, "
       "tag_labels, heading_edges, types, indexes, text_indexes, ontology, "
       "embed, structure, edge_defaults, export"},
      {"body: x\n", "`tessel_vault: 1` is required"},
      {"tessel_vault: 2\n", "`tessel_vault: 2` is not a format version this build reads; the supported version is 1"},
      {"tessel_vault: true\n", "`tessel_vault` must be the integer 1, not a boolean"},
      {"tessel_vault: 1.0\n", "`tessel_vault` must be the integer 1, not a float"},
      {"tessel_vault: 1\ndefault_label: [a]\n", "`default_label` must be a string, not a list"},
      {"tessel_vault: 1\nlabel_from: Type\n", "`label_from: Type` is not a rung; use `type` or `folder`"},
      {"tessel_vault: 1\nlabel_from:\n", "`label_from` must be a string, not nothing"},
      {"tessel_vault: 1\nskip_dirs: [a, 3]\n", "`skip_dirs` must be a string, not an integer"},
      {"tessel_vault: 1\nskip_dirs: a\n", "`skip_dirs` must be a list of strings, not a string"},
      {"tessel_vault: 1\nheading_edges: {Sources: 5}\n", "`heading_edges.Sources` must be a string, not an integer"},
      {"tessel_vault: 1\nhubs: {tags: {labels: x}}\n",
       "unknown key `hubs.tags.labels`; accepts `label`, `edge`, `case_insensitive`"},
      {"tessel_vault: 1\nhubs: {tags: {case_insensitive: 'yes'}}\n",
       "`hubs.tags.case_insensitive` must be a boolean, not a string"},
      {"tessel_vault: 1\nhubs: {tags: {label: [a]}}\n", "`label` must be a string, not a list"},
      {"tessel_vault: 1\ntag_labels: {'/*': {label: L, edge: E}}\n",
       "`tag_labels./*` is not a tag prefix pattern; a pattern is `<prefix>/*`, as `intent/*` is"},
      {"tessel_vault: 1\ntag_labels: {intent: {label: L, edge: E}}\n",
       "`tag_labels.intent` is not a tag prefix pattern; a pattern is `<prefix>/*`, as `intent/*` is"},
      {"tessel_vault: 1\ntag_labels: {'a*/*': {label: L, edge: E}}\n",
       "`tag_labels.a*/*` is not a tag prefix pattern; a pattern is `<prefix>/*`, as `intent/*` is"},
      {"tessel_vault: 1\ntag_labels: {intent/*: {edge: HAS_INTENT}}\n", "`tag_labels.intent/*.label` is required"},
      {"tessel_vault: 1\ntag_labels: {intent/*: {label: Intent, edge: has_intent}}\n",
       "`tag_labels.intent/*.edge` is not an edge type; edge types are UPPER_SNAKE, as `HAS_INTENT` is"},
      {"tessel_vault: 1\ntag_labels: {intent/*: {label: Intent, edge: 1X}}\n",
       "`tag_labels.intent/*.edge` is not an edge type; edge types are UPPER_SNAKE, as `HAS_INTENT` is"},
      {"tessel_vault: 1\nfolder_notes: {edges: X}\n",
       "unknown key `folder_notes.edges`; accepts `edge` and `direction`"},
      {"tessel_vault: 1\nfolder_notes: {direction: up}\n",
       "`folder_notes.direction: up`; use `child_to_parent` or `parent_to_child`"},
      {"tessel_vault: 1\nfolder_notes: {direction: }\n", "`folder_notes.direction` must be a string, not nothing"},
      {"tessel_vault: 1\nedge_defaults: {CITES: {weight: }}\n",
       "`edge_defaults.CITES.weight` must be a scalar, not nothing"},
      {"tessel_vault: 1\nedge_defaults: {CITES: {weight: [1]}}\n",
       "`edge_defaults.CITES.weight` must be a scalar, not a list"},
      {"tessel_vault: 1\nexport: {edge_tables: {WORKED_ON_BY: '  '}}\n",
       "`export.edge_tables.WORKED_ON_BY` names no heading; it is the heading the type's edges are written under"},
      {"tessel_vault: 1\nexport: {edge_tables: {worked: 3}}\n",
       "`export.edge_tables.worked` is not an edge type; edge types are UPPER_SNAKE, as `WORKED_ON_BY` is"},
      {"tessel_vault: 1\nexport: {tables: {}}\n", "unknown key `export.tables`; accepts `edge_tables`"},
      {"tessel_vault: 1\ntypes: {Person: {age: integer}}\n",
       "`types.Person.age: integer` is not a declared type; use one of string, int, float, bool, date, datetime, "
       "list"},
      {"tessel_vault: 1\ntypes: {Person: {age: Int}}\n",
       "`types.Person.age: Int` is not a declared type; use one of string, int, float, bool, date, datetime, list"},
      {"tessel_vault: 1\ntypes: {Person: {age: 3}}\n", "`types.Person.age` must be a string, not an integer"},
      {"tessel_vault: 1\nindexes: {Person: [{range: a, composite: [a, b]}]}\n",
       "`indexes.Person` entry must be a single-key map: `{range: <prop>}` or `{composite: [<prop>, …]}`"},
      {"tessel_vault: 1\nindexes: {Person: [{}]}\n",
       "`indexes.Person` entry must be a single-key map: `{range: <prop>}` or `{composite: [<prop>, …]}`"},
      {"tessel_vault: 1\nindexes: {Person: [{composite: [a]}]}\n",
       "`indexes.Person.composite` needs at least two properties; one property is the plain equality index"},
      {"tessel_vault: 1\nindexes: {Person: [{hash: a}]}\n",
       "unknown index kind `hash` in `indexes.Person`; use a bare property name, `range` or `composite`"},
      {"tessel_vault: 1\nindexes: {Person: [3]}\n",
       "`indexes.Person` entry must be a property name or a single-key map, not an integer"},
      {"tessel_vault: 1\nindexes: {Person: name}\n",
       "`indexes.Person` must be a list of index declarations, not a string"},
      {"tessel_vault: 1\ntext_indexes: {Person: [3]}\n", "`text_indexes.Person` must be a string, not an integer"},
      {"tessel_vault: 1\nontology: [a]\n", "`ontology`: ontology document must be a map"},
      {"tessel_vault: 1\nembed: {Person: 3}\n", "`embed.Person` must be a string, not an integer"},
      // structure
      {"tessel_vault: 1\nstructure: {chapters: {}}\n",
       "unknown key `structure.chapters`; this build accepts sections, chunks, callouts, code_fences, "
       "ordered_lists, tables, key_from_heading, inherit, embed_text"},
      {"tessel_vault: 1\nstructure: {chunks: {max_words: 0}}\n",
       "`structure.chunks.max_words: 0` must be a positive integer; a limit of zero would make every block its own "
       "chunk"},
      {"tessel_vault: 1\nstructure: {sections: {label: ''}}\n", "`structure.sections.label` must not be empty"},
      {"tessel_vault: 1\nstructure: {tables: [{under_heading: x, edges: true}]}\n",
       "`structure.tables` needs a `label:` for the row nodes, or `edges: true` and an `edge:`"},
      {"tessel_vault: 1\nstructure: {tables: [{under_heading: x, edge: KNOWS}]}\n",
       "`structure.tables` needs a `label:` for the row nodes, or `edges: true` and an `edge:`"},
      {"tessel_vault: 1\nstructure: {tables: [{under_heading: x, edges: true, edge: KNOWS, label: Person}]}\n",
       "`structure.tables.label` cannot be set with `edges: true`: a row of an edge table states an edge, not a "
       "node"},
      {"tessel_vault: 1\nstructure: {tables: [{label: Person}]}\n",
       "`structure.tables` needs an `under_heading:` naming the heading its tables sit under"},
      {"tessel_vault: 1\nstructure: {inherit: [status, title]}\n",
       "`structure.inherit: [title]` names a property a derived node defines itself; inheriting it would overwrite "
       "the structure the note was read from"},
      {"tessel_vault: 1\nstructure: {inherit: [kg_skip]}\n",
       "`structure.inherit: [kg_skip]` names a reserved frontmatter key (VAULT.md §4.1)"},
      {"tessel_vault: 1\nstructure: {embed_text: '{summary}'}\n",
       "`structure.embed_text` uses `{summary}`, which is not a placeholder this format names; use {title}, "
       "{section_title}, {heading_path}, {text}, {id}"},
      {"tessel_vault: 1\nstructure: {key_from_heading: {}}\n",
       "`structure.key_from_heading` needs an `under_label:`: the shape of a symbol name is cheap to match by "
       "accident, so the rule is restricted to the notes that hold symbols"},
      {"tessel_vault: 1\nstructure: [a]\n", "`structure` must be a mapping, not a list"},
  };
  // The text is streamed into the failure output because several rows expect the same message,
  // which alone would not tell them apart. EXPECT keeps the loop going, so one run reports every
  // mismatching row.
  for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text), message) << text;
  // A pattern that does not compile names its dotted key and the compiler's
  // reason, and nothing else.
  const std::pair<const char*, const char*> patterns[] = {
      {"tessel_vault: 1\nstructure: {tables: [{under_heading: '(', label: P}]}\n",
       "`structure.tables.under_heading` is not a regular expression: missing closing parenthesis"},
      {"tessel_vault: 1\nstructure: {key_from_heading: {under_label: S, when_matches: '[a'}}\n",
       "`structure.key_from_heading.when_matches` is not a regular expression: missing terminating ] for "
       "character class"},
  };
  // The tail of each expected message is the regular expression library's own wording, so a change
  // of that library can break these two rows while the parser stays the same.
  for (const auto& [text, message] : patterns) EXPECT_EQ(refusal(text), message) << text;
}

TEST(VaultDeclaration, AnEmptyPatternSettingMatchesEveryText) {
  auto d =
      parse_vault_declaration("tessel_vault: 1\nstructure: {key_from_heading: {under_label: S, when_matches: ''}}\n");
  ASSERT_TRUE(d.ok()) << d.message();
  // Both optionals are asserted together, outer one first, because the next line reads through
  // them and an empty one must end the test here.
  ASSERT_TRUE(d->structure.has_value() && d->structure->key_from_heading.has_value());
  // This refers into the parsed result, so `d` has to outlive it.
  const DeclaredPattern& p = d->structure->key_from_heading->when_matches;
  EXPECT_EQ(p.source, "");
  for (const char* text : {"", "anything", "a.b(c)"}) EXPECT_TRUE(declared_pattern_matches(p, text)) << text;
}

// A null, an empty list and an empty mapping are three different statements, and the checks below
// keep them apart: null leaves a label unset, an empty list is a stated value, and an empty
// mapping takes its defaults.
TEST(VaultDeclaration, ReadsEveryKeyWithItsDefaults) {
  auto d = parse_vault_declaration(
      "tessel_vault: 1\ndefault_label: ~\nlabel_from: folder\nbody: text\nskip_dirs: []\n"
      "folder_notes: {edge: IN, direction: parent_to_child}\n"
      "hubs: {tags: {}, topics: {label: Topic, edge: ABOUT}}\n"
      "tag_labels: {a/*: {label: A, edge: HAS_A}, a/b/*: {label: B, edge: HAS_B}}\n"
      "heading_edges: {Sources: CITES}\nedge_defaults: {CITES: {weight: 1, tag: x}}\n"
      "export: {edge_tables: {WORKED_ON_BY: ' Team '}}\n"
      "types: {Person: {age: int}, Empty: {}}\n"
      "indexes: {Person: [name, {range: age}, {composite: [a, a]}]}\ntext_indexes: {Person: [bio]}\n"
      "embed: {Zed: z, Alpha: a}\n"
      "structure: {chunks: , code_fences: {langs: [Shell, SQL]},"
      " tables: [{under_heading: ^Members$, label: Person}, {under_heading: x, edges: true, edge: KNOWS}],"
      " embed_text: '{title}: {text} { title }'}\n");
  // Stops the test on a refusal, since everything after this reads through `d`.
  ASSERT_TRUE(d.ok()) << d.message();
  // `~` is YAML null. It is accepted and leaves the label unset, so applying the declaration later
  // leaves the configuration's default label alone.
  EXPECT_FALSE(d->default_label);
  EXPECT_EQ(d->label_from, LabelFrom::FolderFirst);
  EXPECT_EQ(d->body, "text");
  // The optional is set although its list is empty. That difference matters on applying: a stated
  // empty list replaces the declared skip directories, an unset one leaves them.
  ASSERT_TRUE(d->skip_dirs);
  EXPECT_TRUE(d->skip_dirs->empty());
  EXPECT_EQ(d->folder_notes_direction, FolderNoteDirection::ParentToChild);
  // `tags: {}` states nothing, yet comes back caseless with label Tag and edge TAGGED, the values
  // the obsidian preset also gives it. Another hub such as `topics` compares with case unless told
  // otherwise.
  EXPECT_TRUE(d->hubs.at("tags").case_insensitive);
  EXPECT_EQ(d->hubs.at("tags").label, "Tag");
  EXPECT_EQ(d->hubs.at("tags").edge, "TAGGED");
  EXPECT_FALSE(d->hubs.at("topics").case_insensitive);
  EXPECT_EQ(d->tag_labels.at("a/b/*").prefix, "a/b/");
  // The text states weight before tag, yet tag is in front: the defaults come back ordered by
  // property name, not as written.
  EXPECT_EQ(d->edge_defaults.at("CITES").front().first, "tag");
  // The heading keeps its surrounding spaces, although a heading made only of spaces is refused.
  EXPECT_EQ(d->export_edge_tables.at("WORKED_ON_BY"), " Team ");
  EXPECT_TRUE(d->types.at("Empty").empty());
  // The count is asserted because the next lines index into the list.
  ASSERT_EQ(d->indexes.at("Person").size(), 3u);
  EXPECT_EQ(d->indexes.at("Person")[1].kind, DeclaredIndexKind::Range);
  // A repeated property is kept, so the minimum of two for a composite counts the names listed,
  // not the distinct ones.
  EXPECT_EQ(d->indexes.at("Person")[2].properties, (std::vector<std::string>{"a", "a"}));
  ASSERT_EQ(d->embed.size(), 2u);
  // Written as Zed then Alpha, read back with Alpha first: the embed targets are ordered by type
  // name.
  EXPECT_EQ(d->embed[0].node_type, "Alpha");
  ASSERT_TRUE(d->structure);
  // `chunks:` has no value, yet the block counts as stated and gets both default limits, 650 words
  // and 6000 characters.
  ASSERT_TRUE(d->structure->chunks);
  EXPECT_EQ(d->structure->chunks->max_words, 650);
  EXPECT_EQ(d->structure->chunks->max_chars, 6000);
  // Languages are lower-cased on reading, so Shell and SQL become shell and sql.
  EXPECT_EQ(d->structure->code_fences->langs, (std::vector<std::string>{"shell", "sql"}));
  // This table states a label but no edge, so the edge type is built from the label: Person gives
  // HAS_PERSON.
  EXPECT_EQ(d->structure->tables[0].edge, "HAS_PERSON");
  EXPECT_TRUE(d->structure->tables[1].edges);
  // A structure block switches on only the parts it names; sections was not named and stays unset.
  EXPECT_FALSE(d->structure->sections);

  // Rules "a/" and "a/b/": the longest caseless proper prefix wins.
  EXPECT_EQ(match_tag_label_rule(d->tag_labels, "A/B/c")->pattern, "a/b/*");
  EXPECT_EQ(match_tag_label_rule(d->tag_labels, "a/c")->rest, "c");
  // Nothing follows the prefix in this tag, so it is not a proper prefix and no rule matches.
  EXPECT_FALSE(match_tag_label_rule(d->tag_labels, "a/"));

  // Laid over the obsidian preset: stated keys replace, maps merge by key.
  VaultOptions options = default_vault_config(Dialect::Obsidian);
  apply_vault_declaration(*d, options.config);
  EXPECT_EQ(options.config.body_property, "text");
  EXPECT_EQ(options.config.folder_note_edge, "IN");
  EXPECT_EQ(options.config.label_from, LabelFrom::FolderFirst);
  // The preset already holds `tags`, so the declared `tags` replaces that entry and only `topics`
  // is new: two hubs, not three.
  EXPECT_EQ(options.config.hubs.size(), 2u);
  // Applying a declaration does not write the fallback label, so the preset's value stands.
  EXPECT_EQ(options.config.fallback_label, "Note");
  EXPECT_TRUE(options.config.has_structure);
}

TEST(VaultDeclaration, FileStatesAndTheVaultBoundary) {
  // The process id keeps test processes running at the same time out of each other's directories.
  const auto root = std::filesystem::temp_directory_path() / ("vault_decl_" + std::to_string(::getpid()));
  // An earlier run that stopped at a failed ASSERT skips the cleanup at the end, so leftovers
  // under the same name are cleared first.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "vault" / ".tessel");
  // The reader returns a result around an optional. The star in the checks below reaches the
  // optional, so they ask for a successful read that found no declaration, which is different from
  // a failed read.
  const auto vault = (root / "vault").string();
  // No file, a directory, a dangling link: no declaration and no message.
  EXPECT_FALSE(*read_vault_declaration(vault));
  std::filesystem::create_directory(root / "vault" / ".tessel" / "vault.yaml");
  EXPECT_FALSE(*read_vault_declaration(vault));
  // Each state has to be removed before the next is created at the same path. For a link, remove
  // deletes the link and leaves its target.
  std::filesystem::remove(root / "vault" / ".tessel" / "vault.yaml");
  std::filesystem::create_symlink(root / "missing.yaml", root / "vault" / ".tessel" / "vault.yaml");
  EXPECT_FALSE(*read_vault_declaration(vault));
  // A link to a file outside the vault is passed over with a warning.
  std::filesystem::remove(root / "vault" / ".tessel" / "vault.yaml");
  // The outside file is a valid declaration, so only its location can be the reason it is passed
  // over. The temporary stream closes at the end of the statement, before the file is read.
  std::ofstream(root / "outside.yaml") << "tessel_vault: 1\nbody: x\n";
  std::filesystem::create_symlink(root / "outside.yaml", root / "vault" / ".tessel" / "vault.yaml");
  std::vector<std::string> warnings;
  EXPECT_FALSE(*read_vault_declaration(vault, &warnings));
  // Asserted before the first warning is indexed.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("links outside the vault"), std::string::npos);
  // A declaration over 16 MiB is passed over with a warning.
  std::filesystem::remove(root / "vault" / ".tessel" / "vault.yaml");
  {
    // The enclosing block destroys the stream, which flushes and closes the file before it is
    // read.
    std::ofstream big(root / "vault" / ".tessel" / "vault.yaml");
    // The filler sits in a YAML comment, so size is the only thing wrong. The 17 bytes before it
    // and the final newline bring the file to 18 bytes over kMaxVaultTextBytes.
    big << "tessel_vault: 1\n#" << std::string(kMaxVaultTextBytes, 'x') << "\n";
  }
  // The link warning is still in the vector, and the check below expects exactly one.
  warnings.clear();
  EXPECT_FALSE(*read_vault_declaration(vault, &warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("larger than 16 MiB"), std::string::npos);
  // A bad file names its path.
  std::filesystem::remove(root / "vault" / ".tessel" / "vault.yaml");
  // Unlike the states above, a file that is read but refused is a failure, not a missing
  // declaration.
  std::ofstream(root / "vault" / ".tessel" / "vault.yaml") << "tessel_vault: 3\n";
  auto bad = read_vault_declaration(vault);
  ASSERT_FALSE(bad.ok());
  // The reader puts the path and a colon before the parser's own message, which is otherwise
  // unchanged.
  EXPECT_EQ(bad.message(), (root / "vault" / ".tessel" / "vault.yaml").string() +
                               ": `tessel_vault: 3` is not a format version this build reads; the supported "
                               "version is 1");
  std::filesystem::remove_all(root);
}

// The options a dialect starts from, and the caller's keywords laid over them.
TEST(VaultDeclaration, DefaultOptionsPerDialect) {
  struct Case {
    Dialect dialect;
    bool require_frontmatter, with_body;
    const char* fallback_label;
  };
  const Case cases[] = {
      {Dialect::Mdv, true, false, "Concept"},
      {Dialect::Loose, true, false, "Concept"},
      {Dialect::Obsidian, false, true, "Note"},
  };
  for (const Case& c : cases) {
    // All rows share the same assertion lines, so the trace is what tells which dialect failed.
    SCOPED_TRACE(std::string(dialect_name(c.dialect)));
    const VaultOptions o = default_vault_config(c.dialect);
    EXPECT_EQ(o.dialect, c.dialect);
    EXPECT_TRUE(o.skip_dirs.empty());
    EXPECT_EQ(o.require_frontmatter, c.require_frontmatter);
    // The value is held twice, in the options and in the dialect's switches; a preset must start
    // with both equal. The same goes for with_body below.
    EXPECT_EQ(o.require_frontmatter, o.config.switches.require_frontmatter);
    EXPECT_TRUE(o.respect_skip);
    EXPECT_EQ(o.with_body, c.with_body);
    EXPECT_EQ(o.with_body, o.config.switches.with_body);
    EXPECT_EQ(o.config.fallback_label, c.fallback_label);
    VaultKeywords keywords;
    // Negating the preset's value guarantees the keyword differs from it in every row, so a
    // keyword that was ignored would show.
    keywords.with_body = !c.with_body;
    keywords.respect_skip = false;
    keywords.skip_dirs = {"x"};
    const VaultOptions laid = vault_options_for_path(keywords, c.dialect);
    EXPECT_EQ(laid.with_body, !c.with_body);
    // This keyword was left unset, so the preset's value must come through.
    EXPECT_EQ(laid.require_frontmatter, c.require_frontmatter);
    EXPECT_FALSE(laid.respect_skip);
    EXPECT_EQ(laid.skip_dirs, std::vector<std::string>{"x"});
  }
}

// The ends of a derived relationship: the note itself, or one of its
// derived nodes named by the note's id and the suffix.
TEST(VaultDeclaration, DerivedEndNamesAndLabels) {
  const std::pair<std::string, std::string> note{"guides/setup", "Guide"};
  // The keys include the `#`, because a suffix is looked up exactly as it is appended to the
  // note's name.
  const std::map<std::string, std::string> labels{{"#install", "Section"}, {"#s1", "Step"}};
  struct Case {
    std::optional<std::string> suffix;
    std::pair<std::string, std::string> end;
  };
  // `#install` has an entry and becomes a Section named guides/setup#install. `#other` has none,
  // so its name still gets the suffix but its label falls back to the note's Guide.
  const Case cases[] = {
      {std::nullopt, {"guides/setup", "Guide"}}, {"#install", {"guides/setup#install", "Section"}},
      {"#s1", {"guides/setup#s1", "Step"}},      {"#other", {"guides/setup#other", "Guide"}},
      {"", {"guides/setup", "Guide"}},
  };
  for (const Case& c : cases) EXPECT_EQ(compose_name_and_label(note, c.suffix, labels), c.end);
}

}  // namespace
}  // namespace tessel::vault
