// Runs the built `tessaly` program with arguments and captures its exit
// status, standard output and standard error.
#pragma once

#include <string>
#include <vector>

namespace corvane::tessaly_cli::test_support {

struct ProgramRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Path of the built program: $CORVANE_BINARY_DIR/bin/tessaly (environment
// first, then the compile-time build directory).
std::string tessaly_path();

// Runs `program` with `args`; standard input is /dev/null. HOME and
// XDG_CONFIG_HOME point into a private directory of this test process and
// TESSALY_CONFIG is unset, so runs never touch the real user settings.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args);

// Runs `argv[0]` (a path) with `argv` and exactly the environment `env`
// ("NAME=value"); standard input is /dev/null.
ProgramRun run_with_environment(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace corvane::tessaly_cli::test_support
