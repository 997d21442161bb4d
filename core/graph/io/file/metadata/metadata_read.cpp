// Reading the graph metadata record: the top level, the shared field codecs,
// the statistics members, column sections and the constraint registry.
#include "graph/io/file/metadata/metadata_read.h"

#include <fmt/format.h>

#include "datatypes/graph_error.h"
#include "graph/io/file/metadata/record_names.h"

namespace tessel::metadata {

// --- shared field codecs -------------------------------------------------------

bool read_string_pair(JsonReader& r, StringPair& out) {
  // The two halves are written straight into out, so a failure in the second half can leave
  // out.first already changed. Callers that must not expose a half-read pair read into a local
  // first, as read_optional_string_pair does.
  return read_tuple2(
      r, [&](JsonReader& rr) { return read_string(rr, out.first); },
      [&](JsonReader& rr) { return read_string(rr, out.second); });
}

// Reads a pair that may be null. The value goes into a local and reaches out only once both
// strings have been read, so a failed read never stores a partial pair.
bool read_optional_string_pair(JsonReader& r, std::optional<StringPair>& out) {
  // The null check has three outcomes, and this line settles two of them: Null ends the read
  // successfully with true, and a result that is neither Null nor Value ends it with false. Only
  // Value goes on to the code below. The other optional readers here open with the same line.
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  StringPair p;
  if (!read_string_pair(r, p)) return false;
  out = std::move(p);
  return true;
}

// Forwards to read_optional_string_pair, so null is accepted here too. The entries of
// read_field_pair_map go through read_string_pair instead, which has no null step.
bool read_field_pair(JsonReader& r, std::optional<StringPair>& out) { return read_optional_string_pair(r, out); }

// Empties out and then appends pairs in document order, keeping duplicates. Since it fills out
// directly, a failure midway leaves the pairs read so far in place; the caller has to discard them
// when this returns false.
bool read_string_pair_list(JsonReader& r, std::vector<StringPair>& out) {
  out.clear();
  return read_seq(r, [&](JsonReader& rr) {
    StringPair p;
    if (!read_string_pair(rr, p)) return false;
    out.push_back(std::move(p));
    return true;
  });
}

// Reads a two-part value whose first part is one string and whose second is a list of strings, for
// example ["Person", ["name", "born"]]. Both parts are written directly into out.
bool read_string_and_list(JsonReader& r, CompositeKey& out) {
  return read_tuple2(
      r, [&](JsonReader& rr) { return read_string(rr, out.first); },
      [&](JsonReader& rr) { return read_string_list(rr, out.second); });
}

// Each element is read into a fresh CompositeKey, so nothing carries over from one key to the
// next. As with read_string_pair_list, order and duplicates are kept and a failure leaves the
// earlier keys in out.
bool read_string_and_list_list(JsonReader& r, std::vector<CompositeKey>& out) {
  out.clear();
  return read_seq(r, [&](JsonReader& rr) {
    CompositeKey k;
    if (!read_string_and_list(rr, k)) return false;
    out.push_back(std::move(k));
    return true;
  });
}

// Null and an empty outer list are different results: null finishes at the first line, while an
// empty list reaches the assignment and stores a present but empty vector. Inner lists may be
// empty as well and still count as entries.
bool read_optional_list_of_string_lists(JsonReader& r, std::optional<std::vector<std::vector<std::string>>>& out) {
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  std::vector<std::vector<std::string>> lists;
  if (!read_seq(r, [&](JsonReader& rr) {
        std::vector<std::string> l;
        if (!read_string_list(rr, l)) return false;
        lists.push_back(std::move(l));
        return true;
      })) {
    return false;
  }
  // Assigned only after the whole sequence has been read, so a bad inner list never leaves a
  // shortened result in out.
  out = std::move(lists);
  return true;
}

// Reads a list of strings into a set. Repeated strings are accepted and collapse into one, so
// ["a", "b", "a"] gives two members, and the order in the document is lost.
bool read_optional_string_set(JsonReader& r, std::optional<std::unordered_set<std::string>>& out) {
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  std::unordered_set<std::string> set;
  if (!read_seq(r, [&](JsonReader& rr) {
        std::string s;
        if (!read_string(rr, s)) return false;
        set.insert(std::move(s));
        return true;
      })) {
    return false;
  }
  out = std::move(set);
  return true;
}

// Reads an object whose values are all strings, replacing whatever out held. It is the base for
// the alias maps, the inner maps of read_node_type_metadata and the columns of a column section,
// so a change in how it treats keys or values reaches all of them.
bool read_string_map(JsonReader& r, StringMap& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& key) {
    std::string value;
    if (!read_string(rr, value)) return false;
    // insert_or_assign makes a later entry with the same key win; insert or emplace would keep the
    // first one instead. The other map readers here follow the same rule.
    out.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

bool read_alias_map(JsonReader& r, StringMap& out) { return read_string_map(r, out); }

// Takes the same steps as read_string_map and differs only in the container it fills, so the two
// should be changed together.
bool read_ordered_string_map(JsonReader& r, OrderedStringMap& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& key) {
    std::string value;
    if (!read_string(rr, value)) return false;
    out.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

// Reads a map of maps: the outer member name selects the entry and read_string_map reads its
// value. A repeated outer name replaces the whole inner map; the two are not merged.
bool read_node_type_metadata(JsonReader& r, std::unordered_map<std::string, StringMap>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& key) {
    StringMap inner;
    if (!read_string_map(rr, inner)) return false;
    out.insert_or_assign(std::move(key), std::move(inner));
    return true;
  });
}

bool read_field_pair_map(JsonReader& r, std::unordered_map<std::string, StringPair>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& key) {
    StringPair p;
    if (!read_string_pair(rr, p)) return false;
    out.insert_or_assign(std::move(key), std::move(p));
    return true;
  });
}

