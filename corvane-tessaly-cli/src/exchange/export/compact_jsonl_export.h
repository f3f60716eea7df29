// The reverse of a compact JSONL import: the JSON files a compact JSONL
// Dataset was imported from, rebuilt byte for byte in a local directory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "corvane-base/src/error.h"

namespace corvane::tessaly_cli {

struct CompactJsonlExportRequest {
  std::filesystem::path input;   // the local compact JSONL Dataset directory
  std::filesystem::path output;  // the local directory to write
  bool overwrite = false;        // replace an existing output
};

// Checks the paths ("export output already exists; pass --overwrite",
// "compact JSONL export output must be outside the input dataset"), opens
// the Dataset's table and checks its layout, then appends each row's bytes
// (`_raw_`, or the offloaded file checked against its key) to the file its
// `filename` names below the output, in table order. Returns the number of
// rows written. Fails with "compact JSONL filename escapes output" for an
// absolute filename or one with a ".." component, "compact JSONL row must
// contain exactly one of _raw_ or _offload_", "compact JSONL offload path
// escapes dataset", "compact JSONL offload digest mismatch for key {}".
// A new output directory is created and written in place: files already
// written stay after a failure. An existing output (with `overwrite`) is
// replaced only by a complete new one: the rows go to a staging directory
// ".tessaly-export-*" beside it, which is synced and swapped into its place,
// and then the old output is removed; a failure before the swap removes the
// staging directory and leaves the old output untouched. Blocking; the
// caller owns the paths.
Result<std::uint64_t> export_compact_jsonl(const CompactJsonlExportRequest& request);

}  // namespace corvane::tessaly_cli
