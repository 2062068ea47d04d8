#include "integrations/headset/CHidAPI.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "logging/Log.h"

namespace hi {

namespace {

constexpr int kReadTimeoutMs = 100;

// Nodes are root's unless a udev rule hands them to the user at the seat: say so once per node.
void logNoAccess(const std::string& node) {
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!told.insert(node).second)
            return;
    }
    KLOG_WARN(
        "HID node {} is not accessible to this user (EACCES); the udev rule written by "
        "installsvc grants access to the supported devices",
        node);
}

// The colour of the presence (unavailable: dark); other presences are logged and dark.
LedStep presenceColour(Presence presence) {
    LedStep colour;
    switch (presence) {
        case Presence::Unavailable:
            break;
        case Presence::Available:
            colour.green = 255;
            break;
        case Presence::Away:
            colour.red = colour.green = 255;
            break;
        case Presence::DoNotDisturb:
            colour.red = colour.blue = 255;
            break;
        default:
            KLOG_INFO("Bad user status: {}", presenceNumber(presence));
            break;
    }
    return colour;
}

// The steps the status light plays for the call state: red while talking, red blinks while
// ringing, red and the presence colour on hold, the presence colour with a red blink after missed
// calls, else the presence colour.
std::vector<LedStep> statusSteps(const LedStep& colour, CallState callState, bool missed) {
    std::vector<LedStep> steps;
    auto add = [&steps](int r, int g, int b, int durationMs, bool steady) {
        steps.push_back({r, g, b, durationMs, steady});
    };
    const int red = colour.red, green = colour.green, blue = colour.blue;
    if (callState == CallState::Talking || callState == CallState::Rt) {
        add(255, 0, 0, 500, true);
    } else if (callState == CallState::Ringing) {
        for (int i = 0; i < 5; ++i) {
            add(255, 0, 0, 200, false);
            add(0, 0, 0, 100, false);
        }
    } else if (callState == CallState::OnHold) {
        add(255, 0, 0, 100, false);
        add(red, green, blue, 100, false);
        add(255, 0, 0, 100, false);
        add(red, green, blue, 500, false);
    } else if (missed) {
        for (int i = 0; i < 8; ++i)
            add(red, green, blue, 500, false);
        add(255, 0, 0, 250, false);
    } else if (callState == CallState::Idle) {
        add(red, green, blue, 500, true);
    }
    return steps;
}

}  // namespace

CHidAPI::CHidAPI(HidTransport& transport, HidNodeInfo node, std::size_t collectionIndex,
                 HidCollection collection)
    : transport_(transport),
      node_(std::move(node)),
      collectionIndex_(collectionIndex),
      collection_(std::move(collection)) {}

CHidAPI::~CHidAPI() {
    stopLedThread();
    close();
}

bool CHidAPI::accepted() {
    bool accept = usagePage == 0x0B;
    if (usagePage != 0x0B)
        accept = vendorId == 0x27BB;
    if (usagePage == 0x0C && vendorId == 0x088C)
        accept = true;
    if (usagePage == 0xFFA0 && vendorId == 0x047F && productId == 0xAB01) {
        isSubDevice = true;
        accept = true;
    }
    if ((usagePage == 0x0C || usagePage == 0xFFA0) && vendorId == 0x3015 &&
        (productId == 0x0012 || productId == 0x0014)) {
        isSubDevice = true;
        accept = true;
    }
    if (vendorId == 0x0A12 && productId == 0x1243)
        accept = false;
    if (vendorId == 0x340B && productId == 0x0006 && usagePage == 0x0C) {
        KLOG_INFO("Pelkin/Sarvel-Bt Headset directly connected, FW version: {:#06x}",
                  versionNumber);
        isSubDevice = true;
        accept = true;
    }
    if (vendorId == 0x340B && productId == 0x1235 && usagePage == 0xFF00) {
        KLOG_INFO("Pelkin/Sarvel-Bt Headset in FW update mode connected, FW version: {:#06x}",
                  versionNumber);
        isFirmwareMode = true;
        isSubDevice = true;
        accept = true;
    }
    if (vendorId == 0x3015 && productId == 0xFFFE && usagePage == 0xFF00) {
        KLOG_INFO("Pelkin/Sarvel-Bt Base in FW update mode connected, FW version: {:#06x}",
                  versionNumber);
        isFirmwareMode = true;
        isSubDevice = true;
        accept = true;
    }
    if (vendorId == 0x03F0 && productId == 0x056B)
        accept = false;
    return accept;
}

