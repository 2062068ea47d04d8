#include "service/websocket/Dispatcher.h"

namespace kvl {

void Dispatcher::setHotkey(const rpc::Message& request) {
    const rpc::Message answer = hotkeys.setHotkey(request);
    if (!answer.empty())
        sendTo(request.getString("source"), answer);
}

void Dispatcher::getHotkey(const rpc::Message& request) {
    send(hotkeys.getHotkey(request));
}

}  // namespace kvl
