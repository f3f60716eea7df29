/*
 * Looks up one environment variable and copies its value; one set to empty text is not nullopt.
 */
#include "corvane-base/src/process_env.h"

#include <cstdlib>

namespace corvane {

std::optional<std::string> get_process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace corvane
