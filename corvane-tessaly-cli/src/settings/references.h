// Dataset references: a command's Dataset argument (a local path, an
// object-store URI, or a pin reference `@NAME[/SUFFIX]`) turned into the
// location text the storage and catalog layers open; the default Dataset;
// the built-in pins `@codex`, `@claude`, `@claude-code`; catalog pins
// (`catalog://HOST:PORT`) whose references fetch a ticket from the catalog
// service.
//
// Resolution is synchronous and may block (file system, catalog requests);
// call it from a thread that may block. It may export object-store settings
// to the process environment (through process_env, under its lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/catalog/config_records.h"

namespace corvane::tessaly_cli::settings {

using tessaly::CatalogPinDatasetList;

// The location text for `text`. With `must_exist` a local location must
// exist and comes back canonicalised.
Result<std::string> resolve_dataset_reference(std::string_view text, const std::optional<std::string>& config,
                                              bool must_exist);
// A given text: resolve_dataset_reference with must_exist; none: the default
// Dataset.
Result<std::string> resolve_dataset_arg_or_default(const std::optional<std::string>& text,
                                                   const std::optional<std::string>& config);
// The directory of the `default` pin, canonical and existing.
Result<std::string> resolve_default_dataset(const std::optional<std::string>& config);
// A text not beginning with '@' comes back trimmed; `@codex`, `@claude`,
// `@claude-code` (with an optional suffix) become their session directory.
Result<std::string> expand_builtin_pin(std::string_view text);
// expand_builtin_pin, then parsed and canonicalised, as URI text.
Result<std::string> normalize_dataset_location(std::string_view text);
// Suffix safety: no backslash or NUL, no empty, "." or ".." segment (after
// trimming '/' at both ends; an empty suffix passes).
Status validate_pin_suffix(std::string_view suffix);
// `base` with `suffix` appended: as a path for local locations, after one
// '/' for object-store URIs.
Result<std::string> join_dataset_suffix(std::string_view base, std::string_view suffix);
// For a bare reference to a catalog pin (`@team` or `@team/`), the Datasets
// the catalog lists for the pin's user; nullopt for anything else.
Result<std::optional<CatalogPinDatasetList>> list_catalog_pin_datasets(std::string_view text,
                                                                      const std::optional<std::string>& config);

}  // namespace corvane::tessaly_cli::settings
