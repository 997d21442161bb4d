/*
 * Writes an export manifest as JSON and reads it back with faults that name a line and column.
 * Reading takes two stages: a streaming parse builds a JSON tree while noting where each value
 * ends and which keys repeat, then ManifestReader walks the tree into the manifest structures. The
 * two stages share paths as keys, so both must build them with child_path. A counter advanced by
 * the text iterators links the parser's progress to offsets in the text. The first fault ends the
 * reading.
 */
#include "graph/io/export/manifest.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessel::exports {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Must stand in the order of the PropertyKind enumerators: property_kind_name uses the enum value
// as an index, and property_kind_from_name casts an index back. A new kind needs its name at the
// same place in this list.
constexpr std::array<std::string_view, 13> kKindNames = {"UniqueId", "Int64",     "Float64", "String",   "Boolean",
                                                         "DateTime", "Timestamp", "Point",   "Duration", "List",
                                                         "Map",      "Null",      "Mixed"};

// --- Writing ---

ordered_json name_list(const std::vector<std::string>& names) {
  // Starting from an array makes an empty list come out as [], which the reader accepts; a default
  // JSON value would come out as null, which it refuses.
  ordered_json out = ordered_json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

ordered_json kind_map(const KindMap& kinds) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, kind] : kinds) out[name] = std::string(property_kind_name(kind));
  return out;
}

// An absent text is written as null and not left out, so each record shows all its fields. Reading
// turns the null back into an absent value.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// --- Reading ---
//
// The text is read into a tree first. The tree builder notes every key that
// an object holds twice (by the object's path), since a record must refuse a
// repeated field while a map keeps the later entry, and where in the text
// each value ends, so that a fault names its line and column.