bool CHidAPI::open(bool overlapped) {
    if (node_.node.empty())
        return false;
    vendorId = node_.vendorId;
    productId = node_.productId;
    versionNumber = node_.versionNumber;
    usagePage = collection_.caps().usagePage;
    // Decided before the node is opened, from what sysfs and the descriptor say, so that other
    // HID devices (keyboards, mice) are never opened.
    if (!accepted()) {
        close();
        return false;
    }
    int errorNumber = 0;
    std::unique_ptr<HidNodeIo> io = transport_.open(node_.node, errorNumber);
    {
        std::lock_guard<std::mutex> lock(ioMutex_);
        io_ = std::move(io);
        overlapped_ = overlapped;
    }
    if (!io_) {
        if (errorNumber == EACCES)
            logNoAccess(node_.node);
        else
            KLOG_DEBUG("HID node {} does not open: {}", node_.node, ::strerror(errorNumber));
        close();
        return false;
    }
    isOpen_ = true;
    prepareReports();
    if (name.empty())
        name = node_.product;
    if (vendor.empty())
        vendor = node_.manufacturer;
    if (!node_.serial.empty())
        serial = node_.serial.substr(0, 99);
    return true;
}

std::vector<HidData> CHidAPI::buildTable(HidReportType type) const {
    std::vector<HidData> table;
    for (const HidButtonCaps& caps : collection_.buttonCaps(type)) {
        HidData entry;
        entry.isButton = true;
        entry.usagePage = caps.usagePage;
        entry.reportId = caps.reportId;
        entry.usageMin = caps.usageMin;
        entry.usageMax = caps.isRange ? caps.usageMax : caps.usageMin;
        entry.maxUsageLength = collection_.maxUsageListLength(type, caps.usagePage);
        entry.usages.assign(entry.maxUsageLength, 0);
        table.push_back(std::move(entry));
    }
    for (const HidValueCaps& caps : collection_.valueCaps(type)) {
        const std::uint32_t last = caps.isRange ? caps.usageMax : caps.usageMin;
        for (std::uint32_t usage = caps.usageMin; usage <= last; ++usage) {
            HidData entry;
            entry.usagePage = caps.usagePage;
            entry.reportId = caps.reportId;
            entry.usage = static_cast<std::uint16_t>(usage);
            table.push_back(std::move(entry));
        }
    }
    return table;
}

bool CHidAPI::prepareReports() {
    const HidCaps& caps = collection_.caps();
    inputReport.assign(caps.inputReportByteLength, 0);
    outputReport.assign(caps.outputReportByteLength, 0);
    featureReport.assign(caps.featureReportByteLength, 0);
    inputData = buildTable(HidReportType::Input);
    outputData = buildTable(HidReportType::Output);
    featureData = buildTable(HidReportType::Feature);
    return true;
}

bool CHidAPI::read(bool unpack) {
    if (!io_ || inputReport.empty())
        return false;
    const bool numbered = collection_.numberedReports();
    // Room for any report of the node, and the id byte put in front of unnumbered ones.
    std::vector<std::uint8_t> buffer(kMaxReportBytes + 2, 0);
    std::uint8_t* into = numbered ? buffer.data() : buffer.data() + 1;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        const int got =
            io_->read(into, kMaxReportBytes + 1, static_cast<int>(std::max<long>(left, 0)));
        if (got <= 0)
            return false;
        const std::size_t length =
            numbered ? static_cast<std::size_t>(got) : static_cast<std::size_t>(got) + 1;
        const std::uint16_t declared = collection_.reportLength(HidReportType::Input, buffer[0]);
        if (declared == 0) {
            // Another collection's report on a shared node.
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            continue;
        }
        if (length != declared)
            return false;
        std::fill(inputReport.begin(), inputReport.end(), 0);
        std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length),
                  inputReport.begin());
        break;
    }
    if (unpack)
        unpackInput();
    return true;
}

void CHidAPI::unpackInput() {
    const std::uint8_t id = inputReport[0];
    std::vector<std::uint16_t> found;
    for (HidData& entry : inputData) {
        if (entry.reportId != id)
            continue;
        HidStatus status;
        if (entry.isButton) {
            status = collection_.getUsages(HidReportType::Input, entry.usagePage,
                                           inputReport.data(), inputReport.size(), found);
            std::fill(entry.usages.begin(), entry.usages.end(), 0);
            std::size_t kept = 0;
            for (const std::uint16_t usage : found)
                if (usage >= entry.usageMin && usage <= entry.usageMax &&
                    kept < entry.usages.size())
                    entry.usages[kept++] = usage;
        } else {
            status = collection_.getUsageValue(HidReportType::Input, entry.usagePage, entry.usage,
                                               inputReport.data(), inputReport.size(), entry.value);
            if (status == HidStatus::Success) {
                std::int32_t scaled = 0;
                if (collection_.getScaledUsageValue(
                        HidReportType::Input, entry.usagePage, entry.usage, inputReport.data(),
                        inputReport.size(), scaled) == HidStatus::Success)
                    entry.scaledValue = scaled;
            }
        }
        entry.status = static_cast<std::uint32_t>(status);
        entry.isDataSet = true;
    }
}

