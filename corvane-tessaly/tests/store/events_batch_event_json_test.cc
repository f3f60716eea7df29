/*
 * Pins down the JSON form of an event record, in which member order and omission are part of the
 * contract. A record is written as text or turned into a JSON value, and the reader is checked for
 * how strictly it matches member names.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/store/events/event_json.h"

namespace corvane::tessaly {
namespace event_json_tests {

// Joins the names in the object's own iteration order, so the result shows the order in which
// members are held. The value must be an object, because the pointer is not checked.
std::string member_names(const json::Value& value) {
  std::string names;
  for (const auto& [key, member] : *value.if_object()) names += (names.empty() ? "" : ",") + key;
  return names;
}

TEST(CanonicalEventJson, MemberOrderAndOmission) {
  EventRecord minimal;
  minimal.seq = 1;
  minimal.source = "s";
  minimal.kind = "k";
  // Unset optional members are left out, but an unset payload is still written as null.
  EXPECT_EQ(write_event_record(minimal), R"({"seq":1,"source":"s","kind":"k","payload":null})");

  EventRecord full = minimal;
  full.identity.run_id = "r";
  full.session_id = "sess";
  full.timestamp = "2024-01-01T00:00:00Z";
  // The payload members arrive as b before a and d before c, so the sorted output below cannot
  // come from copying the input order.
  auto payload = read_event_record(R"({"seq":0,"source":"x","kind":"y","payload":{"b":{"d":1,"c":2},"a":0}})");
  ASSERT_TRUE(payload);
  full.payload = payload->payload;
  EXPECT_EQ(write_event_record(full),
            R"({"run_id":"r","seq":1,"source":"s","kind":"k","timestamp":"2024-01-01T00:00:00Z","session_id":"sess",)"
            R"("payload":{"a":0,"b":{"c":2,"d":1}}})");
  auto value = event_record_json_value(full);
  ASSERT_TRUE(value) << value.error().to_string();
  // Top-level members are sorted by name in the JSON value, whereas the text above keeps a fixed
  // order that starts with run_id and ends with payload.
  EXPECT_EQ(member_names(*value), "kind,payload,run_id,seq,session_id,source,timestamp");
}

TEST(CanonicalEventJson, MemberNamesAreCaseSensitive) {
  // "SEQ" is not the seq member: it goes to the identity reader, which ignores it.
  auto without_seq = read_event_record(R"({"SEQ":1,"source":"s","kind":"k","payload":null})");
  ASSERT_FALSE(without_seq);
  // Column 48 is the closing brace: a missing member is known only once the whole object has been
  // read.
  EXPECT_EQ(without_seq.error().message(), "missing field `seq` at line 1 column 48");
  auto both = read_event_record(R"({"SEQ":9,"seq":1,"source":"s","kind":"k","payload":null})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->seq, 1u);
}

}  // namespace event_json_tests
}  // namespace corvane::tessaly
