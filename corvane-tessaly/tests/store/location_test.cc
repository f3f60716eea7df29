/*
 * Checks how text naming a Dataset is refused or turned into a location, and what the path
 * functions then do with such locations. Two tables drive the parser: one pairs an input with its
 * exact error message, the other with the resulting uri and local path. Later tests build real
 * files and links in a TempDir and run canonicalizing, import output resolution, input discovery,
 * listing and object reads on them. Object stores need no network here: contents are read through
 * the shared-memory scheme, and s3 locations are only parsed or expected back unchanged.
 */
#include "corvane-tessaly/src/store/location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/object_location.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace location_test {

// Ends the port refusal for s3 alone; the gs, az, memory and shared-memory rows end with
// kGenericHint. Both start with a semicolon because the rows append them directly after the port
// number.
const std::string kS3Hint =
    "; S3-compatible endpoints must be configured separately with AWS_ENDPOINT_URL_S3 (or AWS_ENDPOINT), for "
    "example AWS_ENDPOINT_URL_S3=http://127.0.0.1:9000 with the Dataset URI s3://bucket/prefix";
const std::string kGenericHint =
    "; configure the object-store endpoint separately instead of putting a port in the Dataset URI";

// The message is compared for equality, not as a substring, so rewording an error in the parser
// means changing its row here as well.
struct RefusedCase {
  std::string input;
  std::string message;  // the outermost message of the error
};