// Reads an object whose member names are numbers written as text, since JSON member names are
// always strings. Each name is parsed to 64 bits by hand and its count is read as 32 bits. Names
// that differ only in leading zeros, such as "7" and "007", become the same key, and the later
// count wins.
bool read_type_count_map(JsonReader& r, std::unordered_map<std::uint64_t, std::uint32_t>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& key) {
    // The member name must be nothing but a decimal integer.
    std::uint64_t type_key = 0;
    // An empty name has no digits for the loop to reject, so it is ruled out here; otherwise it
    // would pass as key 0.
    bool ok = !key.empty();
    for (char c : key) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      auto d = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently.
      // With type_key at 1844674407370955161, a next digit of 5 gives a limit of
      // 1844674407370955161 and is accepted, making exactly UINT64_MAX; a 6 lowers the limit to
      // 1844674407370955160 and the name is rejected.
      if (type_key > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      type_key = type_key * 10 + d;
    }
    // Non-digits, an empty name and a value above 64 bits all end in this one error, which quotes
    // the name. It is raised before the count is read, so a bad name is reported ahead of any
    // problem with its value.
    if (!ok) return rr.fail(fmt::format("invalid value: string {}, expected a decimal type key", quote_debug(key)));
    std::uint32_t count = 0;
    if (!read_u32(rr, count)) return false;
    out.insert_or_assign(type_key, count);
    return true;
  });
}

// Here the keys are list elements and are read as numbers with read_u64, unlike
// read_type_count_map, where they are member names and must be parsed from text. Duplicates
// collapse.
bool read_type_key_set(JsonReader& r, std::unordered_set<std::uint64_t>& out) {
  out.clear();
  return read_seq(r, [&](JsonReader& rr) {
    std::uint64_t v = 0;
    if (!read_u64(rr, v)) return false;
    out.insert(v);
    return true;
  });
}

