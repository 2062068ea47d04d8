#include "utils/EndpointPorts.h"

#include "ext/net/TcpOwner.h"
#include "logging/Log.h"

namespace kvl {

const std::vector<int>& endpointPorts() {
    static const std::vector<int> ports{8888, 8889, 8890};
    return ports;
}

PortWalk openFirstFreePort(const std::vector<int>& ports, const std::function<bool(int)>& open) {
    for (int port : ports) {
        const ext::PortHolder holder = ext::tcp_port_holder(port);
        if (holder.ofUserSession()) {
            KLOG_ERROR(
                "port {} is held by a program of uid {} (pid {}), a user's account: not moving to "
                "the next port, waiting for this one",
                port, holder.uid, holder.pid);
            return PortWalk::waiting;
        }
        if (holder.held()) {
            KLOG_DEBUG("couldn't create context on port {}", port);
            continue;
        }
        if (open(port))
            return PortWalk::opened;
        KLOG_DEBUG("couldn't create context on port {}", port);
        return PortWalk::waiting;
    }
    return PortWalk::noneFree;
}

}  // namespace kvl
