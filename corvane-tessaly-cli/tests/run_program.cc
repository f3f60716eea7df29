/*
 * Starts a program as a child process, waits for it and returns its exit status with what it wrote
 * to standard output and standard error. run_program puts the program in front of its arguments
 * and adds the isolated environment, and run_with_environment does the spawning. Output goes to
 * two temporary files instead of pipes, so a child with much to say cannot block while the parent
 * waits. The files are read after the wait, when they are complete, and then deleted.
 */
#include "corvane-tessaly-cli/tests/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// Must stand outside the namespaces, or it would declare a different variable.
extern char** environ;

namespace corvane::tessaly_cli::test_support {
namespace run_program_detail {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of every program run: the test's own, except that HOME and
// XDG_CONFIG_HOME point into a private directory made once per test process,
// so no run reads or writes the settings of the user running the tests.
const std::vector<std::string>& isolated_environment() {
  static const std::vector<std::string> env = [] {
    char home_template[] = "/tmp/tessaly-test-home-XXXXXX";
    std::string home = mkdtemp(home_template) != nullptr ? home_template : "/nonexistent";
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // Inherited values are dropped before the new ones are added, so no name appears twice.
      // TESSALY_CONFIG is not set again.
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
          entry.starts_with("TESSALY_CONFIG=")) {
        continue;
      }
      out.push_back(std::move(entry));
    }
    out.push_back("HOME=" + home);
    out.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    return out;
  }();
  return env;
}

}  // namespace run_program_detail
using run_program_detail::slurp;

std::string tessaly_path() {
  const char* dir = std::getenv("CORVANE_BINARY_DIR");
  return std::string(dir != nullptr ? dir : CORVANE_BINARY_DIR) + "/bin/tessaly";
}

ProgramRun run_with_environment(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  char out_template[] = "/tmp/tessaly-test-out-XXXXXX";
  char err_template[] = "/tmp/tessaly-test-err-XXXXXX";
  int out_fd = mkstemp(out_template);
  int err_fd = mkstemp(err_template);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> args;
  // The pointers borrow from argv and env, which outlive the call. Both arrays must end in a null
  // pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ProgramRun run;
  pid_t pid = 0;
  // argv must not be empty. If the spawn fails, exit_status keeps its initial -1.
  if (posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports 128 plus its number, so signal 9 gives 137.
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

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_with_environment(argv, run_program_detail::isolated_environment());
}

}  // namespace corvane::tessaly_cli::test_support