bool CHidAPI::write() {
    if (outputData.empty())
        return true;
    if (!io_)
        return false;
    for (HidData& entry : outputData)
        entry.isDataSet = false;
    bool allWritten = true;
    for (std::size_t i = 0; i < outputData.size(); ++i) {
        if (outputData[i].isDataSet)
            continue;
        const std::uint8_t id = static_cast<std::uint8_t>(outputData[i].reportId);
        const std::uint16_t length = collection_.reportLength(HidReportType::Output, id);
        std::fill(outputReport.begin(), outputReport.end(), 0);
        outputReport[0] = id;
        for (std::size_t j = i; j < outputData.size(); ++j) {
            HidData& entry = outputData[j];
            if (entry.isDataSet || entry.reportId != id)
                continue;
            HidStatus status;
            if (entry.isButton) {
                std::vector<std::uint16_t> usages;
                for (const std::uint16_t usage : entry.usages) {
                    if (usage == 0)
                        break;
                    usages.push_back(usage);
                }
                status =
                    entry.usageMax != 0
                        ? collection_.setUsages(HidReportType::Output, entry.usagePage, usages,
                                                outputReport.data(), outputReport.size())
                        : collection_.unsetUsages(HidReportType::Output, entry.usagePage, usages,
                                                  outputReport.data(), outputReport.size());
            } else {
                status = collection_.setUsageValue(HidReportType::Output, entry.usagePage,
                                                   entry.usage, entry.value, outputReport.data(),
                                                   outputReport.size());
            }
            entry.status = static_cast<std::uint32_t>(status);
            entry.isDataSet = true;
        }
        const int put = io_->write(outputReport.data(), length);
        if (put != static_cast<int>(length))
            allWritten = false;
    }
    return allWritten;
}

void CHidAPI::close() {
    ledPaused_ = true;
    {
        std::lock_guard<std::mutex> lock(ioMutex_);
        io_.reset();
    }
    inputReport.clear();
    outputReport.clear();
    featureReport.clear();
    inputData.clear();
    outputData.clear();
    featureData.clear();
    isOpen_ = false;
}

void CHidAPI::destroy() {
    stopLedThread();
    sendLedReport(LedStep{}, false, false);
    if (isOpen_)
        close();
}

void CHidAPI::stopLedThread() {
    {
        std::lock_guard<std::mutex> lock(ledMutex_);
        ledStop_ = true;
    }
    ledWake_.notify_all();
    if (ledThread_.joinable())
        ledThread_.join();
}

int CHidAPI::writeLocked(const std::uint8_t* data, std::size_t size, int& errorNumber) {
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (!io_) {
        errorNumber = EBADF;
        return -1;
    }
    const int put = io_->write(data, size);
    errorNumber = put < 0 ? errno : 0;
    return put;
}

void CHidAPI::setLedStatus(Presence presence, CallState callState, bool missed) {
    if (!isOpen_)
        return;
    if (!ledThread_.joinable() && !ledStop_) {
        KLOG_INFO("create thread for led manipulations");
        ledThread_ = std::thread([this] { ledThreadMain(); });
    }
    const LedStep colour = presenceColour(presence);
    const bool known = callState >= CallState::Idle && callState <= CallState::OnHold;
    if (!known && !missed) {
        KLOG_INFO("Bad call status: {}", callStateNumber(callState));
        return;
    }
    std::vector<LedStep> steps = statusSteps(colour, callState, missed);
    // The whole list is replaced at once, so the thread never plays half of one.
    {
        std::lock_guard<std::mutex> lock(ledMutex_);
        ledSteps_ = std::move(steps);
        ledChanged_ = true;
        ledPaused_ = false;
    }
    ledWake_.notify_all();
}

