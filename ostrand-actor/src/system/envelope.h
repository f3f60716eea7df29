// Forward declarations shared by the runtime's headers.
#pragma once

#include "ostrand-actor/src/actor/message.h"

namespace ostrand::detail {
struct Envelope;
class Mailbox;
}  // namespace ostrand::detail
