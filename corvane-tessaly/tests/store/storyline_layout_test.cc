// Storyline root layout, generation names, helpers, and the CURRENT control
// transitions.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "corvane-tessaly/src/store/storyline/current_control.h"
#include "corvane-tessaly/src/store/storyline/layout.h"

namespace corvane::tessaly {
namespace {

TEST(StorylineLayout, RootNormalisation) {
  struct Case {
    const char* root;
    const char* normalized;
  };
  // The first case needs blanks trimmed before slashes, since the trailing spaces would otherwise
  // hide the three slashes. A root that is only a slash must survive the stripping.
  for (const Case& c : {Case{"  /data/root///  ", "/data/root"}, Case{"/", "/"}, Case{"s3://bucket/prefix/", "s3://bucket/prefix"},
                        Case{"memory://b/p//", "memory://b/p"}}) {
    // Adds the raw root to any failure in this pass of the loop.
    SCOPED_TRACE(c.root);
    auto normalized = normalize_storyline_root(c.root);
    ASSERT_TRUE(normalized) << normalized.error().to_string();
    EXPECT_EQ(*normalized, c.normalized);
  }
  // Three blanks trim to nothing, so this is refused as an empty root.
  auto blank = normalize_storyline_root("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Storyline Lance root must not be empty");
  // A bare scheme keeps its separator and is then judged by the location parser.
  EXPECT_FALSE(normalize_storyline_root("s3://"));
}

TEST(StorylineLayout, SchemesAndJoins) {
  // A path without a scheme counts as file, and both file spellings below count as local.
  EXPECT_EQ(storyline_root_scheme("/data"), "file");
  EXPECT_FALSE(is_remote_root("/data"));
  EXPECT_FALSE(is_remote_root("file:///x"));
  EXPECT_FALSE(is_remote_root("file+uring:///x"));
  EXPECT_TRUE(is_remote_root("s3://b/p"));
  // The join puts exactly one slash between parts, whichever side already brings one, and drops a
  // trailing slash. Slashes inside a part, as in a/b, are kept.
  EXPECT_EQ(join_storyline_path("s3://b/p", {"generations", "gen-1-2-3"}), "s3://b/p/generations/gen-1-2-3");
  EXPECT_EQ(join_storyline_path("/root/", {"/objects.lance"}), "/root/objects.lance");
  EXPECT_EQ(join_storyline_path("/r", {"a/b/"}), "/r/a/b");
  // The runs and tool_calls tables live under the generation directory, but the objects table sits
  // directly under the root, so its path does not change with the generation.
  const StorylineTablePaths paths = StorylineTablePaths::for_generation("s3://b/p", "gen-1-2-3");
  EXPECT_EQ(paths.runs_uri, "s3://b/p/generations/gen-1-2-3/runs.lance");
  EXPECT_EQ(paths.tool_calls_uri, "s3://b/p/generations/gen-1-2-3/tool_calls.lance");
  EXPECT_EQ(paths.objects_uri, "s3://b/p/objects.lance");
  // The key is relative: it starts at generations and leaves the root out.
  EXPECT_EQ(storyline_generation_key("gen-1-2-3"), "generations/gen-1-2-3");
}

TEST(StorylineLayout, GenerationNames) {
  // A set drops duplicates, so a size of 100 after 100 inserts shows that no name came up twice.
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) names.insert(new_storyline_generation_name());
  EXPECT_EQ(names.size(), 100u);
  for (const std::string& name : names) {
    EXPECT_TRUE(validate_storyline_generation_name(name));
    EXPECT_TRUE(storyline_generation_created_at(name).has_value()) << name;
  }
  // The creation time is the first number of the name, here 5. An empty optional would also fail
  // this comparison.
  EXPECT_TRUE(storyline_generation_created_at("gen-5-7-9") == Uint128(5));
  // A creation time is read only from the prefix and exactly three numbers. Two or four numbers, a
  // letter or another prefix give no value, and neither does the eleven-digit middle number, which
  // is more than 32 bits can hold.
  for (const char* shapeless : {"gen-5-7", "gen-5-7-9-1", "gen-5-99999999999-9", "gen-x-1-2", "g-1-2-3"}) {
    EXPECT_FALSE(storyline_generation_created_at(shapeless).has_value()) << shapeless;
  }
  // A generation name becomes one path component, so dot names and both kinds of slash are
  // refused. The last entry holds a single backslash once the C++ escape is read.
  for (const char* invalid : {".", "..", "", "gen", "a/gen-1", "g-1", "gen-1\\2"}) {
    auto checked = validate_storyline_generation_name(invalid);
    ASSERT_FALSE(checked) << invalid;
    EXPECT_EQ(checked.error().message(), fmt::format("invalid Storyline generation name '{}'", invalid));
  }
  // Validation is looser than reading the time: the prefix alone is enough, so a valid name need
  // not carry a creation time.
  EXPECT_TRUE(validate_storyline_generation_name("gen-"));
  EXPECT_TRUE(validate_storyline_generation_name("gen-anything"));
}

TEST(StorylineLayout, InListsCatalogueAndCleanup) {
  // The names come out sorted, and the quote inside a'x is doubled so that it does not end the SQL
  // string.
  EXPECT_EQ(document_id_in_list({"b", "a'x"}), "document_id IN ('a''x', 'b')");
  EXPECT_EQ(storyline_content_column_names(0).back(), "unknown_fields");
  EXPECT_EQ(storyline_content_column_names(0).size(), 10u);
  EXPECT_EQ(storyline_content_column_names(2), (std::vector<std::string>{"arguments", "result", "results"}));
  // A cleanup failure turns a successful result into an error, so the value 1 is lost.
  auto merged = merge_cleanup_failures(Result<int>(1), {"x"});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "Storyline cleanup also failed: x");
  // When the operation had already failed, its error stays innermost and the joined cleanup
  // messages go in front as context.
  auto wrapped = merge_cleanup_failures(Result<int>(fail("boom")), {"x", "y"});
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().to_string(), "Storyline cleanup also failed: x; y: boom");
  EXPECT_EQ(*merge_cleanup_failures(Result<int>(3), {}), 3);
  // An empty optional stands for output that was not created, and the helper turns it into an
  // error.
  auto missing = expect_storyline_publication_output(std::optional<int>());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "non-create Storyline publication reported nonempty output");
}

