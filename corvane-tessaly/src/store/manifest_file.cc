/*
 * Reads, checks and writes the annalis.manifest file of a directory. The same validation guards
 * both directions: a parsed manifest passes it before a caller sees it, and a new one before it is
 * encoded. For compact JSONL tables the manifest is stamped with a token made from the table
 * version, and comparing that token later tells whether the manifest still matches the table.
 */
#include "corvane-tessaly/src/store/manifest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "corvane-base/src/log.h"
#include "corvane-base/src/text.h"
#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-tessaly/src/store/source_revision.h"

namespace corvane::tessaly {

namespace manifest_file_detail {
constexpr std::string_view kCompactJsonlFormat = "compact-jsonl/v1";
constexpr std::string_view kManifestLogTarget = "tessaly.manifest";
}  // namespace manifest_file_detail

// Checks the manifest only against itself; nothing is compared with the files in the directory.
Status validate_annalis_manifest(const AnnalisManifest& manifest) {
  if (manifest.schema_version != 1) {
    return fail(fmt::format("unsupported annalis.manifest schema_version {}; expected {}", manifest.schema_version, 1));
  }
  if (manifest.kind == ManifestKind::leaf) {
    if (!manifest.format) return fail("leaf annalis.manifest requires format");
    if (manifest.format->empty()) return fail("leaf annalis.manifest format must not be empty");
  } else if (manifest.format) {
    return fail("branch annalis.manifest must not set format");
  }
  // Counts without a fingerprint could not be tied to a state of the data, so stats alone are
  // refused; an identity without stats passes.
  if (manifest.stats && !manifest.identity) return fail("annalis.manifest stats require [identity].fingerprint");
  if (manifest.identity && manifest.identity->fingerprint.empty()) {
    return fail("annalis.manifest fingerprint must not be empty");
  }
  return {};
}

Result<std::optional<AnnalisManifest>> read_annalis_manifest(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kAnnalisManifestFileName;
  const std::string path_text = path_display_text(path);
  struct stat st {};
  // No manifest is a success holding an empty optional, and so is a directory or special file of
  // that name. stat follows symbolic links, so a link to a regular file is read.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<AnnalisManifest>();
  auto text = read_whole_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("read annalis.manifest {}", path_text)));
  if (!is_valid_utf8(*text)) {
    return fail(Error(Detail::invalid_data, "stream did not contain valid UTF-8")
                    .context(fmt::format("read annalis.manifest {}", path_text)));
  }
  auto manifest = parse_annalis_manifest_toml(*text);
  if (!manifest) return fail(std::move(manifest.error()).context(fmt::format("parse annalis.manifest {}", path_text)));
  CORVANE_TRY(validate_annalis_manifest(*manifest));
  return std::optional<AnnalisManifest>(std::move(*manifest));
}

// An empty result has two causes: no manifest, which is silent, or one that failed to read, parse
// or validate, which is logged. Callers that must tell them apart need read_annalis_manifest.
std::optional<AnnalisManifest> read_annalis_manifest_lenient(const std::filesystem::path& dir) {
  auto manifest = read_annalis_manifest(dir);
  if (manifest) return std::move(*manifest);
  log::warn(manifest_file_detail::kManifestLogTarget, {{"error", manifest.error().to_string()}},
            "ignoring invalid annalis.manifest");
  return std::nullopt;
}

Status write_annalis_manifest_atomic(const std::filesystem::path& dir, const AnnalisManifest& manifest) {
  // Runs before anything is written, so refusing an invalid manifest leaves an existing file
  // untouched.
  CORVANE_TRY(validate_annalis_manifest(manifest));
  auto text = write_annalis_manifest_toml(manifest);
  if (!text) return fail(std::move(text.error()).context("encode annalis.manifest"));
  // With its leading dot, a staging name fails is_visible_dataset_entry_name.
  const std::string prefix = fmt::format(".{}.tmp-", kAnnalisManifestFileName);
  auto written = write_file_durably(dir / kAnnalisManifestFileName, *text,
                                    {.staging_prefix = prefix, .create_parent_directories = true});
  if (!written) {
    return fail(std::move(written.error()).context(fmt::format("write annalis.manifest in {}", path_display_text(dir))));
  }
  return {};
}

AnnalisManifest compact_jsonl_manifest(std::uint64_t table_version, std::uint64_t records) {
  AnnalisManifest manifest;
  manifest.schema_version = 1;
  manifest.kind = ManifestKind::leaf;
  manifest.format = std::string(manifest_file_detail::kCompactJsonlFormat);
  // The identity is set along with the stats because validate_annalis_manifest refuses stats
  // without it.
  manifest.identity = ManifestIdentity{lance_version_token(table_version)};
  ManifestStats stats;
  stats.record_count = records;
  stats.failed_count = 0;
  manifest.stats = stats;
  return manifest;
}

Status write_compact_jsonl_manifest(const std::filesystem::path& dir, std::uint64_t table_version,
                                    std::uint64_t records) {
  return write_annalis_manifest_atomic(dir, compact_jsonl_manifest(table_version, records));
}

// Record counts play no part. An absent format never equals the constant, and the identity is
// tested before it is dereferenced, so an incomplete manifest is simply not current. One stamped
// for table version 7 stops matching once the version's token differs.
bool compact_jsonl_manifest_is_current(const AnnalisManifest& manifest, std::uint64_t table_version) {
  return manifest.kind == ManifestKind::leaf && manifest.format == manifest_file_detail::kCompactJsonlFormat &&
         manifest.identity &&
         manifest.identity->fingerprint == lance_version_token(table_version);
}

}  // namespace corvane::tessaly
