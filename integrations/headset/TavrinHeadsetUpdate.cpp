#include "integrations/headset/TavrinHeadsetUpdate.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "config/LiveConfig.h"
#include "gui/Gui.h"
#include "integrations/headset/HeadsetDevice.h"
#include "integrations/headset/linux/FirmwareTool.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "utils/ServiceFilesystem.h"
#include "utils/UsageReporter.h"

namespace hi {

namespace {

constexpr std::int32_t kBaseVendor = 0x3015;
constexpr std::int32_t kHeadsetVendor = 0x340B;
constexpr std::int32_t kBaseProduct12 = 0x0012;
constexpr std::int32_t kBaseProduct14 = 0x0014;
constexpr std::int32_t kBaseFirmwareProduct = 0xFFFE;
constexpr std::int32_t kHeadsetProduct = 0x0006;
constexpr std::int32_t kHeadsetFirmwareProduct = 0x1235;
constexpr auto kPollPeriod = std::chrono::milliseconds(20);

bool isBaseNormal(const DeviceInfo& d) {
    return d.vendorId == kBaseVendor &&
           (d.productId == kBaseProduct12 || d.productId == kBaseProduct14) && !d.isSubDevice &&
           !d.isFirmwareMode;
}

bool isBaseFirmware(const DeviceInfo& d) {
    return d.vendorId == kBaseVendor && d.productId == kBaseFirmwareProduct && d.isSubDevice &&
           d.isFirmwareMode;
}

bool isHeadsetNormal(const DeviceInfo& d) {
    return d.vendorId == kHeadsetVendor && d.productId == kHeadsetProduct && d.isSubDevice &&
           !d.isFirmwareMode;
}

bool isHeadsetFirmware(const DeviceInfo& d) {
    return d.vendorId == kHeadsetVendor && d.productId == kHeadsetFirmwareProduct &&
           d.isSubDevice && d.isFirmwareMode;
}

bool hasIds(const DeviceInfo& d) {
    return d.vendorId != 0 || d.productId != 0;
}

// Four lower-case hexadecimal digits, as the tool takes the ids.
std::string hex4(std::uint16_t id) {
    return fmt::format("{:04x}", id);
}

}  // namespace

const char* updateStageName(int stage) {
    static const char* const names[] = {"READY",
                                        "START",
                                        "WAIT_FOR_DISCONNECTED",
                                        "WAIT_FOR_FW_MODE_DISCONNECTED",
                                        "WAIT_FOR_CONNECTED",
                                        "WAIT_FOR_FW_MODE",
                                        "FLASHING",
                                        "DONE",
                                        "SKIP",
                                        "STOP",
                                        "EXIT"};
    if (stage < READY || stage > EXIT)
        return "<UNDEFINED>";
    return names[stage];
}

bool FirmwareScanState::relevant() const {
    return ((base12 || base14) && baseCount == 1 && isSelectedBase) || baseInFirmwareMode ||
           headsetInFirmwareMode || headsetConnected;
}

std::uint32_t firmwareFileVersion(const std::string& fileName) {
    std::string lower = fileName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t last = lower.find_last_of("0x");
    if (last == std::string::npos)
        return 0;
    const std::string digits = lower.substr(last + 1, 4);
    return static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
}

void TavrinHeadsetUpdate::AtomicScan::store(const FirmwareScanState& s) {
    baseCount = s.baseCount;
    isSelectedBase = s.isSelectedBase;
    base12 = s.base12;
    base14 = s.base14;
    baseInFirmwareMode = s.baseInFirmwareMode;
    headsetConnected = s.headsetConnected;
    headsetInFirmwareMode = s.headsetInFirmwareMode;
}

FirmwareScanState TavrinHeadsetUpdate::AtomicScan::load() const {
    FirmwareScanState s;
    s.baseCount = baseCount;
    s.isSelectedBase = isSelectedBase;
    s.base12 = base12;
    s.base14 = base14;
    s.baseInFirmwareMode = baseInFirmwareMode;
    s.headsetConnected = headsetConnected;
    s.headsetInFirmwareMode = headsetInFirmwareMode;
    return s;
}

TavrinHeadsetUpdate::TavrinHeadsetUpdate(gui::Gui* gui, HeadsetDevice* device,
                                         FirmwareUpdateEnvironment env)
    : gui_(gui), device_(device), env_(std::move(env)) {
    folder_ = env_.firmwareFolder;
    if (folder_.empty())
        folder_ = ServiceFilesystem::baseDir() + "/" + kFolderName;
}

TavrinHeadsetUpdate::~TavrinHeadsetUpdate() {
    if (stage() != EXIT)
        setStage(EXIT);
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (worker_.joinable())
        worker_.join();
}

bool TavrinHeadsetUpdate::setStage(UpdateStage next) {
    int current = stage_.load();
    for (;;) {
        if (current == EXIT)
            return false;
        if (current == STOP && next != READY && next != EXIT)
            return false;
        if (stage_.compare_exchange_weak(current, next))
            break;
    }
    KLOG_INFO("stage changed: {} -> {}", updateStageName(current), updateStageName(next));
    return true;
}

bool TavrinHeadsetUpdate::stopping() const {
    const int s = stage_.load();
    return s == STOP || s == EXIT;
}

void TavrinHeadsetUpdate::pause() {
    std::this_thread::sleep_for(kPollPeriod);
}

// Under the mutex, so that a pass of a step sees one device check's result whole: read flag by
// flag, a pass could take the headset as still away and the base as back from the same check, and
// skip the headset's report of its new version.
FirmwareScanState TavrinHeadsetUpdate::scan() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scan_.load();
}

