/*
 * Checks the TOML manifest reader and writer against each other and pins the reader's error texts.
 * Manifests already in the writer's layout must survive a read and a write byte for byte, while
 * unknown keys are read past and disappear on writing. Most error cases are matched by prefix
 * through one helper, and the last test builds its manifest in memory because the count is too
 * large for TOML.
 */
#include <gtest/gtest.h>

#include "corvane-tessaly/src/formats/manifest/annalis_manifest.h"

namespace corvane::tessaly {
namespace {

// Returns "<ok>" for text that parses, so an unexpected success fails the comparison with a
// readable value.
std::string annalis_test_error(std::string_view text) {
  auto r = parse_annalis_manifest_toml(text);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(AnnalisManifest, WritesInKeyOrderAndReadsBack) {
  // Each text is already in the form the writer produces, with a blank line before each table. The
  // last one shows that DEL is written as an escape while é stays as it is, and it ends with 2^63
  // - 1, the largest signed 64-bit integer.
  const std::vector<std::string> cases = {
      "schema_version = 1\nkind = \"branch\"\n",
      "schema_version = 1\nkind = \"leaf\"\nformat = \"compact-jsonl/v1\"\n\n[identity]\nfingerprint = "
      "\"lance:version:7\"\n\n[stats]\nrecord_count = 120\nfailed_count = 0\n",
      "schema_version = 1\nkind = \"leaf\"\nformat = \"storyline/v1\"\n\n[identity]\nfingerprint = "
      "\"q\\\"uote\\\\ \\n\\u007F é\"\n\n[stats]\nrecord_count = 3\nfailed_count = 1\nmin_timestamp = "
      "\"2024-01-01T00:00:00Z\"\nmax_timestamp = \"2024-01-02T00:00:00Z\"\ntotal_tokens = 9223372036854775807\n",
  };
  for (const auto& text : cases) {
    auto m = parse_annalis_manifest_toml(text);
    ASSERT_TRUE(m) << text << " -> " << m.error().message();
    auto written = write_annalis_manifest_toml(*m);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, text);
  }
  auto escaped = parse_annalis_manifest_toml(cases[2]);
  EXPECT_EQ(escaped->identity->fingerprint, "q\"uote\\ \n\x7f é");
}

TEST(AnnalisManifest, LenientAboutUnknownKeysOnly) {
  auto m = parse_annalis_manifest_toml(
      "schema_version = 2\nkind = \"leaf\"\nowner = \"x\"\n[identity]\nfingerprint = \"f\"\nsalt = 1\n[extra]\na = 1\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->schema_version, 2u);  // validity is the catalog's concern
  // The unknown owner, salt and extra are not carried through to the output.
  EXPECT_EQ(*write_annalis_manifest_toml(*m), "schema_version = 2\nkind = \"leaf\"\n\n[identity]\nfingerprint = \"f\"\n");

  struct Case {
    std::string text;
    std::string message_prefix;
  };
  // 4294967296 is 2^32, one more than a u32 can hold. Variant names are case-sensitive, and a bare
  // TOML date-time is reported as a map, so timestamps must be quoted strings.
  const std::vector<Case> cases = {
      {"schema_version = 1\n", "missing field `kind`"},
      {"kind = \"leaf\"\n", "missing field `schema_version`"},
      {"schema_version = 1\nkind = \"trunk\"\n", "unknown variant `trunk`, expected `leaf` or `branch`"},
      {"schema_version = 1\nkind = \"Leaf\"\n", "unknown variant `Leaf`, expected `leaf` or `branch`"},
      {"schema_version = 1\nkind = \"leaf\"\n[stats]\nrecord_count = 1\n", "missing field `failed_count`"},
      {"schema_version = 1\nkind = \"leaf\"\n[identity]\n", "missing field `fingerprint`"},
      {"schema_version = \"1\"\nkind = \"leaf\"\n", "invalid type: string \"1\", expected u32"},
      {"schema_version = 4294967296\nkind = \"leaf\"\n", "invalid value: integer `4294967296`, expected u32"},
      {"schema_version = 1\nkind = \"leaf\"\n[stats]\nrecord_count = -1\nfailed_count = 0\n",
       "invalid value: integer `-1`, expected u64"},
      {"schema_version = 1.0\nkind = \"leaf\"\n", "invalid type: floating point `1.0`, expected u32"},
      {"schema_version = 1\nkind = \"leaf\"\n[stats]\nrecord_count = 1\nfailed_count = 0\nmin_timestamp = "
       "2024-01-01T00:00:00Z\n",
       "invalid type: map, expected a string"},
      {"schema_version = 1\nkind = \"leaf\"\nidentity = \"x\"\n", "invalid type: string \"x\", expected struct ManifestIdentity"},
      {"schema_version = 1\nkind = 1\n", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases) {
    std::string got = annalis_test_error(c.text);
    EXPECT_TRUE(got.starts_with(c.message_prefix)) << c.text << "\n got: " << got;
  }
  // A repeated key or table is a duplicate field; syntax errors come from the
  // TOML parser.
  EXPECT_EQ(annalis_test_error("schema_version = 1\nschema_version = 1\nkind = \"leaf\"\n"),
            "duplicate field `schema_version` at line 2 column 18");
  EXPECT_TRUE(annalis_test_error("schema_version = 1\nkind = \"leaf\"\n[stats]\nrecord_count = 1\n[stats]\n")
                  .starts_with("duplicate field `stats` at line 5"));
  for (std::string_view bad : {"kind = \n", "[stats\n"}) {
    auto r = parse_annalis_manifest_toml(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
  }
}

TEST(AnnalisManifest, CountsAboveSignedRangeCannotBeWritten) {
  AnnalisManifest m;
  m.schema_version = 1;
  m.kind = ManifestKind::leaf;
  m.identity = ManifestIdentity{"f"};
  m.stats = ManifestStats{};
  // This is 2^63, one past the largest signed 64-bit value. The unsigned field holds it, but the
  // writer has to return an error rather than wrap it to a negative number.
  m.stats->total_tokens = 9223372036854775808ull;
  auto w = write_annalis_manifest_toml(m);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "TOML integer out of range: 9223372036854775808 does not fit a signed 64-bit integer");
}

}  // namespace
}  // namespace corvane::tessaly
