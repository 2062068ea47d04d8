#include "gui/Gui.h"

#include <exception>
#include <utility>

#include "gui/HeadlessAppGui.h"
#include "logging/Log.h"

namespace gui {

Gui::Gui(const AppFactory& factory, std::function<void(const std::string&)> commandLine,
         std::function<void(const std::string&, ConsentAnswer)> connectionAnswer) {
    AppCallbacks callbacks;
    callbacks.drain = [this] { processActions(); };
    callbacks.commandLine = commandLine;
    commandLineHandler = std::move(commandLine);
    callbacks.connectionAnswer = std::move(connectionAnswer);
    owned = factory ? factory(std::move(callbacks))
                    : std::make_unique<HeadlessAppGui>(std::move(callbacks));
    std::lock_guard<std::mutex> lock(appMutex);
    app = owned.get();
}

Gui::~Gui() {
    closeApp();
}

void Gui::run(int argc, char** argv) {
    if (closed || !owned)
        return;
    if (argc > 1 && commandLineHandler) {
        std::string text = argv[1];
        for (int i = 2; i < argc; ++i)
            text.append(" ").append(argv[i]);
        commandLineHandler(text);
    }
    owned->run(argc, argv);
}

void Gui::post(std::function<void(AppGui&)> call) {
    if (closed || !owned)
        return;
    // The object is owned by the facade and outlives the queue, so binding it now is safe.
    AppGui* target = owned.get();
    queue.push([target, call = std::move(call)] { call(*target); });
    target->actionQueued();
}

void Gui::setIconType(IconType type) {
    post([type](AppGui& a) { a.setIconType(type); });
}

void Gui::setPresence(const std::string& presence) {
    post([presence](AppGui& a) { a.setPresence(presence); });
}

void Gui::closeStopScreenSharingWindow() {
    post([](AppGui& a) { a.closeStopScreenSharingWindow(); });
}

void Gui::setApplePermissions(bool accessibility, bool contacts) {
    post([accessibility, contacts](AppGui& a) { a.setApplePermissions(accessibility, contacts); });
}

void Gui::showConnectionAlert(const std::string& origin) {
    post([origin](AppGui& a) { a.showConnectionAlert(origin); });
}

void Gui::showControlRequest(const std::string& origin, ControlAnswerHandler answer) {
    if (isClosed()) {
        if (answer)
            answer(ControlAnswer::Unanswered);
        return;
    }
    post([origin, answer](AppGui& a) { a.showControlRequest(origin, answer); });
}

void Gui::showAllowControlWindow() {
    post([](AppGui& a) { a.showAllowControlWindow(); });
}

void Gui::showAllowControlWindow(const std::string& request) {
    post([request](AppGui& a) { a.showAllowControlRequest(request); });
}

void Gui::showRestrictedRecordingWindow() {
    post([](AppGui& a) { a.showRestrictedRecordingWindow(); });
}

void Gui::showStopScreenSharingWindow() {
    post([](AppGui& a) { a.showStopScreenSharingWindow(); });
}

void Gui::headsetUpdateCommand(HeadsetUpdateCommands command, const nlohmann::json& data) {
    if (command != SET_UPDATE_PROGRESS) {
        KLOG_INFO("Headset update command {}, data: {}", headsetUpdateCommandName(command),
                  data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    post([command, data](AppGui& a) { a.onHeadsetUpdateCommand(command, data); });
}

void Gui::showNotification(const std::string& title, const std::string& message,
                           kvl::NotificationIcon icon) {
    post([title, message, icon](AppGui& a) { a.showNotification(title, message, icon); });
}

void Gui::setMenuItems(const std::string& owner, ClickHandler click, MenuFiller fill) {
    std::lock_guard<std::mutex> lock(appMutex);
    if (!closed && app)
        app->setMenuItems(owner, std::move(click), std::move(fill));
}

void Gui::closeApp() {
    closed = true;
    std::lock_guard<std::mutex> lock(appMutex);
    if (app) {
        app->closeAll();
        app = nullptr;
    }
}

void Gui::processActions() {
    std::lock_guard<std::mutex> lock(appMutex);
    ActionQueue::Action action;
    while (!closed && queue.tryPop(action)) {
        try {
            action();
        } catch (const std::exception& e) {
            KLOG_ERROR("gui action exception: {}", e.what());
        }
        action = nullptr;
    }
}

const char* headsetUpdateCommandName(HeadsetUpdateCommands command) {
    static const char* const kNames[] = {"EPOS_HEADSET_SELECTED", "EPOS_HEADSET_DESELECTED",
                                         "HEADSET_DISCONNECTED",  "SET_FIRMWARE_VERSION",
                                         "START_UPDATE_WIZARD",   "HEADSET_CONNECTED_WIRED",
                                         "START_HEADSET_UPDATE",  "START_BASE_UPDATE",
                                         "SET_UPDATE_PROGRESS",   "HEADSET_UPDATE_COMPLETED",
                                         "BASE_UPDATE_COMPLETED", "BASE_CONNECTED",
                                         "UPDATE_FAILED"};
    const auto index = static_cast<std::int32_t>(command);
    if (index < 0 || index >= static_cast<std::int32_t>(sizeof(kNames) / sizeof(kNames[0])))
        return "<UNDEFINED>";
    return kNames[index];
}

bool jsonMemberBool(const nlohmann::json& value, const std::string& key) {
    if (!value.is_object())
        return false;
    const auto it = value.find(key);
    if (it == value.end())
        return false;
    return it->get<bool>();
}

std::string jsonMemberText(const nlohmann::json& value, const std::string& key) {
    if (!value.is_object())
        return {};
    const auto it = value.find(key);
    if (it == value.end())
        return {};
    return it->get<std::string>();
}

std::int64_t jsonMemberInt(const nlohmann::json& value, const std::string& key) {
    if (!value.is_object())
        return 0;
    const auto it = value.find(key);
    if (it == value.end())
        return 0;
    // A number of another kind converts; anything else raises the type error.
    if (!it->is_number())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + it->type_name(), &*it);
    return it->get<std::int64_t>();
}

}  // namespace gui
