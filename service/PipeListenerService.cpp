#include "service/PipeListenerService.h"

#include "communication/pipe/PipeServer.h"
#include "logging/Log.h"
#include "platform/InstanceSender.h"
#include "service/StopSignal.h"
#include "utils/rpc/Message.h"

namespace kvl {

std::unique_ptr<Service> PipeListenerService::create(const StartOptions&) {
    return std::make_unique<PipeListenerService>();
}

void PipeListenerService::run(int, char**) {
    // Before the pipe thread starts, so that it inherits the blocked stop signals.
    StopSignal stopSignal;
    PipeServer server(pipePath(platform::kInstancePipeName), &PipeListenerService::onPipeMessage);
    KLOG_INFO("listening for the command lines of later starts");
    const int signal = stopSignal.wait();
    KLOG_INFO("stopping on signal {}", signal);
}

void PipeListenerService::onPipeMessage(std::uint64_t client, const std::string& text) {
    rpc::Result result;
    rpc::Message message(text, result);
    if (result.code != 0) {
        KLOG_ERROR("couldn't parse input pipe message: {}", result.text);
        return;
    }
    message.setSource(fmt::format("pipe:{}", client));
    const nlohmann::json args = message.getMsgData().value("args", nlohmann::json());
    KLOG_INFO("pipe message {} from {}, {} argument(s)", message.getString("message"),
              message.getString("source"), args.is_array() ? args.size() : 0);
}

}  // namespace kvl