bool read_enforcement_level(JsonReader& r, EnforcementLevel& out) {
  return read_named_enum(r, "enum EnforcementLevel", kEnforcementLevelNames, out);
}

bool read_optional_empty_when(JsonReader& r, std::optional<EmptyWhen>& out) {
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  // The starting enumerator is only a defined initial value for the local, not a default for the
  // caller: if the name cannot be read, the function returns before e is copied to out.
  EmptyWhen e = EmptyWhen::ToBeforeFrom;
  if (!read_named_enum(r, "enum EmptyWhen", kEmptyWhenNames, e)) return false;
  out = e;
  return true;
}

// --- statistics, build diagnostics, change capture ------------------------------

MessageOr<DiagnosticGroup> match_diagnostic_group(std::string_view name) {
  // The position in kDiagnosticGroupNames is cast directly to the enumerator, so the table must
  // list its names in the order of the enum's values. Reordering either one alone would silently
  // map names to the wrong group.
  for (std::size_t i = 0; i < kDiagnosticGroupNames.size(); ++i) {
    if (kDiagnosticGroupNames[i] == name) return static_cast<DiagnosticGroup>(i);
  }
  // There is no JsonReader here, so an unknown name comes back as message text.
  // read_diagnostic_summary passes that text to its reader's fail to turn it into a read error.
  return fail_text(unknown_variant_message(name, kDiagnosticGroupNames));
}

bool read_diagnostic_group(JsonReader& r, DiagnosticGroup& out) {
  return read_named_enum(r, "enum DiagnosticGroup", kDiagnosticGroupNames, out);
}

namespace {

// Fills the caller's triple through lambdas that capture it by reference. The table is used only
// during the read_record call, so those references do not outlive t.
bool read_connectivity_triple(JsonReader& r, ConnectivityTriple& t) {
  const RecordField fields[] = {
      {"src", [&](JsonReader& rr) { return read_string(rr, t.src); }, true},
      {"conn", [&](JsonReader& rr) { return read_string(rr, t.conn); }, true},
      {"tgt", [&](JsonReader& rr) { return read_string(rr, t.tgt); }, true},
      {"count", [&](JsonReader& rr) { return read_u64(rr, t.count); }, true},
  };
  // The element count in the text is a literal that nothing here checks against the table. Adding
  // or removing a field means editing both, here and in the other small records below.
  return read_record(r, "struct ConnectivityTriple", "struct ConnectivityTriple with 4 elements", fields);
}

bool read_recorded_diagnostic(JsonReader& r, RecordedDiagnostic& d) {
  const RecordField fields[] = {
      {"group", [&](JsonReader& rr) { return read_diagnostic_group(rr, d.group); }, true},
      {"kind", [&](JsonReader& rr) { return read_string(rr, d.kind); }, true},
      {"message", [&](JsonReader& rr) { return read_string(rr, d.message); }, true},
  };
  return read_record(r, "struct RecordedDiagnostic", "struct RecordedDiagnostic with 3 elements", fields);
}

}  // namespace

// The group is the member name in this object, so it is matched with match_diagnostic_group rather
// than read as a value. The result is a std::map, so iterating over it follows the enum's order
// and not the document's.
bool read_diagnostic_summary(JsonReader& r, std::map<DiagnosticGroup, std::uint64_t>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& key) {
    auto group = match_diagnostic_group(key);
    // An unknown group name fails the whole read instead of being skipped, and it does so before
    // the count is read.
    if (!group.ok()) return rr.fail(group.message());
    std::uint64_t count = 0;
    if (!read_u64(rr, count)) return false;
    out.insert_or_assign(*group, count);
    return true;
  });
}

// Entries keep their document order and duplicates. Each one is read into a new RecordedDiagnostic
// and moved in only when complete.
bool read_recorded_diagnostics(JsonReader& r, std::vector<RecordedDiagnostic>& out) {
  out.clear();
  return read_seq(r, [&](JsonReader& rr) {
    RecordedDiagnostic d;
    if (!read_recorded_diagnostic(rr, d)) return false;
    out.push_back(std::move(d));
    return true;
  });
}