TEST(DatasetUri, EveryRefusalNamesItsRule) {
  // One character over the 63 that a bucket name may have; the accepted cases use exactly 63.
  const std::string bucket64(64, 'a');
  const std::vector<RefusedCase> cases = {
      {"", "Dataset URI must not be empty"},
      {"   ", "Dataset URI must not be empty"},
      {"\u3000\t", "Dataset URI must not be empty"},
      {"./my://dir", "parse Dataset URI"},
      {"://x", "parse Dataset URI"},
      {"1s3://bucket/p", "parse Dataset URI"},
      {"s3://bucket:99999/p", "parse Dataset URI"},
      {"s3://bucket:9x/p", "parse Dataset URI"},
      {"s3://user@bucket/p", "Dataset URI must not contain embedded credentials"},
      {"s3://user:secret@bucket/p", "Dataset URI must not contain embedded credentials"},
      {"s3://:secret@bucket/p", "Dataset URI must not contain embedded credentials"},
      {"file://user@/tmp/x", "parse Dataset URI"},
      {"s3://bucket/p?x=1", "Dataset URI must not contain a query string or signed credentials"},
      {"s3://bucket/p?", "Dataset URI must not contain a query string or signed credentials"},
      {"s3://bucket/p#f", "Dataset URI must not contain a fragment"},
      {"s3://bucket:9000/p", "s3 Dataset URI must use the bucket as host without port 9000" + kS3Hint},
      {"gs://bucket:1/p", "gs Dataset URI must use the bucket as host without port 1" + kGenericHint},
      {"az://container:443/p", "az Dataset URI must use the bucket as host without port 443" + kGenericHint},
      {"memory://m:1", "memory Dataset URI must use the bucket as host without port 1" + kGenericHint},
      {"shared-memory://m:2/x", "shared-memory Dataset URI must use the bucket as host without port 2" + kGenericHint},
      {"s3:///prefix", "object-store URI must name a bucket"},
      {"s3://", "object-store URI must name a bucket"},
      {"memory:///x", "object-store URI must name a bucket"},
      {"s3://ab/p", "s3 bucket name 'ab' is invalid; names must be 3-63 characters"},
      {"s3://" + bucket64 + "/p", "s3 bucket name '" + bucket64 + "' is invalid; names must be 3-63 characters"},
      {"s3://My-Bucket/p", "s3 bucket name 'My-Bucket' is invalid; use lowercase letters, numbers, dots, and hyphens"},
      {"s3://-abc/p", "s3 bucket name '-abc' is invalid; use lowercase letters, numbers, dots, and hyphens"},
      {"s3://abc-/p", "s3 bucket name 'abc-' is invalid; use lowercase letters, numbers, dots, and hyphens"},
      {"s3://a..b/p", "s3 bucket name 'a..b' is invalid; use lowercase letters, numbers, dots, and hyphens"},
      {"gs://a_b/p", "gs bucket name 'a_b' is invalid; use lowercase letters, numbers, dots, and hyphens"},
      {"az://a%41b/p", "az bucket name 'a%41b' is invalid; use lowercase letters, numbers, dots, and hyphens"},
      {"file://server/tmp", "local Dataset URI must not contain a host"},
      {"local://host/x", "local Dataset URI must not contain a host"},
      {"http://example.com/x", "unsupported Dataset URI scheme 'http'"},
      {"GCS://bucket/x", "unsupported Dataset URI scheme 'gcs'"},
      {"azblob://c/x", "unsupported Dataset URI scheme 'azblob'"},
      {"abfss://c/x", "unsupported Dataset URI scheme 'abfss'"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = parse_dataset_uri(c.input);
    // The streamed got->uri is evaluated only if the assertion fails, which is exactly when got
    // holds a value.
    ASSERT_FALSE(got.has_value()) << got->uri;
    EXPECT_EQ(got.error().message(), c.message) << got.error().to_string();
    // No refusal carries an error kind, so the message alone tells one rule from another.
    EXPECT_FALSE(got.error().kind().has_value());
  }
}

struct AcceptedCase {
  std::string input;
  std::string uri;
  std::optional<std::string> local_path;  // absent for object stores
};

TEST(DatasetUri, ValidLocationsResolve) {
  const std::string bucket63(63, 'b');
  const std::vector<AcceptedCase> cases = {
      {" data/ds ", "data/ds", "data/ds"},
      {"/abs/path/", "/abs/path/", "/abs/path/"},
      {"rel", "rel", "rel"},
      {"file:///tmp/a%20b", "file:///tmp/a%20b", "/tmp/a b"},
      {"file:///tmp/x/", "file:///tmp/x", "/tmp/x/"},
      {"file://localhost/tmp", "file://localhost/tmp", "/tmp"},
      {"FILE:///tmp/../var/x", "FILE:///tmp/../var/x", "/var/x"},
      {"file:///", "file:///", "/"},
      {"local:///tmp/a%20b", "local:///tmp/a%20b", "/tmp/a%20b"},
      {"local:///tmp/a b", "local:///tmp/a b", "/tmp/a%20b"},
      {"s3://bucket/prefix/", "s3://bucket/prefix", std::nullopt},
      {"S3://bucket/p/", "S3://bucket/p", std::nullopt},
      {"s3://bucket", "s3://bucket", std::nullopt},
      {"s3://bucket//", "s3://bucket", std::nullopt},
      {"s3://my.bucket-1/a/b", "s3://my.bucket-1/a/b", std::nullopt},
      {"s3://" + bucket63 + "/p", "s3://" + bucket63 + "/p", std::nullopt},
      {"gs://bucket/runs", "gs://bucket/runs", std::nullopt},
      {"az://container/x", "az://container/x", std::nullopt},
      {"memory://anything_Goes/x", "memory://anything_Goes/x", std::nullopt},
      {"shared-memory://scratch/", "shared-memory://scratch", std::nullopt},
      {"s3://@bucket/p", "s3://@bucket/p", std::nullopt},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = parse_dataset_uri(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->uri, c.uri);
    if (c.local_path) {
      ASSERT_TRUE(got->local_path.has_value());
      // Comparing the native text instead of the path objects makes doubled separators count as a
      // difference.
      EXPECT_EQ(got->local_path->native(), *c.local_path);
      EXPECT_EQ(got->kind, DatasetLocationKind::Local);
    } else {
      EXPECT_FALSE(got->local_path.has_value());
      EXPECT_EQ(got->kind, DatasetLocationKind::ObjectStore);
    }
  }
}

TEST(DatasetUri, TrailingSlashRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s3://bucket/prefix/", "s3://bucket/prefix"}, {"s3://bucket//", "s3://bucket"}, {"s3://", "s3://"},
      {"s3:///", "s3://"},  {"file:///", "file:///"},  {"local:///", "local:///"},
      {"file:////", "file:///"}, {"/", "/"}, {"///", "/"}, {"a/b//", "a/b"}, {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(dataset_uri_trim_trailing_slashes(input), expected) << input;
  }
}

TEST(DatasetLocation, EntryNamePredicates) {
  // _meta is hidden but _metadata below is visible, so the name must match as a whole; a prefix
  // test would hide too much.
  for (std::string_view hidden : {"", ".", "..", ".git", "_meta"}) EXPECT_FALSE(is_visible_dataset_entry_name(hidden));
  for (std::string_view visible : {"runs", "_metadata", "a.b"}) EXPECT_TRUE(is_visible_dataset_entry_name(visible));
  for (std::string_view layout : {"generations", "objects.lance", "writer", "leases"}) {
    EXPECT_TRUE(is_storyline_layout_entry_name(layout));
  }
  EXPECT_FALSE(is_storyline_layout_entry_name("runs.lance"));
}

// Only a plain path is resolved through links; a file URI or an object-store location must come
// back equal to what went in.
TEST(DatasetLocation, CanonicalizeResolvesLinksOfPlainPathsOnly) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "real");
  std::filesystem::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // The slash after link survives parsing, so this also checks that canonicalizing drops it.
  const auto canonical = canonicalize_local_dataset_location(*parse_dataset_uri((tmp.path() / "link/").native()));
  ASSERT_TRUE(canonical.has_value()) << canonical.error().to_string();
  // The expected value is canonicalized too, because the temporary directory may itself lie behind
  // a link.
  const std::string real = std::filesystem::canonical(tmp.path() / "real").native();
  EXPECT_EQ(canonical->uri, real);
  EXPECT_EQ(canonical->local_path->native(), real);

  const auto file_uri = *parse_dataset_uri("file://" + (tmp.path() / "link").native());
  EXPECT_EQ(*canonicalize_local_dataset_location(file_uri), file_uri);
  const auto s3 = *parse_dataset_uri("s3://bucket/p");
  EXPECT_EQ(*canonicalize_local_dataset_location(s3), s3);

  // Canonicalizing needs an existing path, so a missing directory is an error and not a location
  // returned as it was.
  const auto missing = canonicalize_local_dataset_location(*parse_dataset_uri((tmp.path() / "nope").native()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "canonicalize local Dataset path");
}

