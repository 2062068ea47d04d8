#include "service/CommandLineHandOver.h"

#include "platform/PlatformApi.h"

namespace kvl {

rpc::Message commandLineMessage(const std::vector<std::string>& arguments) {
    rpc::Message message;
    message.newId();
    message.setMessage("M_CMDARGS");
    message.setMsgData({{"type", "cmdargs"}, {"args", arguments}});
    return message;
}

bool handOverToRunningInstance(const rpc::Message& message) {
    const std::string text = message.dump();
    return !text.empty() && kvl_platform_send_to_instance(text.c_str()) == 0;
}

}  // namespace kvl
