#include "workers/screencontrol/ScreenControlWorker.h"

#include <cmath>
#include <exception>
#include <unordered_map>

#include "ext/Clock.h"
#include "ext/display/DesktopSession.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/UsageEvents.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

using json = nlohmann::json;

// The connection an entry came from, set on every queued entry (over anything the sender wrote).
constexpr const char* kSender = "sender";
constexpr std::int64_t kRunningPollMs = 10;

const std::unordered_map<std::string, std::int32_t>& codeTable() {
    static const std::unordered_map<std::string, std::int32_t> table = [] {
        std::unordered_map<std::string, std::int32_t> t = {
            {"Backspace", 0xFF08},
            {"Tab", 0xFF09},
            {"Enter", 0xFF0D},
            {"ContextMenu", 0xFF67},
            {"Pause", 0xFF13},
            {"CapsLock", 0xFFE5},
            {"KanaMode", 0xFF7E},
            {"HangulMode", 0xFF31},
            {"Hanja", 0xFF34},
            {"Kanji", 0xFF21},
            {"Escape", 0xFF1B},
            {"Space", 0x20},
            {"End", 0xFF57},
            {"Home", 0xFF50},
            {"PageUp", 0xFF55},
            {"PageDown", 0xFF56},
            {"ArrowLeft", 0xFF51},
            {"ArrowUp", 0xFF52},
            {"ArrowRight", 0xFF53},
            {"ArrowDown", 0xFF54},
            {"PrintScreen", 0xFD1D},
            {"Insert", 0xFF63},
            {"Delete", 0xFFFF},
            {"Help", 0xFF6A},
            {"OSLeft", 0xFFE7},
            {"MetaLeft", 0xFFE7},
            {"OSRight", 0xFFE8},
            {"MetaRight", 0xFFE8},
            {"NumLock", 0xFF7F},
            {"NumpadMultiply", 0x2A},
            {"NumpadEnter", 0xFF0D},
            {"NumpadSubtract", 0x2D},
            {"NumpadDivide", 0x2F},
            {"ScrollLock", 0xFF14},
            {"ShiftLeft", 0xFFE1},
            {"ShiftRight", 0xFFE2},
            {"ControlLeft", 0xFFE3},
            {"ControlRight", 0xFFE4},
            {"AltLeft", 0xFFE9},
            {"AltRight", 0xFFEA},
            {"BrowserRefresh", 0xFFC2},
        };
        for (int n = 1; n <= 24; ++n)
            t["F" + std::to_string(n)] = 0xFFBE + n - 1;
        for (const char* ignored :
             {"BrowserBack", "BrowserForward", "Convert", "NoConvert", "BrowserStop",
              "BrowserSearch", "BrowserHome", "VolumeMute", "VolumeDown", "VolumeUp",
              "BrightnessDown", "BrightnessUp", "ChromeOSSwitchWindow", "ChromeOSFullscreen",
              "MediaTrackNext", "MediaTrackPrevious", "MediaStop", "MediaPlayPause", "LaunchMail"})
            t[ignored] = -1;
        return t;
    }();
    return table;
}

const std::unordered_map<std::string, std::int32_t>& keyTable() {
    static const std::unordered_map<std::string, std::int32_t> table = {
        {"insert", 0xFF63},     {"home", 0xFF50},    {"end", 0xFF57},       {"pageup", 0xFF55},
        {"pagedown", 0xFF56},   {"clear", 0},        {"numlock", 0xFF7F},   {"arrowleft", 0xFF51},
        {"arrowright", 0xFF53}, {"arrowup", 0xFF52}, {"arrowdown", 0xFF54}, {"enter", 0xFF0D},
        {"delete", 0xFFFF},
    };
    return table;
}

// Whether a member that is present has the JSON kind wanted (a missing member always fits).
enum class Kind { Number, String, Object, Array };
bool fits(const json& object, const char* name, Kind kind) {
    if (!object.is_object() || !object.contains(name))
        return true;
    const json& v = object[name];
    switch (kind) {
        case Kind::Number:
            return v.is_number();
        case Kind::String:
            return v.is_string();
        case Kind::Object:
            return v.is_object();
        case Kind::Array:
            if (!v.is_array())
                return false;
            for (const json& e : v)
                if (!e.is_string())
                    return false;
            return true;
    }
    return false;
}

