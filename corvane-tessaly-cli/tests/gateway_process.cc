/*
 * Forks the server with its gateway switched on, waits for the readiness line and cuts the
 * endpoint out of it, then speaks HTTP/1.1 to that endpoint over one reused socket. The
 * constructor fills readiness_ first and endpoint_ from it, and a failure at any step leaves
 * endpoint_ empty, which is what ok() reports. Stopping or killing reaps the child and resets
 * pid_, so the destructor then has nothing to do. The client connects on its first request and
 * again after a lost connection.
 */
#include "corvane-tessaly-cli/tests/gateway_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "corvane-tessaly-cli/tests/run_program.h"

namespace corvane::tessaly_cli::test_support {

GatewayProcess::GatewayProcess(const std::string& dataset, const std::vector<std::string>& extra,
                               const std::string& output_dir) {
  std::vector<std::string> args = {tessaly_path(), "serve", "--gateway", "auto", "--gateway-dataset", dataset};
  args.insert(args.end(), extra.begin(), extra.end());
  const std::string out_path = output_dir + "/stdout";
  const std::string err_path = output_dir + "/stderr";
  int out[2] = {-1, -1};
  // A failed pipe returns before the fork, leaving pid_ at -1 and endpoint_ empty: ok() is false
  // and the destructor signals nobody.
  if (output_dir.empty() && ::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    if (output_dir.empty()) {
      ::dup2(out[1], 1);
      ::dup2(null, 2);
      ::close(out[0]);
    } else {
      ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    }
    // These pointers refer to the strings in args, which must stay unchanged until execv; the list
    // has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (output_dir.empty()) {
    ::close(out[1]);
    // The parent's write end has to be closed by now, or a child that exits early would never show
    // as end of file.
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // The 200 ms limit brings the loop back to the deadline check when the server stays silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      if (::read(out[0], &c, 1) != 1) break;
      if (c == '\n') break;
      readiness_ += c;
    }
    ::close(out[0]);
  } else {
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream file(out_path);
      // Reaching end of file means the newline isn't written yet, so a half-written line is
      // dropped and read again from the start.
      if (file && std::getline(file, readiness_) && !file.eof()) break;
      readiness_.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto key = readiness_.find("\"gateway_endpoint\":\"");
  if (key == std::string::npos) return;
  // The searched text is 20 characters long, so start is the first character of the value; from
  // "gateway_endpoint":"h:80" the result is h:80.
  auto start = key + 20;
  endpoint_ = readiness_.substr(start, readiness_.find('"', start) - start);
}

GatewayProcess::~GatewayProcess() {
  if (pid_ > 0) kill();
}

// Waits without a time limit, so a signal that does not end the server blocks here. Also returns
// -1 when there is no process.
int GatewayProcess::stop(int signal_number) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void GatewayProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Splits at the last colon. An empty endpoint makes std::stoi throw, so check ok() on the process
// first.
HttpConnection::HttpConnection(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  host_ = endpoint.substr(0, colon);
  port_ = std::stoi(endpoint.substr(colon + 1));
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves fd_ either connected or at -1. The host must be a numeric IPv4 address, since inet_pton
// looks up no names.
bool HttpConnection::connect() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

HttpAnswer HttpConnection::request(const std::string& method, const std::string& path, const std::string& body,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
  if (fd_ < 0 && !connect()) return {};
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  // The server may answer before the whole body is sent (413): stop
  // sending as soon as an answer is readable.
  std::size_t sent = 0;
  while (sent < text.size()) {
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP))) break;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that ends the test;
    // MSG_DONTWAIT returns control to poll, where an early answer is noticed.
    ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  HttpAnswer answer;
  std::size_t header_end = std::string::npos;
  std::size_t length = 0;
  char buffer[65536];
  while (true) {
    if (header_end == std::string::npos) {
      header_end = in.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
        answer.status = std::stoi(in.substr(9, 3));
        std::string head = in.substr(0, header_end);
        // Lowering keeps the length, so positions found in lower also hold in head, where the
        // values keep their case.
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto cl = lower.find("content-length:");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 15));
        auto ct = lower.find("content-type:");
        if (ct != std::string::npos) {
          // For the last header no line end is left in head; end is then npos and substr takes the
          // rest.
          auto end = head.find("\r\n", ct);
          answer.content_type = head.substr(ct + 13, end - ct - 13);
          while (!answer.content_type.empty() && answer.content_type.front() == ' ') answer.content_type.erase(0, 1);
        }
      }
    }
    // The 4 skips the blank line. Without a Content-Length, length stays 0 and the answer is
    // complete, with an empty body, once the headers are in.
    if (header_end != std::string::npos && in.size() >= header_end + 4 + length) {
      answer.body = in.substr(header_end + 4, length);
      return answer;
    }
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd_);
      // A partial answer is discarded, and -1 makes the next request open a new connection.
      fd_ = -1;
      return HttpAnswer{};
    }
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace corvane::tessaly_cli::test_support
