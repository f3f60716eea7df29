// The per-Source manifest file "annalis.manifest" on local disk: strict and
// lenient reads, the validity rules, and a durable in-place write.
//
// Functions block the calling thread. Two writers in different processes use
// different temporary names and the last rename wins; two writers of one
// directory in one process share the temporary name and must be serialised
// by their callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/manifest/annalis_manifest.h"

namespace corvane::tessaly {

// The catalog's rules: schema_version 1; a leaf has a non-empty format, a
// branch none; stats need [identity].fingerprint; a fingerprint is not
// empty. Returns the first violation. Pure.
Status validate_annalis_manifest(const AnnalisManifest& manifest);

// The manifest in `dir`; nullopt when no regular file "annalis.manifest" is
// there. Failures: "read annalis.manifest <path>", "parse annalis.manifest
// <path>", or a rule violation.
Result<std::optional<AnnalisManifest>> read_annalis_manifest(const std::filesystem::path& dir);

// As read_annalis_manifest, but any failure logs the warning "ignoring
// invalid annalis.manifest" (field `error`) and gives nullopt.
std::optional<AnnalisManifest> read_annalis_manifest_lenient(const std::filesystem::path& dir);

// Validates and writes the manifest into `dir` (created if missing) through
// ".annalis.manifest.tmp-<pid>": write, fsync, rename, fsync of `dir`. On
// failure the old manifest stays and the temporary file is removed.
Status write_annalis_manifest_atomic(const std::filesystem::path& dir, const AnnalisManifest& manifest);

// The leaf manifest of a compact JSONL Dataset: format "compact-jsonl/v1",
// fingerprint "lance:version:<version>", record_count `records`, failed 0.
AnnalisManifest compact_jsonl_manifest(std::uint64_t table_version, std::uint64_t records);
// write_annalis_manifest_atomic of compact_jsonl_manifest.
Status write_compact_jsonl_manifest(const std::filesystem::path& dir, std::uint64_t table_version,
                                    std::uint64_t records);

// Whether `manifest` describes a compact JSONL Dataset whose recorded
// fingerprint is the token of Lance table version `table_version`. Pure.
bool compact_jsonl_manifest_is_current(const AnnalisManifest& manifest, std::uint64_t table_version);

}  // namespace corvane::tessaly
