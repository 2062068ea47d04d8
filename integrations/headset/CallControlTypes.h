#pragma once

// The vocabulary of call control: the call-control behaviour of a HID headset, and the call state
// and presence of the headset device object.

#include <cstdint>

namespace hi {

// The protocol type that the supported-device table gives each row, which HID call control
// follows. The numbers are the table's and leave the program as they are (the usage event of a
// found device, the log lines). Numbers without a name here (1 to 3, 5 to 7, 9, above 21) are
// unknown types: the poll logs them and does nothing else.
enum class HidProtocol : std::int32_t {
    // The generic path only: the Trosk of product 0x9434, Jabra LINK 360, Sennheiser SC660 and
    // SP 20, the vendor-wide rows and the default telephony row.
    Generic = 0,
    // Plantronics D100: the hook comes from the vendor sub-device (page 0xFFA0) and goes out on
    // it; no ring output; relative mute.
    PlantronicsD100 = 4,
    // Jabra PRO 9450/9460/9470: a reject bit while ringing; answering clears FLASH and REDIAL of
    // that report.
    JabraPro94xx = 8,
    // Sennheiser DECT (matched by name): an off-hook report answers only with FLASH.
    SennheiserDect = 10,
    // The maker's Trosk of product 0x1434: no HID outputs; every change of the hook value answers
    // (ringing) or hangs up.
    Trosk = 11,
    // The maker's Melvaro Doraze RU Rezed speaker (consumer page): consumer mute, no hook or ring
    // outputs, the mute follows the device.
    MelvaroSpeaker = 12,
    // Sennheiser SDW 5 BS and DW 30, Plathosys CT-220/CT-400 PRO: ringing sets hook off and ring
    // on.
    SennheiserDw = 13,
    // Plantronics APU75, Savi 8200/8210/8220, BT600: hook, ring and mute in one output.
    PlantronicsSavi = 14,
    // The maker's Pelkin of vendor 0x0D8C: a status pulse on the LED page.
    PelkinStatusPulse = 15,
    // The maker's Pelkin and Sarvel of vendor 0x3015: the status light's step thread and raw mute
    // report, the do-not-disturb button, hang-up by release.
    PelkinStatusLight = 16,
    // The maker's Trosk-Vemtar: when idle the off-hook light shows do-not-disturb.
    TroskVemtar = 17,
    // The maker's Pelkin-BT and Sarvel-BT bases: Bluetooth sub-devices with commands, status
    // reports and modes, the second call.
    PelkinBt = 18,
    // Jabra LINK 370/380, Engage, Evolve2, BIZ, PRO 930/935: a path of their own.
    Jabra = 19,
    // Sennheiser BTD 800 and SP 30, the DECT for Lync models and D 10, EPOS IMPACT: ringing sets
    // the ring only.
    SennheiserBtd = 20,
    // RTX bases and handsets: mute and flash act even when their controls are absolute.
    Rtx = 21,
};

// The protocol type of a table number (any number, named or not).
constexpr HidProtocol hidProtocolOf(std::int32_t number) {
    return static_cast<HidProtocol>(number);
}

// The number the table and the outside world know the type by.
constexpr std::int32_t protocolNumber(HidProtocol protocol) {
    return static_cast<std::int32_t>(protocol);
}

// The call state, as the web application's messages set it and the lights show it; the log lines
// print its number. Rt: a call rings while another is talking (the web application's "rt").
enum class CallState : std::int32_t { Idle = 0, Ringing = 1, Talking = 2, Rt = 3, OnHold = 4 };

constexpr std::int32_t callStateNumber(CallState state) {
    return static_cast<std::int32_t>(state);
}

// The device's presence, as the web application's "setpresence" sets it and the lights show it;
// the log lines print its number. Numbers without a name stay representable: the lights show them
// as unknown, and an EPOS device is not told them.
enum class Presence : std::int32_t { Unavailable = 0, Available = 1, Away = 2, DoNotDisturb = 3 };

constexpr std::int32_t presenceNumber(Presence presence) {
    return static_cast<std::int32_t>(presence);
}

}  // namespace hi