std::string TavrinHeadsetUpdate::toolPath() const {
    cfg::LiveConfig& config = env_.config ? *env_.config : cfg::liveConfig();
    const nlohmann::json named = config.get(kToolSetting, "");
    if (named.is_string() && !named.get<std::string>().empty())
        return named.get<std::string>();
    return folder_ + "/" + kToolName;
}

// ---- Start and stop

bool TavrinHeadsetUpdate::start() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!running_.load() && stage() != EXIT)
        setStage(READY);
    if (stage() != READY) {
        KLOG_INFO("FW updater BUSY");
        send(UPDATE_FAILED,
             {{"title", "Updater Busy"},
              {"message",
               "Unable to start update: firmware updater is busy. Please try again later"}});
        return false;
    }
    send(START_UPDATE_WIZARD, nullptr);
    usage(kvl::UsageEvent::HeadsetUpdateStart);
    KLOG_INFO("FW updater START");
    if (worker_.joinable())
        worker_.join();
    running_ = true;
    try {
        worker_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
        running_ = false;
        KLOG_ERROR("FW updater thread not started: {}", e.what());
        return false;
    }
    return true;
}

void TavrinHeadsetUpdate::stop() {
    KLOG_INFO("FW updater STOP");
    usage(kvl::UsageEvent::HeadsetUpdateStop);
    if (!stopping())
        setStage(STOP);
}

// ---- Device check

void TavrinHeadsetUpdate::checkDevices() {
    kvl::LogScopeGuard scope("FW");
    const std::vector<DeviceInfo> devices = listDevices();
    const DeviceInfo active = activeDevice();

    FirmwareScanState found;
    DeviceInfo base, headset;
    for (const DeviceInfo& d : devices) {
        if (isBaseNormal(d)) {
            base = d;
            (d.productId == kBaseProduct12 ? found.base12 : found.base14) = true;
            found.isSelectedBase = d.serial == active.serial;
            ++found.baseCount;
            KLOG_INFO("{} Base connected, FW version: {:#06x}, serial: {}", d.name, d.versionNumber,
                      d.serial);
        } else if (isBaseFirmware(d)) {
            base = d;
            found.baseInFirmwareMode = true;
            KLOG_INFO("{} Base in FW update mode connected, FW version: {:#06x}, serial: {}",
                      d.name, d.versionNumber, d.serial);
        } else if (isHeadsetNormal(d)) {
            headset = d;
            found.headsetConnected = true;
            KLOG_INFO("{} Headset connected, FW version: {:#06x}, serial: {}", d.name,
                      d.versionNumber, d.serial);
        } else if (isHeadsetFirmware(d)) {
            headset = d;
            found.headsetInFirmwareMode = true;
            KLOG_INFO("{} Headset in FW update mode connected, FW version: {:#06x}, serial: {}",
                      d.name, d.versionNumber, d.serial);
        }
    }

    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasRelevant = scan_.load().relevant();
    const bool isRelevant = found.relevant();
    if (!wasRelevant && isRelevant) {
        const DeviceInfo& shown = hasIds(base) ? base : headset;
        send(SET_FIRMWARE_VERSION,
             {{"name", shown.menuLabel()},
              {"availableBaseVersion", firmwareFileVersion(kBaseFile)},
              {"baseVersion", shown.versionNumber},
              {"serialNumber", shown.serial},
              {"isFwMode", found.baseInFirmwareMode || found.headsetInFirmwareMode}});
    } else if (wasRelevant && !isRelevant) {
        send(HEADSET_DISCONNECTED, nullptr);
    }
    if (hasIds(base))
        base_ = base;
    if (hasIds(headset))
        headset_ = headset;
    scan_.store(found);
}

