#pragma once

// The ports of the local secure WebSocket endpoint and the choice among them, which the dispatcher
// and the service host that binds the endpoint's sockets for it make alike.

#include <functional>
#include <vector>

namespace kvl {

// The endpoint's ports, in the order they are tried; pages open the first.
const std::vector<int>& endpointPorts();

// How a walk over the ports ended.
enum class PortWalk {
    opened,    // open took a port
    waiting,   // a port that must not be passed over could not be had: try again later
    noneFree,  // every port is held by programs of root or system accounts
};

// Walks the ports in order and calls open with the first that no process holds. A port held by a
// program of root or of a system account is passed over for the next (logged at debug as
// "couldn't create context on port {}"). A port held by a program of a user's account is not: a
// page of the user that opens it would reach that account's program, which could relay it to the
// endpoint on the next port; the walk stops there with an error naming the uid and the pid, and
// the caller waits for the port as it waits when no port is free. A port that nothing held but
// open could not take stops the walk too, so that nobody pushes the endpoint off its port by
// binding it between the look and the open.
PortWalk openFirstFreePort(const std::vector<int>& ports, const std::function<bool(int)>& open);

}  // namespace kvl
