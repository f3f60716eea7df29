// Test peers: loopback servers (the fault-injecting S3 server, s3rver,
// azurite) started as child processes for the duration of a test binary.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::objstore::testing {

// A free TCP port on 127.0.0.1, bound and released: another process may take
// it before the caller binds it (start_peer_on_free_port copes with that).
int free_loopback_port();

// One child process; stopped (SIGTERM, then SIGKILL) when destroyed.
class PeerProcess {
 public:
  ~PeerProcess();
  int port = 0;
  pid_t pid = -1;
  std::string error;  // why the start failed, when it did
  bool ok() const { return error.empty(); }
};

// Starts `argv` (argv[0] looked up on PATH) and waits until 127.0.0.1:`port`
// accepts connections (up to 30 s). With `ready_text`, the child must also
// have printed that text on stdout, so that a port some other process
// listens on is not taken for the child's. With `port` 0 the child must print
// "LISTENING <port>" on stdout instead. Never returns null; check ok().
std::unique_ptr<PeerProcess> start_peer(const std::vector<std::string>& argv, int port,
                                        std::string_view ready_text = {});

// start_peer on a free port: `argv_for` gives the command for a port, and
// the child prints `ready_text` once it listens. A child that exits before
// listening (its port taken in the meantime) is started again on another
// port, up to three times.
std::unique_ptr<PeerProcess> start_peer_on_free_port(const std::function<std::vector<std::string>(int)>& argv_for,
                                                     std::string_view ready_text);

// Directory of the pinned npm peers: ${CORVANE_SOURCE_DIR}/tests/node/node_modules.
std::string node_modules_dir();

// Process-wide peers, started on first use and stopped at exit.
PeerProcess& fault_s3_peer();
PeerProcess& s3rver_peer();
PeerProcess& azurite_peer();
PeerProcess& fake_gcs_peer();

}  // namespace corvane::objstore::testing
