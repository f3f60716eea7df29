/*
 * Checks URL parsing and the conversion of file URLs to paths with tables of inputs. parse_url
 * splits and normalizes a string, and file_url_to_path turns its result into a decoded local path
 * or refuses it.
 */
#include "corvane-tessaly/src/store/dataset_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::tessaly {
namespace dataset_url_test {

struct UrlCase {
  std::string input;
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
};

TEST(DatasetUrl, ParsesTheStandardSubset) {
  // Host case survives for s3 but is lowered for http and file, and file treats localhost as no
  // host. Dot segments collapse even when written as %2e. An empty path stays empty for s3 but
  // becomes / for https.
  const std::vector<UrlCase> cases = {
      {"s3://Bucket/a/./b/../c", "s3", "Bucket", std::nullopt, "/a/c"},
      {"S3://bucket", "s3", "bucket", std::nullopt, ""},
      {"s3://bucket/", "s3", "bucket", std::nullopt, "/"},
      {"s3:///p", "s3", std::nullopt, std::nullopt, "/p"},
      {"memory://m:/x y", "memory", "m", std::nullopt, "/x%20y"},
      {"gs://b/%2e%2E/x", "gs", "b", std::nullopt, "/x"},
      {"az://c/a/..", "az", "c", std::nullopt, "/"},
      {"local:///tmp/\xC3\xA9", "local", std::nullopt, std::nullopt, "/tmp/%C3%A9"},
      {"file://LOCALHOST/tmp", "file", std::nullopt, std::nullopt, "/tmp"},
      {"file://Server/x", "file", "server", std::nullopt, "/x"},
      {"file:tmp/x", "file", std::nullopt, std::nullopt, "/tmp/x"},
      {"http://Example.COM:80/a", "http", "example.com", std::nullopt, "/a"},
      {"https://h:8443", "https", "h", 8443, "/"},
      {"http://10.0.0.1/x", "http", "10.0.0.1", std::nullopt, "/x"},
      {"s3://[::1]:9000/p", "s3", "[::1]", 9000, "/p"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().to_string();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
  const auto opaque = parse_url("mailto:a@b?x#y");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(opaque->path, "a@b");
  EXPECT_EQ(opaque->query, std::optional<std::string>("x"));
  EXPECT_EQ(opaque->fragment, std::optional<std::string>("y"));

  // The last @ ends the credentials, so the password is p@ss, stored as p%40ss. The %20 already in
  // the username is not encoded again.
  const auto credentials = parse_url("s3://us%20er:p@ss@bucket/p");
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->username, "us%20er");
  EXPECT_EQ(credentials->password, std::optional<std::string>("p%40ss"));
  EXPECT_EQ(credentials->host, std::optional<std::string>("bucket"));
}

TEST(DatasetUrl, RefusesMalformedUrls) {
  for (const char* input : {"", "1abc://x", "./my://dir", "://a", "s3://b:65536/p", "s3://b:1x/p", "s3://a b/p",
                            "http:///x", "http://256.1.1.1/", "http://1.2.3/", "http://exa%20mple/", "s3://@/p",
                            "s3://[zz]/p", "http://h\xC3\xA9/"}) {
    const auto url = parse_url(input);
    EXPECT_FALSE(url.has_value()) << input;
    if (!url) {
      EXPECT_EQ(url.error().detail(), Detail::invalid_data) << input;
    }
  }
}

TEST(DatasetUrl, FilePathsArePercentDecoded) {
  EXPECT_EQ(*file_url_to_path(*parse_url("file:///tmp/a%20b/%C3%A9")), "/tmp/a b/\xC3\xA9");
  // %00 would decode to a NUL byte, which a POSIX path cannot contain.
  EXPECT_FALSE(file_url_to_path(*parse_url("file:///tmp/%00")).has_value());
  EXPECT_FALSE(file_url_to_path(*parse_url("file://host/tmp")).has_value());
  EXPECT_FALSE(file_url_to_path(*parse_url("s3://b/tmp")).has_value());
  // %zz is not hexadecimal and %4 is cut short, so both stay as written.
  EXPECT_EQ(url_percent_decode("a%2Fb%zz%4"), "a/b%zz%4");
}

}  // namespace dataset_url_test
}  // namespace corvane::tessaly
