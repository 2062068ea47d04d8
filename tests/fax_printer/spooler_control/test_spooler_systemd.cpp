// The spooler control through the systemd backend, against a stand-in service manager of the
// test's own on a private system bus: it owns systemd's name, answers LoadUnit, StartUnit and
// StopUnit on the manager and the unit's ActiveState and LoadState properties, moving the unit
// through "activating" and "deactivating" as systemd does. A masked unit, a refusing manager and a
// bus without a manager give the service manager's codes.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ext/Exception.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "support/Folders.h"
#include "support/PrivateSystemBus.h"
#include "tests/fax_printer/spooler_control/SpoolerControlFixture.h"
#include "win/faxprinter/SpoolerControl.h"
#include "win/faxprinter/SpoolerService.h"

namespace {

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/cups_2eservice";

// systemd's manager for one unit, served on its own connection by a thread of its own.
class StandInSystemd {
  public:
    enum class Refusal { None, Masked, AccessDenied };

    StandInSystemd(ext::SdBus bus_, Refusal refusal_, std::string active)
        : bus(std::move(bus_)), refusal(refusal_), activeState(std::move(active)) {
        sd_bus_add_object(bus.get(), nullptr, kManagerPath, &StandInSystemd::onMessage, this);
        sd_bus_add_object(bus.get(), nullptr, kUnitPath, &StandInSystemd::onMessage, this);
        named = sd_bus_request_name(bus.get(), "org.freedesktop.systemd1", 0) >= 0;
        thread = std::thread([this] {
            while (!stopping) {
                if (sd_bus_process(bus.get(), nullptr) > 0)
                    continue;
                sd_bus_wait(bus.get(), 50000);
            }
        });
    }
    ~StandInSystemd() {
        stopping = true;
        thread.join();
    }

    bool named = false;

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return calls_;
    }

  private:
    static int onMessage(sd_bus_message* message, void* self, sd_bus_error*) {
        return static_cast<StandInSystemd*>(self)->answer(message);
    }

    int answer(sd_bus_message* message) {
        const std::string member = sd_bus_message_get_member(message);
        std::lock_guard<std::mutex> lock(mutex);
        if (member == "LoadUnit") {
            const char* unit = nullptr;
            sd_bus_message_read(message, "s", &unit);
            calls_.push_back(std::string("LoadUnit ") + unit);
            return sd_bus_reply_method_return(message, "o", kUnitPath);
        }
        if (member == "StartUnit" || member == "StopUnit") {
            const char* unit = nullptr;
            const char* mode = nullptr;
            sd_bus_message_read(message, "ss", &unit, &mode);
            calls_.push_back(member + " " + unit + " " + mode);
            if (refusal == Refusal::AccessDenied)
                return sd_bus_reply_method_errorf(message,
                                                  "org.freedesktop.DBus.Error.AccessDenied",
                                                  "Interactive authentication required.");
            if (refusal == Refusal::Masked && member == "StartUnit")
                return sd_bus_reply_method_errorf(message, "org.freedesktop.systemd1.UnitMasked",
                                                  "Unit cups.service is masked.");
            // Two readings in passing, then the state reached.
            const bool start = member == "StartUnit";
            activeState = start ? "activating" : "deactivating";
            target = start ? "active" : "inactive";
            passing = 2;
            return sd_bus_reply_method_return(message, "o", "/org/freedesktop/systemd1/job/7");
        }
        if (member == "Get") {
            const char* interface = nullptr;
            const char* name = nullptr;
            sd_bus_message_read(message, "ss", &interface, &name);
            const std::string property = name;
            std::string value;
            if (property == "LoadState") {
                value = refusal == Refusal::Masked ? "masked" : "loaded";
            } else if (property == "ActiveState") {
                value = activeState;
                if (!target.empty() && --passing <= 0) {
                    activeState = target;
                    target.clear();
                }
            } else {
                return sd_bus_reply_method_errorf(message,
                                                  "org.freedesktop.DBus.Error.UnknownProperty",
                                                  "Unknown property %s", name);
            }
            sd_bus_message* reply = nullptr;
            sd_bus_message_new_method_return(message, &reply);
            sd_bus_message_append(reply, "v", "s", value.c_str());
            const int sent = sd_bus_send(nullptr, reply, nullptr);
            sd_bus_message_unref(reply);
            return sent;
        }
        return 0;
    }

