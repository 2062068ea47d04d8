#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef KORVEL_HAVE_SD_BUS
#include <systemd/sd-daemon.h>

#include "ext/linux/SdBus.h"
#endif

#include "ext/Exception.h"
#include "logging/Log.h"
#include "win/faxprinter/SpoolerService.h"

namespace kvl {

namespace {

std::string environmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

#ifdef KORVEL_HAVE_SD_BUS

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kUnit = "cups.service";

// The service manager's codes for what systemd answers.
std::uint32_t codeOf(const sd_bus_error& error, int result) {
    if (sd_bus_error_has_name(&error, "org.freedesktop.systemd1.UnitMasked"))
        return spoolererr::kServiceDisabled;
    if (sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.AccessDenied") ||
        sd_bus_error_has_name(&error,
                              "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"))
        return spoolererr::kAccessDenied;
    if (sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.Timeout") ||
        sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NoReply"))
        return spoolererr::kServiceRequestTimeout;
    return static_cast<std::uint32_t>(result < 0 ? -result : result);
}

// cups.service through systemd. Queries go over the connection opened with the spooler; each
// start or stop request opens its own, since it runs on a call thread of its own.
class SystemdCups final : public SpoolerService {
  public:
    SystemdCups() {
        int opened = 0;
        main = ext::openSystemBus(&opened);
        if (!main)
            throw ext::Exception("OpenSCManagerW() failed with error {}", -opened);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int loaded = sd_bus_call_method(main.get(), kDestination, kManagerPath, kManager,
                                              "LoadUnit", &error, &reply, "s", kUnit);
        const char* path = nullptr;
        if (loaded >= 0 && sd_bus_message_read(reply, "o", &path) >= 0 && path)
            unitPath = path;
        const std::uint32_t code = codeOf(error, loaded);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        if (unitPath.empty())
            throw ext::Exception("OpenServiceW() failed with error {}", code);
    }

    bool queryState(std::uint32_t& state, std::uint32_t& errorCode) override {
        std::string active;
        if (!property("ActiveState", active, errorCode))
            return false;
        if (active == "active" || active == "reloading")
            state = spoolerstate::kRunning;
        else if (active == "activating")
            state = spoolerstate::kStartPending;
        else if (active == "deactivating")
            state = spoolerstate::kStopPending;
        else
            state = spoolerstate::kStopped;
        return true;
    }

    std::uint32_t start() override {
        std::string load;
        std::uint32_t code = 0;
        if (property("LoadState", load, code) && load == "masked")
            return spoolererr::kServiceDisabled;
        return request("StartUnit");
    }

    std::uint32_t stop() override { return request("StopUnit"); }

  private:
    bool property(const char* name, std::string& value, std::uint32_t& errorCode) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        char* text = nullptr;
        const int got = sd_bus_get_property_string(main.get(), kDestination, unitPath.c_str(),
                                                   kUnitInterface, name, &error, &text);
        if (got < 0)
            errorCode = codeOf(error, got);
        else
            value = text ? text : "";
        std::free(text);
        sd_bus_error_free(&error);
        return got >= 0;
    }

    std::uint32_t request(const char* method) {
        int opened = 0;
        const ext::SdBus own = ext::openSystemBus(&opened);
        if (!own)
            return static_cast<std::uint32_t>(-opened);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int called = sd_bus_call_method(own.get(), kDestination, kManagerPath, kManager,
                                              method, &error, nullptr, "ss", kUnit, "replace");
        const std::uint32_t code = called < 0 ? codeOf(error, called) : 0;
        sd_bus_error_free(&error);
        return code;
    }

    ext::SdBus main;
    std::string unitPath;
};

}  // namespace

#endif

std::shared_ptr<SpoolerService> openSystemdCups() {
#ifdef KORVEL_HAVE_SD_BUS
    return std::make_shared<SystemdCups>();
#else
    throw ext::Exception("OpenSCManagerW() failed with error {}", ENOSYS);
#endif
}

std::shared_ptr<SpoolerService> openSpoolerService(bool) {
#ifdef KORVEL_HAVE_SD_BUS
    if (sd_booted() > 0)
        return openSystemdCups();
#endif
    return openDirectCupsd(environmentOr("KORVEL_CUPSD_CONF", "/etc/cups/cupsd.conf"),
                           environmentOr("KORVEL_CUPS_FILES_CONF", "/etc/cups/cups-files.conf"));
}

}  // namespace kvl
