#pragma once

// One of the maker's desktop applications (q-lark or Palvane, a native shell around the web
// client) in the tray: the worker counts the application's open connections (those that authorized
// as "native_" and the lower-cased product name), offers "Show"/"Exit" entries while it runs and a
// "Start" entry while it does not but is installed, and sends each connection of the application
// an "E_NATIVE_APP" action event when the user picks "Show" or "Exit". It answers no message type.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/Gui.h"
#include "service/websocket/worker/Worker.h"
#include "utils/UsageReporter.h"

namespace kvl {

class NativeAppWorker : public Worker {
  public:
    // Registers the tray entries under the connection name; the facade outlives the worker. usage:
    // where the connection event goes (empty: the process-wide reporter).
    NativeAppWorker(const std::string& productName, gui::Gui& gui, UsageEventSink usage = {});
    // Withdraws the tray entries, then reports the status "terminate".
    ~NativeAppWorker() override;

    std::string name() const override { return "native_application_worker"; }
    bool isSupported(const std::string&) const override { return false; }
    // A connection of the application closed: named by the application name, or by its id alone
    // (the registry gives the name only for the last main connection of an application).
    void onAppDisconnected(const std::string& connectionId,
                           const std::string& applicationName) override;
    void onAppConnected(const AppIdentity& identity) override;
    bool onMessage(const rpc::Message&, const AppIdentity&) override { return true; }

    // The tray's calls (GUI thread).
    void fillMenu(gui::MenuItems& items);
    void onMenuClick(std::uint64_t id);

    const std::string& connectionName() const { return connectionName_; }

  private:
    void updateStatus();
    void sendAction(const std::string& action);

    std::mutex mutex;
    std::set<std::string> connections;
    gui::Gui& gui;
    const UsageEventSink usage;
    std::uint64_t startId = 0;
    std::uint64_t showId = 0;
    std::uint64_t exitId = 0;
    const std::string productName;
    const std::string lowerName;
    const std::string connectionName_;
};

}  // namespace kvl
