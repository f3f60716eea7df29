// Control objects of the stores the `list` tests lay out: a committed
// Storyline CURRENT and a canonical event manifest with one segment.
#pragma once

namespace corvane::tessaly_cli::list_test {

inline constexpr const char* kCurrent =
    R"({"schema_version":1,"generation":"gen-0001","parent_generation":null,"table_generation":"gen-0001",)"
    R"("runs_version":1,"steps_version":1,"tool_calls_version":1,"objects_version":1,"projection":null})";
inline constexpr const char* kEventManifest =
    R"({"revision":3,"fact_version":2,"fact_rows":10,"active_writer":{"epoch":1,"writer_id":"w"},)"
    R"("segments":[{"id":"s1","version":1,"rows":10,"level":0,"sealed":true}]})";

}  // namespace corvane::tessaly_cli::list_test
