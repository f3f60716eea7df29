// The process environment, read and written under one process-wide lock.
// Object-store settings of a pin or a catalog ticket reach the storage layer
// through environment variables, and the full-text model home may be set at
// run time; every read and write of the program goes through here, so no
// getenv on a runtime thread races a setenv.
//
// The variables this process exported are remembered with the values they
// had before the first export, so a child process that does not need them
// (the only kind this program starts) gets the environment it would have had
// without them: no pin or ticket secret leaks into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Sets `name` to `value` under the lock. The first write of a name remembers
// its earlier value (or that it was unset). Thread safe.
void set_process_env(std::string_view name, std::string_view value);
// Removes `name` under the lock, remembering its earlier value like
// set_process_env. Thread safe.
void unset_process_env(std::string_view name);
// The value of `name`, or nullopt when unset. Thread safe.
std::optional<std::string> get_process_env(std::string_view name);
// The names written through set_process_env, sorted. Thread safe.
std::vector<std::string> exported_env_names();
// "NAME=value" entries of the current environment with every exported name
// put back to its value before the first export (left out when it was
// unset): the environment to hand to a child process. Thread safe.
std::vector<std::string> child_process_environment();

}  // namespace corvane
