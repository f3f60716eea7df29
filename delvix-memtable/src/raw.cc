/*
 * Chooses where table files live, creates and maps them, and reads process start times from /proc.
 * Mapping::create makes the directories, opens and sizes the file, then maps it, returning an
 * error that names the step and path if one fails. A Mapping is the sole owner of its address
 * range, and moving it empties the source.
 */
#include "delvix-memtable/src/raw.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace delvix {

namespace fs = std::filesystem;

fs::path data_directory() {
  if (const char* d = std::getenv("DELVIX_DATA_DIR"); d && *d) return fs::path(d);
  struct stat st;
  if (::stat("/dev/shm", &st) == 0) return fs::path("/dev/shm") / "delvix";
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") / "delvix";
}

std::uint64_t process_start_time(std::uint32_t pid) {
  // The own process is read through /proc/self; other pids by number.
  std::string path = pid == static_cast<std::uint32_t>(::getpid()) ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The command name sits in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last one.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string piece;
  // The first piece after the name is field 3, so the 20th is field 22.
  for (int i = 0; i < 20; ++i) {
    if (!(rest >> piece)) return 0;
  }
  std::string_view p = piece;
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    // Rejects a digit that would overflow: v * 10 + d fits only while v is at most (max - d) / 10.
    if (v > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    // The old range is released before taking the new one, and the source is nulled so that only
    // one object unmaps it.
    if (base_) ::munmap(base_, len_);
    base_ = o.base_;
    len_ = o.len_;
    o.base_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

Mapping::~Mapping() {
  if (base_) ::munmap(base_, len_);
}

namespace {
corvane::Error os_error(const std::string& what, const fs::path& p) {
  return corvane::Error(corvane::Detail::io, what + " " + p.string() + ": " + std::strerror(errno));
}

// Creates every missing directory of `dir` with mode 0700.
corvane::Status make_dirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // EEXIST is normal here: "/" and existing parents hit it, as does a directory another process
    // has just made.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("create directory", cur));
  }
  return {};
}
}  // namespace

corvane::Result<Mapping> Mapping::create(const fs::path& dir, const std::string& name, std::size_t length) {
  if (auto st = make_dirs(dir); !st) return std::unexpected(st.error());
  fs::path file = dir / name;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("open", file));
  // An existing file keeps its mode through O_CREAT: make it private too.
  ::fchmod(fd, 0600);
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    // Built before close, which could overwrite errno.
    auto e = os_error("set length of", file);
    ::close(fd);
    return std::unexpected(e);
  }
  // MAP_SHARED makes stores visible to other processes mapping the file. The mapping stays valid
  // after the descriptor is closed.
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    auto e = os_error("map", file);
    ::close(fd);
    return std::unexpected(e);
  }
  ::close(fd);
  Mapping m;
  m.base_ = static_cast<std::uint8_t*>(p);
  m.len_ = length;
  return m;
}

}  // namespace delvix
