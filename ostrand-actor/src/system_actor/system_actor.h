// The built-in actor at "system/core" that answers SystemMessage JSON
// requests with SystemResponse JSON replies.
#pragma once

#include <memory>

#include "ostrand-actor/src/system/actor_system.h"

namespace ostrand {

// The framework's extension hook: every Extension request is refused.
class DefaultExtensionHook final : public ExtensionHook {
 public:
  std::string handle_extension(const std::string& handler, const std::string& payload_json) override;
};

std::unique_ptr<Actor> make_system_actor();

}  // namespace ostrand
