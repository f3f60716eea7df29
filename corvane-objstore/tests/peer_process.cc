/*
 * Starts test servers as child processes, waits until they can be used and stops them again. A
 * child is spawned with its stdout on a pipe, and the wait loop reads that pipe to learn the port
 * or to see the ready text, while also watching for an early exit. The result is a PeerProcess
 * that carries either a port or an error text. The accessors at the end keep one such process per
 * server in a static, so tests in the binary share it.
 */
#include "corvane-objstore/tests/peer_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "corvane-objstore/tests/test_support.h"

// Handed to the spawned child, which thus inherits this process's environment.
extern char** environ;

namespace corvane::objstore::testing {
namespace {

// A successful connect shows that some process listens on the port, not which one; the ready text
// in start_peer settles that.
bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

PeerProcess::~PeerProcess() {
  // This guard matters beyond saving work: kill() with pid -1 would signal every process the user
  // may signal, and 0 the whole process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Allows 50 waits of 20 ms, about one second, for a clean exit before SIGKILL. The waitpid calls
  // also reap the child, so no zombie remains.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::unique_ptr<PeerProcess> start_peer(const std::vector<std::string>& argv, int port, std::string_view ready_text) {
  auto peer = std::make_unique<PeerProcess>();
  // Names without a slash are looked up on PATH by posix_spawnp, so their absence shows up as a
  // spawn error further down.
  if (argv[0].find('/') != std::string::npos && !std::filesystem::exists(argv[0])) {
    peer->error = "test peer " + argv[0] + " is not installed (scripts/install-deps runs npm install in tests/node)";
    return peer;
  }
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) {
    peer->error = "pipe failed";
    return peer;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  // The pointers refer to the strings in argv, which must stay alive until the spawn returns; the
  // list ends with a null pointer as exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&peer->pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end is closed right after this, or read() would not report end of file once
  // the child has gone.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    // After a failed spawn the pid is unspecified, so it is reset to keep the destructor from
    // signalling an unrelated process.
    peer->pid = -1;
    peer->error = "cannot start test peer " + argv[0] + ": " + std::strerror(rc) +
                  (argv[0] == "node" ? " (Node.js is installed by scripts/install-deps)" : "");
    ::close(out_pipe[0]);
    return peer;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string out;
  while (std::chrono::steady_clock::now() < deadline) {
    if (port != 0 && (ready_text.empty() || out.find(ready_text) != std::string::npos) && port_accepts(port)) {
      peer->port = port;
      break;
    }
    pollfd pfd{out_pipe[0], POLLIN, 0};
    if (::poll(&pfd, 1, 50) > 0) {
      char buf[512];
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      if (n == 0 && port == 0) break;
      // Waits for the newline because a read may split the number: "LISTENING 40" followed by
      // "123" would otherwise give port 40. The offset 10 skips "LISTENING " with its blank.
      if (const auto at = out.find("LISTENING "); port == 0 && at != std::string::npos && out.find('\n', at) != std::string::npos) {
        peer->port = std::atoi(out.c_str() + at + 10);
        break;
      }
    }
    if (::waitpid(peer->pid, nullptr, WNOHANG) == peer->pid) {
      // The child has been reaped and its pid may be reused, so it is forgotten here. The negative
      // pid also tells start_peer_on_free_port to try again.
      peer->pid = -1;
      break;
    }
  }
  // Keep draining the child's stdout so it never blocks on a full pipe.
  std::thread([fd = out_pipe[0]] {
    // The detached thread now owns the read end and finishes when the pipe reports end of file or
    // an error.
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }).detach();
  if (peer->port == 0) {
    peer->error = "test peer " + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") +
                  (peer->pid < 0 ? " exited before listening" : " did not listen within 30 s") + ": " + out;
  }
  return peer;
}

std::unique_ptr<PeerProcess> start_peer_on_free_port(const std::function<std::vector<std::string>(int)>& argv_for,
                                                     std::string_view ready_text) {
  std::unique_ptr<PeerProcess> peer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = free_loopback_port();
    // Assigning destroys the previous peer, whose pid is -1 by then, so nothing is signalled.
    peer = start_peer(argv_for(port), port, ready_text);
    if (peer->ok() || peer->pid >= 0) break;  // listening, or alive but too slow: no retry
  }
  return peer;
}

std::string node_modules_dir() { return std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules"; }

// Function-local statics: started on first use, stopped by their
// destructors when the test binary exits.
PeerProcess& fault_s3_peer() {
  // The static also keeps a failed start: later calls return the same peer with its error and do
  // not try again.
  static std::unique_ptr<PeerProcess> peer =
      start_peer({"node", std::string(CORVANE_SOURCE_DIR) + "/corvane-objstore/tests/fault_s3_server.js", "0"}, 0);
  return *peer;
}

PeerProcess& s3rver_peer() {
  // s3rver signs its listing continuation tokens with DES, which Node's
  // OpenSSL 3 only offers through the legacy provider: without it every
  // listing longer than one page fails with HTTP 500.
  static std::unique_ptr<PeerProcess> peer = start_peer_on_free_port(
      [](int port) {
        return std::vector<std::string>{"node", "--openssl-legacy-provider",
                                        node_modules_dir() + "/s3rver/bin/s3rver.js", "-d", fresh_temp_dir("s3rver"),
                                        "-a", "127.0.0.1", "-p", std::to_string(port), "--silent",
                                        "--configure-bucket", "conformance"};
      },
      "S3rver listening on");
  return *peer;
}

PeerProcess& azurite_peer() {
  static std::unique_ptr<PeerProcess> peer = start_peer_on_free_port(
      [](int port) {
        // This path contains a slash, so a missing install is reported by the existence check in
        // start_peer.
        return std::vector<std::string>{node_modules_dir() + "/.bin/azurite-blob", "--blobHost", "127.0.0.1",
                                        "--blobPort", std::to_string(port), "--location", fresh_temp_dir("azurite"),
                                        "--silent", "--loose", "--skipApiVersionCheck"};
      },
      "successfully listens on");
  return *peer;
}

PeerProcess& fake_gcs_peer() {
  static std::unique_ptr<PeerProcess> peer =
      start_peer({"node", std::string(CORVANE_SOURCE_DIR) + "/corvane-objstore/tests/fake_gcs_server.js",
                  std::string(CORVANE_SOURCE_DIR) + "/corvane-objstore/tests/gcs_test_key.pem"},
                 0);
  return *peer;
}

}  // namespace corvane::objstore::testing
