#include "service/websocket/worker/AppIdentity.h"

#include <fmt/format.h>

namespace kvl {

std::string AppIdentity::logText() const {
    return fmt::format("'{}' ({}) from '{}' on {}, origin '{}'", name, version, host, connectionId,
                       origin);
}

}  // namespace kvl
