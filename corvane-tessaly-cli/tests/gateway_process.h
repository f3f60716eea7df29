// A `tessaly serve --gateway auto` process for end-to-end tests, and a
// minimal keep-alive HTTP/1.1 client for loopback.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::tessaly_cli::test_support {

class GatewayProcess {
 public:
  // Starts the server on `dataset` with `extra` arguments and waits for its
  // readiness line; ok() tells whether it came. Without `output_dir` the
  // readiness line is read from a pipe that is closed afterwards and
  // standard error is discarded; with it, standard output and standard
  // error go whole to the files "stdout" and "stderr" in that directory.
  explicit GatewayProcess(const std::string& dataset, const std::vector<std::string>& extra = {},
                          const std::string& output_dir = {});
  ~GatewayProcess();
  bool ok() const { return !endpoint_.empty(); }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& readiness() const { return readiness_; }
  // Sends `signal_number` (SIGTERM unless given) and waits; the exit status
  // (-1 when killed by a signal).
  int stop(int signal_number = 15);
  // SIGKILL and wait.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string endpoint_;
  std::string readiness_;
};

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection failed or closed)
  std::string content_type;
  std::string body;
};

class HttpConnection {
 public:
  explicit HttpConnection(const std::string& endpoint);
  ~HttpConnection();
  HttpAnswer request(const std::string& method, const std::string& path, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  bool connect();
  std::string host_;
  int port_ = 0;
  int fd_ = -1;
};

}  // namespace corvane::tessaly_cli::test_support
