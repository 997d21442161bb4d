/*
 * Exercises the on-disk cache of agent results in a scratch directory, from the first lock and its
 * permissions through sweeping, eviction and publication to storing an oversized answer and paging
 * it back. The fixture starts each test without a cache directory, so a test either calls
 * open_cache first or leaves it to the retaining functions to create the layout. Statuses are
 * turned into text, so that success and exact refusals compare in the same way. The later tests
 * inject clock and random bytes, which makes handles, expiry and collisions predictable.
 */
#include "cli/agent_response/retained_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "cli/agent_response/presentation.h"
#include "cli/agent_response/retention.h"
#include "rivet/response_budget/json_measure.h"

namespace tessel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sixteen random bytes of 0x11 print as 32 times '1', so handle_of('1') is also the handle that a
// draw of 0x11 produces; the retention tests rely on that.
std::string handle_of(char digit) { return "tqr_" + std::string(32, digit); }

// An empty status is success and a filled one carries the error, which is why ASSERT_FALSE means
// "it worked" throughout these tests.
std::string error_text(const CliStatus& status) { return status ? status->text() : std::string("<success>"); }

class RetainedCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the path, so it is wiped before each test as well as after.
    root_ = fs::path(testing::TempDir()) / ("tessel_agent_cache_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // The level "a" is missing too, so the first lock has to create a parent, whose mode
    // FirstLockCreatesPrivateLayout checks.
    dir_ = root_ / "a" / "cache";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Creates the layout under the lock, as a first use does.
  void open_cache() {
    // The lock ends with this helper. Tests then call functions that expect it to be held, relying
    // on being the only user of their directory. A failing ASSERT leaves only the helper, not the
    // calling test.
    CacheLock lock;
    ASSERT_FALSE(lock_cache(dir_, lock)) << "lock";
  }
  // The stream is a temporary, so the text is flushed and the file closed before the mode is set.
  // The explicit chmod makes the mode independent of the umask; an entry left readable by group or
  // others would be refused for that alone.
  void write_file(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    { std::ofstream(path, std::ios::binary) << text; }
    ::chmod(path.c_str(), mode);
  }
  // A valid entry file of that handle.
  void write_entry(const std::string& handle, std::uint64_t created, std::uint64_t sequence,
                   const json& envelope = json{{"rows", json::array()}}) {
    // File name and record carry the same handle, since read_entry refuses a mismatch; tests that
    // want one call write_file. Creation time and sequence are separate arguments because the
    // first decides expiry and the second eviction order.
    write_file(entry_path(dir_, handle),
               encode_retained_record(RetainedRecord{1, handle, "ns", created, sequence, envelope}));
  }
  std::vector<std::string> entry_names() {
    std::vector<std::string> names;
    // Iteration includes names starting with a dot, so leftover temporaries would show up. Its
    // order is unspecified, hence the sort before comparing.
    for (const auto& item : fs::directory_iterator(dir_ / "entries")) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(RetainedCacheTest, FirstLockCreatesPrivateLayout) {
  open_cache();
  for (const fs::path& p : {dir_, dir_ / "entries", dir_ / "lock", root_ / "a"}) {
    struct stat st {};
    // lstat judges the object itself, where stat would report the target of a link.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // The mask 077 covers the bits of group and others only; the owner's bits may differ between
    // directories and the lock file.
    EXPECT_EQ(st.st_mode & 077, 0u) << p;
  }
}

TEST_F(RetainedCacheTest, UnsafeLocationsAreRefused) {
  open_cache();
  ::chmod(dir_.c_str(), 0755);
  CacheLock lock;
  EXPECT_EQ(error_text(lock_cache(dir_, lock)), "cache path is accessible by another user: " + dir_.string());
  ::chmod(dir_.c_str(), 0700);

  // The directory has its private mode back by now, so the link itself is the only reason left to
  // refuse.
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(dir_, link);
  EXPECT_EQ(error_text(lock_cache(link, lock)), "refusing unsafe cache directory " + link.string());

  // The cache directory and "entries" still pass their checks here, so the attempt gets as far as
  // the lock and finds a directory in its place.
  fs::remove(dir_ / "lock");
  fs::create_directory(dir_ / "lock");
  EXPECT_EQ(error_text(lock_cache(dir_, lock)), "refusing unsafe cache lock " + (dir_ / "lock").string());
}

TEST_F(RetainedCacheTest, HandlesAndRecords) {
  EXPECT_FALSE(validate_handle(handle_of('a')));
  // Each text breaks one rule: upper-case digits, one digit short, one digit too many, a wrong
  // prefix, and nothing at all.
  for (const std::string bad : {"tqr_" + std::string(32, 'A'), "tqr_" + std::string(31, 'a'),
                                "tqr_" + std::string(33, 'a'), "tqs_" + std::string(32, 'a'), std::string()}) {
    EXPECT_EQ(error_text(validate_handle(bad)), "invalid result handle") << bad;
  }
  // The envelope is given with "z" before "a" but expected the other way round: JSON objects keep
  // their names sorted, so equal envelopes encode to equal bytes.
  const RetainedRecord record{1, handle_of('b'), "/g.tqz", 7, 9, json{{"z", 1}, {"a", {1, 2}}}};
  const std::string text = encode_retained_record(record);
  EXPECT_EQ(text, R"({"format_version":1,"handle":"tqr_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","namespace":"/g.tqz",)"
                  R"("created_at_unix_seconds":7,"creation_sequence":9,"envelope":{"a":[1,2],"z":1}})");
  // White space around the record is accepted, unlike the trailing "x" at the end of this test.
  auto back = decode_retained_record(" \n" + text + "\n");
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->envelope, record.envelope);
  EXPECT_EQ(back->creation_sequence, 9u);

  // Unknown members are ignored; repeats, gaps and wrong types are not.
  std::string extra = text;
  // Position 1 is just behind the opening brace, so the inserted member comes first.
  extra.insert(1, R"("later":[1],)");
  EXPECT_TRUE(decode_retained_record(extra).ok());
  std::string repeated = text;
  // The inserted copy is met first, so the refusal falls on the record's own creation_sequence.
  repeated.insert(1, R"("creation_sequence":1,)");
  // Missing members are checked in record order, so "handle" is named although four more are
  // absent. 1.0 counts as a float, not as an integer. "[1]" is valid JSON and fails only after the
  // parse, while 600 brackets already stop at level 513.
  const std::pair<std::string, std::string> refused[] = {
      {repeated, "repeated member creation_sequence"},
      {R"({"format_version":1})", "missing member handle"},
      {R"({"format_version":1.0,"handle":"h","namespace":"n","created_at_unix_seconds":1,)"
       R"("creation_sequence":1,"envelope":1})",
       "format_version must be an unsigned 8-bit integer"},
      {R"({"format_version":1,"handle":"h","namespace":"n","created_at_unix_seconds":-1,)"
       R"("creation_sequence":1,"envelope":1})",
       "created_at_unix_seconds must be an unsigned 64-bit integer"},
      {"[1]", "a retained record must be a JSON object"},
      {std::string(600, '[') + std::string(600, ']'), "nesting deeper than 512 levels"},
  };
  for (const auto& [input, message] : refused) {
    auto decoded = decode_retained_record(input);
    ASSERT_FALSE(decoded.ok()) << input;
    EXPECT_EQ(decoded.message(), message);
  }
  EXPECT_FALSE(decode_retained_record(text + "x").ok());
}

TEST_F(RetainedCacheTest, SweepDeletesJunkExpiredAndUnreadable) {
  open_cache();
  const fs::path entries = dir_ / "entries";
  // With a lifetime of 600 seconds, age 600 is expired and age 599 is not. The entry 50 seconds
  // ahead shows that its age must not be an unsigned difference, which would wrap to a huge
  // number.
  const std::uint64_t now = 10000;
  write_entry(handle_of('1'), now - 600, 1);  // exactly expired
  write_entry(handle_of('2'), now - 599, 2);  // stays
  write_entry(handle_of('3'), now + 50, 3);   // from the future: age 0, stays
  write_file(entries / "notes.txt", "x");
  write_file(entries / ".json", "x");
  write_file(entries / (".x" + std::string(kTempMarker) + "1"), "x");
  // Valid JSON under a valid entry name, but every member is missing.
  write_file(entries / (handle_of('4') + ".json"), "{}");
  // An entry moved to another handle's name, one of a newer format, one open to others.
  write_file(entries / (handle_of('5') + ".json"),
             encode_retained_record(RetainedRecord{1, handle_of('6'), "ns", now, 5, 1}));
  // Version 2 fits in eight bits, so decoding accepts it; the version itself has to be checked by
  // the reader of the entry.
  write_file(entries / (handle_of('7') + ".json"),
             encode_retained_record(RetainedRecord{2, handle_of('7'), "ns", now, 6, 1}));
  write_entry(handle_of('8'), now, 7);
  ::chmod(entry_path(dir_, handle_of('8')).c_str(), 0644);
  // Both entries are read before the sweep because it deletes them without reporting why; only a
  // direct read shows the two reasons.
  std::optional<RetainedRecord> record;
  EXPECT_EQ(error_text(read_entry(entry_path(dir_, handle_of('8')), record)),
            "cache path is accessible by another user: " + entry_path(dir_, handle_of('8')).string());
  EXPECT_EQ(error_text(read_entry(entry_path(dir_, handle_of('5')), record)),
            "invalid retained-result record " + entry_path(dir_, handle_of('5')).string());

  ASSERT_FALSE(sweep_cache(RetainedResultCache{dir_}, now));
  EXPECT_EQ(entry_names(), (std::vector<std::string>{handle_of('2') + ".json", handle_of('3') + ".json"}));

  // A directory is not swept away like the other junk: the sweep stops with an error and leaves it
  // to the user.
  fs::create_directory(entries / "sub");
  EXPECT_EQ(error_text(sweep_cache(RetainedResultCache{dir_}, now)),
            "refusing unknown cache object " + (entries / "sub").string());
}

TEST_F(RetainedCacheTest, LimitsEvictLowestSequenceFirst) {
  open_cache();
  // Listed out of order; sequence, not name or listing, decides.
  for (int i = 0; i < 33; ++i) {
    // Names fall while sequences rise: i = 0 gives 1000 in hex with sequence 5, i = 32 gives 968
    // with sequence 37. Evicting by name would therefore remove the wrong end.
    std::string handle = "tqr_" + fmt::format("{:032x}", 1000 - i);
    write_entry(handle, 100, static_cast<std::uint64_t>(i + 5));
  }
  // The clock equals the creation time, so nothing expires and only the limit of 32 applies. Of 33
  // entries the one with sequence 5 goes.
  ASSERT_FALSE(sweep_cache(RetainedResultCache{dir_}, 100));
  EXPECT_EQ(entry_names().size(), 32u);
  EXPECT_FALSE(fs::exists(entry_path(dir_, "tqr_" + fmt::format("{:032x}", 1000))));

  RetainedResultCache small{dir_};
  small.max_bytes = 1000;
  // With nothing incoming this only trims what is there. Each entry left takes 161 bytes, so six
  // fit into 1000 (966 bytes) and a seventh would make 1127; sequences 32 to 37 stay.
  ASSERT_FALSE(enforce_cache_limits(small, 0, 0));
  std::uint64_t total = 0;
  for (const auto& item : fs::directory_iterator(dir_ / "entries")) total += fs::file_size(item.path());
  EXPECT_LE(total, 1000u);
  EXPECT_FALSE(fs::exists(entry_path(dir_, "tqr_" + fmt::format("{:032x}", 1000 - 5))));  // low ones went first
  EXPECT_TRUE(fs::exists(entry_path(dir_, "tqr_" + fmt::format("{:032x}", 1000 - 32))));

  // With no entry left to evict, the refusal must come from the incoming size alone.
  for (const auto& item : fs::directory_iterator(dir_ / "entries")) fs::remove(item.path());
  EXPECT_EQ(error_text(enforce_cache_limits(RetainedResultCache{dir_}, kCacheMaxBytes + 1, 1)),
            "cache limits cannot admit retained result");
  // An overflowing sum saturates instead of wrapping round to a small number.
  EXPECT_EQ(error_text(enforce_cache_limits(RetainedResultCache{dir_}, UINT64_MAX, 1)),
            "cache limits cannot admit retained result");
}

TEST_F(RetainedCacheTest, PublicationIsAtomicAndExclusive) {
  open_cache();
  const fs::path temp = temp_entry_path(dir_, handle_of('c'));
  // The process id in the name gives each process its own temporary for the same handle.
  EXPECT_EQ(temp.filename().string(), "." + handle_of('c') + ".tmp-" + std::to_string(::getpid()));
  ASSERT_FALSE(publish_atomically(temp, entry_path(dir_, handle_of('c')), "abc"));
  // The rename consumed the temporary; a copy would have left it behind.
  EXPECT_FALSE(fs::exists(temp));
  struct stat st {};
  ASSERT_EQ(::stat(entry_path(dir_, handle_of('c')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A temporary already there (another writer, or a link planted in its place) is never written through.
  fs::create_symlink(root_ / "target", temp);
  // Creating the temporary must fail when its name is taken, even by a dangling link. Following
  // the link would have created "target", which the next line rules out.
  EXPECT_TRUE(publish_atomically(temp, entry_path(dir_, handle_of('c')), "x"));
  EXPECT_FALSE(fs::exists(root_ / "target"));
  ASSERT_FALSE(remove_cache_object(temp));
  EXPECT_EQ(error_text(remove_entry_file(dir_ / "entries")),
            "refusing to remove non-regular cache entry " + (dir_ / "entries").string());
}

// Deterministic clock and random bytes: each draw repeats one byte value.
RetentionSources fixed_sources(std::uint64_t now, std::vector<unsigned char> draws) {
  // Shared pointers let copies of the callable advance one common position; otherwise a copy would
  // start the draws again.
  auto queue = std::make_shared<std::vector<unsigned char>>(std::move(draws));
  auto next = std::make_shared<std::size_t>(0);
  return RetentionSources{[now](std::uint64_t& out) -> CliStatus {
                            out = now;
                            return std::nullopt;
                          },
                          [queue, next](unsigned char(&out)[16]) -> CliStatus {
                            // Past its end the list repeats the last byte: {0x11, 0x22} gives
                            // 0x11, 0x22, 0x22 and so on. That is how a test makes every attempt
                            // collide. The list must not be empty, or size() - 1 wraps.
                            const unsigned char b = (*queue)[std::min(*next, queue->size() - 1)];
                            ++*next;
                            std::fill(std::begin(out), std::end(out), b);
                            return std::nullopt;
                          }};
}

// The row count steers the size: 3000 rows serialize to about 66,000 bytes, well above the default
// budget of 16384, while two rows stay far below it.
json big_envelope(std::size_t rows) {
  json r = json::array();
  for (std::size_t i = 0; i < rows; ++i) r.push_back(json::array({i, "row text " + std::to_string(i)}));
  return json{
      {"kind", "cypher_result"},
      {"navigation", {{"targets", json::array({{{"json_pointer", "/rows"}, {"offset", 0}, {"purpose", "p"}}})}}},
      {"representation", {{"text_kind", "agent_json"}}},
      {"rows", std::move(r)}};
}

TEST_F(RetainedCacheTest, RetentionSequencesHandlesAndCollisions) {
  std::string first, second;
  // No open_cache here: retaining creates the layout itself.
  ASSERT_FALSE(retain_in_cache(dir_, "ns", big_envelope(1), fixed_sources(500, {0x11}), first));
  EXPECT_EQ(first, handle_of('1'));
  // The first draw collides with the entry just stored; the second is taken.
  ASSERT_FALSE(retain_in_cache(dir_, "ns", big_envelope(1), fixed_sources(500, {0x11, 0x22}), second));
  EXPECT_EQ(second, handle_of('2'));
  std::optional<RetainedRecord> record;
  ASSERT_FALSE(read_entry(entry_path(dir_, second), record));
  // Both entries were stored at second 500, so only the sequence tells which is older.
  EXPECT_EQ(record->creation_sequence, 1u);
  EXPECT_EQ(record->envelope, big_envelope(1));

  std::string third;
  // 0x11 and 0x22 are both taken and 0x22 repeats, so the bounded number of attempts runs out.
  EXPECT_EQ(error_text(retain_in_cache(dir_, "ns", big_envelope(1), fixed_sources(500, {0x11, 0x22}), third)),
            "could not allocate a collision-free retained-result handle");
  // 0x33 would be free, which leaves the empty namespace as the only cause.
  EXPECT_EQ(error_text(retain_in_cache(dir_, "", big_envelope(1), fixed_sources(500, {0x33}), third)),
            "retained-result namespace must not be empty");
}

TEST_F(RetainedCacheTest, StoreAndBoundAnswers) {
  const rivet::ResponseOptions bounded;
  // Fits: the wrapped envelope, and the cache is not touched.
  const json small = big_envelope(2);
  EXPECT_EQ(store_and_bound(dir_, "ns", small, false, bounded), wrap_tool_result(small, false));
  // Full mode returns even a large result whole, without retaining it.
  EXPECT_EQ(store_and_bound(dir_, "ns", big_envelope(3000), false, {rivet::ResponseMode::Full, std::nullopt}),
            wrap_tool_result(big_envelope(3000), false));
  // Taking the lock would have created the directory, so its absence proves that neither call used
  // the cache.
  EXPECT_FALSE(fs::exists(dir_));

  // Too large and not retainable: the complete result with the note.
  const json refused = store_and_bound(dir_, "", big_envelope(3000), false, bounded);
  // A failure to retain must not lose data: the operation is not run again, so the caller gets
  // everything, over budget.
  EXPECT_EQ(refused["structuredContent"], big_envelope(3000));
  EXPECT_EQ(refused["retention"],
            (json{{"complete", true},
                  {"max_bytes", 16384},
                  {"retained", false},
                  {"warning",
                   "Result could not be retained: retained-result namespace must not be empty. The operation "
                   "succeeded and was not rerun."}}));

  const json preview = store_and_bound(dir_, "ns", big_envelope(3000), false, {rivet::ResponseMode::Bounded, 5000},
                                       fixed_sources(500, {0xab}));
  EXPECT_LE(rivet::json_serialized_len(preview), 5000u);
  std::string handle = "tqr_";
  for (int i = 0; i < 16; ++i) handle += "ab";
  EXPECT_EQ(preview_result_id(preview), handle);
  std::optional<RetainedRecord> record;
  ASSERT_FALSE(read_entry(entry_path(dir_, handle), record));
  EXPECT_EQ(record->envelope, big_envelope(3000));  // the envelope, not the wrapped result

  // The smallest budget cannot hold the seven commands: the preview says so and states its own size.
  json many = big_envelope(3000);
  json targets = json::array();
  // Each pointer is over 600 characters long, so seven of them alone come to more than 4200, above
  // the budget of 4096.
  for (int i = 0; i < 40; ++i)
    targets.push_back({{"json_pointer", "/rows/" + std::to_string(i) + "/" + std::string(600, 'x')}});
  many["navigation"]["observed_value_targets"] = targets;
  many["navigation"]["targets"] = targets;
  const json over =
      store_and_bound(dir_, "ns", many, false, {rivet::ResponseMode::Bounded, 4096}, fixed_sources(500, {0xcd}));
  ASSERT_TRUE(over.contains("retention"));
  // The stated size includes its own digits, so it has to be settled against the final text.
  EXPECT_EQ(over["retention"]["actual_bytes"], rivet::json_serialized_len(over));
  EXPECT_EQ(over["retention"]["complete"], false);
  // The text block is JSON inside a JSON string and needs a second parse. Of the 40 targets
  // offered, seven become commands.
  const json text = json::parse(over["content"][0]["text"].get<std::string>());
  EXPECT_EQ(text["response_budget"]["domain_commands"].size(), 7u);
}

TEST_F(RetainedCacheTest, ExpansionReadsPagesAndRefuses) {
  const json envelope = big_envelope(3000);
  const json preview = store_and_bound(dir_, "ns", envelope, false, {}, fixed_sources(1000, {0x01}));
  const std::string handle = *preview_result_id(preview);
  json answer;
  auto expand = [&](ExpandRequest request, std::uint64_t now = 1000) {
    // Clearing the answer keeps a refused request from passing with the result of the previous
    // one.
    answer = json();
    return error_text(expand_retained_result(dir_, request, answer, fixed_sources(now, {0x02})));
  };
  EXPECT_EQ(expand({handle, "/rows/0", 0, std::nullopt, true}), "<success>");
  EXPECT_EQ(answer, (json{{"content", {{{"text", "[0,\"row text 0\"]"}, {"type", "text"}}}}, {"isError", false}}));
  // The empty pointer selects the whole envelope, which comes back wrapped like the original
  // answer; a part, as above, comes as text only.
  EXPECT_EQ(expand({handle, "", 0, std::nullopt, true}), "<success>");
  EXPECT_EQ(answer, wrap_tool_result(envelope, false));
  EXPECT_EQ(expand({handle, "/rows", 0, std::nullopt, false}), "<success>");
  // The page may exceed the default budget by up to 4096 bytes here.
  EXPECT_LE(rivet::json_serialized_len(answer), 16384u + 4096u);
  EXPECT_EQ(preview_result_id(answer), handle);
  // Twice gives the same: nothing is consumed.
  const json page = answer;
  EXPECT_EQ(expand({handle, "/rows", 0, std::nullopt, false}), "<success>");
  EXPECT_EQ(answer, page);

  // Several requests are wrong twice and so fix the order of checks: max_bytes before the handle,
  // and the offset's range before the rule that full mode starts at 0. The last handle is well
  // formed but was never stored.
  const std::pair<ExpandRequest, std::string> refused[] = {
      {{"nope", "", 0, 4095, false}, "max_bytes must be at least 4096"},
      {{handle, "", 0, 5000, true}, "full mode cannot also specify max_bytes"},
      {{"nope", "", 0, std::nullopt, false}, "invalid result handle"},
      {{handle, "/nope", 0, std::nullopt, false}, "No value at that JSON Pointer"},
      {{handle, "/rows", 1, std::nullopt, true}, "full mode requires offset 0"},
      {{handle, "/rows", 3001, std::nullopt, true}, "offset is beyond the selected value"},
      {{handle_of('f'), "", 0, std::nullopt, false},
       "result unavailable (expired, evicted, corrupt, or unknown); the operation was not rerun"},
  };
  for (const auto& [request, message] : refused) EXPECT_EQ(expand(request), message) << request.handle;
  EXPECT_EQ(expand({handle, "/rows", 3000, std::nullopt, false}), "<success>");  // the end itself is a place

  // Expired entries are gone after the attempt.
  EXPECT_EQ(expand({handle, "", 0, std::nullopt, false}, 1600),
            "result unavailable (expired, evicted, corrupt, or unknown); the operation was not rerun");
  // Stored at 1000 and asked for at 1600, the entry has reached exactly its lifetime of 600
  // seconds.
  EXPECT_FALSE(fs::exists(entry_path(dir_, handle)));

  // An envelope small enough no longer needs paging.
  std::string small_handle;
  // Two rows fit the default budget, so a bounded request for the whole envelope has nothing to
  // page.
  ASSERT_FALSE(retain_in_cache(dir_, "ns", big_envelope(2), fixed_sources(1000, {0x03}), small_handle));
  EXPECT_EQ(expand({small_handle, "", 0, std::nullopt, false}), "retained result no longer requires expansion");
}

}  // namespace
}  // namespace tessel::cli