void CHidAPI::ledThreadMain() {
    std::vector<LedStep> steps;
    std::size_t next = 0;
    bool steadySent = false;
    std::unique_lock<std::mutex> lock(ledMutex_);
    while (!ledStop_) {
        if (ledChanged_) {
            steps = ledSteps_;
            ledChanged_ = false;
            next = 0;
            steadySent = false;
        }
        int waitMs = 1000;
        if (!steps.empty() && !ledPaused_) {
            if (next >= steps.size())
                next = 0;
            const LedStep step = steps[next++];
            lock.unlock();
            if (step.steady) {
                if (!steadySent)
                    sendLedReport(step, false, true);
                steadySent = true;
                waitMs = 200;
            } else {
                sendLedReport(step, true, false);
                waitMs = step.durationMs;
            }
            lock.lock();
        }
        // A new list or the stop ends the pause early.
        ledWake_.wait_for(lock, std::chrono::milliseconds(waitMs),
                          [this] { return ledStop_ || ledChanged_; });
    }
    KLOG_TRACE("FINISHED!!!");
}

bool CHidAPI::sendLedReport(const LedStep& step, bool blinking, bool steady) {
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (!io_)
        return false;
    std::vector<std::uint8_t> report(16, 0);
    report[0] = 6;
    if (!blinking && !steady) {
        KLOG_INFO("Disable LED");
    } else {
        if (blinking)
            report[1] = 1;
        else if (step.red > step.green && step.red > step.blue)
            report[1] = 0x40;
        else if (step.green > step.red && step.green > step.blue)
            report[1] = 0x20;
        else
            report[1] = 0x10;
        report[2] = static_cast<std::uint8_t>(step.blue);
        report[3] = static_cast<std::uint8_t>(step.green);
        report[4] = static_cast<std::uint8_t>(step.red);
        report[5] = 1;
    }
    if (!writeRawReport(io_.get(), overlapped_, report)) {
        KLOG_INFO("Failure write data!!!");
        return false;
    }
    return true;
}

bool CHidAPI::sendMuteReport(bool muted) {
    KLOG_INFO("is mute: {}", muted);
    std::vector<std::uint8_t> report(16, 0);
    report[0] = 3;
    report[1] = muted ? 1 : 0;
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (!writeRawReport(io_.get(), overlapped_, report)) {
        KLOG_INFO("Failure write data!!!");
        return false;
    }
    return true;
}

void setUsage(CHidAPI* device, int usagePage, int usage, std::uint32_t value) {
    KLOG_INFO("HID Set USAGE, page {:#06x}, usage {:#06x}, val {}", usagePage, usage, value);
    if (device == nullptr)
        return;
    const bool hasButtons = !device->collection().buttonCaps(HidReportType::Output).empty();
    if (device->outputData.empty() || !hasButtons) {
        KLOG_ERROR("HID Set data error, pData {:#08x}, buttonCaps {:#08x}",
                   reinterpret_cast<std::uintptr_t>(device->outputData.data()),
                   hasButtons ? 1u : 0u);
        return;
    }
    for (HidData& entry : device->outputData) {
        if (entry.usagePage != usagePage)
            continue;
        if (entry.isButton ? entry.usageMin != static_cast<std::uint32_t>(usage)
                           : entry.usage != usage)
            continue;
        entry.isDataSet = false;
        if (entry.isButton) {
            entry.usageMax = value;
            if (!entry.usages.empty())
                entry.usages[0] = static_cast<std::uint16_t>(usage);
            if (entry.usages.size() > 1)
                entry.usages[1] = 0;
        } else {
            entry.value = value;
        }
    }
}

bool writeRawReport(HidNodeIo* io, bool overlapped, const std::vector<std::uint8_t>& bytes) {
    if (io == nullptr)
        return false;
    const int put = io->write(bytes.data(), bytes.size());
    if (put < 0) {
        const int error = errno;
        if (overlapped)
            KLOG_INFO("Message: {},  Code: {}", ::strerror(error), error);
        else
            KLOG_INFO("Message: {} Code: {}", ::strerror(error), error);
        return false;
    }
    if (static_cast<std::size_t>(put) != bytes.size()) {
        KLOG_INFO("Message size: {} sent: {}", bytes.size(), put);
        return false;
    }
    return true;
}

CHidAPI* bestMatch(const DeviceInfo& choice, const std::vector<CHidAPI*>& devices) {
    CHidAPI* best = nullptr;
    int bestScore = -1;
    for (CHidAPI* device : devices) {
        if (device->matchLevel == 0)
            continue;
        const int score = choice.score(*device);
        if (best == nullptr || score > bestScore ||
            (score == bestScore && device->matchLevel > best->matchLevel)) {
            best = device;
            bestScore = score;
        }
    }
    return best;
}

}  // namespace hi
