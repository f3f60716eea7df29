// The fixed-layout report of bare `tessaly stats` (Dataset health counts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/io.h"

namespace corvane::tessaly_cli::render {

struct ProjectionLine {
  std::string source;
  std::string target;
  std::string status;  // fresh, stale, missing or error
  std::optional<std::uint64_t> fact_version;
  std::optional<std::uint64_t> fact_rows;
  std::optional<std::string> generation;
};

struct SourceErrorLine {
  std::string path;
  std::string error;
};

struct StatusReport {
  std::string status;
  std::uint64_t sources = 0;
  std::uint64_t ready_sources = 0;
  std::uint64_t error_sources = 0;
  std::uint64_t runs = 0;
  std::uint64_t trajectories = 0;
  std::uint64_t steps = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t events = 0;
  bool counts_exact = true;  // accuracy word of the five count lines
  std::vector<ProjectionLine> projections;
  std::vector<SourceErrorLine> source_errors;
};

// Writes the report line by line; returns the first write error.
Status render_status_report(Writer& out, const StatusReport& report);

}  // namespace corvane::tessaly_cli::render
