#include "integrations/headset/Busylight.h"

#include <cerrno>
#include <chrono>
#include <iostream>

#include "integrations/headset/CHidAPI.h"
#include "integrations/headset/CHidManager.h"
#include "integrations/headset/HidSupportedDevice.h"

namespace hi {

namespace {

constexpr std::size_t kStepBytes = 8;
constexpr std::size_t kMaxSteps = 7;
constexpr std::uint64_t kKeepAliveMs = 10000;
constexpr std::uint8_t kSilent = 0x80;

void setTrailer(BusylightReport& report) {
    report[57] = 0;
    report[58] = 0;
    for (std::size_t i = 59; i <= 62; ++i)
        report[i] = 0xFF;
}

void putSteps(BusylightReport& report, std::initializer_list<BusylightStep> steps) {
    report.fill(0);
    std::size_t n = 0;
    for (const BusylightStep& step : steps) {
        if (n == kMaxSteps)
            break;
        std::uint8_t* at = report.data() + 1 + kStepBytes * n++;
        at[0] = step.command;
        at[1] = step.repeat;
        at[2] = step.red;
        at[3] = step.green;
        at[4] = step.blue;
        at[5] = step.onTime;
        at[6] = step.offTime;
        at[7] = step.audio;
    }
    setTrailer(report);
}

int writeReport(CHidAPI* device, BusylightReport& report) {
    if (device == nullptr)
        return -1;
    busylightChecksum(report);
    int error = 0;
    const int put = device->writeLocked(report.data(), report.size(), error);
    if (put < 0) {
        std::cout << "BL Write error " << error << std::endl;
        return error;
    }
    return static_cast<std::size_t>(put) < report.size() ? -2 : 0;
}

}  // namespace

BusylightColor busylightPresenceColor(Presence presence) {
    switch (presence) {
        case Presence::Available:
            return {0, 30, 0};
        case Presence::Away:
            return {20, 20, 0};
        case Presence::DoNotDisturb:
            return {30, 0, 18};
        default:
            return {0, 0, 0};
    }
}

bool busylightSoundAllowed(Presence presence) {
    return presence != Presence::DoNotDisturb;
}

void busylightChecksum(BusylightReport& report) {
    unsigned sum = 0;
    for (std::size_t i = 1; i <= 62; ++i)
        sum += report[i];
    sum &= 0xFFFF;
    report[63] = static_cast<std::uint8_t>(sum >> 8);
    report[64] = static_cast<std::uint8_t>(sum & 0xFF);
}

CHidAPI* findBusylight(CHidManager& manager) {
    for (CHidAPI* device : manager.snapshot())
        if (device->vendorId == kBusylightVendor && busylightModels().count(device->productId))
            return device;
    return nullptr;
}

std::uint64_t busylightTickMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string BusylightState::name() const {
    if (device == nullptr)
        return {};
    const auto model = busylightModels().find(device->productId);
    if (model != busylightModels().end())
        return model->second;
    if (!device->name.empty())
        return device->name;
    return "Busylight";
}

int BusylightState::write() {
    return writeReport(device, report);
}

int BusylightState::writeSteps(std::initializer_list<BusylightStep> steps) {
    putSteps(report, steps);
    return write();
}

int BusylightState::setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return writeSteps({{0x10, 0, red, green, blue, 1, 0, kSilent}});
}

int BusylightState::play(std::uint8_t g, BusylightColor color, int ringtone, int volume) {
    const BusylightStep flash{0x11, 1, 30, g, 0, 0, 0, kSilent};
    if (volume > 0) {
        const auto audio = static_cast<std::uint8_t>(kSilent + (ringtone % 16) * 8 + (volume % 8));
        return writeSteps({flash,
                           {0x12, 1, 30, g, 0, 0, 0, audio},
                           {0x13, 5, 30, g, 0, 1, 1, 0},
                           {0x12, 1, color.red, color.green, color.blue, 0x28, 0, 0}});
    }
    return writeSteps({flash,
                       {0x12, 5, 30, g, 0, 1, 1, 0},
                       {0x11, 1, color.red, color.green, color.blue, 0x28, 0, 0}});
}

int BusylightState::update(const BusylightInputs& inputs) {
    const BusylightColor color = busylightPresenceColor(inputs.presence);
    const bool sound = busylightSoundAllowed(inputs.presence);
    switch (inputs.callState) {
        case CallState::Ringing:
            return play(0, color, inputs.ringtone, sound ? inputs.ringtoneVolume : 0);
        case CallState::OnHold:
            return play(30, color, inputs.ringtone,
                        inputs.ringOnHold && sound ? inputs.ringtoneVolume : 0);
        case CallState::Talking:
            return writeSteps({{0x10, 0, 30, 0, 0, 1, 0, kSilent}});
        case CallState::Rt:
            return writeSteps({{0x11, 1, 30, 0, 0, 0, 0, kSilent},
                               {0x12, 5, 30, 0, 0, 1, 1, 0},
                               {0x11, 1, 30, 0, 0, 0x28, 0, 0}});
        default:  // idle, and a state without a name
            if (inputs.missedCalls > 0 && inputs.presence != Presence::Unavailable)
                return writeSteps({{0x11, 1, 30, 0, 0, 3, 0, kSilent},
                                   {0x10, 1, color.red, color.green, color.blue, 0x28, 0, 0}});
            return setColor(color.red, color.green, color.blue);
    }
}

int BusylightState::switchOff() {
    return writeSteps({{0x10, 0, 0, 0, 0, 1, 0, kSilent}});
}

bool BusylightState::keepAlive(std::uint64_t nowMs) {
    if (device == nullptr || nowMs < lastWriteTick + kKeepAliveMs)
        return false;
    lastWriteTick = nowMs;
    BusylightReport keep{};
    keep[1] = 0x8F;
    setTrailer(keep);
    writeReport(device, keep);
    return true;
}

}  // namespace hi
