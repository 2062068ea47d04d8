#pragma once

// The media players of the user's session: MPRIS players on the session bus, reached with
// sd-bus. A player is a bus name under "org.mpris.MediaPlayer2."; its status, title and the
// Play and Pause calls are those of org.mpris.MediaPlayer2.Player. Every call gives up after
// 2 s, so a hung player delays only the caller. Not for use by two threads at once.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct sd_bus;

namespace hi {

struct MediaPlayer {
    std::string appId;   // the bus name
    std::string status;  // "Playing", "Paused", "Stopped"
    std::string title;   // Metadata's xesam:title, empty when it has none
};

// A failed bus call: the bus's error name and text.
class MediaControlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class MprisPlayers {
  public:
    // Opens the session bus (DBUS_SESSION_BUS_ADDRESS, else the bus in XDG_RUNTIME_DIR); throws
    // MediaControlError when it does not open.
    MprisPlayers();
    ~MprisPlayers();
    MprisPlayers(const MprisPlayers&) = delete;
    MprisPlayers& operator=(const MprisPlayers&) = delete;

    // Whether the session bus opens now.
    static bool sessionBusAvailable();

    // The players in the bus's order, without the proxy player playerctld, which only mirrors
    // another player. Throws MediaControlError.
    std::vector<MediaPlayer> list();
    // Asks the player to play or to pause; false when it answers with an error. Throws
    // MediaControlError when the bus fails.
    bool play(const std::string& appId);
    bool pause(const std::string& appId);

  private:
    std::string property(const std::string& appId, const char* name);
    std::string title(const std::string& appId);
    bool call(const std::string& appId, const char* method);

    sd_bus* bus_ = nullptr;
};

}  // namespace hi
