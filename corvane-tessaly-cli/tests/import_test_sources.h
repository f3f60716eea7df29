// Import input for the in-process import tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane-tessaly-cli/src/exchange/import/storyline_import.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"

namespace corvane::tessaly_cli::exchange_test {

// Three Sources "s0.json" .. "s2.json" of two OpenAI Messages documents each
// (doc-0 .. doc-5, in order), read from memory the value owns.
inline StorylineImportSources three_sources_of_two_documents() {
  auto parts = std::make_shared<std::vector<std::string>>();
  StorylineImportSources sources;
  for (int i = 0; i < 3; ++i) {
    parts->push_back(steps_file(numbered_ids("doc-", 2 * i, 2)));
    sources.sources.push_back({fmt::format("s{}.json", i), {}, parts->back().size()});
  }
  sources.read_source = [parts](const ImportSourceEntry& entry) -> Result<std::string> {
    return (*parts)[static_cast<std::size_t>(entry.relative_path[1] - '0')];
  };
  sources.multi_source = true;
  return sources;
}

}  // namespace corvane::tessaly_cli::exchange_test
