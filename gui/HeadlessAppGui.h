#pragma once

// The application object of a session without a desktop GUI: its main loop only drains the
// facade's actions, sleeping until one is queued. It shows nothing, so a question to the user is
// never put: a connection request is answered Unanswered, which counts as "no".

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "gui/AppGui.h"

namespace gui {

class HeadlessAppGui : public AppGui {
  public:
    explicit HeadlessAppGui(AppCallbacks callbacks);

    void run(int argc, char** argv) override;
    void closeAll() override;
    void actionQueued() override;

    void setIconType(IconType type) override;
    void setPresence(const std::string& presence) override;
    void setMenuItems(const std::string& owner, ClickHandler click, MenuFiller fill) override;
    void showConnectionAlert(const std::string& origin) override;
    void showAllowControlWindow() override;
    void showControlRequest(const std::string& origin, ControlAnswerHandler answer) override;
    void showRestrictedRecordingWindow() override;
    void showStopScreenSharingWindow() override;
    void closeStopScreenSharingWindow() override;
    void setApplePermissions(bool accessibility, bool contacts) override;
    void onHeadsetUpdateCommand(HeadsetUpdateCommands command, const nlohmann::json& data) override;
    // Logged: a session without a desktop has nobody to show it to.
    void showNotification(const std::string& title, const std::string& message,
                          kvl::NotificationIcon icon) override;

    // The last requested icon type and presence (GUI thread).
    IconType iconType() const { return icon; }
    const std::string& presence() const { return shownPresence; }
    // Whether an owner has registered tray entries.
    bool hasMenuOwner(const std::string& owner) const;

  protected:
    const AppCallbacks& callbacks() const { return callbacks_; }

  private:
    AppCallbacks callbacks_;
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;
    bool queued = false;  // an action came since the last drain began
    IconType icon = IconType::App;
    std::string shownPresence;
    mutable std::mutex menuMutex;
    std::map<std::string, std::pair<ClickHandler, MenuFiller>> menuOwners;
};

}  // namespace gui