TEST(StorylineLayout, TransientFailuresAreJudgedWithoutLocations) {
  struct Case {
    Error error;
    bool transient;
  };
  // Digits that look like a status must not count inside longer text: 15030 contains 503, and the
  // long generation number contains 429. The batch value is exactly 429, yet it belongs to a
  // key=value word. The rate_limited case is transient although its text has no status number.
  const std::vector<Case> cases = {
      {Error("HTTP 503 Slow Down").context("open Lance dataset s3://b/p/runs.lance"), true},
      {Error("request timed out"), true},
      {Error(Detail::rate_limited, "too many"), true},
      // Names that carry markers never make a permanent failure transient.
      {Error(Detail::not_found, "not found").context("open Storyline Lance table s3://b/gen-1-503-404-429/runs.lance"),
       false},
      {Error("Dataset at path /data/connect/timeout/runs.lance was not found"), false},
      {Error("invalid Storyline generation name 'gen-503'"), false},
      // Names and numbers inside key=value words and counts are no status codes either.
      {Error("Storyline append conflict: Dataset changed")
           .context("append failed (committed_before=13, batch=1, expected_generation=gen-1797489542906770789-6519-113, "
                    "root=/tmp/tessaly-store-x)"),
       false},
      {Error("duplicate id").context("import failed (batch=429, committed_before=15030)"), false},
      {Error("upstream said 429 Too Many Requests"), true},
      {Error("HTTP 503"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_transient_store_error(c.error), c.transient) << c.error.to_string();
  }
  // The chain is lowercased and runs from the outermost context to the root cause.
  EXPECT_EQ(error_chain_text(Error("Root CAUSE").context("Outer")), "outer | root cause");
}

// ---- CURRENT control -------------------------------------------------------

StorylineSnapshotPointer pointer(const std::string& generation) {
  // Builds a committed pointer whose two generation fields agree, with the three table versions at
  // 1. Other fields keep their defaults.
  StorylineSnapshotPointer p;
  p.schema_version = 1;
  p.generation = generation;
  p.table_generation = generation;
  p.runs_version = 1;
  p.steps_version = 1;
  p.tool_calls_version = 1;
  return p;
}

TEST(StorylineCurrentControl, DecodeValidateAndSerialize) {
  // This JSON is a bare pointer with no control fields around it. Decoding wraps it in a control
  // at revision 0 without a lease, and serializing then writes the wrapped form.
  auto bare = decode_storyline_current(R"({"schema_version":1,"generation":"gen-1","table_generation":"gen-1",
      "runs_version":1,"steps_version":2,"tool_calls_version":3,"objects_version":0})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->revision, 0u);
  EXPECT_FALSE(bare->lease);
  EXPECT_TRUE(storyline_current_control_serialize(*bare).starts_with(R"({"control_version":1,"revision":0,)"));

  StorylineCurrentControl v2;
  v2.control_version = 2;
  EXPECT_EQ(validate_storyline_current(v2).error().message(), "unsupported Storyline CURRENT control_version 2; expected 1");

  StorylineCurrentControl leased;
  // The lease names gen-1 as its base, but this control has nothing committed, so the two
  // disagree. Clearing the base below makes both empty, which is valid.
  leased.lease = StorylineWriterLease{1, "w", 10, 20, std::string("gen-1")};
  EXPECT_EQ(validate_storyline_current(leased).error().message(),
            "Storyline writer lease base generation does not match committed generation");
  leased.lease->base_generation.reset();
  EXPECT_TRUE(validate_storyline_current(leased));
  // Expiry now equals the issue time of 10. It has to be strictly later.
  leased.lease->expires_at_unix_ms = 10;
  EXPECT_EQ(validate_storyline_current(leased).error().message(), "Storyline writer lease expiry must follow issuance");
  // Restores a valid expiry, so the blank owner is the only thing left to fail.
  leased.lease->expires_at_unix_ms = 20;
  leased.lease->owner_id = "  ";
  EXPECT_EQ(validate_storyline_current(leased).error().message(), "Storyline writer lease owner must not be empty");
}

