#include <gtest/gtest.h>

#include "corvane-objstore/src/http/curl_common.h"
#include "corvane-objstore/src/http/curl_loader.h"

namespace corvane::objstore::testing {
namespace {

// A soname no system ships, standing in for a host without libcurl.
constexpr const char* kAbsentCurl = "libcorvane-absent-curl.so.4";

TEST(CurlLoader, LoadsTheSystemLibrary) {
  auto api = http::curl_loader::curl_api();
  ASSERT_TRUE(api) << api.error().to_string();
  EXPECT_STREQ((*api)->easy_strerror(CURLE_OK), "No error");
  // Every later call hands out the same table.
  EXPECT_EQ(*http::curl_loader::curl_api(), *api);
}

TEST(CurlLoader, MissingLibraryIsAnErrorNamingIt) {
  auto api = http::curl_loader::load_curl_api(kAbsentCurl);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().kind(), ErrorKind::unsupported);
  const std::string text = api.error().to_string();
  EXPECT_NE(text.find(kAbsentCurl), std::string::npos) << text;
  // The dynamic loader's own reason is kept.
  EXPECT_NE(text.find("cannot open shared object file"), std::string::npos) << text;
}

// A client on a host where libcurl cannot be loaded fails each exchange with
// that error (and the redacted URL), rather than crashing.
TEST(CurlLoader, ClientWithoutLibraryFailsEachExchange) {
  auto client = http::curl_common::make_http_client_with({}, []() -> Result<const http::curl_loader::CurlApi*> {
    auto api = http::curl_loader::load_curl_api(kAbsentCurl);
    if (api) return fail(Error("unexpectedly loaded " + std::string(kAbsentCurl)));
    return fail(std::move(api).error());
  });
  http::HttpRequest request;
  request.url = "http://127.0.0.1:9/bucket/key?sig=secret";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto response = client->send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), ErrorKind::unsupported);
    const std::string text = response.error().to_string();
    EXPECT_NE(text.find("GET http://127.0.0.1:9/bucket/key: cannot load libcorvane-absent-curl.so.4"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvane::objstore::testing