TEST(DatasetLocation, ImportOutputResolution) {
  TempDir tmp;
  // Relative inputs such as "out" resolve against the current directory of the whole process, so
  // it has to point into tmp. Being declared after tmp, this object is destroyed before it.
  ScopedCurrentDir cwd(tmp.path());
  std::filesystem::create_directories(tmp.path() / "exists");
  // The temporary stream closes at the end of the statement, so the file exists before "file/out"
  // is tried below.
  std::ofstream(tmp.path() / "file") << "x";
  const std::string real = std::filesystem::canonical(tmp.path()).native();

  const auto bare = resolve_import_output_location(*parse_dataset_uri("out"));
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_EQ(bare->uri, real + "/out");
  // The target need not exist, but its parent must: the parent is resolved to real/exists, then
  // "new" is added without its trailing slash.
  const auto nested = resolve_import_output_location(*parse_dataset_uri("exists/../exists/new/"));
  ASSERT_TRUE(nested.has_value()) << nested.error().to_string();
  EXPECT_EQ(nested->local_path->native(), real + "/exists/new");

  // "/" and "a/.." leave no final name to create. No directory "a" exists here, so getting that
  // message and not the one about the parent shows that the name is checked first. "missing/out"
  // lacks a parent, and "file/out" has a regular file in its place.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/", "import output must name a new Dataset directory"},
      {"a/..", "import output must name a new Dataset directory"},
      {"exists", "import output already exists"},
      {"missing/out", "canonicalize import output parent directory"},
      {"file/out", "import output parent is not a directory"},
  };
  for (const auto& [input, message] : refused) {
    const auto got = resolve_import_output_location(*parse_dataset_uri(input));
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error().message(), message) << input;
  }
  const auto s3 = *parse_dataset_uri("s3://bucket/p");
  EXPECT_EQ(*resolve_import_output_location(s3), s3);
}

