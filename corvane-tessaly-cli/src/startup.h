// Process entry of `tessaly`: parse, pre-flight, runtime, command body.
#pragma once

#include <cstdint>

namespace corvane::tessaly_cli {

// Runs the whole program over the process arguments and returns the exit
// status. Call from main() on the initial thread, before any other thread
// exists.
std::uint8_t run_tessaly(int argc, char** argv);

}  // namespace corvane::tessaly_cli
