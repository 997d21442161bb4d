// The parameter map of one query call: name (without '$') -> value.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "datatypes/value.h"
#include "graph/storage/cow_ref.h"

namespace tessel::cypher {

using ParamMap = absl::flat_hash_map<std::string, Value>;

// One query's parameters, shared by every context of the run: a copy shares
// the map (a write clause builds a context per row, and a parameter can hold
// a list of a million rows), and a writer copies it only while it is shared.
class SharedParams {
 public:
  SharedParams() = default;
  SharedParams(ParamMap map) : map_(CowRef<ParamMap>::make(std::move(map))) {}  // NOLINT: converts
  SharedParams& operator=(ParamMap map) {
    map_ = CowRef<ParamMap>::make(std::move(map));
    return *this;
  }

  const ParamMap& map() const { return map_ ? *map_ : empty_map(); }
  template <class Key>
  ParamMap::const_iterator find(const Key& name) const {
    return map().find(name);
  }
  ParamMap::const_iterator begin() const { return map().begin(); }
  ParamMap::const_iterator end() const { return map().end(); }
  std::size_t size() const { return map().size(); }
  bool empty() const { return map().empty(); }

  Value& operator[](const std::string& name) { return mutable_map()[name]; }
  template <class... Args>
  auto emplace(Args&&... args) {
    return mutable_map().emplace(std::forward<Args>(args)...);
  }

 private:
  static const ParamMap& empty_map() {
    static const ParamMap empty;
    return empty;
  }
  ParamMap& mutable_map() {
    if (!map_) map_ = CowRef<ParamMap>::make();
    return map_.make_mut();
  }
  CowRef<ParamMap> map_;
};

}  // namespace tessel::cypher