// The first member of the entry whose kind is wrong, or null.
const char* wronglyTyped(const json& entry) {
    const std::string command = rpc::getStringValue(entry, "command");
    if (command == "mousemove") {
        for (const char* name : {"x", "y"})
            if (!fits(entry, name, Kind::Number))
                return name;
    } else if (command == "start") {
        if (!fits(entry, "displayParams", Kind::Object))
            return "displayParams";
        if (entry.contains("displayParams") &&
            !fits(entry["displayParams"], "deviceId", Kind::String))
            return "deviceId";
    } else if (command == "action") {
        if (!fits(entry, "controlData", Kind::Object))
            return "controlData";
        if (!entry.contains("controlData"))
            return nullptr;
        const json& data = entry["controlData"];
        for (const char* name : {"button", "x", "y"})
            if (!fits(data, name, Kind::Number))
                return name;
        for (const char* name : {"type", "code", "key", "keyEvent"})
            if (!fits(data, name, Kind::String))
                return name;
        if (!fits(data, "modifiers", Kind::Array))
            return "modifiers";
    }
    return nullptr;
}

double numberOr0(const json& object, const char* name) {
    const json& v = rpc::fieldOrNull(object, name);
    return v.is_number() ? v.get<double>() : 0.0;
}

// The first code point of a UTF-8 text (0 for an empty one).
std::int32_t firstCodePoint(const std::string& text) {
    const std::u16string wide = ext::to_wide(text);
    if (wide.empty())
        return 0;
    const char16_t first = wide[0];
    if (first >= 0xD800 && first <= 0xDBFF && wide.size() > 1 && wide[1] >= 0xDC00 &&
        wide[1] <= 0xDFFF)
        return 0x10000 + ((static_cast<std::int32_t>(first) - 0xD800) << 10) +
               (static_cast<std::int32_t>(wide[1]) - 0xDC00);
    return first;
}

}  // namespace

std::int32_t ScreenControlWorker::keysymOfCode(const std::string& code) {
    const auto& table = codeTable();
    const auto it = table.find(code);
    return it == table.end() ? 0 : it->second;
}

std::int32_t ScreenControlWorker::keysymOfKey(const std::string& key) {
    const auto& table = keyTable();
    const auto it = table.find(toLower(key));
    if (it != table.end())
        return it->second;
    if (key.size() == 1)
        return static_cast<signed char>(key[0]);
    return firstCodePoint(key);
}

std::int32_t ScreenControlWorker::keysymOfAction(const json& controlData) {
    const std::int32_t byCode = keysymOfCode(rpc::getStringValue(controlData, "code"));
    if (byCode != 0)
        return byCode;
    const rpc::JsonList modifiers = rpc::getStringListValue(controlData, "modifiers");
    const bool plain =
        modifiers.empty() || (modifiers.size() == 1 && modifiers[0] == json("shift"));
    return keysymOfKey(rpc::getStringValue(controlData, plain ? "keyEvent" : "key"));
}

ScreenControlWorker::ErrorText ScreenControlWorker::errorOf(std::int32_t code) {
    switch (code) {
        case 0:
            return {"ok", "OK"};
        case kMissedDeviceId:
            return {"missed_device_id", "Missed deviceId field"};
        case kWrongDeviceId:
            return {"wrong_device_id", "Wrong deviceId format"};
        case kUnsupportedSource:
            return {"unsupported_source", "Unsupported source type"};
        case kUnknownSource:
            return {"unknown_source", "Unknown source type"};
        case ss::Controller::kWindowNotFound:
            return {"wrong_application_id", "Wrong application id"};
        case ss::Controller::kDisplayNotFound:
            return {"wrong_display_id", "Wrong display id"};
        case kControlRefused:
            return {"control_refused", "Control refused by the user"};
        default:
            return {"unknwn_error", "Unknwn Error"};
    }
}

ScreenControlWorker::ScreenControlWorker(gui::Gui& gui, UsageEventSink usage)
    : gui_(gui), usage_(std::move(usage)) {
    {
        LogScopeGuard scope("screen_control");
        KLOG_INFO("screen control connected");
    }
    queue_.setWakeup(&answers_->wakeup);
    thread_ = std::thread([this] { controlThread(); });
}