TEST(StorylineCurrentControl, LeaseTransitions) {
  StorylineCurrentControl control;
  control.revision = 7;
  control.committed = pointer("gen-1");
  // The epoch is the new revision, 7 + 1 = 8, and the expiry is 1000 + 60000 = 61000. The owner is
  // stored with its blanks.
  auto acquired = control_acquire_lease(control, " w ", 1000, 60000);
  ASSERT_TRUE(acquired);
  // This refers into acquired, which must stay alive, as won.control is the starting state for
  // most checks below.
  auto& won = std::get<LeaseAcquired>(*acquired);
  EXPECT_EQ(won.lease.epoch, 8u);
  EXPECT_EQ(won.control.revision, 8u);
  EXPECT_EQ(won.lease.owner_id, " w ");
  EXPECT_EQ(won.lease.base_generation, "gen-1");
  EXPECT_FALSE(won.takeover);
  EXPECT_EQ(control.revision, 7u);  // the input is untouched

  // Two layers come back: the outer one reports errors, and an empty inner one means the renewal
  // was refused. Renewal raises the revision but keeps the epoch, so the holder's epoch stays
  // good. The new expiry counts from now, 2000 + 60000, not from the old expiry.
  auto renewed = control_renew_lease(won.control, " w ", 8, 2000, 60000);
  ASSERT_TRUE(renewed && *renewed);
  EXPECT_EQ((*renewed)->revision, 9u);
  EXPECT_EQ((*renewed)->lease->epoch, 8u);
  EXPECT_EQ((*renewed)->lease->expires_at_unix_ms, 62000u);
  EXPECT_FALSE(*control_renew_lease(won.control, " w ", 8, 61000, 60000));  // exactly at expiry
  EXPECT_FALSE(*control_renew_lease(won.control, " w ", 9, 2000, 60000));   // wrong epoch
  EXPECT_FALSE(*control_renew_lease(won.control, "w", 8, 2000, 60000));     // owner is compared exactly

  // Held until expiry, taken over at expiry.
  EXPECT_TRUE(std::holds_alternative<LeaseHeld>(*control_acquire_lease(won.control, "x", 60999, 60000)));
  auto taken = control_acquire_lease(won.control, "x", 61000, 60000);
  ASSERT_TRUE(taken && std::holds_alternative<LeaseAcquired>(*taken));
  EXPECT_TRUE(std::get<LeaseAcquired>(*taken).takeover);

  // Release works on a lapsed lease; commit under it does not.
  EXPECT_TRUE(*control_release_lease(won.control, " w ", 8));
  EXPECT_FALSE(*control_commit_under_lease(won.control, " w ", 8, 61000, pointer("gen-2"), false));
  // The final true keeps the lease through the commit. Its base has to move to gen-2 with the
  // committed pointer, or validation would reject the pair.
  auto kept = control_commit_under_lease(won.control, " w ", 8, 5000, pointer("gen-2"), true);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->lease->base_generation, "gen-2");
  EXPECT_TRUE(lease_owned_by(**kept, " w ", 8));

  // The expected generation matches here, but a lease is present, so the commit is refused. The
  // next two calls use the control without a lease, where the expected generation alone decides.
  EXPECT_FALSE(*control_commit_without_lease(won.control, std::string("gen-1"), pointer("gen-2")));
  EXPECT_FALSE(*control_commit_without_lease(control, std::string("gen-0"), pointer("gen-2")));
  EXPECT_TRUE(*control_commit_without_lease(control, std::string("gen-1"), pointer("gen-2")));

  EXPECT_EQ(control_acquire_lease(control, "  ", 1, 1).error().message(), "writer lease owner must not be empty");
  EXPECT_EQ(control_acquire_lease(control, "w", 1, 0).error().message(), "writer lease TTL must be positive");
  // 5 plus the largest 64-bit value would wrap round to 4, a time already past, so the sum stops
  // at the maximum.
  auto saturated = control_acquire_lease(control, "w", 5, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<LeaseAcquired>(*saturated).lease.expires_at_unix_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(StorylineCurrentControl, RevisionOverflowAndDisplay) {
  StorylineCurrentControl control;
  // The next revision would wrap to 0. Transitions that raise it report an error instead.
  control.revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(control_acquire_lease(control, "w", 1, 10).error().message(), "Storyline CURRENT revision overflow");
  // Nothing is committed and none is expected, so the generation check passes and the overflow is
  // what fails.
  EXPECT_EQ(control_commit_without_lease(control, std::nullopt, pointer("gen-1")).error().message(),
            "Storyline CURRENT revision overflow");
  // There is no lease to release, so the call gives an empty result and not the overflow error,
  // even at the last revision.
  EXPECT_FALSE(*control_release_lease(control, "w", 1));  // refused stays refused
  StorylineWriterLease lease{3, "w", 100, 500, std::nullopt};
  // At time 200 the lease has 500 - 200 = 300 ms left. At 900 it has lapsed, and the remainder
  // shows as 0 where an unsigned subtraction would wrap.
  EXPECT_EQ(describe_writer_lease(lease, 200),
            "owner=w epoch=3 base_generation=<none> expires_in_ms=300 issued_at_unix_ms=100");
  EXPECT_EQ(describe_writer_lease(lease, 900),
            "owner=w epoch=3 base_generation=<none> expires_in_ms=0 issued_at_unix_ms=100");
  StorylineCurrentControl empty;
  EXPECT_EQ(describe_storyline_current(empty, 0), "revision=0 committed=<none> lease=<none>");
}

}  // namespace
}  // namespace corvane::tessaly