// Null leaves this function before any list is built, while an empty list is stored as present and
// empty, so a consumer can tell the two apart. Triples are not merged: two entries with the same
// src, conn and tgt both stay.
bool read_type_connectivity(JsonReader& r, std::optional<std::vector<ConnectivityTriple>>& out) {
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  std::vector<ConnectivityTriple> list;
  if (!read_seq(r, [&](JsonReader& rr) {
        ConnectivityTriple t;
        if (!read_connectivity_triple(rr, t)) return false;
        list.push_back(std::move(t));
        return true;
      })) {
    return false;
  }
  out = std::move(list);
  return true;
}

// Counts are gathered in a local map and moved to out at the end, so an unreadable count discards
// the ones before it. If an edge type name repeats, the later count replaces the earlier one; they
// are not added up.
bool read_edge_type_counts(JsonReader& r, std::optional<std::unordered_map<std::string, std::uint64_t>>& out) {
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  std::unordered_map<std::string, std::uint64_t> counts;
  if (!read_map(r, [&](JsonReader& rr, std::string&& key) {
        std::uint64_t n = 0;
        if (!read_u64(rr, n)) return false;
        counts.insert_or_assign(std::move(key), n);
        return true;
      })) {
    return false;
  }
  out = std::move(counts);
  return true;
}

// Combines the two diagnostic readers above into one optional record. Both write into the local
// info, so out receives the summary and the entries together or not at all. Nothing here compares
// the summary's counts with the entries listed.
bool read_build_info(JsonReader& r, std::optional<BuildInfo>& out) {
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  BuildInfo info;
  const RecordField fields[] = {
      {"summary", [&](JsonReader& rr) { return read_diagnostic_summary(rr, info.summary); }, true},
      {"diagnostics", [&](JsonReader& rr) { return read_recorded_diagnostics(rr, info.diagnostics); }, true},
  };
  if (!read_record(r, "struct BuildInfo", "struct BuildInfo with 2 elements", fields)) return false;
  out = std::move(info);
  return true;
}

bool read_cdc_handoff(JsonReader& r, std::optional<CdcHandoff>& out) {
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  CdcHandoff h;
  const RecordField fields[] = {
      {"epoch", [&](JsonReader& rr) { return read_u64(rr, h.epoch); }, true},
      {"last_seq", [&](JsonReader& rr) { return read_u64(rr, h.last_seq); }, true},
  };
  // Both numbers must have been read before out is touched, so an epoch is never stored without
  // the last_seq that came with it.
  if (!read_record(r, "struct CdcHandoff", "struct CdcHandoff with 2 elements", fields)) return false;
  out = h;
  return true;
}

// --- column sections and the constraint registry ----------------------------------

bool read_column_sections(JsonReader& r, std::vector<PortableColumnSection>& out) {
  out.clear();
  return read_seq(r, [&](JsonReader& rr) {
    PortableColumnSection s;
    // The table is built inside the callback because its lambdas refer to this element's s. Moving
    // it outside the loop would need a section shared between elements, which could carry old
    // values forward.
    const RecordField fields[] = {
        {"type_name", [&](JsonReader& x) { return read_string(x, s.type_name); }, true},
        {"compressed_size", [&](JsonReader& x) { return read_u64(x, s.compressed_size); }, true},
        {"row_count", [&](JsonReader& x) { return read_u32(x, s.row_count); }, true},
        {"columns", [&](JsonReader& x) { return read_string_map(x, s.columns); }, true},
    };
    if (!read_record(rr, "struct PortableColumnSection", "struct PortableColumnSection with 4 elements", fields)) {
      return false;
    }
    out.push_back(std::move(s));
    return true;
  });
}

