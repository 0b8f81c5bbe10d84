// The default of the build-specific hook: this build has no families of its own. A build that has
// some (the agent's test build) links a definition of its own, which the linker takes instead.
#include "interfaces/websocket/handlers/message_router.h"

namespace corvane::handlers {

__attribute__((weak)) void RegisterBuildFamilies(MessageRouter&) {}

}  // namespace corvane::handlers
