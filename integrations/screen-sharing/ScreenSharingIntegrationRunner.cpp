#include "integrations/screen-sharing/ScreenSharingIntegrationRunner.h"

#include <utility>

ScreenSharingIntegrationRunner::ScreenSharingIntegrationRunner(ss::SendCallback send, gui::Gui* gui)
    : integration_(std::make_unique<ss::ScreenSharingIntegrationImpl>(std::move(send), gui)) {
    thread_ = std::thread([this] { integration_->run(); });
}

ScreenSharingIntegrationRunner::~ScreenSharingIntegrationRunner() {
    integration_->enabled = false;
    integration_->exit = true;
    if (thread_.joinable())
        thread_.join();
    integration_.reset();
}
