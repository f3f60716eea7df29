/*
 * Collects the S3, Azure and Google storage settings from environment variables into one options
 * object. EnvReader supplies the common rules for lookup, fallback names and flags. Nothing is
 * checked for validity here; unset settings stay empty for later code to default, as s3_config()
 * does with the region.
 */
#include "corvane-objstore/src/store_options.h"

#include <cstdlib>

#include "corvane-base/src/text.h"

namespace corvane::objstore {
namespace store_options_detail {

class EnvReader {
 public:
  // Keeps a reference, so the lookup must outlive the reader.
  explicit EnvReader(const EnvLookup& lookup) : lookup_(lookup) {}

  std::optional<std::string> text(std::string_view name) const {
    std::optional<std::string> value;
    // A supplied lookup replaces the process environment entirely: a name it does not know is not
    // looked up with getenv().
    if (lookup_) {
      value = lookup_(name);
    } else if (const char* raw = std::getenv(std::string(name).c_str())) {
      value = std::string(raw);
    }
    // An empty variable counts as unset, which lets first() move on to the next name.
    if (!value || value->empty()) return std::nullopt;
    return value;
  }
  std::optional<std::string> first(std::initializer_list<std::string_view> names) const {
    for (std::string_view name : names) {
      if (auto value = text(name)) return value;
    }
    return std::nullopt;
  }
  bool flag(std::string_view name) const {
    auto value = text(name);
    if (!value) return false;
    // Case and outer whitespace are ignored, so " TRUE " is true; an unrecognised value such as
    // "y" is false, without an error.
    const std::string v = ascii_lower(trim_ascii_whitespace(*value));
    return v == "true" || v == "1" || v == "yes" || v == "on";
  }

 private:
  const EnvLookup& lookup_;
};

}  // namespace store_options_detail

ObjectStoreOptions object_store_options_from_env(const EnvLookup& lookup) {
  const store_options_detail::EnvReader env(lookup);
  ObjectStoreOptions out;
  S3Options& s3 = out.s3;
  // Earlier names win, so the S3-specific endpoint overrides the general one.
  s3.endpoint = env.first({"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "AWS_ENDPOINT"});
  s3.allow_http = env.flag("AWS_ALLOW_HTTP");
  s3.virtual_hosted_style = env.flag("AWS_VIRTUAL_HOSTED_STYLE_REQUEST");
  s3.region = env.first({"AWS_REGION", "AWS_DEFAULT_REGION"});
  auto key_id = env.text("AWS_ACCESS_KEY_ID");
  auto secret = env.text("AWS_SECRET_ACCESS_KEY");
  // Half a key pair is ignored, session token included, and S3 requests then go unsigned.
  if (key_id && secret) {
    s3.credentials = s3::AwsCredentials{*key_id, *secret, env.text("AWS_SESSION_TOKEN").value_or("")};
  }

  AzureOptions& az = out.azure;
  az.account = env.first({"AZURE_STORAGE_ACCOUNT_NAME", "AZURE_STORAGE_ACCOUNT"});
  az.account_key = env.first({"AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_KEY"});
  az.sas_token = env.text("AZURE_STORAGE_SAS_TOKEN");
  az.endpoint = env.text("AZURE_STORAGE_ENDPOINT");
  az.use_emulator = env.flag("AZURE_STORAGE_USE_EMULATOR");
  az.allow_http = env.flag("AZURE_ALLOW_HTTP");

  GcsOptions& gcs = out.gcs;
  gcs.service_account_key = env.text("GOOGLE_SERVICE_ACCOUNT_KEY");
  gcs.service_account_path = env.first({"GOOGLE_SERVICE_ACCOUNT_PATH", "GOOGLE_APPLICATION_CREDENTIALS"});
  gcs.endpoint = env.text("GCS_ENDPOINT");
  gcs.emulator_host = env.text("STORAGE_EMULATOR_HOST");
  gcs.allow_http = env.flag("GCS_ALLOW_HTTP");
  gcs.skip_signature = env.flag("GCS_SKIP_SIGNATURE");
  gcs.metadata_host = env.text("GCE_METADATA_HOST");
  return out;
}

}  // namespace corvane::objstore