// ---- The run

void TavrinHeadsetUpdate::run() {
    kvl::LogScopeGuard scope("FW");
    KLOG_INFO("FW Updater thread STARTED");
    try {
        if (!stopping()) {
            setStage(START);
            do {
                headsetStep();
            } while (stage() == START);
        }
        if (!stopping()) {
            setStage(START);
            do {
                baseStep();
            } while (stage() == START);
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("FW updater thread exception: {}", e.what());
    }
    KLOG_INFO("FW Updater thread FINISHED");
    if (stage() != EXIT)
        setStage(READY);
    running_ = false;
}

// The headset, plugged in directly: it is unplugged and plugged in again, awaited in firmware
// mode, flashed, and comes back with its new version. A base in firmware mode skips it.
void TavrinHeadsetUpdate::headsetStep() {
    setStage(WAIT_FOR_DISCONNECTED);
    waitForHeadsetUnplugged();
    waitForHeadsetPluggedIn();
    waitForHeadsetFirmwareMode();
    waitForHeadsetFirmwareModeGone();
    waitForUpdatedHeadset();
}

void TavrinHeadsetUpdate::waitForHeadsetUnplugged() {
    while (stage() == WAIT_FOR_DISCONNECTED) {
        const FirmwareScanState now = scan();
        if (now.headsetConnected) {
            if (now.baseInFirmwareMode)
                setStage(SKIP);
            else
                pause();
        } else {
            KLOG_INFO("Headset disconnected");
            setStage(WAIT_FOR_CONNECTED);
        }
    }
}

void TavrinHeadsetUpdate::waitForHeadsetPluggedIn() {
    while (stage() == WAIT_FOR_CONNECTED) {
        const FirmwareScanState now = scan();
        if (now.headsetConnected) {
            KLOG_INFO("Headset connected");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                send(HEADSET_CONNECTED_WIRED,
                     {{"name", headset_.menuLabel()},
                      {"availableHeadsetVersion", firmwareFileVersion(kHeadsetFile)},
                      {"headsetVersion", headset_.versionNumber},
                      {"serialNumber", headset_.serial}});
            }
            setStage(WAIT_FOR_FW_MODE);
        } else if (now.headsetInFirmwareMode) {
            setStage(WAIT_FOR_FW_MODE);
        } else if (now.baseInFirmwareMode) {
            setStage(SKIP);
        } else {
            pause();
        }
    }
}

void TavrinHeadsetUpdate::waitForHeadsetFirmwareMode() {
    while (stage() == WAIT_FOR_FW_MODE) {
        const FirmwareScanState now = scan();
        if (now.headsetInFirmwareMode)
            flashDevice(kHeadsetTarget);
        else if (now.baseInFirmwareMode)
            setStage(SKIP);
        else
            pause();
    }
}

// What differs between flashing the headset and flashing the base.
struct TavrinHeadsetUpdate::FlashTarget {
    const char* name;  // as the log lines call the device
    std::uint16_t vendorId;
    std::uint16_t productId;
    const char* fileName;
    HeadsetUpdateCommands started;
    HeadsetUpdateCommands completed;
    kvl::UsageEvent completedEvent;
    kvl::UsageEvent failedEvent;
    // How long the updater waits after a failure before it looks for the device again.
    std::chrono::milliseconds settleAfterFailure;
};

const TavrinHeadsetUpdate::FlashTarget TavrinHeadsetUpdate::kHeadsetTarget = {
    "Headset",
    kHeadsetVendor,
    kHeadsetFirmwareProduct,
    kHeadsetFile,
    START_HEADSET_UPDATE,
    HEADSET_UPDATE_COMPLETED,
    kvl::UsageEvent::HeadsetUpdateCompleted,
    kvl::UsageEvent::HeadsetUpdateFailed,
    std::chrono::milliseconds(100)};

