#include "integrations/screen-sharing/ScreenSharingIntegrationImpl.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "gui/Gui.h"
#include "gui/MenuItems.h"
#include "integrations/screen-sharing/Streamer.h"
#include "integrations/screen-sharing/utils/WinDesktopConfiguration.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "utils/LogRedaction.h"
#include "utils/rpc/JsonFields.h"

namespace ss {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kConsentCheckMs = 250;
constexpr std::size_t kMaxAppTextBytes = 127;

// A window handle given as a JSON number; 0 for anything else.
std::uint64_t handleOf(const json& object, const char* name) {
    const json& value = rpc::fieldOrNull(object, name);
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (value.is_number_float() && value.get<double>() >= 0)
        return static_cast<std::uint64_t>(value.get<double>());
    return 0;
}

// A message for a log line: the room, its key and other secrets redacted.
std::string logText(const rpc::Message& message) {
    return kvl::redactSecrets(message.value()).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A window title shortened from its end until it is valid UTF-8.
std::string validTitle(std::string title) {
    while (!title.empty() && !kvl::isValidUtf8(title))
        title.pop_back();
    return title.empty() ? "Unknown app name" : title;
}

}  // namespace

ScreenSharingIntegrationImpl::ScreenSharingIntegrationImpl(SendCallback send, gui::Gui* facade)
    : IntegrationBase(facade), send_(std::move(send)) {
    kvl::stampNow(checkStamp_);
    if (gui != nullptr)
        gui->setMenuItems(
            kMenuOwner, [this](std::uint64_t id) { onMenuClick(id); },
            [this](gui::MenuItems& items) { fillMenu(items); });
}

ScreenSharingIntegrationImpl::~ScreenSharingIntegrationImpl() {
    KLOG_INFO("EXIT ScreenSharingIntegration");
    enabled = false;
    exit = true;
    // Once the owner is gone no tray function of this object runs any more.
    if (gui != nullptr)
        gui->setMenuItems(kMenuOwner, gui::ClickHandler(), gui::MenuFiller());
    std::unique_ptr<Streamer> streamer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streamer = std::move(streamer_);
    }
    if (streamer)
        streamer->stop("none");
    streamer.reset();
}

void ScreenSharingIntegrationImpl::run() {
    kvl::LogScopeGuard scope("screen-sharing");
    enabled = true;
    if (exit)
        return;
    KLOG_INFO("### START ScreenSharing Integration");
    while (!exit) {
        while (enabled && incoming.size() > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (exit)
                break;
            const rpc::Message message = incoming.pop();
            processMessage(message);
        }
        bool streaming = false;
        if (kvl::hasElapsedMs(checkStamp_, kConsentCheckMs)) {
            kvl::stampNow(checkStamp_);
            std::lock_guard<std::mutex> lock(mutex_);
            checkConsent();
            streaming = streamer_ != nullptr;
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            streaming = streamer_ != nullptr;
        }
        // Messages and the stop wake the loop; a streamer's request for control has no event, so
        // it is looked for at the consent check's period while a streamer runs.
        if (!exit)
            wakeup.wait(
                streaming ? std::max<std::int64_t>(0, kConsentCheckMs - kvl::elapsedMs(checkStamp_))
                          : -1);
    }
    KLOG_INFO("### STOP ScreenSharing Integration");
}

void ScreenSharingIntegrationImpl::checkConsent() {
    if (!streamer_)
        return;
    std::lock_guard<std::recursive_mutex> streamerLock(streamer_->mutex());
    if (!streamer_->takeAllowControlRequest() || streamer_->allowType() != Streamer::kNotAllowed)
        return;
    KLOG_INFO("got request for allow control");
    // A facade without a desktop shows nothing: the request stays held, nothing is applied.
    if (gui != nullptr && !gui->isClosed())
        gui->showAllowControlWindow(consentRequest());
}

std::string ScreenSharingIntegrationImpl::consentRequest() const {
    const Streamer::Pending pending = streamer_->pending();
    std::string what;
    if (pending.processTool)
        what = "open the system process tool";
    else if (pending.app != streamer_->app())
        what = pending.app.empty() ? "show display " + std::to_string(pending.display + 1)
                                   : "show an application window";
    else if (pending.display != streamer_->display())
        what = "show display " + std::to_string(pending.display + 1);
    else
        what = "control your screen";
    return (relayHost_.empty() ? std::string("The remote user") : relayHost_) + " asks to " + what +
           ".";
}

