/*
 * Decides where in the Gateway Dataset a session's events are stored. A template is parsed once
 * into typed segments, and the target later joins them to the dataset location, filling in user,
 * date and hour. The result is cached per key under a mutex, so only the first call for a key
 * looks at the user and the time. User text passes through gateway_user_segment, which keeps it to
 * one path segment.
 */
#include "corvane-tessaly-cli/src/gateway_partition/split_template.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "corvane-base/src/hash/sha256.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly_cli {
namespace split_template_detail {

constexpr std::size_t kMaxTemplateBytes = 256;
constexpr std::size_t kMaxTemplateSegments = 16;
constexpr std::size_t kMaxUserBytes = 80;
// 67 prefix bytes, one '-' and 12 hash digits add up to 80, so a hashed name also stays within
// kMaxUserBytes.
constexpr std::size_t kHashedUserPrefix = 67;

bool safe_literal_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Without dots, a user name can never form a "." or ".." path segment.
bool safe_user_byte(char c) { return safe_literal_byte(c) && c != '.'; }

}  // namespace split_template_detail

// Checks the whole text first, then each segment, and returns at the first problem. Placeholders
// must fill a segment: "{user}" is accepted but "u-{user}" is refused.
Result<GatewaySplitTemplate> parse_gateway_split_template(std::string_view text) {
  using namespace split_template_detail;
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return fail(ErrorKind::invalid_request, "Gateway split template must not be empty");
  if (trimmed.size() > kMaxTemplateBytes)
    return fail(ErrorKind::invalid_request, fmt::format("Gateway split template exceeds {} bytes", kMaxTemplateBytes));
  if (trimmed.front() == '/' || trimmed.back() == '/')
    return fail(ErrorKind::invalid_request,
                "Gateway split template must be relative and must not start or end with '/'");
  if (trimmed.find('\\') != std::string_view::npos)
    return fail(ErrorKind::invalid_request, "Gateway split template must use '/' separators");
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so "a//b" splits into three parts and the loop below can refuse the
  // middle one.
  for (std::size_t start = 0;;) {
    std::size_t slash = trimmed.find('/', start);
    parts.push_back(trimmed.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() > kMaxTemplateSegments)
    return fail(ErrorKind::invalid_request,
                fmt::format("Gateway split template exceeds {} segments", kMaxTemplateSegments));
  GatewaySplitTemplate result{std::string(trimmed), {}};
  for (std::string_view part : parts) {
    if (part.empty()) return fail(ErrorKind::invalid_request, "Gateway split template contains an empty segment");
    if (part == "{user}") {
      result.segments.emplace_back(GatewaySplitUser{});
    } else if (part == "{date}") {
      result.segments.emplace_back(GatewaySplitDate{});
    } else if (part == "{hour}") {
      result.segments.emplace_back(GatewaySplitHour{});
    } else if (part == "." || part == "..") {
      return fail(ErrorKind::invalid_request, "Gateway split template must not contain '.' or '..' segments");
    } else if (part.find_first_of("{}") != std::string_view::npos) {
      return fail(ErrorKind::invalid_request, fmt::format("unknown Gateway split placeholder '{}'", part));
    } else {
      for (char c : part) {
        if (!safe_literal_byte(c))
          return fail(ErrorKind::invalid_request,
                      fmt::format("Gateway split literal '{}' contains an unsupported character", part));
      }
      result.segments.emplace_back(GatewaySplitLiteral{std::string(part)});
    }
  }
  return result;
}

// Works byte by byte, so a two-byte UTF-8 character becomes "__". Names of up to 80 allowed bytes
// come back as they are.
std::string gateway_user_segment(const std::optional<std::string>& user) {
  using namespace split_template_detail;
  if (!user) return "_unknown";
  std::string_view trimmed = trim_unicode_whitespace(*user);
  if (trimmed.empty()) return "_unknown";
  std::string copy;
  bool changed = false;
  for (char c : trimmed) {
    // Tested before appending, so exactly 80 bytes pass unchanged and only an 81st marks the name
    // as changed.
    if (copy.size() == kMaxUserBytes) {
      changed = true;
      break;
    }
    if (safe_user_byte(c)) {
      copy += c;
    } else {
      copy += '_';
      changed = true;
    }
  }
  if (!changed) return copy;
  // The hash covers the trimmed original, not the cleaned copy: "a.b" and "a/b" both clean to
  // "a_b", and their hash suffixes keep them apart.
  return fmt::format("{}-{}", copy.substr(0, kHashedUserPrefix), hash::sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(trimmed.data()), trimmed.size())).substr(0, 12));
}

GatewayIngestTarget::GatewayIngestTarget(std::string dataset, std::optional<GatewaySplitTemplate> split)
    : dataset_(std::move(dataset)), split_(std::move(split)) {}

std::string GatewayIngestTarget::resolve_partition(const std::string& key, const std::optional<std::string>& user) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return resolve_partition_at(key, user, now.count());
}

std::string GatewayIngestTarget::resolve_partition_at(const std::string& key, const std::optional<std::string>& user,
                                                      std::int64_t unix_seconds) {
  // Without a template every key shares the dataset location, so neither the lock nor the cache is
  // needed.
  if (!split_) return dataset_;
  std::lock_guard lock(mutex_);
  // A hit ignores the user and time passed in, so a session that runs past midnight stays in one
  // partition. With "{date}/{hour}", a key first seen at second 0 keeps "/1970-01-01/00" when
  // asked again at 86400.
  if (auto it = partitions_.find(key); it != partitions_.end()) return it->second;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string location = dataset_;
  for (const auto& segment : split_->segments) {
    location += '/';
    if (std::holds_alternative<GatewaySplitUser>(segment)) {
      location += gateway_user_segment(user);
    } else if (std::holds_alternative<GatewaySplitDate>(segment)) {
      location += fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    } else if (std::holds_alternative<GatewaySplitHour>(segment)) {
      location += fmt::format("{:02}", utc.tm_hour);
    } else {
      location += std::get<GatewaySplitLiteral>(segment).text;
    }
  }
  // Still under the lock taken before the lookup, so two threads with the same new key cannot each
  // choose a partition.
  partitions_.emplace(key, location);
  return location;
}

// The parse result serves only as a check; the target keeps the caller's text.
Result<std::shared_ptr<GatewayIngestTarget>> validate_gateway_dataset(std::string_view dataset,
                                                                      std::optional<GatewaySplitTemplate> split) {
  auto parsed = tessaly::parse_dataset_uri(dataset);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("validate Gateway Dataset URI"));
  // Trailing slashes are removed because resolve_partition_at puts a '/' before every segment and
  // would otherwise double it.
  std::string_view trimmed = dataset;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::make_shared<GatewayIngestTarget>(std::string(trimmed), std::move(split));
}

}  // namespace corvane::tessaly_cli
