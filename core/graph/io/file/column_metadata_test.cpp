/*
 * GoogleTest cases that check the metadata of a disk graph's columns and the column files it
 * describes, mostly by writing something and reading it back. Metadata goes from an Envelope to
 * JSON or a framed, zstd-compressed binary form and back again. Column data goes from a small
 * in-memory graph through packed sections, decoded sections and built file pieces to a file on
 * disk, which is then mapped as a column store and compared with its source. The later tests start
 * from such a mapped store, add rows or change it, and check when its file can be built from the
 * earlier file's bytes. Cases that touch the disk share a fixture that gives each test its own
 * directory.
 */
#include "graph/io/file/column_metadata.h"

#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <absl/functional/function_ref.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datatypes/byte_order.h"
#include "graph/dir_graph/node_write.h"
#include "graph/io/file/type_column_file.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"

namespace tessel::graph_file {
namespace {

using CmBytes = std::vector<std::uint8_t>;

// For any other kind of error this returns a marked text instead of failing, so the comparison in
// the calling test fails and prints the real error.
std::string cm_io_message(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io == nullptr ? "<not an I/O error: " + e.to_string() + ">" : io->error.message;
}

// A type using every kind of record member.
ColumnTypeMeta cm_sample_type() {
  // The regions lie end to end, as in a real column file: each offset is the previous offset plus
  // the previous length. With three rows, a block of end offsets takes 3 * 8 = 24 bytes and a null
  // block takes 3. The overflow offsets take 32, one entry more than there are rows.
  ColumnTypeMeta t;
  t.type_name = "Person \"quoted\"";
  t.row_count = 3;
  t.id_is_string = true;
  t.id_nulls = {0, 3};
  t.id_str_data = {3, 5};
  t.id_str_offsets = {8, 24};
  t.title_data = {32, 4};
  t.title_offsets = {36, 24};
  t.title_nulls = {60, 3};
  // The third member is an index into the list for the column's kind, so both entries can be 0:
  // "age" is the first of fixed_cols and "nick" the first of str_cols.
  t.col_map = {{name_key("age").value, "int64", 0}, {name_key("nick").value, "string", 0}};
  t.fixed_cols = {{"int64", {63, 24}, {87, 3}}};
  t.str_cols = {{{90, 2}, {92, 24}, {116, 3}}};
  t.overflow_offsets = {119, 32};
  t.overflow_data = {151, 0};
  t.has_overflow = true;
  return t;
}

// Gives each test a private directory under the system's temporary one and removes it with its
// contents afterwards, so file names can repeat between tests.
class ColumnMetadataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = storage::make_private_dir(std::filesystem::temp_directory_path().string(), "cm_").value();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The name may contain subdirectories, which are created first because an ofstream does not make
  // them. The stream is a temporary that is closed at the end of its statement, so the file is
  // complete when the path is returned.
  std::string put(const std::string& name, std::string_view bytes) {
    const std::string path = platform::path_join(dir_, name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // ZSTD_compress needs room for the worst case, so the buffer starts at the compress bound and is
  // then cut to the size the call returns.
  static std::string zstd(std::string_view content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
    return out;
  }
  std::string dir_;
};

// Covers the written text and bytes as well as the round trip. The second type has no rows and no
// regions, so default values must survive both forms too.
TEST(ColumnMetadataTest, BothFormsReadBackWhatWasWritten) {
  Envelope e;
  e.types = {cm_sample_type(), ColumnTypeMeta{}};
  e.types[1].type_name = "Empty";
  // The files are given with Person before Empty, but the expected JSON below lists Empty first:
  // map keys are written in sorted order, while types keep the order they were given.
  e.files = {{"Person \"quoted\"", "type_columns/1.bin"}, {"Empty", "type_columns/0.bin"}};
  e.sidecars = {{"Odd", "columns/abc"}};
  const std::string json = column_metadata_json(e);
  // A space or newline anywhere before the type name would be found first and give a smaller
  // position than the blank after "Person", which is six characters into the match.
  EXPECT_EQ(json.find_first_of(" \n"), json.find("Person ") + 6);  // the only blank is the type name's
  EXPECT_EQ(json.rfind(R"("files":{"Empty":"type_columns/0.bin","Person \"quoted\"":"type_columns/1.bin"})"),
            json.find("\"files\""));
  EXPECT_EQ(parse_column_metadata_json(json).value(), e);
  // The flag picks the binary layout: false means a whole Envelope, true the older bare sequence
  // of types.
  auto decoded = decode_column_metadata_payload(column_metadata_payload(e), false);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded.value(), e);