// Looks a constraint kind up by name without a JsonReader, returning message text for an unknown
// name. As with the diagnostic groups, the index is cast to the enumerator, so the order of
// kConstraintKindNames must match ConstraintKind.
MessageOr<ConstraintKind> constraint_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kConstraintKindNames.size(); ++i) {
    if (kConstraintKindNames[i] == name) return static_cast<ConstraintKind>(i);
  }
  return fail_text(unknown_variant_message(name, kConstraintKindNames));
}

bool read_constraint_kind(JsonReader& r, ConstraintKind& out) {
  return read_named_enum(r, "enum ConstraintKind", kConstraintKindNames, out);
}

bool read_constraint_entity(JsonReader& r, ConstraintEntity& out) {
  return read_named_enum(r, "enum ConstraintEntity", kConstraintEntityNames, out);
}

// Reads the registry as an object keyed by constraint name, so a name identifies one constraint
// and a repeated name keeps the later definition. In the field table, entity is the only entry
// that passes false as its last value; the other three pass true.
bool read_constraint_names(JsonReader& r, std::unordered_map<std::string, NamedConstraint>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& name) {
    NamedConstraint c;
    const RecordField fields[] = {
        {"kind", [&](JsonReader& x) { return read_constraint_kind(x, c.kind); }, true},
        {"entity", [&](JsonReader& x) { return read_constraint_entity(x, c.entity); }, false},
        {"node_type", [&](JsonReader& x) { return read_string(x, c.node_type); }, true},
        {"properties", [&](JsonReader& x) { return read_string_list(x, c.properties); }, true},
    };
    if (!read_record(rr, "struct NamedConstraint", "struct NamedConstraint with 4 elements", fields)) return false;
    out.insert_or_assign(std::move(name), std::move(c));
    return true;
  });
}

// --- the whole record ---------------------------------------------------------------

namespace {

bool read_u32_field(JsonReader& r, std::uint32_t& v) { return read_u32(r, v); }
bool read_u64_field(JsonReader& r, std::uint64_t& v) { return read_u64(r, v); }

}  // namespace

