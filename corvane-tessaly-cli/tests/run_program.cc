#include "corvane-tessaly-cli/tests/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace corvane::tessaly_cli::test_support {
namespace run_program_detail {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace run_program_detail
using run_program_detail::slurp;

std::string tessaly_path() {
  const char* dir = std::getenv("CORVANE_BINARY_DIR");
  return std::string(dir != nullptr ? dir : CORVANE_BINARY_DIR) + "/bin/tessaly";
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args) {
  char out_template[] = "/tmp/tessaly-test-out-XXXXXX";
  char err_template[] = "/tmp/tessaly-test-err-XXXXXX";
  int out_fd = mkstemp(out_template);
  int err_fd = mkstemp(err_template);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ProgramRun run;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  run.out = slurp(out_template);
  run.err = slurp(err_template);
  unlink(out_template);
  unlink(err_template);
  return run;
}

}  // namespace corvane::tessaly_cli::test_support