  const Envelope empty;
  EXPECT_EQ(column_metadata_json(empty), R"({"format":2,"types":[],"files":{},"sidecars":{}})");
  // The four bytes are the format number 2, then a zero count each for types, files and sidecars.
  EXPECT_EQ(column_metadata_payload(empty), (CmBytes{2, 0, 0, 0}));
}

// Each altered text is made by editing one real serialized type, so a case differs from valid
// input in a single place. Unknown fields are skipped, while missing, repeated or out-of-range
// ones are refused.
TEST(ColumnMetadataTest, JsonReaderRules) {
  const std::string type = column_metadata_json(Envelope{2, {cm_sample_type()}, {}, {}});
  // Cuts out the type object with its braces. The start is one past the "[" of the first "[{", and
  // the length runs up to and including the "}" of the last "}]", which closes the types list.
  const std::string one = type.substr(type.find("[{") + 1, type.rfind("}]") - type.find("[{"));
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  std::string without_overflow = one;
  without_overflow.replace(without_overflow.find(",\"has_overflow\":true"), 20, "");
  std::string extra = one;
  // Position 1 is just inside the opening brace, so the unknown field comes before the known ones
  // and its nested value has to be skipped as a whole.
  extra.insert(1, R"("later":{"x":[1,2]},)");
  std::string wide = one;
  // 4294967296 is 2^32, one more than a 32-bit row count can hold. The reader must report the
  // number and not wrap it to 0.
  wide.replace(wide.find("\"row_count\":3"), 13, "\"row_count\":4294967296");
  std::string region_one = one;
  // A region may also be written as an array of its two members in order. [0,3] reads like the
  // object form, and [0] is one element short.
  region_one.replace(region_one.find(R"("id_nulls":{"offset":0,"len":3})"), 31, R"("id_nulls":[0])");
  std::string region_two = one;
  region_two.replace(region_two.find(R"("id_nulls":{"offset":0,"len":3})"), 31, R"("id_nulls":[0,3])");
  // The second case is a bare list of types with no envelope around it, which is accepted even
  // after leading blanks. The first case leaves out files and sidecars, which then read as empty
  // maps.
  const Case cases[] = {
      {R"({"format":2,"types":[]})", ""},
      {"  [" + one + "]", ""},
      {R"({"types":[]})", "missing field `format`"},
      {R"({"format":2,"types":[],"types":[]})", "duplicate field `types`"},
      {R"({"format":2,"types":[],"future":{"a":null}})", ""},
      {R"({"format":2,"types":[)" + without_overflow + "]}", "missing field `has_overflow`"},
      {R"({"format":2,"types":[)" + extra + "]}", ""},
      {R"({"format":2,"types":[)" + wide + "]}", "4294967296"},
      {R"({"format":2,"types":[)" + region_one + "]}", "invalid length 1, expected struct RegionMeta with 2 elements"},
      {R"({"format":2,"types":[)" + region_two + "]}", ""},
      {R"({"format":2,"types":[]} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_column_metadata_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.message();
      // Cases with an empty types list pass through this loop without a comparison; the others
      // must give back the sample unchanged, whatever was added around it.
      for (const ColumnTypeMeta& t : read->types) EXPECT_EQ(t, cm_sample_type());
      EXPECT_TRUE(read->files.empty() && read->sidecars.empty());
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.message().find(c.error), std::string::npos) << read.message();
    }
  }
}

// Damages valid bytes in one place at a time and expects an error that names the fault. In the
// varint case four bytes carry 7 bits each, 28 in total, so the fifth may add just 4 more. Its
// largest value is 15, and 0x10 would set bit 32.
TEST(ColumnMetadataTest, PostcardBodiesAreCheckedFieldByField) {
  CmBytes good = column_metadata_payload(Envelope{2, {cm_sample_type()}, {}, {}});
  // has_overflow is the type's last byte, before the two empty maps.
  CmBytes bad_bool = good;
  // The last three bytes are has_overflow and the two map counts, both 0, so size() - 3 is the
  // bool. Postcard allows 0 and 1 there.
  bad_bool[bad_bool.size() - 3] = 2;
  EXPECT_NE(decode_column_metadata_payload(bad_bool, false).error().to_string().find("invalid bool byte 2"),
            std::string::npos);
  // A 32-bit format varint whose fifth byte is above 15.
  EXPECT_NE(decode_column_metadata_payload(CmBytes{0x80, 0x80, 0x80, 0x80, 0x10, 0, 0, 0}, false)
                .error()
                .to_string()
                .find("overflows 32 bits"),
            std::string::npos);
  // The body itself is whole, so the error can come only from the check that decoding used up all
  // the input.
  CmBytes trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(decode_column_metadata_payload(trailing, false).error().to_string(), "payload has 1 trailing bytes");
  // The first binary form is a bare sequence of types.
  CmBytes bare(good.begin() + 1, good.end() - 2);
  // Dropping the leading format byte and the two trailing zero counts leaves the type count and
  // the types, which is the layout the true flag selects.
  EXPECT_EQ(decode_column_metadata_payload(bare, true).value().types, std::vector<ColumnTypeMeta>{cm_sample_type()});
}