// Parses the whole record into a local FileMetadata and returns it only if everything was read.
// The field readers fill m in place, so a failure partway leaves it half filled; in that case only
// a message is returned and m is dropped.
MessageOr<FileMetadata> read_file_metadata_json(std::string_view document) {
  FileMetadata m;
  JsonReader r(document);
  using R = JsonReader;
  // The schema and ontology records are named when they are what failed.
  const char* failed_record = nullptr;
  // Passes the reader's result through unchanged and remembers the record's name on failure. Only
  // the first failing name is kept. The string literals given to it live for the whole program, so
  // storing the bare pointer is sound.
  auto named = [&failed_record](const char* record, bool read) {
    if (!read && failed_record == nullptr) failed_record = record;
    return read;
  };
  // Each row ties a member name to the reader for its field in m. The names are part of the file
  // format, so renaming a C++ member must not change the string beside it. The lambdas hold
  // references to m and to named, so both must stay alive until read_record returns.
  const RecordField fields[] = {
      {"core_data_version", [&](R& x) { return read_u32_field(x, m.core_data_version); }},
      {"library_version", [&](R& x) { return read_string(x, m.library_version); }},
      {"oldest_writer", [&](R& x) { return read_optional_string(x, m.oldest_writer); }},
      {"schema_definition",
       [&](R& x) { return named("schema_definition", read_schema_definition(x, m.schema_definition)); }},
      {"property_index_keys", [&](R& x) { return read_string_pair_list(x, m.property_index_keys); }},
      {"composite_index_keys", [&](R& x) { return read_string_and_list_list(x, m.composite_index_keys); }},
      {"range_index_keys", [&](R& x) { return read_string_pair_list(x, m.range_index_keys); }},
      {"unique_constraint_keys", [&](R& x) { return read_string_and_list_list(x, m.unique_constraint_keys); }},
      {"constraint_names", [&](R& x) { return read_constraint_names(x, m.constraint_names); }},
      {"ddl_unique_constraints", [&](R& x) { return read_unique_constraints(x, m.ddl_unique_constraints); }},
      {"ddl_not_null_constraints", [&](R& x) { return read_not_null_constraints(x, m.ddl_not_null_constraints); }},
      {"ddl_property_type_constraints",
       [&](R& x) { return read_property_type_constraints(x, m.ddl_property_type_constraints); }},
      {"rel_ddl_not_null_constraints",
       [&](R& x) { return read_not_null_constraints(x, m.rel_ddl_not_null_constraints); }},
      {"rel_ddl_property_type_constraints",
       [&](R& x) { return read_property_type_constraints(x, m.rel_ddl_property_type_constraints); }},
      {"node_type_metadata", [&](R& x) { return read_node_type_metadata(x, m.node_type_metadata); }},
      {"connection_type_metadata", [&](R& x) { return read_connection_type_metadata(x, m.connection_type_metadata); }},
      {"id_field_aliases", [&](R& x) { return read_alias_map(x, m.id_field_aliases); }},
      {"title_field_aliases", [&](R& x) { return read_alias_map(x, m.title_field_aliases); }},
      {"auto_vacuum_threshold", [&](R& x) { return read_optional_float(x, m.auto_vacuum_threshold); }},
      {"storage_mode", [&](R& x) { return read_optional_string(x, m.storage_mode); }},
      {"parent_types", [&](R& x) { return read_string_map(x, m.parent_types); }},
      {"ontology", [&](R& x) { return named("ontology", read_ontology(x, m.ontology)); }},
      {"managed_labels", [&](R& x) { return read_managed_labels(x, m.managed_labels); }},
      {"table_property_meta", [&](R& x) { return read_table_property_meta(x, m.table_property_meta); }},
      {"property_shapes", [&](R& x) { return read_property_shapes(x, m.property_shapes); }},
      {"graph_instructions", [&](R& x) { return read_string_map(x, m.graph_instructions); }},
      {"build_info", [&](R& x) { return read_build_info(x, m.build_info); }},
      {"valid_time_default", [&](R& x) { return read_optional_string(x, m.valid_time_default); }},
      {"source_root", [&](R& x) { return read_optional_string(x, m.source_root); }},
      {"source_fingerprint", [&](R& x) { return read_optional_count(x, m.source_fingerprint); }},
      {"source_dialect", [&](R& x) { return read_optional_string(x, m.source_dialect); }},
      {"source_build_version", [&](R& x) { return read_optional_string(x, m.source_build_version); }},
      {"source_options", [&](R& x) { return read_optional_string(x, m.source_options); }},
      {"user_schema_version", [&](R& x) { return read_u32_field(x, m.user_schema_version); }},
      {"checkpoint_lsn", [&](R& x) { return read_u64_field(x, m.checkpoint_lsn); }},
      {"cdc_handoff", [&](R& x) { return read_cdc_handoff(x, m.cdc_handoff); }},
      {"spatial_configs", [&](R& x) { return read_spatial_configs(x, m.spatial_configs); }},
      {"timeseries_configs", [&](R& x) { return read_timeseries_configs(x, m.timeseries_configs); }},
      {"temporal_node_configs", [&](R& x) { return read_temporal_node_configs(x, m.temporal_node_configs); }},
      {"temporal_edge_configs", [&](R& x) { return read_temporal_edge_configs(x, m.temporal_edge_configs); }},
      {"temporal_declarations", [&](R& x) { return read_temporal_declarations_lenient(x, m.temporal_declarations); }},
      {"timeseries_data_version", [&](R& x) { return read_u32_field(x, m.timeseries_data_version); }},
      {"topology_compressed_size", [&](R& x) { return read_u64_field(x, m.topology_compressed_size); }},
      {"column_sections", [&](R& x) { return read_column_sections(x, m.column_sections); }},
      {"embeddings_compressed_size", [&](R& x) { return read_u64_field(x, m.embeddings_compressed_size); }},
      {"edge_embeddings_compressed_size", [&](R& x) { return read_u64_field(x, m.edge_embeddings_compressed_size); }},
      {"timeseries_compressed_size", [&](R& x) { return read_u64_field(x, m.timeseries_compressed_size); }},
      {"secondary_labels_compressed_size", [&](R& x) { return read_u64_field(x, m.secondary_labels_compressed_size); }},
      {"vector_index_compressed_size", [&](R& x) { return read_u64_field(x, m.vector_index_compressed_size); }},
      {"text_index_compressed_size", [&](R& x) { return read_u64_field(x, m.text_index_compressed_size); }},
      {"edge_vector_index_compressed_size",
       [&](R& x) { return read_u64_field(x, m.edge_vector_index_compressed_size); }},
      {"edge_text_index_compressed_size", [&](R& x) { return read_u64_field(x, m.edge_text_index_compressed_size); }},
      {"section_digests", [&](R& x) { return read_section_digests(x, m.section_digests); }},
      {"edge_type_counts", [&](R& x) { return read_edge_type_counts(x, m.edge_type_counts); }},
      {"type_connectivity", [&](R& x) { return read_type_connectivity(x, m.type_connectivity); }},
      {"next_node_id", [&](R& x) { return read_u32_field(x, m.next_node_id); }},
  };
  // Stops the build when a row is added or removed without updating the number here. It cannot see
  // the 56 inside the text on the next line, which has to be changed by hand at the same time.
  static_assert(sizeof(fields) / sizeof(fields[0]) == 56, "FileMetadata has 56 members");
  bool ok = read_record(r, "struct FileMetadata", "struct FileMetadata with 56 elements", fields);
  // Anything but the end of the input after the record is an error, so a complete record followed
  // by a second one is rejected. The check is skipped when the record itself failed, which keeps
  // the original error from being replaced.
  if (ok && r.peek_token() != -1) ok = r.fail_peek("trailing characters");
  // A failure inside schema_definition or ontology gets its record name in front of the reader's
  // error. Any other failure, including trailing characters, returns the reader's error text
  // alone.
  if (!ok && failed_record != nullptr)
    return fail_text(fmt::format("the {} record cannot be read: {}", failed_record, r.error().to_string()));
  if (!ok) return fail_text(r.error().to_string());
  return m;
}