const TavrinHeadsetUpdate::FlashTarget TavrinHeadsetUpdate::kBaseTarget = {
    "Base",
    kBaseVendor,
    kBaseFirmwareProduct,
    kBaseFile,
    START_BASE_UPDATE,
    BASE_UPDATE_COMPLETED,
    kvl::UsageEvent::BaseUpdateCompleted,
    kvl::UsageEvent::BaseUpdateFailed,
    std::chrono::milliseconds(0)};

// Flashes the device in firmware mode: WAIT_FOR_CONNECTED after a success, STOP after a file
// with a bad checksum, else WAIT_FOR_FW_MODE_DISCONNECTED.
void TavrinHeadsetUpdate::flashDevice(const FlashTarget& target) {
    setStage(FLASHING);
    KLOG_INFO("{} update started", target.name);
    send(target.started, nullptr);
    nlohmann::json result = nlohmann::json::object();
    if (flash(target.vendorId, target.productId, target.fileName, result) == 0) {
        KLOG_INFO("{} updated", target.name);
        usage(target.completedEvent);
        if (stage() == FLASHING)
            send(target.completed, nullptr);
        setStage(WAIT_FOR_CONNECTED);
        return;
    }
    KLOG_INFO("{} updated failed", target.name);
    usage(target.failedEvent, result);
    if (stage() == FLASHING)
        send(UPDATE_FAILED, result);
    if (result.value("message", "") == kCrcError) {
        setStage(STOP);
        return;
    }
    setStage(WAIT_FOR_FW_MODE_DISCONNECTED);
    if (target.settleAfterFailure.count() > 0)
        std::this_thread::sleep_for(target.settleAfterFailure);
}

void TavrinHeadsetUpdate::waitForHeadsetFirmwareModeGone() {
    while (stage() == WAIT_FOR_FW_MODE_DISCONNECTED) {
        const FirmwareScanState now = scan();
        if (now.headsetInFirmwareMode) {
            pause();
        } else {
            KLOG_INFO("Headset FW mode disconnected");
            setStage(START);
        }
    }
}

// After a successful flash: the headset coming back shows its new version.
void TavrinHeadsetUpdate::waitForUpdatedHeadset() {
    while (stage() == WAIT_FOR_CONNECTED) {
        const FirmwareScanState now = scan();
        if (now.headsetConnected) {
            KLOG_INFO("Headset connected");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                send(HEADSET_UPDATE_COMPLETED, {{"name", headset_.menuLabel()},
                                                {"headsetVersion", headset_.versionNumber},
                                                {"serialNumber", headset_.serial}});
            }
            setStage(DONE);
        } else if (now.baseNormal()) {
            setStage(SKIP);
        } else {
            pause();
        }
    }
}

// The base: switched into firmware mode, flashed, and back in normal mode with its new version.
void TavrinHeadsetUpdate::baseStep() {
    setStage(WAIT_FOR_CONNECTED);
    switchConnectedBase();
    waitForBaseFirmwareMode();
    waitForBaseFirmwareModeGone();
    waitForUpdatedBase();
}

void TavrinHeadsetUpdate::switchConnectedBase() {
    while (stage() == WAIT_FOR_CONNECTED) {
        const FirmwareScanState now = scan();
        if (now.baseNormal()) {
            KLOG_INFO("Switch base to FW update mode");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                send(BASE_CONNECTED, {{"name", base_.menuLabel()},
                                      {"availableBaseVersion", firmwareFileVersion(kBaseFile)},
                                      {"baseVersion", base_.versionNumber},
                                      {"serialNumber", base_.serial}});
            }
            // Outside the updater's mutex: the device layer has locks of its own.
            switchBaseToFirmwareMode();
            if (!stopping())
                setStage(WAIT_FOR_FW_MODE);
        }
        // The switch may have taken effect already.
        if (scan().baseInFirmwareMode)
            setStage(WAIT_FOR_FW_MODE);
        else
            pause();
    }
}

void TavrinHeadsetUpdate::waitForBaseFirmwareMode() {
    while (stage() == WAIT_FOR_FW_MODE) {
        if (scan().baseInFirmwareMode)
            flashDevice(kBaseTarget);
        else
            pause();
    }
}