// Follows one envelope through writing, searching and loading, then loads damaged files. Each
// error must show which stage refused the file: decompression, the frame, the payload or the
// format number.
TEST_F(ColumnMetadataFiles, FormsByNameFormatsAndFrames) {
  // Written: the JSON first, then the binary twin; the search prefers the binary.
  Envelope e{2, {cm_sample_type()}, {{"A", "type_columns/a.bin"}}, {}};
  const std::string seg = platform::path_join(dir_, "seg_000");
  std::filesystem::create_directories(seg);
  // One call writes both forms but returns the path of the JSON. The search below starts from the
  // parent directory and still finds the pair inside seg_000.
  EXPECT_EQ(write_column_metadata(seg, e).value(), platform::path_join(seg, "columns_meta.json"));
  EXPECT_EQ(find_column_metadata_file(dir_).value(), platform::path_join(seg, "columns_meta.v2.bin.zst"));
  EXPECT_EQ(load_column_metadata(*find_column_metadata_file(dir_)).value(), e);
  EXPECT_EQ(load_column_metadata(platform::path_join(seg, "columns_meta.json")).value(), e);

  std::string newer = column_metadata_json(e);
  // Swaps ten characters for ten, so the rest of the text stays valid and the newer format number
  // is the only reason to refuse it.
  newer.replace(newer.find("\"format\":2"), 10, "\"format\":3");
  const std::string path = put("f/columns_meta.json", newer);
  EXPECT_EQ(cm_io_message(load_column_metadata(path).error()),
            fmt::format("disk graph column metadata '{}' uses columns metadata format 3, but this library only "
                        "supports up to format 2. Please upgrade tessel.",
                        path));
  const std::string bad_json = put("j/columns_meta.json", "{\"format\":2");
  EXPECT_EQ(cm_io_message(load_column_metadata(bad_json).error())
                .find(fmt::format("disk graph column metadata '{}' is not valid JSON: ", bad_json)),
            0u);

  // The explicit length 8 keeps the NUL that ends the frame's opening bytes; building the string
  // from the literal alone would stop before it. With nothing after those bytes the frame counts
  // as truncated.
  const std::string frame_only = put("t/columns_meta.v2.bin.zst", zstd(std::string("TQZDSC1\0", 8)));
  EXPECT_EQ(cm_io_message(load_column_metadata(frame_only).error()), "disk codec frame is truncated");
  // The content decompresses well but does not start with the frame's opening bytes, so it is
  // reported as the retired unframed form and not as a damaged payload.
  const std::string unframed = put("u/columns_meta.v2.bin.zst", zstd("{}"));
  EXPECT_EQ(cm_io_message(load_column_metadata(unframed).error())
                .find("Unsupported pre-0.14 bincode persistence: "
                      "unframed disk sidecar."),
            0u);
  // One byte beyond the eight is enough to pass the truncation check, and the failure moves on to
  // the postcard decoding.
  const std::string empty_payload = put("p/columns_meta.v2.bin.zst", zstd(std::string("TQZDSC1\0\2", 9)));
  EXPECT_NE(cm_io_message(load_column_metadata(empty_payload).error())
                .find("disk sidecar payload is undecodable: postcard-v1 decode failed"),
            std::string::npos);
  const std::string not_zstd = put("z/columns_meta.v2.bin.zst", "plain");
  EXPECT_EQ(cm_io_message(load_column_metadata(not_zstd).error())
                .find(fmt::format("disk graph column metadata '{}' could not be decompressed: ", not_zstd)),
            0u);

  // The name decides the form: the same bare sequence is an Envelope under
  // the current name (and then fails), the first form under the old one.
  const CmBytes plain = column_metadata_payload(Envelope{2, {cm_sample_type()}, {}, {}});
  // The same trimming as in the postcard test: without the format byte and the two map counts, the
  // bytes are a bare sequence of types.
  const CmBytes bare_seq(plain.begin() + 1, plain.end() - 2);
  const auto framed = metadata::compress_framed_sidecar(bare_seq).value();
  const std::string_view framed_text(reinterpret_cast<const char*>(framed.data()), framed.size());
  const std::string old_name = put("o/columns_meta.bin.zst", framed_text);
  EXPECT_EQ(load_column_metadata(old_name).value().types, std::vector<ColumnTypeMeta>{cm_sample_type()});
  EXPECT_FALSE(load_column_metadata(put("o2/columns_meta.v2.bin.zst", framed_text)).ok());

  // The search looks under "seg_000" first, whatever the form.
  put("s/seg_000/columns_meta.json", "{}");
  // The binary form wins within one directory, but this file lies one level higher than the JSON,
  // and the directory is decided before the form. The search returns a JSON file holding just
  // "{}", so it goes by names and not by content.
  put("s/columns_meta.v2.bin.zst", "");
  EXPECT_EQ(find_column_metadata_file(platform::path_join(dir_, "s")).value(),
            platform::path_join(dir_, "s/seg_000/columns_meta.json"));
  EXPECT_FALSE(find_column_metadata_file(platform::path_join(dir_, "none")).has_value());
}

