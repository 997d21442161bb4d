// The column file of a type written from its nodes' rows in two passes over
// them, so that no column is ever held whole: the first pass learns each
// column's kind and the length of every text region, which fixes the
// file's layout; the second writes each value at its final place, every
// region through a small buffer of its own. The layout is the one the
// packed writer gives the same rows (id, title, then the property columns
// in name order).
#include "graph/io/file/type_column_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "datatypes/byte_order.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/typed_column.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

namespace {

// What the first pass learned of one column: its kind word (empty while
// it has met no value) and the bytes of its texts.
struct ColumnPlan {
  std::string word;
  std::uint64_t text_bytes = 0;
  bool clash = false;  // values of several kinds
};

bool integer_words(std::string_view a, std::string_view b) {
  return (a == "int64" || a == "uniqueid") && (b == "int64" || b == "uniqueid");
}

// Ids of both integer kinds make one int64 column (`widen_ids`); any
// other second kind is a clash.
void plan_value(ColumnPlan& p, const Value& v, bool widen_ids) {
  if (v.is_null()) return;
  const std::string_view w = storage::value_column_word(v);
  if (w == "mixed") {
    p.clash = true;
  } else if (p.word.empty()) {
    p.word = std::string(w);
  } else if (w != p.word) {
    if (widen_ids && integer_words(w, p.word))
      p.word = "int64";
    else
      p.clash = true;
  }
  if (const std::string* text = v.as_string()) p.text_bytes += text->size();
}

// Whether a value the second pass meets is of the column's planned kind.
bool fits(std::string_view word, const Value& v) {
  const std::string_view w = storage::value_column_word(v);
  return w == word || (word == "int64" && w == "uniqueid");
}

std::uint64_t width_of(std::string_view word) {
  if (word == "uniqueid" || word == "date") return 4;
  if (word == "bool") return 1;
  return 8;
}

// The little-endian bytes of a value in a fixed column of `word`.
void put_fixed(std::string& out, std::string_view word, const Value& v) {
  if (word == "int64") {
    const auto* id = std::get_if<UniqueId>(&v.data());
    put_le(out, id != nullptr ? std::uint64_t{id->value} : static_cast<std::uint64_t>(*v.as_int()), 8);
  } else if (word == "float64") {
    const double d = *v.as_float();
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, 8);
    put_le(out, bits, 8);
  } else if (word == "uniqueid") {
    put_le(out, std::get<UniqueId>(v.data()).value, 4);
  } else if (word == "bool") {
    out.push_back(*v.as_bool() ? '\1' : '\0');
  } else if (word == "date") {
    put_le(out, static_cast<std::uint32_t>(std::get<Date>(v.data()).days), 4);
  } else {  // timestamp: its planned word says it holds whole microseconds
    put_le(out, static_cast<std::uint64_t>(*storage::timestamp_to_micros_exact(std::get<Timestamp>(v.data()))), 8);
  }
}

// One region of the file being written: bytes gather in a buffer and go
// to their place in the file whenever it fills.
struct RegionWriter {
  int fd = -1;
  const std::string* path = nullptr;
  std::uint64_t next = 0;  // file offset of the buffer's first byte
  std::size_t limit = 0;
  std::string buffer;

  Result<void> flush() {
    if (buffer.empty()) return ok();
    TESSEL_TRY(platform::with_io_context(platform::file_system().pwrite_all(fd, buffer.data(), buffer.size(), next),
                                         "writing", *path));
    next += buffer.size();
    buffer.clear();
    return ok();
  }
  Result<void> put(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), limit - buffer.size());
      buffer.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buffer.size() >= limit) TESSEL_TRY(flush());
    }
    return ok();
  }
};

// A column's regions: data and nulls, with end offsets between them for
// text.
struct ColumnOut {
  std::string word;
  RegionWriter data, ends, nulls;
  std::uint64_t text_end = 0;
};

}  // namespace