void TavrinHeadsetUpdate::waitForBaseFirmwareModeGone() {
    while (stage() == WAIT_FOR_FW_MODE_DISCONNECTED) {
        const FirmwareScanState now = scan();
        if (now.baseInFirmwareMode) {
            pause();
        } else {
            KLOG_INFO("Base FW mode disconnected");
            setStage(START);
        }
    }
}

void TavrinHeadsetUpdate::waitForUpdatedBase() {
    while (stage() == WAIT_FOR_CONNECTED) {
        const FirmwareScanState now = scan();
        if (now.baseNormal()) {
            KLOG_INFO("Base connected");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                send(BASE_UPDATE_COMPLETED, {{"name", base_.menuLabel()},
                                             {"baseVersion", base_.versionNumber},
                                             {"serialNumber", base_.serial}});
            }
            setStage(DONE);
        } else {
            pause();
        }
    }
}

// ---- Flashing

int TavrinHeadsetUpdate::flash(std::uint16_t vendorId, std::uint16_t productId,
                               const std::string& fileName, nlohmann::json& result) {
    int code = 0;
    try {
        const std::string tool = toolPath();
        const std::string firmware = folder_ + "/" + fileName;
        std::error_code ec;
        if (!std::filesystem::exists(firmware, ec)) {
            result = {{"code", -2}, {"message", "Firmware not found"}};
            KLOG_ERROR("Error: Firmware not found");
            return -2;
        }
        std::string errorText;
        FirmwareToolRun run;
        run.argv = {tool, "upgrade", hex4(vendorId), hex4(productId), "0", "0", firmware};
        run.output = [this, &errorText](const std::string& piece) {
            parseOutput(piece, errorText);
        };
        run.abandon = [this] { return stage() == EXIT; };
        run.killGrace = env_.killGrace;
        code = runFirmwareTool(run);
        if (code != 0) {
            result = {{"code", code}, {"message", errorText.empty() ? "Unknown error" : errorText}};
            KLOG_ERROR("Update failed, Error code: {}, message: {}", code,
                       result["message"].get<std::string>());
        }
    } catch (const std::exception& e) {
        code = -1;
        result = {{"code", -1}, {"message", e.what()}};
        KLOG_ERROR("Update failed, Error code: {} {}", code, e.what());
    }
    KLOG_INFO("Update is finishied, result code: {}", code);
    return code;
}

void TavrinHeadsetUpdate::parseOutput(const std::string& piece, std::string& errorText) {
    try {
        const std::size_t digit = piece.find_first_of("0123456789");
        const std::size_t percent =
            digit == std::string::npos ? std::string::npos : piece.find('%', digit);
        if (percent != std::string::npos) {
            const int progress = std::stoi(piece.substr(digit), nullptr, 10);
            send(SET_UPDATE_PROGRESS, {{"percents", progress}});
            return;
        }
        const std::size_t marker = piece.find(kErrorMarker);
        if (marker == std::string::npos)
            return;
        const std::size_t from = marker + std::char_traits<char>::length(kErrorMarker);
        const std::size_t last = piece.find_last_not_of("\r\n");
        errorText = last == std::string::npos || last < from ? std::string()
                                                             : piece.substr(from, last + 1 - from);
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to retrieve update percents {}", e.what());
    }
}

// ---- What the updater reaches

void TavrinHeadsetUpdate::send(HeadsetUpdateCommands command, const nlohmann::json& data) {
    if (env_.command)
        env_.command(command, data);
    else if (gui_ != nullptr)
        gui_->headsetUpdateCommand(command, data);
}

void TavrinHeadsetUpdate::usage(kvl::UsageEvent event, const nlohmann::json& data) {
    kvl::reportUsage(env_.usage, event, data);
}

std::vector<DeviceInfo> TavrinHeadsetUpdate::listDevices() const {
    if (env_.listDevices)
        return env_.listDevices();
    return device_ ? device_->listDevices() : std::vector<DeviceInfo>{};
}

DeviceInfo TavrinHeadsetUpdate::activeDevice() const {
    if (env_.activeDevice)
        return env_.activeDevice();
    if (device_)
        return device_->activeDeviceInfo();
    DeviceInfo none;
    return none;
}

void TavrinHeadsetUpdate::switchBaseToFirmwareMode() {
    if (env_.switchBaseToFirmwareMode)
        env_.switchBaseToFirmwareMode();
    else if (device_)
        device_->sendBtCommand1();
}

}  // namespace hi