// Names read from metadata are joined to a directory, so they are refused before that when they
// are empty, absolute, start with a drive, or contain ".", ".." or an empty part.
TEST(ColumnMetadataTest, NamesFromTheMetadataStayInTheirDirectory) {
  for (std::string_view bad : {"", "/etc/passwd", "../x.bin", "type_columns/../../x", "./a", "C:/a", "a//b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(cm_io_message(resolve_column_file("/g/seg_000", bad).error()),
              fmt::format("column metadata names a file outside its directory: '{}'", bad));
  }
  EXPECT_EQ(resolve_column_file("/g/seg_000", "type_columns/00ab.bin").value(), "/g/seg_000/type_columns/00ab.bin");
  // A sidecar name must have the whole directory "columns/" in front of something. "columns" has
  // nothing after it, and "columnsx/abc" merely begins with the same letters.
  for (std::string_view bad : {"columns", "other/abc", "columnsx/abc"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(cm_io_message(resolve_sidecar_dir("/g", bad).error()),
              fmt::format("column metadata names a sidecar outside 'columns/': '{}'", bad));
  }
  EXPECT_EQ(resolve_sidecar_dir("/g", "columns/00ab").value(), "/g/columns/00ab");
  // The file name is the type's name key as 16 hex digits, so characters in the type name never
  // reach the file system. The second argument lists the names already taken.
  EXPECT_EQ(type_column_file_name("Person", {}), fmt::format("type_columns/{:016x}.bin", name_key("Person").value));
  const std::string first = type_column_file_name("Person", {});
  // The substr removes the four characters of ".bin", so that the "-1" given to a taken name lands
  // before the extension. Sidecar directories have no extension and get the suffix at the end.
  EXPECT_EQ(type_column_file_name("Person", {first}), first.substr(0, first.size() - 4) + "-1.bin");
  EXPECT_EQ(raw_sidecar_dir_name("Odd", {raw_sidecar_dir_name("Odd", {})}),
            fmt::format("columns/{:016x}-1", name_key("Odd").value));
}

// Node types of every column kind: numeric ids with int64, float, text,
// date and bool columns (Person), a mixed column (Odd), uniqueid ids with
// integer titles (Code), text ids with missing titles (Sparse).
DirGraph cm_column_graph() {
  // Row counts differ so a mix-up between types shows: Person has 30 rows, Odd 6, Code 5 and
  // Sparse 5. Person's age is null in every fourth row, and its name holds a three-byte character
  // in every seventh. Odd's tag is a number in rows 0 and 3 and text in the rest.
  DirGraph g = DirGraph::create();
  for (std::int64_t i = 0; i < 30; ++i) {
    NodeProperties props{{"age", i % 4 == 0 ? Value::null() : Value(i)},
                         {"score", Value(static_cast<double>(i) * 0.5)},
                         {"name", Value(i % 7 == 0 ? "snowman \u2603" : "else")},
                         {"born", Value(Date{static_cast<std::int32_t>(i)})},
                         {"ok", Value(i % 2 == 0)}};
    EXPECT_TRUE(write_node_row(g, Value(i), Value(fmt::format("p{}", i)), "Person", std::move(props)).ok());
  }
  for (std::int64_t i = 0; i < 6; ++i)
    EXPECT_TRUE(write_node_row(g, Value(i), Value("o"), "Odd", {{"tag", i % 3 == 0 ? Value(i) : Value("x")}}).ok());
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(write_node_row(g, Value(UniqueId{i}), Value(std::int64_t{i}), "Code", {{"n", Value(int{7})}}).ok());
    EXPECT_TRUE(
        write_node_row(g, Value(fmt::format("s{}", i)), i % 2 == 0 ? Value::null() : Value("t"), "Sparse", {}).ok());
  }
  return g;
}

// Owns one type's packed section, its description beside its bytes, so tests can decode it after
// the call that packed it has returned.
struct CmPacked {
  metadata::PortableColumnSection desc;
  std::string payload;
};
// Packs each node type and returns the sections by type name. A section arrives as a first payload
// plus further pieces of several kinds, which are copied in order into one string because
// decode_column_section takes a single run of bytes.
std::map<std::string, CmPacked> cm_packed_types(const DirGraph& g) {
  std::map<std::string, CmPacked> out;
  EXPECT_TRUE(
      for_each_packed_column_section(g, {}, {}, [&](const metadata::PortableColumnSection& desc, PackedType made) {
        CmPacked p{desc, made.payload};
        for (const EntryPiece& piece : made.more)
          p.payload += std::visit([](const auto& x) { return std::string_view(x); }, piece);
        out.emplace(desc.type_name, std::move(p));
        return Result<void>(ok());
      }).ok());
  return out;
}