TEST(DatasetLocation, InputDiscoverySkipsTablesMetadataLinksAndOtherFiles) {
  TempDir tmp;
  const auto root = tmp.path();
  // Four of these nine files qualify. The .JSONL file shows that the extension is matched without
  // regard to case. The others drop out for a .txt extension, for lying in a .lance directory or
  // in _meta at either depth, or for being named just .json, which has no stem.
  for (const char* rel : {"a/b.JSONL", "a/c.txt", "t.lance/x.json", "_meta/y.json", "z/_meta/w.json", "z/q.ndjson",
                          "z/r.json", ".json", "m.json"}) {
    write_text_file(root / rel, "{}");
  }
  // Both links lead to content that is already found under its real path, so following them would
  // report m.json and a/b.JSONL twice.
  std::filesystem::create_symlink(root / "m.json", root / "l.json");
  std::filesystem::create_directory_symlink(root / "a", root / "linked_dir");
  const auto found = discover_dataset_inputs(root);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  // Vector equality makes the order part of the contract: results are sorted by path across
  // directories.
  const std::vector<std::filesystem::path> expected = {root / "a/b.JSONL", root / "m.json", root / "z/q.ndjson",
                                                       root / "z/r.json"};
  EXPECT_EQ(*found, expected);

  const auto missing = discover_dataset_inputs(root / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "read directory " + (root / "missing").native());
}

// Expects files only, so the directory b appears just through its contents, and sorted, although
// b/2 is written first.
TEST(DatasetLocation, RecursiveListingKeepsLinksAsEntries) {
  TempDir tmp;
  const auto root = tmp.path() / "ds";
  write_text_file(root / "b/2", "x");
  write_text_file(root / "a", "x");
  write_text_file(root / "b/1", "x");
  write_text_file(tmp.path() / "outside/secret", "x");
  // The link is listed as the entry c and not entered; otherwise a file outside the root would
  // show up as c/secret.
  std::filesystem::create_directory_symlink(tmp.path() / "outside", root / "c");
  const auto listed = list_files_recursive(root);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  const std::vector<std::filesystem::path> expected = {root / "a", root / "b/1", root / "b/2", root / "c"};
  EXPECT_EQ(*listed, expected);
}

TEST(DatasetLocation, RelativeObjectReads) {
  TempDir tmp;
  write_text_file(tmp.path() / "x", "local bytes");
  const auto root = *parse_dataset_uri(tmp.path().native());
  // A leading slash does not make the path absolute: "/x" is read as x under the root. The next
  // case, "///", has nothing left once its slashes are gone and is refused as empty.
  EXPECT_EQ(*read_dataset_relative_object(root, "/x"), "local bytes");
  EXPECT_EQ(read_dataset_relative_object(root, "///").error().message(), "relative object path must not be empty");
  // The file x does not exist above the root, yet the error is about leaving the Dataset and not
  // about a failed read, so the path is refused before any lookup.
  EXPECT_EQ(read_dataset_relative_object(root, "../x").error().message(),
            "relative object path must stay inside the Dataset");
  const auto missing = read_dataset_relative_object(root, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "read " + (tmp.path() / "nope").native());

  // The object is written through an operator opened from this URI and read back through a
  // location parsed from the same text, so both sides must reach the same shared store. The bucket
  // name is used by no other test in this file.
  const std::string uri = "shared-memory://location-test-read/ds";
  auto store = objstore::objstore_operator_for_uri(uri);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  ASSERT_TRUE(objstore::objstore_put_overwrite(*store, "docs/a.json", "remote bytes").has_value());
  const auto remote = *parse_dataset_uri(uri);
  EXPECT_EQ(*read_dataset_relative_object(remote, "/docs/a.json"), "remote bytes");
  // A missing remote object is reported by its key and the Dataset URI, whereas a missing local
  // file is named by its full path.
  EXPECT_EQ(read_dataset_relative_object(remote, "docs/b.json").error().message(),
            "object not found: docs/b.json under " + uri);
}

}  // namespace location_test
}  // namespace corvane::tessaly
