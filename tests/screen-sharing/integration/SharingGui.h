#pragma once

// The GUI of the screen-sharing tests: the scripted application object, which also records the
// consent and stop-sharing dialogs ("allowcontrol <request>", "stopwindow", "closestopwindow"),
// run by a facade on a thread of its own; and the tray menu of one owner as the tray builds it,
// with its submenus, so that a test can read the entries and click one as the user does.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/ScriptedAppGui.h"
#include "gui/Gui.h"
#include "gui/MenuItems.h"

namespace sst {

class RecordingAppGui : public kvlt::ScriptedAppGui {
  public:
    RecordingAppGui(gui::AppCallbacks callbacks, std::shared_ptr<Script> script)
        : ScriptedAppGui(std::move(callbacks), script), script_(std::move(script)) {}

    static gui::AppFactory factory(std::shared_ptr<Script> script) {
        return [script](gui::AppCallbacks callbacks) -> std::unique_ptr<gui::AppGui> {
            return std::make_unique<RecordingAppGui>(std::move(callbacks), script);
        };
    }

    void showAllowControlWindow() override { note("allowcontrol"); }
    void showAllowControlRequest(const std::string& request) override {
        note("allowcontrol " + request);
    }
    void showStopScreenSharingWindow() override { note("stopwindow"); }
    void closeStopScreenSharingWindow() override { note("closestopwindow"); }

  private:
    void note(const std::string& request) {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->requests.push_back(request);
    }
    std::shared_ptr<Script> script_;
};

// The tray menu of the owners registered with a script, as the tray builds it.
class Tray {
  public:
    explicit Tray(std::shared_ptr<kvlt::ScriptedAppGui::Script> recorded)
        : script(std::move(recorded)) {}

    // The owner's menu as its filler builds it now (empty when the owner is not registered).
    gui::MenuItems menu(const std::string& owner) {
        gui::MenuFiller fill;
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            for (const auto& o : script->owners)
                if (o.name == owner)
                    fill = o.fill;
        }
        gui::MenuItems items;
        if (fill)
            fill(items);
        return items;
    }
    // The labels in menu order, a submenu's entries after its own as "title/entry", checked
    // entries marked with a trailing " [x]"; separators left out.
    std::vector<std::string> labels(const std::string& owner) {
        std::vector<std::string> out;
        const gui::MenuItems items = menu(owner);
        for (const auto& [id, entry] : items.entries) {
            if (entry.label.empty())
                continue;
            out.push_back(entry.label + (entry.checked ? " [x]" : ""));
            for (const auto& [subId, sub] : entry.submenu.entries)
                out.push_back(entry.label + "/" + sub.label + (sub.checked ? " [x]" : ""));
        }
        return out;
    }
    // Builds the menu and clicks the entry with the label ("title/entry" for a submenu's); false
    // when there is none.
    bool click(const std::string& owner, const std::string& label) {
        const gui::MenuItems items = menu(owner);
        for (const auto& [id, entry] : items.entries) {
            if (entry.label == label)
                return clickId(owner, id);
            for (const auto& [subId, sub] : entry.submenu.entries)
                if (entry.label + "/" + sub.label == label)
                    return clickId(owner, subId);
        }
        return false;
    }
    // The owner's click handler with an id, as the tray or a dialog's button calls it.
    bool clickId(const std::string& owner, std::uint64_t id) {
        gui::ClickHandler handler;
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            for (const auto& o : script->owners)
                if (o.name == owner)
                    handler = o.click;
        }
        if (!handler)
            return false;
        handler(id);
        return true;
    }

    std::shared_ptr<kvlt::ScriptedAppGui::Script> script;
};

// A facade with the recording object, its GUI thread running from construction to destruction.
class SharingGui : public Tray {
  public:
    SharingGui()
        : Tray(std::make_shared<kvlt::ScriptedAppGui::Script>()),
          facade(std::make_unique<gui::Gui>(RecordingAppGui::factory(script), nullptr, nullptr)) {
        thread_ = std::thread([this] { facade->run(0, nullptr); });
    }
    ~SharingGui() {
        facade->closeApp();
        thread_.join();
    }
    SharingGui(const SharingGui&) = delete;
    SharingGui& operator=(const SharingGui&) = delete;

    std::unique_ptr<gui::Gui> facade;

  private:
    std::thread thread_;
};

}  // namespace sst
