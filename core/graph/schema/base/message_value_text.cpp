/*
 * Branches on the value's tag: timestamps are formatted by pattern, and everything else goes to
 * the general display function.
 */
#include "graph/schema/base/message_value_text.h"

#include "datatypes/value_text.h"

namespace tessel {

std::string value_message_text(const Value& v) {
  if (v.tag() == ValueTag::Timestamp) {
    std::string out;
    append_timestamp_pattern(out, std::get<Timestamp>(v.data()), kDisplayTimestampPattern);
    return out;
  }
  return value_display_string(v);
}

}  // namespace tessel