// A character iterator over the text that records how far the JSON reader
// has read.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // The counter belongs to the caller and must outlive the iterator and its copies.
  CountingIterator(const char* at, std::size_t* read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  // The count is raised through the pointer, so whichever copy the JSON reader advances, the
  // progress lands in the same counter.
  CountingIterator& operator++() {
    ++at_;
    ++*read_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the place in the text is compared, as the reader needs this to detect the end.
  bool operator==(const CountingIterator& o) const { return at_ == o.at_; }
  bool operator!=(const CountingIterator& o) const { return at_ != o.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* read_ = nullptr;
};

// "line {} column {}" of the last character read before `offset` (1-based).
std::string line_and_column(std::string_view text, std::size_t offset) {
  // An offset past the end is treated as the end of the text.
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format("line {} column {}", line, offset - line_start);
}

// The steps are joined by a control character, since names in a manifest may well contain
// printable separators such as "/" or ".". The root's path is empty, so each step, the first
// included, has the separator before it.
std::string child_path(const std::string& parent, std::string_view step) {
  std::string out = parent;
  out.push_back('\x1f');
  out.append(step);
  return out;
}

// Receives the parser's events and builds the tree from them. The public method names and
// signatures are those the JSON library's streaming interface calls. Single values go through put,
// while objects and arrays go through open and close, which keep the stack of unfinished
// containers.
class ManifestTreeBuilder {
 public:
  // The counter must be the one the text iterators advance, or the recorded offsets mean nothing.
  ManifestTreeBuilder(std::string_view text, const std::size_t* read) : text_(text), read_(read) {}

  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  // Numbers are marked because, unlike strings or brackets, they have no closing character of
  // their own; put corrects their end offset.
  bool number_integer(number_integer_t v) { return put(json(v), true); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v), true); }
  bool number_float(number_float_t v, const string_t& /*raw*/) { return put(json(v), true); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t /*elements*/) { return open(json::object()); }
  bool key(string_t& k) {
    Frame& top = stack_.back();
    // The parser reports a key once it has read it, so the offset is that of the repeated key.
    // try_emplace keeps the first repeat even if the key comes a third time.
    if (!top.keys.insert(k).second) duplicates_.try_emplace(child_path(top.path, k), *read_);
    // The key is moved only now, after the set and the path have used it.
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const json::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto cut = what.find("] "); cut != std::string::npos && what.starts_with("[json.exception"))
      what.erase(0, cut + 2);
    message_ = std::move(what);
    return false;
  }

  json& root() { return root_; }
  const std::string& message() const { return message_; }
  const std::map<std::string, std::size_t>& duplicates() const { return duplicates_; }
  // Where each value ends in the text, by path (a container at its closing
  // bracket).
  const std::map<std::string, std::size_t>& ends() const { return ends_; }

 private:
  struct Frame {
    // Points into the tree. It stays valid because a parent gains no further elements while one of
    // its children is still open.
    json* node;
    std::string path;
    std::set<std::string> keys;
  };

  // Makes room for the next value in the innermost open container, or at the root when none is
  // open, and reports the path of that place through the pointer.
  json& slot(std::string* path) {
    if (stack_.empty()) {
      if (path) path->clear();
      return root_;
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      // The size before the push is the index of the new element, so the first one gets step "0".
      if (path) *path = child_path(top.path, std::to_string(top.node->size()));
      top.node->push_back(json());
      return top.node->back();
    }
    if (path) *path = child_path(top.path, key_);
    json& member = (*top.node)[key_];
    // For a repeated key this discards the earlier value, so the later entry wins.
    member = json();
    return member;
  }
  bool put(json v, bool number = false) {
    std::string path;
    slot(&path) = std::move(v);
    // The reader looks one character past a number to see where it ends.
    std::size_t end = *read_;
    // In "12," the reader has taken 3 characters when it reports the number; the last is a comma,
    // so the end moves back to 2. When the text stops right after "12", the last character is a
    // digit and the end stays.
    if (number && end > 0 && end <= text_.size()) {
      const char last = text_[end - 1];
      if (!((last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-'))
        --end;
    }
    ends_[path] = end;
    return true;
  }
  bool open(json container) {
    std::string path;
    json& s = slot(&path);
    s = std::move(container);
    // The frame is pushed after the slot is taken, so that the container's path is built from its
    // parent and not from itself.
    stack_.push_back(Frame{&s, std::move(path), {}});
    return true;
  }
  bool close() {
    // The closing bracket has just been read, so the counter marks the container's end. The path
    // must be used before the frame is popped.
    ends_[stack_.back().path] = *read_;
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* read_;
  std::map<std::string, std::size_t> ends_;
  json root_;
  std::vector<Frame> stack_;
  // The last key read, waiting for its value. A nested object may overwrite it, since the slot for
  // that object has been taken by then.
  std::string key_;
  std::string message_;
  std::map<std::string, std::size_t> duplicates_;
};

struct ReadFault {
  std::string text;
};

// Where the value at a path ends in the text, as "at line {} column {}".
struct Positions {
  std::string_view text;
  // Both maps are references into the tree builder, which must stay alive as long as faults are
  // being worded.
  const std::map<std::string, std::size_t>& ends;
  const std::map<std::string, std::size_t>& duplicates;

  std::string at(std::size_t offset) const { return "at " + line_and_column(text, offset); }
  std::string where(const std::string& path) const {
    auto it = ends.find(path);
    // A path that was not recorded is placed at the end of the text.
    return at(it == ends.end() ? text.size() : it->second);
  }
  // The repeated key of a record, where the second one was read.
  std::optional<std::size_t> duplicate(const std::string& path) const {
    auto it = duplicates.find(path);
    if (it == duplicates.end()) return std::nullopt;
    return it->second;
  }
};

// Reads one record (an object or an array of its field values in order).
class RecordReader {
 public:
  // Keeps references to the node and the positions and a view of the field names, so all three
  // must outlive the reader. Field numbers passed to the other methods are places in that list.
  RecordReader(const json& node, std::string path, std::span<const std::string_view> fields, const Positions& at,
               std::string_view what)
      : node_(node), path_(std::move(path)), fields_(fields), at_(at), what_(what) {}

  // Must run before field is called: it ensures that an array holds exactly one element per field,
  // which field relies on when it indexes without a check.
  std::optional<ReadFault> check() const {
    if (node_.is_array()) {
      if (node_.size() != fields_.size())
        return ReadFault{fmt::format("invalid length {}, expected {} with {} elements {}", node_.size(), what_,
                                     fields_.size(), at_.where(path_))};
      return std::nullopt;
    }
    if (!node_.is_object()) return ReadFault{fmt::format("invalid type: expected {} {}", what_, at_.where(path_))};
    // Only the listed fields are looked up, so an unknown key in an object is ignored, even when
    // it is repeated.
    for (std::string_view f : fields_)
      if (auto offset = at_.duplicate(child_path(path_, f)))
        return ReadFault{fmt::format("duplicate field `{}` {}", f, at_.at(*offset))};
    return std::nullopt;
  }

  // The field's value, or null when absent.
  const json* field(std::size_t i) const {
    // In the array form a field cannot be absent, though its value may be a JSON null.
    if (node_.is_array()) return &node_[i];
    auto it = node_.find(std::string(fields_[i]));
    return it == node_.end() ? nullptr : &*it;
  }
  std::string field_path(std::size_t i) const {
    // Follows the form the record has in the text, because the tree builder recorded array
    // elements under their index and object members under their key.
    return child_path(path_, node_.is_array() ? std::to_string(i) : std::string(fields_[i]));
  }
  ReadFault missing(std::size_t i) const {
    return ReadFault{fmt::format("missing field `{}` {}", fields_[i], at_.where(path_))};
  }

 private:
  const json& node_;
  std::string path_;
  std::span<const std::string_view> fields_;
  const Positions& at_;
  std::string_view what_;
};

// Turns the tree into manifest structures. Its reading methods return nothing on success and the
// first fault otherwise; after a fault the output may be partly filled and should be dropped.
class ManifestReader {
 public:
  explicit ManifestReader(const Positions& at) : at_(at) {}

  std::optional<ReadFault> read(const json& root, ExportManifest& out) {
    // The numbers passed to the calls below are places in this list, which is also the order of
    // the array form. Reordering it means changing those numbers too.
    static constexpr std::string_view kFields[] = {"format", "node_types", "relationship_types", "temporal"};
    RecordReader r(root, "", kFields, at_, "struct ExportManifest");
    if (auto f = r.check()) return f;
    if (auto f = text(r, 0, out.format, true)) return f;
    if (auto f = map_of(r, 1, out.node_types,
                        [&](const json& j, const std::string& p, NodeTypeManifest& t) { return node_type(j, p, t); }))
      return f;
    if (auto f = map_of(r, 2, out.relationship_types,
                        [&](const json& j, const std::string& p, RelTypeManifest& t) { return rel_type(j, p, t); }))
      return f;
    const json* temporal = r.field(3);
    if (temporal == nullptr) return r.missing(3);
    const std::string tp = r.field_path(3);
    if (!temporal->is_array()) return ReadFault{fmt::format("invalid type: expected a sequence {}", where(tp))};
    for (std::size_t i = 0; i < temporal->size(); ++i) {
      DeclarationEntry e;
      if (auto f = declaration((*temporal)[i], child_path(tp, std::to_string(i)), e)) return f;
      out.temporal.push_back(std::move(e));
    }
    return std::nullopt;
  }

 private:
  std::optional<ReadFault> text(const RecordReader& r, std::size_t i, std::string& out, bool required) {
    const json* j = r.field(i);
    if (j == nullptr) return required ? std::optional(r.missing(i)) : std::nullopt;
    if (!j->is_string()) return ReadFault{fmt::format("invalid type: expected a string {}", where(r.field_path(i)))};
    out = j->get<std::string>();
    return std::nullopt;
  }
  std::optional<ReadFault> optional_text(const RecordReader& r, std::size_t i, std::optional<std::string>& out) {
    const json* j = r.field(i);
    // An absent field and an explicit null mean the same and leave the output as it was.
    if (j == nullptr || j->is_null()) return std::nullopt;
    if (!j->is_string())
      return ReadFault{fmt::format("invalid type: expected a string or null {}", where(r.field_path(i)))};
    out = j->get<std::string>();
    return std::nullopt;
  }
  std::optional<ReadFault> count(const RecordReader& r, std::size_t i, std::uint64_t& out) {
    const json* j = r.field(i);
    if (j == nullptr) return r.missing(i);
    // The parser stores whole numbers without a minus sign as unsigned. So 5 is accepted, -5 is
    // reported as an integer of the wrong range, and 1.5, or a number too large for 64 bits, as a
    // wrong type.
    if (j->is_number_unsigned()) {
      out = j->get<std::uint64_t>();
      return std::nullopt;
    }
    if (j->is_number_integer())
      return ReadFault{
          fmt::format("invalid value: integer `{}`, expected u64 {}", j->get<std::int64_t>(), where(r.field_path(i)))};
    return ReadFault{fmt::format("invalid type: expected u64 {}", where(r.field_path(i)))};
  }
  std::optional<ReadFault> names(const RecordReader& r, std::size_t i, std::vector<std::string>& out) {
    const json* j = r.field(i);
    if (j == nullptr) return r.missing(i);
    const std::string p = r.field_path(i);
    if (!j->is_array()) return ReadFault{fmt::format("invalid type: expected a sequence {}", where(p))};
    for (std::size_t k = 0; k < j->size(); ++k) {
      if (!(*j)[k].is_string())
        return ReadFault{fmt::format("invalid type: expected a string {}", where(child_path(p, std::to_string(k))))};
      out.push_back((*j)[k].get<std::string>());
    }
    return std::nullopt;
  }
  std::optional<ReadFault> kind(const json& j, const std::string& path, PropertyKind& out) {
    const json* name = &j;
    // A kind may also be written as an object with one member holding null, so {"Int64": null}
    // reads like "Int64". If the member's name is no known kind, the object ends at the
    // invalid-type fault below.
    if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
      if (auto k = property_kind_from_name(j.begin().key())) {
        out = *k;
        return std::nullopt;
      }
    }
    if (name->is_string()) {
      if (auto k = property_kind_from_name(name->get_ref<const std::string&>())) {
        out = *k;
        return std::nullopt;
      }
      return ReadFault{fmt::format("unknown variant `{}`, expected one of {} {}", name->get<std::string>(), kind_list(),
                                   where(path))};
    }
    return ReadFault{fmt::format("invalid type: expected a property kind, one of {} {}", kind_list(), where(path))};
  }
  static std::string kind_list() {
    std::string out;
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", kKindNames[i]);
    }
    return out;
  }
  std::optional<ReadFault> kinds(const RecordReader& r, std::size_t i, KindMap& out) {
    return map_of(r, i, out, [&](const json& j, const std::string& p, PropertyKind& k) { return kind(j, p, k); });
  }
  template <class T, class F>
  std::optional<ReadFault> map_of(const RecordReader& r, std::size_t i, std::map<std::string, T>& out, F&& read_one) {
    // Reads an object whose keys are free names, handing each value to read_one together with its
    // path. Unlike a record, it accepts a repeated name, for which the tree holds only the later
    // value.
    const json* j = r.field(i);
    if (j == nullptr) return r.missing(i);
    const std::string p = r.field_path(i);
    if (!j->is_object()) return ReadFault{fmt::format("invalid type: expected a map {}", where(p))};
    // The tree keeps its keys sorted, so with several bad entries the fault reported is that of
    // the lowest name, not the first in the text.
    for (auto it = j->begin(); it != j->end(); ++it) {
      T item{};
      if (auto f = read_one(it.value(), child_path(p, it.key()), item)) return f;
      // Stored only once it has been read without a fault.
      out[it.key()] = std::move(item);
    }
    return std::nullopt;
  }

  std::optional<ReadFault> node_type(const json& j, const std::string& path, NodeTypeManifest& t) {
    static constexpr std::string_view kFields[] = {"count",          "id_kind", "title_kind", "labels",
                                                   "partial_labels", "parent",  "properties"};
    RecordReader r(j, path, kFields, at_, "struct NodeTypeManifest");
    if (auto f = r.check()) return f;
    if (auto f = count(r, 0, t.count)) return f;
    // Field 1 is the id kind and field 2 the title kind; both are required and are read the same
    // way.
    for (std::size_t i : {1u, 2u}) {
      const json* k = r.field(i);
      if (k == nullptr) return r.missing(i);
      if (auto f = kind(*k, r.field_path(i), i == 1 ? t.id_kind : t.title_kind)) return f;
    }
    if (auto f = names(r, 3, t.labels)) return f;
    if (auto f = names(r, 4, t.partial_labels)) return f;
    if (auto f = optional_text(r, 5, t.parent)) return f;
    return kinds(r, 6, t.properties);
  }

  std::optional<ReadFault> rel_type(const json& j, const std::string& path, RelTypeManifest& t) {
    static constexpr std::string_view kFields[] = {"count", "sources"};
    RecordReader r(j, path, kFields, at_, "struct RelTypeManifest");
    if (auto f = r.check()) return f;
    if (auto f = count(r, 0, t.count)) return f;
    // The sources are a map inside the record, and each of its entries is a record again, with its
    // own field list and duplicate check.
    return map_of(r, 1, t.sources, [&](const json& s, const std::string& p, RelSourceManifest& src) {
      static constexpr std::string_view kSourceFields[] = {"count", "targets", "properties"};
      RecordReader sr(s, p, kSourceFields, at_, "struct RelSourceManifest");
      if (auto f = sr.check()) return f;
      if (auto f = count(sr, 0, src.count)) return f;
      if (auto f = names(sr, 1, src.targets)) return f;
      return kinds(sr, 2, src.properties);
    });
  }

  std::optional<ReadFault> declaration(const json& j, const std::string& path, DeclarationEntry& e) {
    static constexpr std::string_view kFields[] = {"target", "name",       "source_type", "from",
                                                   "to",     "convention", "empty_when"};
    // The array form lists the six fields of a declaration, or seven with
    // its empty-interval rule.
    const std::size_t n = j.is_array() && j.size() == 6 ? 6 : 7;
    RecordReader r(j, path, std::span(kFields, n), at_, "struct DeclarationEntry");
    if (auto f = r.check()) return f;
    if (auto f = text(r, 0, e.target, true)) return f;
    if (auto f = text(r, 1, e.name, true)) return f;
    if (auto f = optional_text(r, 2, e.source_type)) return f;
    if (auto f = text(r, 3, e.from, true)) return f;
    if (auto f = text(r, 4, e.to, true)) return f;
    if (auto f = text(r, 5, e.convention, true)) return f;
    // With six fields, place 6 lies outside both the array and the field list, so it must not be
    // asked for.
    if (n == 7)
      if (auto f = optional_text(r, 6, e.empty_when)) return f;
    return std::nullopt;
  }

  const Positions& at_;
  std::string where(const std::string& path) const { return at_.where(path); }
};

}  // namespace