ScreenControlWorker::~ScreenControlWorker() {
    stop_ = true;
    answers_->wakeup.signal();
    if (thread_.joinable())
        thread_.join();
    controller_.stopControl();
}

bool ScreenControlWorker::isSupported(const std::string& messageType) const {
    return messageType == "M_SCREEN_CONTROL" || messageType == "M_MOUSE";
}

void ScreenControlWorker::onAppDisconnected(const std::string& connectionId,
                                            const std::string& applicationName) {
    (void)applicationName;
    bool controlling = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        controlling = connectionId == controllingConnection_;
        // A question still open for a start of this connection is answered for nobody.
        for (auto& [origin, starts] : waiting_) {
            std::vector<json> kept;
            for (json& start : starts)
                if (rpc::getStringValue(start, "source") != connectionId)
                    kept.push_back(std::move(start));
            starts = std::move(kept);
        }
    }
    if (controlling && getStatus() == WorkerStatus::RUNNING)
        queue_.push(json{{"command", "stop"}});
}

bool ScreenControlWorker::onMessage(const rpc::Message& message, const AppIdentity& sender) {
    const std::string type = message.getString("message");
    if (type == "M_MOUSE") {
        json entry = message.value();
        entry["command"] = "mousemove";
        entry[kSender] = sender.connectionId;
        queue_.push(entry);
        return true;
    }
    if (type != "M_SCREEN_CONTROL")
        return false;
    json entry = rpc::asObject(rpc::fieldOrNull(message.value(), "msgdata"));
    if (rpc::getStringValue(entry, "command") == "start") {
        entry["source"] = message.getString("source");
        entry["id"] = message.getString("id");
        entry["origin"] = sender.origin;
    }
    entry[kSender] = sender.connectionId;
    queue_.push(entry);
    return true;
}

void ScreenControlWorker::updateStatus(WorkerStatus status) {
    answers_->wakeup.signal();
    if (setStatus(status))
        enqueue(makeEvent("status", json{{"status", workerStatusName(status)}},
                          AppKind::SCREEN_CONTROL));
}

void ScreenControlWorker::controlThread() {
    LogScopeGuard scope("control");
    while (!stop_) {
        try {
            takeAnswers();
            if (queue_.size() != 0) {
                handle(queue_.pop());
                continue;
            }
            if (getStatus() == WorkerStatus::RUNNING) {
                applyPendingMove();
                if (queue_.size() == 0)
                    sleepMs(kRunningPollMs);
            } else {
                // Idle: an entry, an answer, a status or the stop wakes the thread.
                answers_->wakeup.wait(-1);
            }
        } catch (const std::exception& e) {
            KLOG_ERROR("screen control entry failed: {}", e.what());
        }
    }
}

void ScreenControlWorker::handle(const json& entry) {
    if (entry.is_null() || entry.empty())
        return;
    if (const char* field = wronglyTyped(entry)) {
        KLOG_WARN("dropped screen control entry: field '{}' has the wrong type", field);
        return;
    }
    const std::string command = rpc::getStringValue(entry, "command");
    if (command == "mousemove" || command == "action") {
        // Only the connection whose origin the user allowed steers the desktop.
        std::lock_guard<std::mutex> lock(mutex_);
        if (rpc::getStringValue(entry, kSender) != controllingConnection_)
            return;
    }
    if (command == "mousemove") {
        if (getStatus() == WorkerStatus::RUNNING)
            pendingMove_ = json{{"x", numberOr0(entry, "x")}, {"y", numberOr0(entry, "y")}};
    } else if (command == "start") {
        KLOG_INFO("Got ScreenControl command: START");
        handleStart(entry);
    } else if (command == "stop") {
        KLOG_INFO("Got ScreenControl command: STOP");
        stop();
    } else if (command == "action") {
        if (getStatus() == WorkerStatus::RUNNING)
            processAction(rpc::asObject(rpc::fieldOrNull(entry, "controlData")));
    }
}