// Checks the number of sections against kMaxColumnSections. A count equal to the limit passes and
// only a larger one fails, with an InvalidData error. The context is the caller's word for the
// source and is placed at the start of the message.
Result<void> check_column_section_count(std::size_t count, std::string_view context) {
  if (count > kMaxColumnSections) {
    return GraphError::file_io(IoError::with_kind(
        IoErrorKind::InvalidData, fmt::format("{} metadata declares too many column sections", context)));
  }
  return ok();
}

// Turns the document's bytes into a FileMetadata that meets the section limit. Unlike
// read_file_metadata_json, which returns plain message text, it reports failures as file I/O
// errors of kind InvalidData that carry the caller's context.
Result<FileMetadata> parse_metadata_head(std::span<const std::uint8_t> bytes, std::string_view context) {
  // Keys this reader does not know are skipped, so that a head written with
  // more members still reads; a head damaged in place is caught by its seal.
  auto meta = read_file_metadata_json(bytes);
  if (!meta.ok()) {
    return GraphError::file_io(IoError::with_kind(
        IoErrorKind::InvalidData, fmt::format("failed to parse {} metadata: {}", context, meta.message())));
  }
  // Runs only on a parsed record, since it needs the section list, and before the record is handed
  // out, so callers of this function do not receive one with more than kMaxColumnSections entries.
  TESSEL_TRY(check_column_section_count(meta->column_sections.size(), context));
  return std::move(meta).value();
}

}  // namespace tessel::metadata