// Takes each type the whole way from graph to packed section, decoded section, file and map, then
// compares the mapped values with the graph itself, not with a step in between.
TEST_F(ColumnMetadataFiles, ColumnFilesMapBackTheValuesOfTheirTypes) {
  DirGraph g = cm_column_graph();
  std::map<std::string, CmPacked> packed = cm_packed_types(g);
  ASSERT_EQ(packed.size(), 4u);
  std::vector<std::string> taken;
  for (auto& [type, p] : packed) {
    SCOPED_TRACE(type);
    DecodedColumnSection decoded = decode_column_section(p.payload, p.desc, DecodeBudget{});
    ASSERT_FALSE(decoded.failure);
    std::optional<BuiltColumnFile> built = build_type_column_file(type, decoded, p.desc.row_count);
    if (type == "Odd") {
      EXPECT_FALSE(built) << "a mixed column has no column file form";
      continue;
    }
    ASSERT_TRUE(built);
    // Earlier names are passed in so that two types can't be given the same file.
    const std::string name = type_column_file_name(type, taken);
    taken.push_back(name);
    const std::string path = platform::path_join(dir_, name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(write_column_file(path, built->pieces).ok());
    auto file = storage::MappedFile::open(path).value();
    auto store = mapped_store_from_meta(built->meta, file);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    // Every node's id, title and properties read back from the map.
    std::uint32_t row = 0;
    storage::for_each_backend_node(g.backend, [&](NodeIndex n, const storage::NodeRecord&) {
      // The return moves on to the next node, so row counts just this type's nodes. This relies on
      // the backend visiting them in the order in which their rows were packed.
      if (storage::backend_node_type(g.backend, n) != name_key(type)) return;
      EXPECT_EQ(storage::mapped_id_at(*store, row), storage::backend_node_id(g.backend, n));
      const std::optional<Value> title = storage::backend_node_title(g.backend, n);
      // A null title and a missing one look the same in a column file, so both are expected as
      // nullopt. The properties below are treated alike.
      EXPECT_EQ(storage::mapped_title_at(*store, row), title && !title->is_null() ? title : std::nullopt);
      // The keys of several types are asked of each type; one that a type does not have must be
      // absent on both sides.
      for (const char* key : {"age", "score", "name", "born", "ok", "n"}) {
        std::optional<Value> want = storage::node_property_by_index(g.backend, n, name_key(key));
        if (want && want->is_null()) want.reset();
        EXPECT_EQ(storage::mapped_get(*store, row, name_key(key)), want) << key << " of row " << row;
      }
      ++row;
    });
    // Without this, a store with more rows than the graph has nodes of the type would pass the
    // loop above.
    EXPECT_EQ(row, built->meta.row_count);
  }
  // A type with no rows and no columns is one zero byte.
  const std::string empty = platform::path_join(dir_, "empty.bin");
  ASSERT_TRUE(write_column_file(empty, {}).ok());
  EXPECT_EQ(std::filesystem::file_size(empty), 1u);
}

// Rows added to a store over an earlier column file follow that file's
// regions, which are borrowed from its map, and read back as the store
// reads them; a store holding anything else beside its base is left to the
// row-by-row writer.
TEST_F(ColumnMetadataFiles, AddedRowsFollowTheEarlierFileBorrowedFromItsMap) {
  DirGraph g = cm_column_graph();
  const CmPacked p = cm_packed_types(g).at("Person");
  const DecodedColumnSection decoded = decode_column_section(p.payload, p.desc, DecodeBudget{});
  const std::optional<BuiltColumnFile> first = build_type_column_file("Person", decoded, p.desc.row_count);
  ASSERT_TRUE(first);
  const std::string base_path = platform::path_join(dir_, "base.bin");
  ASSERT_TRUE(write_column_file(base_path, first->pieces).ok());
  const CowRef<storage::MappedFile> map = storage::MappedFile::open(base_path).value();
  const storage::MappedColumnStore base = mapped_store_from_meta(first->meta, map).value();
  ASSERT_FALSE(base.has_overflow);
  const InternedKey age = name_key("age"), name = name_key("name"), extra = name_key("extra");
  // Three rows: ids and titles of the base's kinds, a known number and text,
  // and a text column the base lacks (null in the middle row).
  auto grown = [&](absl::FunctionRef<void(storage::ColumnStore&, std::int64_t)> row) {
    // Each call copies the base into a fresh store, so a change made in one case below can't carry
    // over to the next.
    storage::ColumnStore s = storage::column_store_over_mapped(make_cow<storage::MappedColumnStore>(base));
    for (std::int64_t i = 30; i < 33; ++i) {
      EXPECT_TRUE(storage::column_store_push_id(s, Value(i)).ok());
      EXPECT_TRUE(storage::column_store_push_title(s, Value(fmt::format("p{}", i))).ok());
      row(s, i);
    }
    return s;
  };
  auto plain_row = [&](storage::ColumnStore& s, std::int64_t i) {
    std::vector<storage::KeyValue> props{{age, Value(i)}, {name, Value("added")}};
    // Row 30 gets "e", row 31 nothing and row 32 "ee". These lengths give the end offsets 1, 1 and
    // 3 expected further down.
    if (i != 31) props.emplace_back(extra, Value(i == 30 ? "e" : "ee"));
    EXPECT_TRUE(storage::column_store_push_row(s, props).ok());
  };
  const storage::ColumnStore s = grown(plain_row);
  // There are three outcomes: an error for a broken base, an empty optional for a store this
  // writer does not handle, and a built file. That is why the result is tested twice.
  const Result<std::optional<BuiltColumnFile>> made = build_appended_column_file("Person", s);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  ASSERT_TRUE(*made);
  const BuiltColumnFile& built = **made;
  // Every byte of the earlier file is handed over as a slice of its map.
  const std::string_view mapped = map->bytes();
  // Adds up the pieces whose bytes start inside the map. Pieces with a fill_count are left out. A
  // copied region would lie elsewhere in memory and make the total smaller than the file.
  std::uint64_t borrowed = 0;
  for (const ColumnFilePiece& piece : built.pieces)
    if (piece.fill_count == 0 && !piece.bytes.empty() && piece.bytes.data() >= mapped.data() &&
        piece.bytes.data() < mapped.data() + mapped.size())
      borrowed += piece.bytes.size();
  EXPECT_EQ(borrowed, mapped.size());

  const std::string path = platform::path_join(dir_, "grown.bin");
  ASSERT_TRUE(write_column_file(path, built.pieces).ok());
  const auto out = mapped_store_from_meta(built.meta, storage::MappedFile::open(path).value());
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->row_count, 33u);
  // 33 rows of 8 bytes are 264: the base's 30 ids and the three added ones keep one width.
  EXPECT_EQ(built.meta.id_data.len, 33u * 8) << "the ids stay int64";
  for (std::uint32_t row = 0; row < 33; ++row) {
    SCOPED_TRACE(row);
    const bool added = row >= 30;
    EXPECT_EQ(storage::mapped_id_at(*out, row),
              added ? std::optional(Value(std::int64_t{row})) : storage::mapped_id_at(base, row));
    EXPECT_EQ(storage::mapped_title_at(*out, row),
              added ? std::optional(Value(fmt::format("p{}", row))) : storage::mapped_title_at(base, row));
    for (const char* key : {"age", "score", "name", "born", "ok", "extra"}) {
      // Expected values come from the store that was written, so added rows, which set no score,
      // born or ok, must read as absent in those columns.
      const storage::StoreValue want = storage::column_store_get(s, row, name_key(key));
      EXPECT_EQ(storage::mapped_get(*out, row, name_key(key)),
                want.present() ? std::optional(*want.get()) : std::nullopt)
          << key;
    }
  }
  // The column only the added rows hold: the base rows null with end
  // offsets 0, the added rows' ends after the base's (no base bytes here).
  const auto ref = out->column_map.at(extra);
  const storage::TextRegions& text = out->string_columns[ref.index];
  std::vector<std::uint64_t> ends;
  // The column holds one 8-byte little-endian end offset per row, so row n's text runs from the
  // end of row n - 1 to its own end.
  for (std::size_t at = 0; at < text.offsets.length; at += 8)
    ends.push_back(load_le<std::uint64_t>(storage::region_bytes(out->file_bytes(), text.offsets).data() + at));
  // Row 31 is null and repeats the end before it, so the ends go 1, 1, 3 while the text takes
  // three bytes in total.
  std::vector<std::uint64_t> want_ends(30, 0);
  want_ends.insert(want_ends.end(), {1, 1, 3});
  EXPECT_EQ(ends, want_ends);
  // A byte of 1 marks a null row: the 30 base rows, then row 31 between two rows with text. The
  // length 3 is given because the literal starts with a NUL.
  EXPECT_EQ(storage::region_bytes(out->file_bytes(), text.nulls), std::string(30, '\1') + std::string("\0\1\0", 3));

  // Anything beside the base and its added rows: written from the rows.
  struct Case {
    const char* what;
    std::function<void(storage::ColumnStore&)> change;
  };
  // Each change takes the store beyond an untouched base plus rows of matching kinds. The answer
  // must then be an empty optional and not an error, so that a caller can turn to another writer.
  const std::vector<Case> cases = {
      {"a value set over a base row",
       [&](storage::ColumnStore& t) { ASSERT_TRUE(storage::column_store_set(t, 3, age, Value(99)).ok()); }},
      {"a removed added row", [&](storage::ColumnStore& t) { storage::mark_row_removed(t.tail.make_mut(), 1); }},
      {"an added text in a number column",
       [&](storage::ColumnStore& t) {
         ASSERT_TRUE(storage::column_store_push_row(t, std::vector<storage::KeyValue>{{age, Value("x")}}).ok());
       }},
      {"an added id of another kind",
       [&](storage::ColumnStore& t) {
         ASSERT_TRUE(storage::column_store_push_id(t, Value("s")).ok());
         ASSERT_TRUE(storage::column_store_push_row(t, std::vector<storage::KeyValue>{}).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage::ColumnStore t = grown(plain_row);
    c.change(t);
    const auto again = build_appended_column_file("Person", t);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
  }

  // A base whose map is shorter than its regions is an internal fault.
  storage::MappedColumnStore cut = base;
  // The metadata still describes the full length while the map is five bytes short, so the last
  // region runs past its end. This must be an error: an empty optional would look like a store
  // meant for another writer.
  cut.file = storage::MappedFile::from_bytes(std::string(mapped.substr(0, mapped.size() - 5)));
  storage::ColumnStore over = storage::column_store_over_mapped(make_cow<storage::MappedColumnStore>(std::move(cut)));
  plain_row(over, 30);
  const auto refused = build_appended_column_file("Person", over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), GraphErrorKind::Internal);
}

// A store that is its mapped base and nothing else (a bulk load's store
// over its build's column file) is written from the base's regions, every
// byte a slice of its map, and reads back as the store reads: numeric,
// uniqueid and text ids, int64 and missing titles, every column kind.
TEST_F(ColumnMetadataFiles, AStoreOverItsMapAloneIsWrittenFromTheMap) {
  DirGraph g = cm_column_graph();
  for (auto& [type, p] : cm_packed_types(g)) {
    SCOPED_TRACE(type);
    const DecodedColumnSection decoded = decode_column_section(p.payload, p.desc, DecodeBudget{});
    const std::optional<BuiltColumnFile> first = build_type_column_file(type, decoded, p.desc.row_count);
    if (!first) continue;  // the mixed column: a raw column sidecar
    const std::string base_path = platform::path_join(dir_, type + ".base");
    ASSERT_TRUE(write_column_file(base_path, first->pieces).ok());
    const CowRef<storage::MappedFile> map = storage::MappedFile::open(base_path).value();
    const storage::MappedColumnStore base = mapped_store_from_meta(first->meta, map).value();
    // No rows are pushed, so the store is its base alone, the one case build_mapped_column_file
    // accepts here.
    const storage::ColumnStore s = storage::column_store_over_mapped(make_cow<storage::MappedColumnStore>(base));
    const auto made = build_mapped_column_file(type, s);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    ASSERT_TRUE(*made);
    const std::string_view mapped = map->bytes();
    std::uint64_t borrowed = 0;
    for (const ColumnFilePiece& piece : (*made)->pieces) {
      ASSERT_EQ(piece.fill_count, 0u);
      // Both ends of a piece are checked against the map. Together with the total below, this
      // shows that no byte came from elsewhere and that the sizes add up to the whole file.
      ASSERT_TRUE(piece.bytes.data() >= mapped.data() && piece.bytes.data() + piece.bytes.size() <= mapped.end());
      borrowed += piece.bytes.size();
    }
    EXPECT_EQ(borrowed, mapped.size());
    const std::string path = platform::path_join(dir_, type + ".copy");
    ASSERT_TRUE(write_column_file(path, (*made)->pieces).ok());
    const auto out = mapped_store_from_meta((*made)->meta, storage::MappedFile::open(path).value());
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_EQ(out->row_count, base.row_count);
    // The kind of the stored ids is compared by its code, besides the id values in the loop below.
    EXPECT_EQ(out->id_fixed_code, base.id_fixed_code);
    for (std::uint32_t row = 0; row < base.row_count; ++row) {
      EXPECT_EQ(storage::mapped_id_at(*out, row), storage::mapped_id_at(base, row)) << row;
      EXPECT_EQ(storage::mapped_title_at(*out, row), storage::mapped_title_at(base, row)) << row;
      for (const char* key : {"age", "score", "name", "born", "ok", "n"})
        EXPECT_EQ(storage::mapped_get(*out, row, name_key(key)), storage::mapped_get(base, row, name_key(key)))
            << key << " of row " << row;
    }
    // Anything of its own beside the base: left to the other writers.
    if (type == "Person") {
      // Each refusal works on its own copy of s, so the set value and the added row are tested
      // apart.
      storage::ColumnStore set = s;
      ASSERT_TRUE(storage::column_store_set(set, 3, name_key("age"), Value(99)).ok());
      EXPECT_FALSE(*build_mapped_column_file(type, set));
      storage::ColumnStore grown = s;
      ASSERT_TRUE(storage::column_store_push_id(grown, Value(std::int64_t{30})).ok());
      // A row without property values still counts as an added row, so the store no longer equals
      // its base.
      ASSERT_TRUE(storage::column_store_push_row(grown, std::vector<storage::KeyValue>{}).ok());
      EXPECT_FALSE(*build_mapped_column_file(type, grown));
      // A base whose map is shorter than its regions is an internal fault.
      storage::MappedColumnStore cut = base;
      cut.file = storage::MappedFile::from_bytes(std::string(mapped.substr(0, mapped.size() - 5)));
      const auto refused =
          build_mapped_column_file(type, storage::column_store_over_mapped(make_cow<storage::MappedColumnStore>(cut)));
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind(), GraphErrorKind::Internal);
    }
  }
}

// Int64 ids beside uniqueid ones are written as one int64 id column, by
// either writer: the uniqueid ids widened.
TEST_F(ColumnMetadataFiles, IdsOfBothIntegerKindsMakeOneInt64Column) {
  DirGraph g = cm_column_graph();
  const CmPacked p = cm_packed_types(g).at("Code");
  const DecodedColumnSection decoded = decode_column_section(p.payload, p.desc, DecodeBudget{});
  const std::optional<BuiltColumnFile> first = build_type_column_file("Code", decoded, p.desc.row_count);
  ASSERT_TRUE(first);
  // Five ids of 4 bytes take 20 bytes. After the int64 id is added, the column holds six ids of 8
  // bytes, 48 in all, so the old ids have to be rewritten at the new width.
  ASSERT_EQ(first->meta.id_data.len, 5u * 4) << "the base's ids are uniqueid";
  const std::string base_path = platform::path_join(dir_, "code.bin");
  ASSERT_TRUE(write_column_file(base_path, first->pieces).ok());
  const storage::MappedColumnStore base =
      mapped_store_from_meta(first->meta, storage::MappedFile::open(base_path).value()).value();
  storage::ColumnStore s = storage::column_store_over_mapped(make_cow<storage::MappedColumnStore>(base));
  ASSERT_TRUE(storage::column_store_push_id(s, Value(std::int64_t{7})).ok());
  ASSERT_TRUE(storage::column_store_push_title(s, Value(std::int64_t{70})).ok());
  ASSERT_TRUE(storage::column_store_push_row(s, std::vector<storage::KeyValue>{{name_key("n"), Value(8)}}).ok());
  const auto made = build_appended_column_file("Code", s);
  ASSERT_TRUE(made.ok() && *made);
  EXPECT_EQ((*made)->meta.id_data.len, 6u * 8);
  const std::string path = platform::path_join(dir_, "code2.bin");
  ASSERT_TRUE(write_column_file(path, (*made)->pieces).ok());
  const auto out = mapped_store_from_meta((*made)->meta, storage::MappedFile::open(path).value());
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  for (std::uint32_t row = 0; row < 6; ++row)
    EXPECT_EQ(storage::mapped_id_at(*out, row), Value(std::int64_t{row == 5 ? 7 : row})) << row;
  EXPECT_EQ(storage::mapped_title_at(*out, 5), Value(std::int64_t{70}));
  EXPECT_EQ(storage::mapped_get(*out, 5, name_key("n")), Value(8));

  // Written from the rows: a section whose ids hold both kinds and a gap.
  DecodedColumnSection rows;
  // The negative id does not fit an unsigned 32-bit column, and the missing one still takes an
  // 8-byte slot: 3 * 8 = 24 bytes, with the gap marked in the null bytes.
  rows.ids = ColumnRows{Value(UniqueId{1}), Value(std::int64_t{-2}), std::nullopt};
  const std::optional<BuiltColumnFile> both = build_type_column_file("Code", rows, 3);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->meta.id_data.len, 3u * 8);
  std::string bytes;
  // Joins the pieces into one string so the regions can be read at their offsets. The ids come
  // first, at 0 and 8.
  for (const ColumnFilePiece& piece : both->pieces) bytes.append(piece.bytes);
  EXPECT_EQ(load_le<std::int64_t>(bytes.data()), 1);
  EXPECT_EQ(load_le<std::int64_t>(bytes.data() + 8), -2);
  EXPECT_EQ(bytes.substr(both->meta.id_nulls.offset, 3), std::string("\0\0\1", 3));
}