void ScreenSharingIntegrationImpl::processMessage(const rpc::Message& message) {
    kvl::LogScopeGuard scope("ss_msg");
    try {
        KLOG_INFO("Message will be processed: {}", logText(message));
        const json data = rpc::asObject(rpc::fieldOrNull(message.value(), "msgdata"));
        handle(jsonToString(rpc::fieldOrNull(data, "command")), data);
    } catch (const std::exception& e) {
        KLOG_ERROR("screen sharing request failed: {}", e.what());
    }
}

void ScreenSharingIntegrationImpl::handle(const std::string& command, const json& data) {
    if (command == "start") {
        start(data);
    } else if (command == "exit") {
        exitSession(rpc::Message::getString(data, "reason") == "user");
    } else if (command == "stop") {
        // The web application ends the sharing; no user gave a reason.
        exitSession(false);
    } else if (command == "setparameters") {
        webParameters(data);
    } else if (command == "remoteControl") {
        remoteControl_ = remoteControl_ == 0 ? 1 : 0;
        if (streamer_)
            streamer_->setParameters(std::nullopt, remoteControl_, std::nullopt, true);
    } else if (command == "allowControl") {
        allowControl(rpc::Message::getInt(data, "allowType"));
    } else if (command == "setDisplay") {
        if (streamer_)
            streamer_->setParameters(rpc::Message::getInt(data, "displayId"), std::nullopt,
                                     std::string(), true);
    } else if (command == "setApp") {
        if (streamer_)
            streamer_->setParameters(std::nullopt, std::nullopt,
                                     std::to_string(handleOf(data, "appId")), true);
    } else {
        KLOG_ERROR("Unknown command: {}", command);
    }
}

void ScreenSharingIntegrationImpl::start(const json& data) {
    if (gui != nullptr)
        gui->setIconType(gui::IconType::Online);
    const std::string host = rpc::Message::getString(data, "host");
    const std::string peer = host + ":" + std::to_string(rpc::Message::getInt(data, "port"));
    KLOG_INFO("START Screen sharing peer: {}, room: {}, ptrn: {}", peer, kvl::kRedacted,
              kvl::kRedacted);
    if (streamer_ && streamer_->stopped()) {
        // A streamer that gave up reports nothing any more: the session starts afresh.
        KLOG_INFO("the last session has ended: a new streamer takes over");
        streamer_.reset();
    }
    if (!streamer_)
        streamer_ = std::make_unique<Streamer>([this](const rpc::Message& m) { sendMessage(m); });
    relayHost_ = host;
    streamer_->start(peer, rpc::Message::getString(data, "room"),
                     rpc::Message::getString(data, "ptrn"));
}

void ScreenSharingIntegrationImpl::exitSession(bool user) {
    if (gui != nullptr) {
        gui->setIconType(gui::IconType::Restore);
        gui->closeStopScreenSharingWindow();
    }
    KLOG_INFO("STOP Screen sharing is user: {}", user);
    if (!streamer_)
        return;
    streamer_->stop(user ? "usual exit" : "none");
    streamer_.reset();
}

void ScreenSharingIntegrationImpl::allowControl(std::int32_t type) {
    if (!streamer_)
        return;
    std::lock_guard<std::recursive_mutex> lock(streamer_->mutex());
    streamer_->setAllowType(type);
    if (type == Streamer::kNotAllowed) {
        // The relay learns that nothing changed.
        streamer_->sendConfig();
        return;
    }
    KLOG_INFO("process pending parameters change request");
    const Streamer::Pending pending = streamer_->pending();
    streamer_->setParameters(pending.display, pending.control ? 1 : 0, pending.app, false);
    if (streamer_->takePendingProcessTool())
        KLOG_INFO("launching system process tool");
    if (type == Streamer::kAllowedOnce)
        streamer_->setAllowType(Streamer::kNotAllowed);
}

void ScreenSharingIntegrationImpl::webParameters(const json& data) {
    if (!streamer_)
        return;
    // The web application's changes follow the relay's rule: held for the user's consent.
    std::optional<std::int32_t> display, control;
    parameterFields(data, display, control);
    std::optional<std::string> app;
    if (data.contains("app")) {
        const json& value = data["app"];
        app = value.is_number() ? std::to_string(handleOf(data, "app"))
                                : rpc::Message::getString(data, "app");
    }
    streamer_->setParameters(display, control, app, false);
}