std::int32_t ScreenControlWorker::checkDeviceId(const json& params, std::string& kind,
                                                std::string& id, std::string& third) {
    KLOG_INFO("displayParams: {}", params.dump());
    const std::string deviceId = rpc::getStringValue(params, "deviceId");
    if (deviceId.empty()) {
        KLOG_ERROR("MISSED deviceId");
        return kMissedDeviceId;
    }
    const std::vector<std::string> parts = splitString(deviceId, ':');
    if (parts.size() != 3) {
        KLOG_ERROR("WRONG deviceId: {}", deviceId);
        return kWrongDeviceId;
    }
    if (parts[0] == "web-contents-media-stream") {
        KLOG_ERROR("UNSUPPORTED source: {}", parts[0]);
        return kUnsupportedSource;
    }
    if (parts[0] != "screen" && parts[0] != "window") {
        KLOG_ERROR("UKNOWN source: {}", parts[0]);
        return kUnknownSource;
    }
    kind = parts[0];
    id = parts[1];
    third = parts[2];
    return 0;
}

void ScreenControlWorker::handleStart(const json& entry) {
    std::string kind, id, third;
    const std::int32_t code =
        checkDeviceId(rpc::asObject(rpc::fieldOrNull(entry, "displayParams")), kind, id, third);
    if (code != 0) {
        answerStart(entry, code);
        return;
    }
    // A desktop that no input can reach asks nobody: the start fails as for a source that does
    // not exist (the controller finds none).
    if (!ext::x11_desktop_session()) {
        startControl(entry, kind, id, third);
        return;
    }
    // No input before the user has said yes to the origin.
    const std::string origin = rpc::getStringValue(entry, "origin");
    bool ask = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blockedOrigins_.count(origin) != 0) {
            KLOG_INFO("remote control by origin '{}' is blocked", origin);
        } else if (allowedOrigins_.count(origin) == 0) {
            std::vector<json>& starts = waiting_[origin];
            ask = starts.empty();
            starts.push_back(entry);
            if (!ask)
                return;
        }
    }
    if (ask) {
        KLOG_INFO("asking the user whether origin '{}' may control the desktop", origin);
        std::shared_ptr<Answers> answers = answers_;
        gui_.showControlRequest(origin, [answers, origin](gui::ControlAnswer answer) {
            {
                std::lock_guard<std::mutex> lock(answers->mutex);
                answers->list.emplace_back(origin, answer);
            }
            answers->wakeup.signal();
        });
        return;
    }
    bool blocked = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocked = blockedOrigins_.count(origin) != 0;
    }
    if (blocked)
        answerStart(entry, kControlRefused);
    else
        startControl(entry, kind, id, third);
}

void ScreenControlWorker::takeAnswers() {
    std::vector<std::pair<std::string, gui::ControlAnswer>> answers;
    {
        std::lock_guard<std::mutex> lock(answers_->mutex);
        answers.swap(answers_->list);
    }
    if (answers.empty())
        return;
    std::vector<std::pair<json, bool>> decided;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [origin, answer] : answers) {
            const bool allowed =
                answer == gui::ControlAnswer::Allow || answer == gui::ControlAnswer::AllowOnce;
            if (answer == gui::ControlAnswer::Allow)
                allowedOrigins_.insert(origin);
            else if (answer == gui::ControlAnswer::Block)
                blockedOrigins_.insert(origin);
            KLOG_INFO("remote control by origin '{}' {}", origin,
                      allowed ? "allowed by the user" : "refused");
            const auto it = waiting_.find(origin);
            if (it == waiting_.end())
                continue;
            for (json& start : it->second)
                decided.emplace_back(std::move(start), allowed);
            waiting_.erase(it);
        }
    }
    for (const auto& [entry, allowed] : decided) {
        if (!allowed) {
            answerStart(entry, kControlRefused);
            continue;
        }
        std::string kind, id, third;
        if (checkDeviceId(rpc::asObject(rpc::fieldOrNull(entry, "displayParams")), kind, id,
                          third) == 0)
            startControl(entry, kind, id, third);
    }
}

void ScreenControlWorker::startControl(const json& entry, const std::string& kind,
                                       const std::string& id, const std::string& third) {
    // The sender becomes the controlling connection only once its origin is allowed, so that a
    // refused start takes nothing from the connection in control.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        controllingConnection_ = rpc::getStringValue(entry, kSender);
    }
    gui_.setIconType(gui::IconType::Online);
    KLOG_INFO("Control started, source: {}:{}:{}", kind, id, third);
    reportIntegrationUsage(usage_, UsageEvent::ScreenControlConnected, json::object());
    updateStatus(WorkerStatus::RUNNING);
    const std::int32_t code = controller_.startControl(kind == "window", id);
    if (code == 0)
        pendingMove_ = json();
    answerStart(entry, code);
}

