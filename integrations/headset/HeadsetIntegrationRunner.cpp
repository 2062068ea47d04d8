#include "integrations/headset/HeadsetIntegrationRunner.h"

#include <utility>

HeadsetIntegrationRunner::HeadsetIntegrationRunner(hi::SendCallback send, gui::Gui* gui,
                                                   hi::HeadsetIntegrationEnvironment environment)
    : integration_(std::make_unique<hi::HeadsetIntegrationImpl>(std::move(send), gui,
                                                                std::move(environment))) {
    thread_ = std::thread([this] { integration_->threadMain(); });
}

HeadsetIntegrationRunner::~HeadsetIntegrationRunner() {
    integration_->enabled = false;
    integration_->exit = true;
    hi::HeadsetIntegrationBase* self = integration_.get();
    hi::currentIntegration.compare_exchange_strong(self, nullptr);
    if (thread_.joinable())
        thread_.join();
    integration_.reset();
}
