// Scripted report sequences per protocol type: the device events and the output reports that a
// headset's button reports and the call's indications give.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "headset/call_control/CallRig.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"

namespace {

using namespace kvlt::call;
using Impl = hi::HeadsetDeviceImpl;

// One step: after advanceMs, either an action on the call control, or a report (polled at once),
// or (neither) a poll alone; then the events it raised and the reports the headset received.
struct Step {
    int advanceMs;
    std::optional<Bytes> report;
    std::vector<int> events;
    std::vector<Bytes> writes;
    std::function<void(Impl&)> act = nullptr;
    const char* logLine = nullptr;  // a line the step logs
};

struct Case {
    const char* what;
    Device device;
    int protocol;
    std::function<void(Impl&)> before;  // state before the first step
    std::vector<Step> steps;
};

Device usb(int vendorId, int productId, const char* product, const char* manufacturer,
           Bytes descriptor = telephonyDescriptor()) {
    return {"hidraw1",
            1,
            vendorId,
            productId,
            std::move(descriptor),
            {product, manufacturer, "SN1", "0100"}};
}

void ringingCall(Impl& d) {
    d.ringing = true;
    d.callState = hi::CallState::Ringing;
}
void activeCall(Impl& d) {
    d.ringing = false;
    d.talking = true;
    d.callState = hi::CallState::Talking;
}
void ring(Impl& d) {
    d.onRinging();
}

const Device kLogitech = usb(0x046D, 0x0A01, "Logitech USB Headset", "Logitech");
const Device kJabra9470 = usb(0x0B0E, 0x1041, "Jabra PRO 9470", "GN Netcom");

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"generic: hold-off 1250 ms skips a report at 1.0 s and takes it at 1.3 s",
         kLogitech,
         0,
         nullptr,
         {{0, std::nullopt, {}, {out(OFFHOOK), out(OFFHOOK | RING)}, ring},
          {1000, in(HOOK), {}, {}, nullptr, "^^^ SKIPPED by timeout ^^^"},
          {300, in(HOOK), {0}, {out(OFFHOOK | RING), out(OFFHOOK)}, nullptr, "CALL: STARTED"},
          {0, std::nullopt, {}, {}, activeCall},
          {2000, in(HOOK | DROP), {1}, {out(OFFHOOK), out(0)}, nullptr, "CALL: TERMINATED"}}},
        {"generic: an on-hook report while ringing answers, release during a call ends it",
         kLogitech,
         0,
         ringingCall,
         {{2000, in(0), {0}, {out(0), out(OFFHOOK)}},
          {0, std::nullopt, {}, {}, activeCall},
          {2000, in(0), {1}, {out(OFFHOOK), out(0)}}}},
        {"generic: P-BUTTON hangs up even inside the hold-off",
         kLogitech,
         0,
         activeCall,
         {{0, std::nullopt, {}, {out(OFFHOOK)}, [](Impl& d) { d.setHook(true); }},
          {100, in(PBUTTON), {1}, {out(OFFHOOK), out(0)}}}},
        {"generic: REDIAL during a call is a flash, outside one a redial",
         kLogitech,
         0,
         activeCall,
         {{2000, in(REDIAL), {2}, {}, nullptr, "REDIAL during active call -> FLASH EVENT"},
          {0, std::nullopt, {}, {}, [](Impl& d) { d.talking = false; }},
          {2000, in(REDIAL), {8}, {}, nullptr, "REDIAL EVENT"}}},
        {"generic: a relative MUTE toggles the mute light, FLASH flashes",
         kLogitech,
         0,
         nullptr,
         {{2000, in(MUTE), {5}, {out(LMUTE)}, nullptr, "MUTE EVENT"},
          {2000, in(MUTE), {5}, {out(0)}},
          {2000, in(FLASH), {2}, {}, nullptr, "FLASH EVENT"}}},
        {"generic: absolute MUTE and FLASH report states, not presses",
         usb(0x046D, 0x0A02, "Logitech USB Headset", "Logitech", telephonyDescriptor(true)),
         0,
         nullptr,
         {{2000, in(MUTE | FLASH), {}, {}}}},
        {"generic: a relative hook answers a ringing call and otherwise hangs up",
         usb(0x046D, 0x0A03, "Logitech USB Headset", "Logitech",
             telephonyDescriptor(false, false, true)),
         0,
         ringingCall,
         {{2000, in(HOOK), {0}, {out(0), out(OFFHOOK)}},
          {0, std::nullopt, {}, {}, [](Impl& d) { d.ringing = false; }},
          {2000, in(HOOK), {1}, {out(OFFHOOK), out(0)}},
          {0, std::nullopt, {}, {}, [](Impl& d) { d.callState = hi::CallState::OnHold; }},
          {2000, in(HOOK), {}, {}}}},
        {"generic: a toggle light is sent only when its believed state changes",
         usb(0x046D, 0x0A04, "Logitech USB Headset", "Logitech", telephonyDescriptor(false, true)),
         0,
         nullptr,
         {{0, std::nullopt, {}, {out(LMUTE)}, [](Impl& d) { d.setMute(true, true); }},
          {0, std::nullopt, {}, {}, [](Impl& d) { d.setMute(true, true); }},
          {0, std::nullopt, {}, {}, [](Impl& d) { EXPECT_TRUE(d.setRing(false)); }}}},
        {"generic: a hold does not end on release",
         kLogitech,
         0,
         [](Impl& d) {
             activeCall(d);
             d.callState = hi::CallState::OnHold;
         },
         {{2000, in(0), {}, {}}}},
        {"protocol 8: skip counter 3 within 3000 ms, then the answer clears FLASH",
         kJabra9470,
         8,
         nullptr,
         {{0, std::nullopt, {}, {out(OFFHOOK), out(OFFHOOK | RING)}, ring},
          {1600, in(HOOK), {}, {}, nullptr, "^^^ SKIPPED by count ^^^"},
          {100, in(HOOK), {}, {}},
          {100, in(HOOK), {}, {}},
          {100, in(HOOK | FLASH), {0}, {out(OFFHOOK | RING), out(OFFHOOK)}}}},
        {"protocol 8: the reject bit ends a ringing call only without FLASH",
         kJabra9470,
         8,
         ringingCall,
         {{2000, in(FLASH, 0x01), {2}, {}},
          {2000, in(0, 0x01), {1}, {out(0), out(0)}},
          {2000, in(0), {}, {}}}},
        {"protocol 8: the reject bit during a hold is ignored",
         kJabra9470,
         8,
         [](Impl& d) {
             ringingCall(d);
             d.callState = hi::CallState::OnHold;
         },
         {{2000, in(0, 0x01), {}, {}}}},
        {"protocol 10: an off-hook report answers only with FLASH",
         usb(0x1234, 0x5678, "Sennheiser DECT", "Sennheiser"),
         10,
         ringingCall,
         {{2000, in(HOOK), {}, {}},
          {2000, in(HOOK | FLASH), {0, 2}, {out(OFFHOOK), out(OFFHOOK)}}}},
        {"protocol 11: every hook change answers or hangs up, no outputs at all",
         usb(0x0572, 0x1434, "Trosk", "Tavrin"),
         11,
         nullptr,
         {{0, std::nullopt, {}, {}, ring},
          {0, std::nullopt, {}, {}, [](Impl& d) { d.ringing = false; }},
          {100, in(HOOK), {1}, {}},
          {100, in(HOOK), {}, {}},
          {0, std::nullopt, {}, {}, ringingCall},
          {100, in(0), {0}, {}}}},
        {"protocol 13: ringing sets hook off and ring on",
         usb(0x1395, 0x0052, "SDW 5 BS", "Sennheiser"),
         13,
         nullptr,
         {{0, std::nullopt, {}, {out(0), out(RING)}, ring},
          {100, in(HOOK), {0}, {out(OFFHOOK | RING), out(OFFHOOK)}}}},
        {"protocol 14: hook, ring and mute in one output",
         usb(0x047F, 0xAF08, "APU75", "Plantronics"),
         14,
         nullptr,
         {{0, std::nullopt, {}, {out(RING)}, ring},
          {2000, in(HOOK), {0}, {out(OFFHOOK)}},
          {0, std::nullopt, {}, {}, activeCall},
          {0,
           std::nullopt,
           {},
           {out(OFFHOOK | LMUTE)},
           [](Impl& d) { d.setHookRingMute(true, false, true); }},
          {2000, in(0), {1}, {out(LMUTE)}}}},
        {"protocol 15: status pulses by presence and call state",
         usb(0x0D8C, 0x0031, "Pelkin", "C-Media"),
         15,
         nullptr,
         {{0,
           std::nullopt,
           {},
           {out(LED4A), out(0)},
           [](Impl& d) {
               d.presence = hi::Presence::Away;
               d.updateOutputs();
           }},
          {0,
           std::nullopt,
           {},
           {out(LED08), out(0)},
           [](Impl& d) {
               d.presence = hi::Presence::DoNotDisturb;
               d.updateOutputs();
           }},
          {0,
           std::nullopt,
           {},
           {out(LED40), out(0)},
           [](Impl& d) {
               d.callState = hi::CallState::Ringing;
               d.updateOutputs();
           }},
          {0,
           std::nullopt,
           {},
           {out(LED3F), out(0)},
           [](Impl& d) {
               d.callState = hi::CallState::OnHold;
               d.updateOutputs();
           }},
          {0,
           std::nullopt,
           {},
           {out(LED49), out(0)},
           [](Impl& d) {
               d.callState = hi::CallState::Idle;
               d.presence = hi::Presence::Available;
               d.updateOutputs();
           }}}},
        {"protocol 17: when idle the off-hook light shows do-not-disturb",
         usb(0x0D8C, 0x0170, "Trosk-Vemtar", "C-Media"),
         17,
         [](Impl& d) { d.presence = hi::Presence::DoNotDisturb; },
         {{100, std::nullopt, {}, {out(OFFHOOK)}},
          {100, std::nullopt, {}, {}},  // the initial state is applied once
          {0,
           std::nullopt,
           {},
           {out(0)},
           [](Impl& d) {
               d.presence = hi::Presence::Available;
               d.setHook(true);
           }},
          {0,
           std::nullopt,
           {},
           {out(OFFHOOK)},
           [](Impl& d) {
               d.callState = hi::CallState::Talking;
               d.setHook(true);
           }}}},
        {"protocol 18: a second call is answered with the hook released",
         usb(0x3015, 0x0012, "Pelkin-BT", "Tavrin"),
         18,
         [](Impl& d) {
             d.ringing = true;
             d.talking = true;
             d.callState = hi::CallState::Talking;
         },
         {{2000, in(0), {0}, {}, nullptr, "CALL: STARTED SECOND CALL"},
          {0, std::nullopt, {}, {}, [](Impl& d) { EXPECT_FALSE(d.talking); }},
          {0,
           std::nullopt,
           {},
           {},
           [](Impl& d) {
               d.ringing = false;
               d.callState = hi::CallState::Rt;
           }},
          {2000, in(0), {0}, {}}}},
        {"protocol 18: a plain ring is not answered by release",
         usb(0x3015, 0x0012, "Pelkin-BT", "Tavrin"),
         18,
         ringingCall,
         {{2000, in(0), {}, {}}, {2000, in(HOOK), {0}, {out(OFFHOOK), out(OFFHOOK)}}}},
        {"protocol 19: its own path; the ring light carries the Ringer",
         usb(0x0B0E, 0x1121, "Jabra Engage 65", "GN Audio"),
         19,
         nullptr,
         {{0, std::nullopt, {}, {out(RING, RINGER)}, ring},
          {100, in(HOOK | REDIAL), {}, {}},
          {100, in(HOOK | FLASH), {2}, {}},
          {100, in(HOOK), {0}, {out(OFFHOOK | RING, RINGER), out(OFFHOOK)}},
          {0, std::nullopt, {}, {}, activeCall},
          {100, in(MUTE), {1, 5}, {out(OFFHOOK), out(0), out(LMUTE)}}}},
        {"protocol 20: ringing sets ring only",
         usb(0x1395, 0x002D, "BTD 800 USB", "Sennheiser"),
         20,
         nullptr,
         {{0, std::nullopt, {}, {out(RING)}, ring},
          {2000, in(HOOK), {0}, {out(OFFHOOK | RING), out(OFFHOOK)}}}},
        {"protocol 21: mute and flash act with absolute controls",
         usb(0x0D9A, 0x00FD, "RTX7451", "RTX", telephonyDescriptor(true)),
         21,
         nullptr,
         {{0, std::nullopt, {}, {out(0), out(RING)}, ring},
          {0, std::nullopt, {}, {}, [](Impl& d) { d.ringing = false; }},
          {2000, in(MUTE), {5}, {out(RING | LMUTE)}},
          {2000, in(FLASH), {2}, {}}}},
        {"protocol 4: the main interface's relative MUTE, no ring output",
         usb(0x047F, 0xAB02, "D100", "Plantronics"),
         4,
         nullptr,
         {{0, std::nullopt, {}, {}, ring}, {2000, in(MUTE), {5}, {out(LMUTE)}}}},
        {"an unknown protocol type only logs",
         kLogitech,
         0,
         [](Impl& d) { d.selected->hidProtocolType = hi::hidProtocolOf(5); },
         {{2000, in(HOOK | MUTE | DROP), {}, {}, nullptr, "UNKNOWN hidProtocolType: 5"}}},
    };
    return all;
}

TEST(ReportMapping, ScriptedSequencesPerProtocol) {
    kvl::setLogLevel(kvl::severityLevel::debug);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        CallRig rig;
        rig.add(c.device);
        Impl& impl = rig.start();
        ASSERT_NE(impl.selected, nullptr);
        EXPECT_EQ(impl.selected->hidProtocolType, hi::hidProtocolOf(c.protocol));
        if (c.before)
            c.before(impl);
        rig.takeWritten("hidraw1");
        rig.takeEvents();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            rig.advance(step.advanceMs);
            kvlt::CoutCapture capture;
            if (step.act) {
                step.act(impl);
            } else {
                if (step.report)
                    rig.queue("hidraw1", *step.report);
                impl.poll();
            }
            EXPECT_EQ(rig.takeEvents(), step.events);
            EXPECT_EQ(rig.takeWritten("hidraw1"), step.writes);
            if (step.logLine) {
                EXPECT_NE(capture.text().find(step.logLine), std::string::npos) << capture.text();
            }
        }
    }
}

}  // namespace