void ScreenSharingIntegrationImpl::sendMessage(const rpc::Message& message) {
    if (!enabled && !exit)
        return;
    kvl::LogScopeGuard scope("ss_msg");
    KLOG_INFO("Message send: {}", logText(message));
    if (send_)
        send_(message);
}

void ScreenSharingIntegrationImpl::postInternalMessage(const json& msgdata) {
    rpc::Message request(
        json{{"id", "Internal message"}, {"message", "M_SCREEN_SHARING"}, {"msgdata", msgdata}});
    incoming.pushMove(request);
}

bool ScreenSharingIntegrationImpl::sharing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streamer_ != nullptr;
}

void ScreenSharingIntegrationImpl::fillMenu(gui::MenuItems& items) {
    if (exit || !enabled)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    remoteControlItemId_ = firstDisplayItemId_ = displayItemCount_ = stopItemId_ = 0;
    listedApps_.clear();
    if (!streamer_)
        return;
    std::int32_t display = 0;
    std::string app;
    {
        std::lock_guard<std::recursive_mutex> streamerLock(streamer_->mutex());
        remoteControl_ = streamer_->control() ? 1 : 0;
        display = streamer_->display();
        app = streamer_->app().substr(0, kMaxAppTextBytes);
    }
    remoteControlItemId_ = items.addCheckEntry("Remote Control", remoteControl_ != 0);
    items.addSeparator();

    const std::vector<kvl::SourceInfo> displays = kvl::desktopDisplays();
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const kvl::SourceInfo& d = displays[i];
        const std::uint64_t id =
            items.addCheckEntry(fmt::format("{}: {} x {}", d.name, d.width, d.height),
                                static_cast<std::int64_t>(i) == display && app.empty());
        if (i == 0)
            firstDisplayItemId_ = id;
    }
    displayItemCount_ = displays.size();

    gui::MenuItems apps;
    apps.nextId = firstAppItemId_;
    for (const kvl::SourceInfo& w : kvl::desktopWindows()) {
        const std::string title = validTitle(w.name);
        listedApps_.emplace_back(w.id, title);
        apps.addCheckEntry(title, app == std::to_string(w.id));
    }
    if (!apps.entries.empty()) {
        const std::uint64_t id = items.addEntry("Apps");
        items.entries[id].submenu = std::move(apps);
        items.addSeparator();
    }
    stopItemId_ = items.addEntry("Stop screen sharing");
}

void ScreenSharingIntegrationImpl::onMenuClick(std::uint64_t id) {
    if (exit)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (remoteControlItemId_ != 0 && id == remoteControlItemId_) {
        KLOG_INFO("user selected 'Remote Control'");
        postInternalMessage({{"command", "remoteControl"}});
    }
    if ((stopItemId_ != 0 && id == stopItemId_) || id == kStopSharingId) {
        KLOG_INFO("user selected 'Stop screen sharing'");
        postInternalMessage({{"command", "exit"}, {"reason", "user"}});
    }
    if (firstDisplayItemId_ != 0 && id >= firstDisplayItemId_ &&
        id < firstDisplayItemId_ + displayItemCount_) {
        const std::uint64_t position = id - firstDisplayItemId_;
        KLOG_INFO("user selected 'Display {}'", position + 1);
        postInternalMessage({{"command", "setDisplay"}, {"displayId", position}});
    }
    if (id >= firstAppItemId_ && id < firstAppItemId_ + listedApps_.size()) {
        const std::uint64_t position = id - firstAppItemId_;
        KLOG_INFO("user selected 'App: {} : {}'", position + 1, listedApps_[position].second);
        postInternalMessage({{"command", "setApp"}, {"appId", listedApps_[position].first}});
    }
    if (id == kAllowControlId) {
        KLOG_INFO("user selected 'allow control'");
        postInternalMessage({{"command", "allowControl"}, {"allowType", 1}});
    } else if (id == kAllowControlOnceId) {
        KLOG_INFO("user selected 'allow once control'");
        postInternalMessage({{"command", "allowControl"}, {"allowType", 2}});
    } else if (id == kBlockControlId) {
        KLOG_INFO("user selected 'block control'");
        postInternalMessage({{"command", "allowControl"}, {"allowType", 0}});
    }
}

}  // namespace ss