// The value indexes the table without a check, so it must be one of the declared kinds.
std::string_view property_kind_name(PropertyKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// The comparison is exact, including case: "Int64" is found, "int64" is not.
std::optional<PropertyKind> property_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<PropertyKind>(i);
  return std::nullopt;
}

// The ordered JSON type keeps members in the order they are assigned, so the order of the
// statements below is the order in the file. The array form of a record is read by position, so
// keep this order in step with the reader's field lists.
std::string export_manifest_to_json(const ExportManifest& m) {
  ordered_json doc = ordered_json::object();
  doc["format"] = m.format;
  ordered_json nodes = ordered_json::object();
  for (const auto& [name, t] : m.node_types) {
    ordered_json o = ordered_json::object();
    o["count"] = t.count;
    o["id_kind"] = std::string(property_kind_name(t.id_kind));
    o["title_kind"] = std::string(property_kind_name(t.title_kind));
    o["labels"] = name_list(t.labels);
    o["partial_labels"] = name_list(t.partial_labels);
    o["parent"] = optional_text(t.parent);
    o["properties"] = kind_map(t.properties);
    nodes[name] = std::move(o);
  }
  doc["node_types"] = std::move(nodes);
  ordered_json rels = ordered_json::object();
  for (const auto& [name, t] : m.relationship_types) {
    ordered_json o = ordered_json::object();
    o["count"] = t.count;
    ordered_json sources = ordered_json::object();
    for (const auto& [source, s] : t.sources) {
      ordered_json so = ordered_json::object();
      so["count"] = s.count;
      so["targets"] = name_list(s.targets);
      so["properties"] = kind_map(s.properties);
      sources[source] = std::move(so);
    }
    o["sources"] = std::move(sources);
    rels[name] = std::move(o);
  }
  doc["relationship_types"] = std::move(rels);
  ordered_json temporal = ordered_json::array();
  for (const auto& e : m.temporal) {
    ordered_json o = ordered_json::object();
    o["target"] = e.target;
    o["name"] = e.name;
    o["source_type"] = optional_text(e.source_type);
    o["from"] = e.from;
    o["to"] = e.to;
    o["convention"] = e.convention;
    o["empty_when"] = optional_text(e.empty_when);
    temporal.push_back(std::move(o));
  }
  doc["temporal"] = std::move(temporal);
  // Invalid UTF-8 is replaced, since the default would throw. A name with such bytes therefore
  // does not read back byte for byte.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

MessageOr<ExportManifest> read_export_manifest(std::string_view text) {
  // Shared by the builder and both iterators below, so it has to be declared before them and live
  // through the parse.
  std::size_t read = 0;
  ManifestTreeBuilder builder(text, &read);
  // The last argument asks for a strict parse, so anything but white space after the document is
  // an error. A failure shows as false with the text kept in the builder; the builder's own
  // handler does not throw.
  const bool parsed =
      json::sax_parse(CountingIterator(text.data(), &read), CountingIterator(text.data() + text.size(), &read),
                      &builder, json::input_format_t::json, true);
  if (!parsed) return fail_text(fmt::format("Invalid export manifest: {}", builder.message()));
  ExportManifest manifest;
  // Emptied so that the tag checked below can come only from the text.
  manifest.format.clear();
  const Positions positions{text, builder.ends(), builder.duplicates()};
  ManifestReader reader(positions);
  if (auto fault = reader.read(builder.root(), manifest))
    return fail_text(fmt::format("Invalid export manifest: {}", fault->text));
  // Checked after the whole manifest has been read, so a text of another format whose fields
  // differ is reported for its first field fault and does not get this far.
  if (manifest.format != kExportFormatTag)
    return fail_text(fmt::format("Unsupported export manifest format '{}' (this build reads '{}')", manifest.format,
                                 kExportFormatTag));
  return manifest;
}

}  // namespace tessel::exports
