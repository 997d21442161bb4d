/*
 * Checks the grouped output builders from the Python side: each test builds C++ structs, binds the
 * converted object as `out` in the embedded interpreter and runs Python assertions over it. Key
 * order is checked through list(out) or list(out.items()), because comparing two dicts in Python
 * ignores order. Most calls pass {} for the references, an empty function that leaves values
 * unchanged.
 */
#include "datatypes/grouped_output.h"

#include <gtest/gtest.h>

#include "bridge/embedded_python.h"

namespace tessel::py {
namespace {

using testing::run_python;
using testing::set_main_attr;

// Keeps the entries in the order given, which the property comparisons in the tie-breaks depend
// on.
SharedPropMap props(std::vector<std::pair<std::string, Value>> entries) {
  auto map = std::make_shared<PropMap>();
  map->entries = std::move(entries);
  return map;
}

// Binds `object` as `out` and runs the assertions over it.
bool check(Ref object, const std::string& assertions) {
  // The assertions run only once the binding has succeeded, so they cannot pass against the `out`
  // of an earlier check.
  return set_main_attr("out", std::move(object)) && run_python(assertions);
}

// Covers both conditions for the dict form of a group: the caller asks for parent info and the
// group has a parent.
TEST(GroupedOutput, CollectedNodesAndGroups) {
  CollectedNode n{"Person", Value(1), Value("Ann"), props({{"age", Value(40)}})};
  NodeGroup rootless{std::nullopt, "Root", std::nullopt, false, {n}};
  NodeGroup parented{std::string("City"), "Oslo", Value(9), true, {n}};
  const std::string node = "{'type': 'Person', 'title': 'Ann', 'id': 1, 'age': 40}";
  EXPECT_TRUE(check(collected_node_to_py({}, n), "assert list(out.items()) == list(" + node + ".items())"));
  // Without parent info, or without a parent, a group is a plain list.
  EXPECT_TRUE(check(group_to_py({}, parented, false, false), "assert out == [" + node + "]"));
  // Parent info is requested, but has_parent is false, so the title "Root" is not used and the
  // plain list comes back.
  EXPECT_TRUE(check(group_to_py({}, rootless, true, true), "assert out == [" + node + "]"));
  EXPECT_TRUE(check(group_to_py({}, parented, true, true),
                    "assert list(out) == ['type', 'title', 'id', 'nodes'] and out['nodes'] == [" + node + "]"));
  // Without a type and an id those keys are missing altogether, and a group without nodes still
  // has its empty list.
  EXPECT_TRUE(check(group_to_py({}, NodeGroup{std::nullopt, "Oslo", std::nullopt, true, {}}, true, false),
                    "assert out == {'title': 'Oslo', 'children': []}"));
}

TEST(GroupedOutput, ValuesTakenFromTheGraphAreMaterialised) {
  // Replaces node references alone and returns nullopt for the rest, so one run shows both the
  // rewritten and the untouched path.
  const MaterializeRefs refs = [](const Value& v) -> std::optional<Value> {
    if (v.tag() == ValueTag::NodeRef) return Value("materialised");
    return std::nullopt;
  };
  CollectedNode n{"T", Value(NodeRef{3}), Value(NodeRef{3}), props({{"p", Value(NodeRef{3})}})};
  // The id is converted as it is; title and properties go through the rewrite.
  EXPECT_TRUE(check(collected_node_to_py(refs, n),
                    "assert out == {'type': 'T', 'title': 'materialised', 'id': 3, "
                    "'p': 'materialised'}"));
  // The 2 in the first row must not appear, because each row contributes just its front value.
  EXPECT_TRUE(check(first_values_to_py(refs, {{Value(NodeRef{1}), Value(2)}, {Value("b")}}),
                    "assert out == ['materialised', 'b']"));
  // The second group is empty and must stay as an empty list, so that positions still match the
  // groups.
  EXPECT_TRUE(check(group_values_to_py({}, {{Value(1), Value("x")}, {}}), "assert out == [[1, 'x'], []]"));
}

TEST(GroupedOutput, ParentInfoKeysInOrder) {
  EXPECT_TRUE(check(parent_info_to_py({Value("p1"), std::string("Doc"), 4, "Title"}),
                    "assert list(out.items()) == [('parent_id', 'p1'), ('parent_type', 'Doc'), ('parent_idx', 4), "
                    "('parent_title', 'Title')]"));
  // Unset fields must be absent, not None.
  EXPECT_TRUE(
      check(parent_info_to_py({std::nullopt, std::nullopt, std::nullopt, "T"}), "assert out == {'parent_title': 'T'}"));
}

// The tie-break settles who gets a suffix, but the dict is filled in input order. That is why
// 'Bob_2' with id 7 is listed before 'Bob' with id 5.
TEST(GroupedOutput, ConnectionsByType) {
  std::vector<ConnectionEntry> entries = {
      {"WORKS_AT", Value("Acme"), Value(20), props({}), std::nullopt},
      {"KNOWS", Value("Bob"), Value(7), props({{"since", Value(2020)}}), props({{"age", Value(30)}})},
      {"KNOWS", Value("Bob"), Value(5), props({}), std::nullopt},
      {"KNOWS", Value(12), Value(6), nullptr, std::nullopt},
  };
  // Types ascend; the Bob with the smaller id keeps the bare title although
  // it came second; a title that is not text is "Unknown"; an entry without
  // node properties has no such key.
  EXPECT_TRUE(check(connections_by_type_to_py({}, entries),
                    "assert list(out) == ['KNOWS', 'WORKS_AT']\n"
                    "assert list(out['KNOWS']) == ['Bob_2', 'Bob', 'Unknown']\n"
                    "assert out['KNOWS']['Bob_2'] == {'node_id': 7, 'connection_properties': {'since': 2020}, "
                    "'node_properties': {'age': 30}}\n"
                    "assert out['KNOWS']['Bob'] == {'node_id': 5, 'connection_properties': {}}\n"
                    "assert out['WORKS_AT']['Acme']['node_id'] == 20\n"));
  // Same id: the connection properties decide, then the node properties
  // (an entry without them first).
  std::vector<ConnectionEntry> same_id = {
      {"R", Value("N"), Value(1), props({{"w", Value(2)}}), std::nullopt},
      {"R", Value("N"), Value(1), props({{"w", Value(1)}}), props({})},
      {"R", Value("N"), Value(1), props({{"w", Value(1)}}), std::nullopt},
  };
  // The third entry ranks first (w is 1, no node properties) and stays 'N', the second follows as
  // 'N_2', and the first, with w at 2, becomes 'N_3'. Listed in input order this reads N_3, N_2,
  // N.
  EXPECT_TRUE(check(connections_by_type_to_py({}, same_id), "assert list(out['R']) == ['N_3', 'N_2', 'N']"));
}

// The first node is titled like a key that parent_info_to_py writes, so it has to take a suffix
// although no other node shares its title.
TEST(GroupedOutput, NodeRelationshipsKeepExistingKeys) {
  std::vector<SelectedNodeConnections> nodes = {
      {"Doc", Value(2), Value("parent_title"), {}, {}},
      {"Doc", Value(1), Value("Ann"), {}, {{"CITES", Value("Ann"), Value(2), nullptr, std::nullopt}}},
  };
  ASSERT_TRUE(set_main_attr("out", parent_info_to_py({std::nullopt, std::nullopt, std::nullopt, "P"})));
  // The builder changes the dict in place, so `out` in the interpreter shows the new entries
  // without being bound again.
  ASSERT_TRUE(node_relationships_to_py({}, nodes, testing::main_attr("out").get()));
  EXPECT_TRUE(
      run_python("assert list(out) == ['parent_title', 'parent_title_2', 'Ann']\n"
                 "assert out['parent_title'] == 'P'\n"
                 "assert out['parent_title_2'] == {'node_id': 2, 'type': 'Doc', 'incoming': {}, 'outgoing': {}}\n"
                 "assert out['Ann']['outgoing'] == {'CITES': {'Ann': {'node_id': 2, 'connection_properties': {}}}}\n"));
}

// Both results named Oslo collide: parent 2 ranks before parent 9, so the later one keeps the bare
// name and the earlier becomes 'Oslo_2'. The text value and the failed result both give None, the
// latter although its value is 1.
TEST(GroupedOutput, GroupResultLabelsAndValues) {
  std::vector<GroupResult> results = {
      {std::nullopt, 7, std::nullopt, Value(3), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, Value(1.5), std::nullopt},
      {std::string("Oslo"), 9, std::nullopt, Value(UniqueId{4}), std::nullopt},
      {std::string("Oslo"), 2, std::nullopt, Value("text"), std::nullopt},
      {std::string("bad"), std::nullopt, std::nullopt, Value(1), std::string("failed")},
  };
  EXPECT_TRUE(check(group_results_to_py(results),
                    "assert list(out.items()) == [('node_7', 3), ('result_1', 1.5), ('Oslo_2', 4), ('Oslo', None), "
                    "('bad', None)]"));
}

}  // namespace
}  // namespace tessel::py
