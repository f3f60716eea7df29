// Reading the process environment.
//
// The program never writes its environment once it runs: settings that
// reach libraries at run time (object-store credentials, model homes) travel
// in typed records or process-local state instead, because a setenv races
// every getenv on other threads (libcurl's among them). So reading needs no
// lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The value of `name`, or nullopt when unset. Thread safe while nothing
// writes the environment.
std::optional<std::string> get_process_env(std::string_view name);

}  // namespace corvane