    ext::SdBus bus;
    Refusal refusal;
    mutable std::mutex mutex;
    std::vector<std::string> calls_;
    std::string activeState;
    std::string target;
    int passing = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

class SpoolerSystemd : public kvlt::SpoolerControlFixture {
  protected:
    void SetUp() override {
        makeControl([](bool) { return kvl::openSystemdCups(); });
    }

    std::unique_ptr<StandInSystemd> manager(StandInSystemd::Refusal refusal,
                                            const std::string& active) {
        ext::SdBus connection = bus.connect();
        EXPECT_TRUE(connection) << bus.daemonOutput();
        auto made = std::make_unique<StandInSystemd>(std::move(connection), refusal, active);
        EXPECT_TRUE(made->named);
        return made;
    }

    kvlt::PrivateBus bus;
};

using Refusal = StandInSystemd::Refusal;

TEST_F(SpoolerSystemd, TheUnitIsStartedAndStoppedThroughTheManager) {
    auto systemd = manager(Refusal::None, "inactive");
    control->startSpooler();
    EXPECT_TRUE(logged("service has been started successfully"));

    control->stopSpooler();
    EXPECT_TRUE(logged("service has been stopped successfully"));

    // Each open loads the unit; a start first reads whether it is masked.
    const std::vector<std::string> expected = {
        "LoadUnit cups.service", "StartUnit cups.service replace", "LoadUnit cups.service",
        "StopUnit cups.service replace"};
    EXPECT_EQ(systemd->calls(), expected);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SpoolerSystemd, AnActiveUnitIsLeftAlone) {
    auto systemd = manager(Refusal::None, "active");
    control->startSpooler();
    EXPECT_TRUE(logged("service has been started successfully"));
    EXPECT_EQ(systemd->calls(), std::vector<std::string>{"LoadUnit cups.service"});
}

TEST_F(SpoolerSystemd, RefusalsGiveTheServiceManagersCodes) {
    struct Case {
        const char* name;
        Refusal refusal;
        const char* action;
        const char* report;
    };
    const Case cases[] = {
        // A masked unit is refused before any start request leaves.
        {"masked", Refusal::Masked, "start",
         R"(FaxPrinterSpoolerNotResponding {"action":"start","errorCode":1058})"},
        {"access denied", Refusal::AccessDenied, "stop",
         R"(FaxPrinterSpoolerNotResponding {"action":"stop","errorCode":5})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        reportedKeys.clear();
        auto systemd = manager(c.refusal, std::string(c.action) == "start" ? "inactive" : "active");
        if (std::string(c.action) == "start")
            control->startSpooler();
        else
            control->stopSpooler();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].type + " " + reports[0].message, c.report);
        for (const std::string& call : systemd->calls())
            EXPECT_TRUE(c.refusal != Refusal::Masked || call.rfind("StartUnit", 0) != 0) << call;
    }
}

TEST_F(SpoolerSystemd, ABusWithoutTheManagerCannotOpenTheSpooler) {
    ext::SdBus connection = bus.connect();
    ASSERT_TRUE(connection) << bus.daemonOutput();
    try {
        control->startSpooler();
        FAIL() << "opened a spooler without a service manager";
    } catch (const ext::Exception& error) {
        EXPECT_EQ(std::string(error.what()).rfind("OpenServiceW() failed with error ", 0), 0u)
            << error.what();
    }
}

}  // namespace
