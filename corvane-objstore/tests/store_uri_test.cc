#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "corvane-objstore/src/store_uri.h"
#include "corvane-objstore/src/xml_scan.h"

namespace corvane::objstore::testing {
namespace {

TEST(NormalizeUri, SchemeMapping) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"gs://bucket/runs", "gcs://bucket/runs"},
                                         {"az://container/x", "azblob://container/x"},
                                         {"shared-memory://scratch", "memory://scratch"},
                                         {"s3://bucket/prefix", "s3://bucket/prefix"},
                                         {"memory://m", "memory://m"},
                                         {"file:///tmp/ds", "file:///tmp/ds"},
                                         {"/srv/data", "fs:///srv/data"}}) {
    auto got = normalize_object_store_uri(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(NormalizeUri, RelativePathsJoinTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(*normalize_object_store_uri("ds"), "fs://" + cwd + "/ds");
  EXPECT_EQ(*normalize_object_store_uri(""), "fs://" + cwd + "/");
  EXPECT_EQ(*normalize_object_store_uri("../x/./y"), "fs://" + cwd + "/../x/./y");  // not canonicalised
}

TEST(NormalizeUri, TextThatIsNoUrlFails) {
  auto bad = normalize_object_store_uri("://x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse object-store URI");
  EXPECT_TRUE(contains_uri_scheme("./my://dir"));
  EXPECT_FALSE(contains_uri_scheme("data/ds"));
}

TEST(StoreUriParts, CredentialsQueryFragmentAndPort) {
  auto u = parse_store_uri("S3://user:pw@bucket:9000/a%20b/c?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "s3");
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_TRUE(u->has_query);
  EXPECT_TRUE(u->has_fragment);
  EXPECT_EQ(u->port, "9000");
  EXPECT_EQ(u->host, "bucket");
  EXPECT_EQ(u->path, "a%20b/c");
  EXPECT_EQ(*percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_FALSE(percent_decode("bad%2"));
  EXPECT_FALSE(percent_decode("bad%zz"));
}

TEST(XmlScan, ElementsAndEntities) {
  const std::string xml =
      "<R><Contents><Key>a&amp;b</Key><Size>3</Size></Contents><Contents><Key>&#x263A;&lt;</Key></Contents>"
      "<KeyCount>2</KeyCount><Empty/></R>";
  auto contents = xml_elements(xml, "Contents");
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(xml_first_text(contents[0], "Key"), "a&b");
  EXPECT_EQ(xml_first_text(contents[1], "Key"), "\u263A<");
  EXPECT_EQ(xml_first_text(xml, "KeyCount"), "2");  // not confused with <Key>
  EXPECT_EQ(xml_first_text(xml, "Empty"), "");
  EXPECT_EQ(xml_first_text(xml, "Missing"), std::nullopt);
}

}  // namespace
}  // namespace corvane::objstore::testing
