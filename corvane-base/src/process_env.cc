#include "corvane-base/src/process_env.h"

#include <unistd.h>  // environ

#include <cstdlib>
#include <map>
#include <mutex>

namespace corvane {
namespace process_env_detail {

struct ProcessEnvState {
  std::mutex mutex;
  // name -> value before the first export (nullopt: unset).
  std::map<std::string, std::optional<std::string>, std::less<>> originals;
};

ProcessEnvState& process_env_state() {
  static ProcessEnvState state;
  return state;
}

std::optional<std::string> read_env_unlocked(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace process_env_detail

void set_process_env(std::string_view name, std::string_view value) {
  auto& state = process_env_detail::process_env_state();
  std::lock_guard lock(state.mutex);
  std::string key(name);
  if (!state.originals.contains(key)) state.originals.emplace(key, process_env_detail::read_env_unlocked(key));
  ::setenv(key.c_str(), std::string(value).c_str(), 1);
}

void unset_process_env(std::string_view name) {
  auto& state = process_env_detail::process_env_state();
  std::lock_guard lock(state.mutex);
  std::string key(name);
  if (!state.originals.contains(key)) state.originals.emplace(key, process_env_detail::read_env_unlocked(key));
  ::unsetenv(key.c_str());
}

std::optional<std::string> get_process_env(std::string_view name) {
  auto& state = process_env_detail::process_env_state();
  std::lock_guard lock(state.mutex);
  return process_env_detail::read_env_unlocked(std::string(name));
}

std::vector<std::string> exported_env_names() {
  auto& state = process_env_detail::process_env_state();
  std::lock_guard lock(state.mutex);
  std::vector<std::string> names;
  for (const auto& [name, original] : state.originals) names.push_back(name);
  return names;
}

std::vector<std::string> child_process_environment() {
  auto& state = process_env_detail::process_env_state();
  std::lock_guard lock(state.mutex);
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (state.originals.find(name) != state.originals.end()) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, original] : state.originals) {
    if (original) out.push_back(name + "=" + *original);
  }
  return out;
}

}  // namespace corvane
