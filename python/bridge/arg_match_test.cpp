/*
 * Checks the matcher's exact refusal texts and the slots it reports, without an interpreter.
 * Constant specs describe functions and methods of different shapes, and run() gives each call a
 * fresh, all-false `filled` array and a slot vector. The tests then compare whole messages, or
 * expect nullopt together with the slots in keyword order.
 */
#include "bridge/arg_match.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace tessel::py {
namespace {

constexpr const char* kLoadPos[] = {"path"};
constexpr KeywordParam kLoadKw[] = {{"storage", false}, {"defer_index_rebuild", false}, {"max_load_mb", false}};
// Slots: path is 0, storage 1, defer_index_rebuild 2 and max_load_mb 3; only path is required.
constexpr ArgSpec kLoad{nullptr, "load", kLoadPos, 0, 1, kLoadKw};

constexpr const char* kGenPos[] = {"out", "persons", "knows_per", "seed", "zipf", "zipf_exp"};
// Two of the six positionals are required, which brings out the "from 2 to 6" wording.
constexpr ArgSpec kGraphgen{nullptr, "graphgen_to_dir", kGenPos, 0, 2, {}};

constexpr const char* kTsPos[] = {"node_type"};
constexpr KeywordParam kTsKw[] = {{"resolution", true}, {"channels", false}, {"units", false}, {"bin_type", false}};
constexpr ArgSpec kSetTimeseries{"KnowledgeGraph", "set_timeseries", kTsPos, 0, 1, kTsKw};

constexpr const char* kAddTsPos[] = {"node_type"};
constexpr KeywordParam kAddTsKw[] = {{"data", true},     {"fk", true},          {"time_key", true},
                                     {"channels", true}, {"resolution", false}, {"units", false}};
// Four keyword-only names are required, so a call that passes just fk leaves three missing and
// tests the list with commas.
constexpr ArgSpec kAddTimeseries{"KnowledgeGraph", "add_timeseries", kAddTsPos, 0, 1, kAddTsKw};

constexpr const char* kPolicyPos[] = {"policy"};
constexpr ArgSpec kPolicy{nullptr, "set_query_warning_policy", kPolicyPos, 0, 1, {}};

struct Call {
  const ArgSpec* spec;
  std::size_t positional;
  std::vector<std::string_view> keywords;
};

// The slots are copied out on a refusal too; entries from the misfit onwards are then still 0.
std::optional<std::string> run(const Call& c, std::vector<std::size_t>* slots_out = nullptr) {
  std::array<bool, kMaxArgSlots> filled{};
  std::vector<std::size_t> slots(c.keywords.size());
  auto r =
      match_arguments(*c.spec, c.positional, c.keywords, slots, std::span<bool>(filled.data(), c.spec->slot_count()));
  if (slots_out) *slots_out = slots;
  return r;
}

TEST(ArgMatch, RefusalMessages) {
  struct Case {
    Call call;
    const char* message;
  };
  // A keyword repeated in the call and a keyword that collides with a positional give the same
  // message: in both cases the slot is already filled when the keyword reaches it.
  const Case cases[] = {
      {{&kLoad, 0, {}}, "load() missing 1 required positional argument: 'path'"},
      {{&kGraphgen, 7, {}}, "graphgen_to_dir() takes from 2 to 6 positional arguments but 7 were given"},
      {{&kGraphgen, 0, {}}, "graphgen_to_dir() missing 2 required positional arguments: 'out' and 'persons'"},
      {{&kPolicy, 2, {}}, "set_query_warning_policy() takes 1 positional arguments but 2 were given"},
      {{&kLoad, 1, {"path"}}, "load() got multiple values for argument 'path'"},
      {{&kLoad, 1, {"storage", "storage"}}, "load() got multiple values for argument 'storage'"},
      {{&kLoad, 1, {"stroage"}}, "load() got an unexpected keyword argument 'stroage'"},
      {{&kSetTimeseries, 1, {}}, "KnowledgeGraph.set_timeseries() missing 1 required keyword argument: 'resolution'"},
      {{&kAddTimeseries, 1, {"fk"}},
       "KnowledgeGraph.add_timeseries() missing 3 required keyword arguments: 'data', 'time_key', and 'channels'"},
      // Missing positional parameters are reported before missing keyword-only ones.
      {{&kAddTimeseries, 0, {}}, "KnowledgeGraph.add_timeseries() missing 1 required positional argument: 'node_type'"},
  };
  for (const auto& c : cases) {
    auto r = run(c.call);
    // This must be an ASSERT, because the next check dereferences the result.
    ASSERT_TRUE(r.has_value()) << c.message;
    EXPECT_EQ(*r, c.message);
  }
}

TEST(ArgMatch, SingularVerbForOneGivenArgument) {
  // Zero required equals zero declared, so the single-number wording applies.
  constexpr ArgSpec no_params{nullptr, "f", {}, 0, 0, {}};
  EXPECT_EQ(run({&no_params, 1, {}}), "f() takes 0 positional arguments but 1 was given");
}

TEST(ArgMatch, KeywordsFillTheirSlots) {
  std::vector<std::size_t> slots;
  // The positional fills out at slot 0; seed and persons are entries 3 and 1 of the positional
  // names.
  EXPECT_EQ(run({&kGraphgen, 1, {"seed", "persons"}}, &slots), std::nullopt);
  EXPECT_EQ(slots, (std::vector<std::size_t>{3, 1}));
  // max_load_mb is keyword-only entry 2 after one positional, so its slot is 1 + 2 = 3. Passing
  // path by keyword satisfies the required positional.
  EXPECT_EQ(run({&kLoad, 0, {"max_load_mb", "path"}}, &slots), std::nullopt);
  EXPECT_EQ(slots, (std::vector<std::size_t>{3, 0}));
  EXPECT_EQ(run({&kSetTimeseries, 1, {"resolution"}}, &slots), std::nullopt);
  EXPECT_EQ(slots, (std::vector<std::size_t>{1}));
}

TEST(ArgMatch, NameLists) {
  std::vector<std::string_view> one{"a"}, two{"a", "b"}, four{"a", "b", "c", "d"};
  EXPECT_EQ(quoted_name_list(one), "'a'");
  EXPECT_EQ(quoted_name_list(two), "'a' and 'b'");
  EXPECT_EQ(quoted_name_list(four), "'a', 'b', 'c', and 'd'");
}

}  // namespace
}  // namespace tessel::py