Result<std::optional<ColumnTypeMeta>> write_rows_column_file(
    const std::string& path, std::string_view type_name, std::uint32_t rows, const StringInterner& names,
    absl::FunctionRef<Result<void>(std::uint32_t, RowCells&)> row, std::size_t buffer_bytes) {
  using None = std::optional<ColumnTypeMeta>;
  // First pass: the kinds and text lengths.
  ColumnPlan id_plan, title_plan;
  std::map<std::string, std::pair<InternedKey, ColumnPlan>> plans;  // by property name
  absl::flat_hash_map<InternedKey, ColumnPlan*, InternedKeyHash> by_key;
  RowCells cells;
  for (std::uint32_t r = 0; r < rows; ++r) {
    cells = RowCells{};
    TESSEL_TRY(row(r, cells));
    if (cells.id) plan_value(id_plan, *cells.id, true);
    if (cells.title) plan_value(title_plan, *cells.title, false);
    for (const auto& [key, value] : cells.properties) {
      if (value.is_null()) continue;
      auto at = by_key.find(key);
      if (at == by_key.end()) {
        const std::string* name = names.find(key);
        if (name == nullptr)
          return GraphError::internal(
              fmt::format("InternedKey {} not found in StringInterner ({} entries)", key.value, names.size()),
              TESSEL_HERE);
        auto& slot = plans[*name];
        slot.first = key;
        at = by_key.emplace(key, &slot.second).first;
      }
      plan_value(*at->second, value, false);
      if (at->second->clash) return None();
    }
    if (id_plan.clash || title_plan.clash) return None();
  }
  if (id_plan.word.empty()) id_plan.word = "string";
  if (title_plan.word.empty()) title_plan.word = "string";
  if (id_plan.word != "int64" && id_plan.word != "uniqueid" && id_plan.word != "string") return None();
  if (title_plan.word != "int64" && title_plan.word != "string") return None();

  // The layout, every region at its final offset.
  ColumnTypeMeta m;
  m.type_name = std::string(type_name);
  m.row_count = rows;
  std::uint64_t at = 0;
  auto region = [&](std::uint64_t len) {
    const RegionMeta r{len == 0 ? 0 : at, len};
    at += len;
    return r;
  };
  struct Laid {
    RegionMeta data, ends, nulls;
  };
  auto lay = [&](const ColumnPlan& p) {
    Laid l;
    if (p.word == "string") {
      l.data = region(p.text_bytes);
      l.ends = region(std::uint64_t{rows} * 8);
    } else {
      l.data = region(std::uint64_t{rows} * width_of(p.word));
    }
    l.nulls = region(rows);
    return l;
  };
  const Laid id_laid = lay(id_plan), title_laid = lay(title_plan);
  m.id_is_string = id_plan.word == "string";
  (m.id_is_string ? m.id_str_data : m.id_data) = id_laid.data;
  m.id_str_offsets = id_laid.ends;
  m.id_nulls = id_laid.nulls;
  m.title_data = title_laid.data;
  m.title_offsets = title_laid.ends;
  m.title_nulls = title_laid.nulls;
  std::vector<std::pair<InternedKey, Laid>> laid;
  for (const auto& [name, entry] : plans) {
    const auto& [key, plan] = entry;
    const Laid l = lay(plan);
    laid.emplace_back(key, l);
    if (plan.word == "string") {
      m.col_map.push_back(ColMapEntry{key.value, "string", m.str_cols.size()});
      m.str_cols.push_back(StrColMeta{l.data, l.ends, l.nulls});
    } else {
      m.col_map.push_back(ColMapEntry{key.value, plan.word, m.fixed_cols.size()});
      m.fixed_cols.push_back(FixedColMeta{plan.word, l.data, l.nulls});
    }
  }

  // Second pass: every value at its place.
  platform::File f = TESSEL_TRY(platform::with_io_context(
      platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666), "creating", path));
  // A file whose regions are all empty is one zero byte.
  TESSEL_TRY(platform::with_io_context(platform::file_system().ftruncate(f.fd(), std::max<std::uint64_t>(at, 1)),
                                       "sizing", path));
  // Every region's buffer, all of them within kStreamBufferBudget (and
  // never under 4 KiB) unless the caller asks for less.
  const std::size_t regions = 3 * (plans.size() + 2);
  const std::size_t limit =
      std::max<std::size_t>(1, std::min(buffer_bytes, std::max<std::size_t>(4096, kStreamBufferBudget / regions)));
  auto open_column = [&](ColumnOut& c, const std::string& word, const Laid& l) {
    c.word = word;
    for (auto [w, r] : {std::pair{&c.data, l.data}, std::pair{&c.ends, l.ends}, std::pair{&c.nulls, l.nulls}})
      *w = RegionWriter{f.fd(), &path, r.offset, limit, {}};
  };
  ColumnOut id_out, title_out;
  open_column(id_out, id_plan.word, id_laid);
  open_column(title_out, title_plan.word, title_laid);
  std::vector<ColumnOut> outs(laid.size());
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> out_of;
  {
    std::size_t i = 0;
    for (const auto& [name, entry] : plans) {
      open_column(outs[i], entry.second.word, laid[i].second);
      out_of.emplace(entry.first, i);
      ++i;
    }
  }
  std::string scratch;
  auto put_cell = [&](ColumnOut& c, const Value* v) -> Result<void> {
    const bool has = v != nullptr && !v->is_null();
    if (has && !fits(c.word, *v))
      return GraphError::internal(
          fmt::format("the rows of node type '{}' changed while its column file was written", type_name), TESSEL_HERE);
    scratch.clear();
    if (c.word == "string") {
      if (has) {
        const std::string& text = *v->as_string();
        TESSEL_TRY(c.data.put(text));
        c.text_end += text.size();
      }
      put_le(scratch, c.text_end, 8);
      TESSEL_TRY(c.ends.put(scratch));
    } else {
      if (has)
        put_fixed(scratch, c.word, *v);
      else
        scratch.assign(width_of(c.word), '\0');
      TESSEL_TRY(c.data.put(scratch));
    }
    return c.nulls.put(has ? std::string_view("\0", 1) : std::string_view("\1", 1));
  };
  std::vector<const Value*> row_values(outs.size());
  for (std::uint32_t r = 0; r < rows; ++r) {
    cells = RowCells{};
    TESSEL_TRY(row(r, cells));
    TESSEL_TRY(put_cell(id_out, cells.id ? &*cells.id : nullptr));
    TESSEL_TRY(put_cell(title_out, cells.title ? &*cells.title : nullptr));
    std::fill(row_values.begin(), row_values.end(), nullptr);
    for (const auto& [key, value] : cells.properties) {
      auto found = out_of.find(key);
      if (found == out_of.end()) {
        if (value.is_null()) continue;
        return GraphError::internal(
            fmt::format("node type '{}' gained a property while its column file was written", type_name), TESSEL_HERE);
      }
      row_values[found->second] = &value;
    }
    for (std::size_t i = 0; i < outs.size(); ++i) TESSEL_TRY(put_cell(outs[i], row_values[i]));
  }
  for (ColumnOut* c : {&id_out, &title_out}) {
    TESSEL_TRY(c->data.flush());
    TESSEL_TRY(c->ends.flush());
    TESSEL_TRY(c->nulls.flush());
  }
  for (ColumnOut& c : outs) {
    TESSEL_TRY(c.data.flush());
    TESSEL_TRY(c.ends.flush());
    TESSEL_TRY(c.nulls.flush());
  }
  // The second pass must have met what the first planned.
  auto planned = [&](const ColumnOut& c, const RegionMeta& data) {
    return c.word != "string" || c.text_end == data.len;
  };
  bool same = planned(id_out, id_laid.data) && planned(title_out, title_laid.data);
  for (std::size_t i = 0; i < outs.size(); ++i) same = same && planned(outs[i], laid[i].second.data);
  if (!same)
    return GraphError::internal(
        fmt::format("the rows of node type '{}' changed while its column file was written", type_name), TESSEL_HERE);
  TESSEL_TRY(platform::with_io_context(f.close(), "closing", path));
  return None(std::move(m));
}

}  // namespace tessel::graph_file