// Builds a tiny column file by hand so that single bytes can be wrong, and separates the text
// checks, which can be turned off, from the bounds checks, which can't.
TEST_F(ColumnMetadataFiles, StringColumnChecksAndTheirSkip) {
  // One string column of two rows whose first offset splits the snowman.
  ColumnTypeMeta t;
  t.type_name = "T";
  t.row_count = 2;
  // The literal is split in two because a hex escape takes as many hex digits as follow, and "a"
  // and "b" are hex digits too.
  const std::string data =
      "\xe2\x98\x83"
      "ab";
  std::string file = data;
  auto put_u64 = [&](std::uint64_t v) { file.append(reinterpret_cast<const char*>(&v), 8); };
  put_u64(1);
  put_u64(5);
  file += std::string(2, '\0');
  t.col_map = {{name_key("s").value, "string", 0}};
  // Text, end offsets and null bytes follow one another: 5 + 16 + 2 = 23 bytes, the whole file.
  // The first end is 1, inside the three-byte character.
  t.str_cols = {{{0, 5}, {5, 16}, {21, 2}}};
  auto mapped = storage::MappedFile::from_bytes(file);
  EXPECT_NE(cm_io_message(mapped_store_from_meta(t, mapped).error())
                .find("string column 'T.str_col[0]' is corrupt: offset at row 0 splits a UTF-8 code point"),
            std::string::npos);
  // With the text checks off the same file opens, since its regions still fit.
  EXPECT_TRUE(mapped_store_from_meta(t, mapped, false).ok());
  ::setenv("TESSEL_SKIP_UTF8_VALIDATION", "", 1);
  // The variable is looked up on each call: the answer is true while it is set and false again
  // once it is removed, so an early result is not kept.
  EXPECT_TRUE(skip_utf8_validation());
  ::unsetenv("TESSEL_SKIP_UTF8_VALIDATION");
  EXPECT_FALSE(skip_utf8_validation());

  // Regions past the file are refused with or without the text checks.
  ColumnTypeMeta longer = t;
  // The region now ends at 21 + 3 = 24, one byte past the 23 in the file.
  longer.str_cols[0].nulls = {21, 3};
  for (bool check : {true, false})
    EXPECT_EQ(cm_io_message(mapped_store_from_meta(longer, mapped, check).error()),
              "column file 'columns.bin' holds 23 bytes but the metadata for type 'T' needs 24");
  ColumnTypeMeta mixed = t;
  // The regions stay valid here; the tag alone makes the metadata unusable, because a mixed column
  // has no form in a column file.
  mixed.col_map[0].col_type_str = "mixed";
  EXPECT_EQ(cm_io_message(mapped_store_from_meta(mixed, mapped).error()),
            "column type tag 'mixed' is not one this version of tessel knows");
}

