#pragma once

// The USB busy lights of vendor 0x27BB: 65-byte output reports of up to seven light steps (colour,
// timing, sound) showing presence and call state, and the keep-alive the light needs every 10 s.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "integrations/headset/CallControlTypes.h"

namespace hi {

class CHidAPI;
class CHidManager;

constexpr std::size_t kBusylightReportBytes = 65;
using BusylightReport = std::array<std::uint8_t, kBusylightReportBytes>;

// One light step. command 0x10 + n continues with step n after this one; 0x8F keeps the light
// alive. Times in 0.1 s; audio 0x80 + ringtone * 8 + volume, 0x80 silent, 0 unchanged.
struct BusylightStep {
    std::uint8_t command = 0;
    std::uint8_t repeat = 0;
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t onTime = 0;
    std::uint8_t offTime = 0;
    std::uint8_t audio = 0;
};

struct BusylightColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// What the light shows: the device object's call state, presence, missed calls and the busy-light
// settings.
struct BusylightInputs {
    CallState callState = CallState::Idle;
    Presence presence = Presence::Unavailable;
    int missedCalls = 0;
    int ringtone = 0;
    int ringtoneVolume = 0;
    bool ringOnHold = false;
};

// The presence colour, and whether the light may ring in that presence.
BusylightColor busylightPresenceColor(Presence presence);
bool busylightSoundAllowed(Presence presence);

// Bytes 63 and 64: the sum of bytes 1 to 62, high byte first.
void busylightChecksum(BusylightReport& report);

// The first busy light of a known model among the manager's devices, or null.
CHidAPI* findBusylight(CHidManager& manager);

// Milliseconds on the steady clock, the time base of the keep-alive.
std::uint64_t busylightTickMs();

struct BusylightState {
    std::uint64_t lastWriteTick = 0;
    BusylightReport report{};
    CHidAPI* device = nullptr;

    // Empty without a light; else its model name, its product string, or "Busylight".
    std::string name() const;

    // Checksums and writes the report: -1 without a device, 0 on success, -2 on a short write,
    // the system's error number when the write fails (printed as "BL Write error %d").
    int write();
    // Replaces the steps of the report (the rest zero, the trailer set) and writes it.
    int writeSteps(std::initializer_list<BusylightStep> steps);
    int setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    // Flashes red (red and green g) five times with the ringtone, if volume > 0, then the colour
    // for 4 s, repeated.
    int play(std::uint8_t g, BusylightColor color, int ringtone, int volume);
    // The report for the state, written.
    int update(const BusylightInputs& inputs);
    // Dark and silent.
    int switchOff();
    // Every 10 s after the last keep-alive (whatever was written since): the keep-alive report.
    // True when it was due.
    bool keepAlive(std::uint64_t nowMs);
};

}  // namespace hi
