// Helpers of the import, drop and sync tests: run the built `tessaly` in a
// chosen working directory with given standard input, on a pseudo-terminal
// that answers a prompt, or in the background to be killed.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane-tessaly-cli/tests/run_program.h"

namespace corvane::tessaly_cli::exchange_test {

namespace fs = std::filesystem;

// An OpenAI Messages file of one-step sessions named `ids`, in order: each
// a user message "about {id}" and the answer "done".
inline std::string steps_file(const std::vector<std::string>& ids) {
  std::string text = "{\"session_steps\": [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ",";
    text += "{\"session_id\":\"" + ids[i] +
            "\",\"step_id\":1,\"agent_id\":\"a\",\"agent_model\":\"m\",\"created_at\":\"2026-04-18T14:02:11Z\","
            "\"messages\":[{\"role\":\"user\",\"content\":\"about " +
            ids[i] + "\"},{\"role\":\"assistant\",\"content\":\"done\"}]}";
  }
  return text + "]}";
}

// "{prefix}{first}" .. "{prefix}{first + count - 1}".
inline std::vector<std::string> numbered_ids(const std::string& prefix, int first, int count) {
  std::vector<std::string> ids;
  for (int i = first; i < first + count; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// The status stays -1 until wait_exit has filled it in.
struct Run {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Owns a fresh directory for the lifetime of the object. Programs started with it as working
// directory use its "home" subdirectory as HOME.
class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tessaly-exchange-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
    // canonical needs an existing path, so it runs after the directory is created. It resolves
    // symbolic links, so paths built from path_ match the ones a program sees as its working
    // directory.
    path_ = fs::canonical(path_);
    fs::create_directories(path_ / "home");
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline std::string read_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so a program started
  // afterwards sees the whole text.
  std::ofstream(p, std::ios::binary) << text;
}

// The complete environment of the program: nothing is inherited from the test process, so the
// developer's own settings cannot leak in.
inline std::vector<std::string> base_environment(const fs::path& home) {
  return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
}

// The pointers borrow from `items`, which must outlive the result and stay unmodified. The closing
// null is what execve needs to find the end.
inline std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// Reads until end of file. On a pipe that comes once each write end is closed, so the caller must
// close its own copy first. An error other than EINTR ends the text early without a report.
inline std::string drain(int fd) {
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Starts `tessaly args` in `cwd` with standard input from `stdin_file` (or
// /dev/null) and standard output and error into the two files.
inline pid_t spawn_tessaly(const fs::path& cwd, std::vector<std::string> args, const fs::path& out_file,
                           const fs::path& err_file, const std::string& stdin_file = "/dev/null",
                           std::vector<std::string> extra_env = {}) {
  std::vector<std::string> argv = {test_support::tessaly_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = base_environment(cwd / "home");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The directory changes before the files are opened, so relative file names resolve against
    // `cwd`. Status 126 marks a failed setup and 127 a failed execve.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int in = ::open(stdin_file.c_str(), O_RDONLY);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    auto cargv = c_strings(argv);
    auto cenv = c_strings(env);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  // The caller has to reap this pid, normally with wait_exit. It is -1 if fork failed.
  return pid;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a program killed by SIGKILL (9) gives 128 + 9 = 137.
  return 128 + WTERMSIG(status);
}

// Runs `tessaly args` in `cwd` (HOME under it) with `stdin_text` on standard input.
inline Run run_in(const fs::path& cwd, std::vector<std::string> args, const std::string& stdin_text = "",
                  std::vector<std::string> extra_env = {}) {
  // The process id and the counter give each call its own file names, such as ".run-in-4711-0" and
  // then ".run-in-4711-1".
  static int counter = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const fs::path in_file = cwd / (".run-in-" + tag);
  const fs::path out_file = cwd / (".run-out-" + tag);
  const fs::path err_file = cwd / (".run-err-" + tag);
  write_file_text(in_file, stdin_text);
  fs::create_directories(cwd / "home");
  // Input and output go through files rather than pipes, so the program cannot block on a full
  // pipe while this process waits for it.
  const pid_t pid = spawn_tessaly(cwd, std::move(args), out_file, err_file, in_file.string(), std::move(extra_env));
  Run run;
  run.exit_status = wait_exit(pid);
  run.out = read_file_text(out_file);
  run.err = read_file_text(err_file);
  std::error_code ec;
  fs::remove(in_file, ec);
  fs::remove(out_file, ec);
  fs::remove(err_file, ec);
  return run;
}

// Runs `tessaly args` in `cwd` on a pseudo-terminal (standard input, output
// and error), writes `answer` once the prompt "[y/N] " appeared, and returns
// everything the terminal showed in `out`.
inline Run run_on_pty(const fs::path& cwd, std::vector<std::string> args, const std::string& answer) {
  std::vector<std::string> argv = {test_support::tessaly_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  fs::create_directories(cwd / "home");
  std::vector<std::string> env = base_environment(cwd / "home");
  int master = -1;
  // The child gets the terminal as standard input, output and error. With the default terminal
  // settings a newline it prints arrives here as "\r\n".
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    auto cargv = c_strings(argv);
    auto cenv = c_strings(env);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  Run run;
  bool answered = false;
  char buffer[4096];
  while (true) {
    pollfd p{master, POLLIN, 0};
    // The ten seconds bound each silence, not the whole run: output that keeps coming restarts the
    // wait.
    const int ready = ::poll(&p, 1, 10000);
    if (ready <= 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    // On Linux the read fails with EIO once the program has closed its side, so an error here is
    // the usual end of the output.
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
    // The search covers all output so far, because the prompt may be split across two reads. The
    // flag keeps a later read from sending the answer again.
    if (!answered && run.out.find("[y/N] ") != std::string::npos) {
      answered = true;
      (void)!::write(master, answer.data(), answer.size());
    }
  }
  ::close(master);
  // The terminal is closed before this wait, so a program that went silent gets a hangup. If that
  // ends it, the status is 128 + 1 = 129.
  run.exit_status = wait_exit(pid);
  return run;
}

inline fs::path samples_path() { return fs::path(CORVANE_SOURCE_DIR) / "samples"; }

}  // namespace corvane::tessaly_cli::exchange_test