void ScreenControlWorker::answerStart(const json& entry, std::int32_t code) {
    rpc::Message request(json{{"source", rpc::getStringValue(entry, "source")},
                              {"id", rpc::getStringValue(entry, "id")}});
    if (code == 0) {
        enqueue(
            makeResponse(request, json{{"status", "started"}}, "control", AppKind::SCREEN_CONTROL));
        return;
    }
    const ErrorText error = errorOf(code);
    enqueue(makeResponse(request,
                         json{{"type", "error"},
                              {"reason", error.reason},
                              {"description", error.description},
                              {"code", code}},
                         AppKind::SCREEN_CONTROL));
}

void ScreenControlWorker::stop() {
    gui_.setIconType(gui::IconType::Restore);
    updateStatus(WorkerStatus::NOTRUNNING);
    controller_.stopControl();
    std::lock_guard<std::mutex> lock(mutex_);
    controllingConnection_.clear();
}

void ScreenControlWorker::applyPendingMove() {
    if (pendingMove_.is_null() || pendingMove_.empty())
        return;
    const double fx = numberOr0(pendingMove_, "x"), fy = numberOr0(pendingMove_, "y");
    pendingMove_ = json();
    std::lock_guard<std::mutex> lock(controller_.mutex);
    if (!controller_.desktop)
        return;
    {
        std::lock_guard<std::mutex> desktopLock(controller_.desktop->mutex());
        controller_.width = controller_.desktop->appliedWidth();
        controller_.height = controller_.desktop->appliedHeight();
    }
    const auto scale = [](std::int32_t size, double fraction) {
        const long pixel = std::lround(size * fraction);
        if (pixel >= size)
            return size > 0 ? size - 1 : 0;
        return pixel < 0 ? 0 : static_cast<std::int32_t>(pixel);
    };
    controller_.x = scale(controller_.width, fx);
    controller_.y = scale(controller_.height, fy);
    controller_.desktop->pointerEvent(controller_.x, controller_.y, controller_.buttons);
}

void ScreenControlWorker::processAction(const json& controlData) {
    applyPendingMove();
    const std::string type = rpc::getStringValue(controlData, "type");
    if (type == "showtaskmanager") {
        KLOG_INFO("Got showtaskmanager command");
        controller_.showTaskManager();
    } else if (type == "mousedown" || type == "mouseup") {
        const double button = numberOr0(controlData, "button");
        // 1 left, 2 middle, 3 right onto the mask's 1 left, 4 middle, 2 right.
        const std::int32_t bit = button == 1 ? 1 : button == 2 ? 4 : button == 3 ? 2 : 0;
        if (bit == 0)
            return;
        std::lock_guard<std::mutex> lock(controller_.mutex);
        if (!controller_.desktop)
            return;
        if (type == "mousedown")
            controller_.buttons |= bit;
        else
            controller_.buttons &= ~bit;
        controller_.desktop->pointerEvent(controller_.x, controller_.y, controller_.buttons);
    } else if (type == "mousedblclick") {
    } else if (type == "mousescroll") {
        const double y = numberOr0(controlData, "y");
        std::lock_guard<std::mutex> lock(controller_.mutex);
        if (controller_.desktop)
            controller_.desktop->wheelEvent(static_cast<std::int32_t>(std::lround(-y)));
    } else if (type == "keydown" || type == "keyup") {
        // The keys themselves never reach the log.
        KLOG_INFO("Got ScreenControl command, data: {}", json{{"type", type}}.dump());
        const std::int32_t keysym = keysymOfAction(controlData);
        if (keysym > 0)
            controller_.keyEvent(static_cast<std::uint32_t>(keysym), type == "keydown");
    } else {
        KLOG_INFO("Got ScreenControl UNKNOWN command: ACTION({}), data: {}", type,
                  json{{"type", type}}.dump());
    }
}

}  // namespace kvl
