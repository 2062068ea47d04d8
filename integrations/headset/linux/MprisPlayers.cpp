#include "integrations/headset/linux/MprisPlayers.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include <fmt/format.h>

namespace hi {

namespace {

constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kProxyPlayer = "org.mpris.MediaPlayer2.playerctld";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr std::uint64_t kCallTimeoutUs = 2000000;

// Frees what sd-bus hands out at the end of a scope.
struct Reply {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

[[noreturn]] void fail(const std::string& what, int result, const sd_bus_error* error) {
    if (error != nullptr && sd_bus_error_is_set(error))
        throw MediaControlError(
            fmt::format("{}: {}: {}", what, error->name, error->message ? error->message : ""));
    throw MediaControlError(fmt::format("{}: {}", what, std::strerror(-result)));
}

// Calls a method with no arguments or with the message filled by append, within the time-out.
template <typename Append>
int callMethod(sd_bus* bus, const std::string& destination, const char* path, const char* interface,
               const char* method, Reply& reply, Append append) {
    sd_bus_message* request = nullptr;
    int r =
        sd_bus_message_new_method_call(bus, &request, destination.c_str(), path, interface, method);
    if (r < 0)
        return r;
    r = append(request);
    if (r >= 0)
        r = sd_bus_call(bus, request, kCallTimeoutUs, &reply.error, &reply.message);
    sd_bus_message_unref(request);
    return r;
}

}  // namespace

MprisPlayers::MprisPlayers() {
    const int r = sd_bus_open_user(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        fail("session bus", r, nullptr);
    }
}

MprisPlayers::~MprisPlayers() {
    sd_bus_flush_close_unref(bus_);
}

bool MprisPlayers::sessionBusAvailable() {
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_user(&bus);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

std::vector<MediaPlayer> MprisPlayers::list() {
    Reply reply;
    int r =
        callMethod(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "ListNames", reply, [](sd_bus_message*) { return 0; });
    if (r < 0)
        fail("ListNames", r, &reply.error);
    std::vector<std::string> names;
    r = sd_bus_message_enter_container(reply.message, 'a', "s");
    if (r < 0)
        fail("ListNames reply", r, nullptr);
    const char* name = nullptr;
    while ((r = sd_bus_message_read_basic(reply.message, 's', &name)) > 0)
        if (std::strncmp(name, kPlayerPrefix, std::strlen(kPlayerPrefix)) == 0 &&
            std::strcmp(name, kProxyPlayer) != 0)
            names.emplace_back(name);
    if (r < 0)
        fail("ListNames reply", r, nullptr);
    std::vector<MediaPlayer> players;
    for (const std::string& appId : names)
        players.push_back({appId, property(appId, "PlaybackStatus"), title(appId)});
    return players;
}

std::string MprisPlayers::property(const std::string& appId, const char* name) {
    Reply reply;
    int r = callMethod(bus_, appId, kObjectPath, "org.freedesktop.DBus.Properties", "Get", reply,
                       [name](sd_bus_message* m) {
                           return sd_bus_message_append(m, "ss", kPlayerInterface, name);
                       });
    if (r < 0)
        fail(fmt::format("{} of {}", name, appId), r, &reply.error);
    const char* value = nullptr;
    r = sd_bus_message_read(reply.message, "v", "s", &value);
    if (r < 0)
        fail(fmt::format("{} of {}", name, appId), r, nullptr);
    return value ? value : "";
}

std::string MprisPlayers::title(const std::string& appId) {
    Reply reply;
    int r = callMethod(bus_, appId, kObjectPath, "org.freedesktop.DBus.Properties", "Get", reply,
                       [](sd_bus_message* m) {
                           return sd_bus_message_append(m, "ss", kPlayerInterface, "Metadata");
                       });
    const std::string what = "Metadata of " + appId;
    if (r < 0)
        fail(what, r, &reply.error);
    sd_bus_message* m = reply.message;
    if ((r = sd_bus_message_enter_container(m, 'v', "a{sv}")) < 0 ||
        (r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
        fail(what, r, nullptr);
    std::string found;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0)
            fail(what, r, nullptr);
        char type = 0;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0)
            fail(what, r, nullptr);
        if (std::strcmp(key, "xesam:title") == 0 && contents != nullptr &&
            std::strcmp(contents, "s") == 0) {
            const char* text = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &text)) < 0)
                fail(what, r, nullptr);
            found = text ? text : "";
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            fail(what, r, nullptr);
        }
        if ((r = sd_bus_message_exit_container(m)) < 0)
            fail(what, r, nullptr);
    }
    if (r < 0)
        fail(what, r, nullptr);
    return found;
}

bool MprisPlayers::call(const std::string& appId, const char* method) {
    Reply reply;
    const int r = callMethod(bus_, appId, kObjectPath, kPlayerInterface, method, reply,
                             [](sd_bus_message*) { return 0; });
    if (r >= 0)
        return true;
    // The player answered with an error (it cannot play or pause now): refused, not broken.
    if (sd_bus_error_is_set(&reply.error) &&
        !sd_bus_error_has_name(&reply.error, SD_BUS_ERROR_NO_REPLY) &&
        !sd_bus_error_has_name(&reply.error, SD_BUS_ERROR_DISCONNECTED))
        return false;
    fail(fmt::format("{} of {}", method, appId), r, &reply.error);
}

bool MprisPlayers::play(const std::string& appId) {
    return call(appId, "Play");
}

bool MprisPlayers::pause(const std::string& appId) {
    return call(appId, "Pause");
}

}  // namespace hi
