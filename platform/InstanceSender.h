#pragma once

// How a second start hands its command line to the running per-session instance of the same
// user: through the instance's pipe. The pipe client belongs to the local transport, which
// installs itself here when it is linked in; until then every send fails.

#include <functional>
#include <string>

namespace platform {

// The name under which the per-session instance's pipe server listens (in the user's runtime
// folder, so the name needs no user part).
constexpr const char* kInstancePipeName = "com.tavrin.desktop-integration.pipe-server";

// Sends text (the terminating zero byte is the sender's business) to the pipe pipeName; false
// with error set when it could not be delivered.
using InstancePipeSender =
    std::function<bool(const std::string& pipeName, const std::string& text, std::string& error)>;

void setInstancePipeSender(InstancePipeSender sender);

// The sender installed last; empty when none is.
InstancePipeSender instancePipeSender();

}  // namespace platform