// Puts an unreadable sidecar between two good ones. Results must come back in the order of the
// items, and the failure must stay in its own slot without stopping its neighbours.
TEST_F(ColumnMetadataFiles, RawSidecarsDecodeSideBySideInItemOrder) {
  DirGraph g = cm_column_graph();
  std::map<std::string, CmPacked> packed = cm_packed_types(g);
  std::vector<RawSidecarItem> items;
  for (const std::string type : {"Odd", "Person", "Code"}) {
    const CmPacked& p = packed.at(type);
    std::string stored = encode_raw_column_sidecar(p.desc.row_count, std::vector<std::string_view>{p.payload}).value();
    // Replaces the good bytes with the retired version's marker and four zero bytes. That makes
    // the usual 12-byte length, so the marker and not the size causes the refusal.
    if (type == "Person") stored = zstd(std::string("TQZCOLv1") + std::string(4, '\0'));
    items.push_back(RawSidecarItem{type, put(fmt::format("columns/{}/columns.zst", type), stored)});
  }
  std::vector<Result<DecodedRawSidecar>> out = decode_raw_column_sidecars(items);
  ASSERT_EQ(out.size(), 3u);
  ASSERT_TRUE(out[0].ok()) << out[0].error().to_string();
  EXPECT_EQ(out[0]->rows, 6u);
  EXPECT_EQ(cm_io_message(out[1].error()),
            "Unsupported pre-0.14 bincode persistence: TQZCOLv1/raw column sidecar. This build reads Postcard "
            "persistence only. Open the artifact with tessel 0.13.4 and re-save or re-export it, then retry; "
            "alternatively rebuild it from the original source.");
  ASSERT_TRUE(out[2].ok());
  EXPECT_EQ(out[2]->rows, 5u);
  // The decoded section is the packed store's.
  const DecodedColumnSection direct = decode_column_section(packed.at("Odd").payload, packed.at("Odd").desc, {});
  ASSERT_EQ(out[0]->section.columns.size(), direct.columns.size());
  EXPECT_EQ(out[0]->section.columns[0].first, "tag");

  // Exactly 12 bytes: a row count and nothing packed; shorter: retired.
  const std::string short_one = put("columns/short/columns.zst", zstd("TQZCOLv2"));
  EXPECT_NE(cm_io_message(decode_raw_column_sidecars(std::vector<RawSidecarItem>{{"S", short_one}})[0].error())
                .find("TQZCOLv1/raw column sidecar"),
            std::string::npos);
}

}  // namespace
}  // namespace tessel::graph_file
