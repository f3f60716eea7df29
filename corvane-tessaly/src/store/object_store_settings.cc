/*
 * Keeps one settings record for the process behind a mutex. Whichever call comes first, a read or
 * an update, fills the record from the environment, so an update changes those values and does not
 * start from an empty record.
 */
#include "corvane-tessaly/src/store/object_store_settings.h"

#include <mutex>
#include <optional>

#include "corvane-base/src/process_env.h"

namespace corvane::tessaly {
namespace object_store_settings_detail {

struct SettingsState {
  std::mutex mutex;
  std::optional<objstore::ObjectStoreOptions> options;
};

SettingsState& settings_state() {
  static SettingsState* state = new SettingsState();  // outlives every static destructor
  return *state;
}

// The caller must hold state.mutex, also for as long as it uses the returned reference.
objstore::ObjectStoreOptions& options_locked(SettingsState& state) {
  if (!state.options) {
    state.options = objstore::object_store_options_from_env(
        [](std::string_view name) { return get_process_env(name); });
    state.options->log_target = std::string(kObjectStoreLogTarget);
  }
  return *state.options;
}

}  // namespace object_store_settings_detail

using namespace object_store_settings_detail;

objstore::ObjectStoreOptions storage_object_store_options() {
  SettingsState& state = settings_state();
  std::lock_guard guard(state.mutex);
  // The copy is made before the guard releases the lock.
  return options_locked(state);
}

void update_storage_object_store_options(const std::function<void(objstore::ObjectStoreOptions&)>& change) {
  SettingsState& state = settings_state();
  std::lock_guard guard(state.mutex);
  objstore::ObjectStoreOptions& options = options_locked(state);
  change(options);
  // Set again because `change` may have replaced the whole record.
  options.log_target = std::string(kObjectStoreLogTarget);
}

}  // namespace corvane::tessaly
