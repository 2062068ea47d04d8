#pragma once

// A second start of the per-session instance in the same user session hands its command line to
// the instance that already runs, which acts on it (a "tel:" link, say) in its place.

#include <string>
#include <vector>

#include "utils/rpc/Message.h"

namespace kvl {

// {"id": a new random UUID, "message": "M_CMDARGS", "msgdata": {"type": "cmdargs", "args":
// arguments}}: the arguments of the start, without the program name, in order.
rpc::Message commandLineMessage(const std::vector<std::string>& arguments);

// Sends the message's compact text to the running per-session instance of this user through its
// pipe. True when it was delivered; failures are logged.
bool handOverToRunningInstance(const rpc::Message& message);

}  // namespace kvl
