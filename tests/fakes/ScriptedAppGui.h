#pragma once

// An application object for tests: the headless main loop, with every request recorded and the
// answers to connection requests scripted by the test (an origin without a scripted answer is
// answered Unanswered, as in a session without a desktop).

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/HeadlessAppGui.h"

namespace kvlt {

class ScriptedAppGui : public gui::HeadlessAppGui {
  public:
    // What the test sees and scripts; shared with the object, which the facade owns.
    struct Script {
        std::mutex mutex;
        std::map<std::string, gui::ConsentAnswer> answers;
        // Answers to remote-control requests by origin (Unanswered when none is scripted).
        std::map<std::string, gui::ControlAnswer> controlAnswers;
        // Origins whose questions stay open: recorded, never answered.
        std::set<std::string> silent;
        std::vector<std::string> requests;  // "connection <origin>", "icon <n>", ...
        std::vector<std::string> snapshot() {
            std::lock_guard<std::mutex> lock(mutex);
            return requests;
        }
        std::size_t count(const std::string& request) {
            std::lock_guard<std::mutex> lock(mutex);
            std::size_t n = 0;
            for (const std::string& r : requests)
                n += r == request ? 1 : 0;
            return n;
        }
        void answer(const std::string& origin, gui::ConsentAnswer value) {
            std::lock_guard<std::mutex> lock(mutex);
            answers[origin] = value;
        }

        // The tray menu as the tray builds it: every owner's filler in registration order, the
        // labels in menu order (a double-click entry marked with a leading '*').
        std::vector<std::string> menu() {
            std::vector<std::string> labels;
            for (const auto& [owner, items] : build())
                for (const auto& entry : items.entries)
                    labels.push_back((entry.second.doubleClick ? "*" : "") + entry.second.label);
            return labels;
        }
        // Builds the menu and chooses the entry with the label, as a click on it does; false
        // when no entry has it.
        bool click(const std::string& label) {
            for (const auto& [owner, items] : build()) {
                for (const auto& entry : items.entries) {
                    if (entry.second.label != label)
                        continue;
                    gui::ClickHandler handler;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        for (const auto& registered : owners)
                            if (registered.name == owner)
                                handler = registered.click;
                    }
                    if (handler)
                        handler(entry.first);
                    return true;
                }
            }
            return false;
        }

        struct Owner {
            std::string name;
            gui::ClickHandler click;
            gui::MenuFiller fill;
        };
        std::vector<Owner> owners;

      private:
        std::vector<std::pair<std::string, gui::MenuItems>> build() {
            std::vector<Owner> current;
            {
                std::lock_guard<std::mutex> lock(mutex);
                current = owners;
            }
            std::vector<std::pair<std::string, gui::MenuItems>> menus;
            for (const Owner& owner : current) {
                gui::MenuItems items;
                if (owner.fill)
                    owner.fill(items);
                menus.emplace_back(owner.name, std::move(items));
            }
            return menus;
        }
    };

    ScriptedAppGui(gui::AppCallbacks callbacks, std::shared_ptr<Script> script)
        : HeadlessAppGui(std::move(callbacks)), script_(std::move(script)) {}

    // A factory that makes objects sharing the script.
    static gui::AppFactory factory(std::shared_ptr<Script> script) {
        return [script](gui::AppCallbacks callbacks) -> std::unique_ptr<gui::AppGui> {
            return std::make_unique<ScriptedAppGui>(std::move(callbacks), script);
        };
    }

    void showConnectionAlert(const std::string& origin) override {
        gui::ConsentAnswer answer = gui::ConsentAnswer::Unanswered;
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            script_->requests.push_back("connection " + origin);
            if (script_->silent.count(origin) != 0)
                return;
            const auto it = script_->answers.find(origin);
            if (it != script_->answers.end())
                answer = it->second;
        }
        if (callbacks().connectionAnswer)
            callbacks().connectionAnswer(origin, answer);
    }
    void showControlRequest(const std::string& origin, gui::ControlAnswerHandler answer) override {
        gui::ControlAnswer value = gui::ControlAnswer::Unanswered;
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            script_->requests.push_back("control " + origin);
            if (script_->silent.count(origin) != 0)
                return;
            const auto it = script_->controlAnswers.find(origin);
            if (it != script_->controlAnswers.end())
                value = it->second;
        }
        if (answer)
            answer(value);
    }
    void setIconType(gui::IconType type) override {
        record("icon " + std::to_string(static_cast<int>(type)));
        HeadlessAppGui::setIconType(type);
    }
    void setPresence(const std::string& presence) override {
        record("presence " + presence);
        HeadlessAppGui::setPresence(presence);
    }
    void setApplePermissions(bool accessibility, bool contacts) override {
        record(std::string("permissions ") + (accessibility ? "1" : "0") + (contacts ? "1" : "0"));
    }
    void onHeadsetUpdateCommand(HeadsetUpdateCommands command,
                                const nlohmann::json& data) override {
        record("headset " + std::to_string(static_cast<int>(command)) + " " + data.dump());
    }
    void setMenuItems(const std::string& owner, gui::ClickHandler click,
                      gui::MenuFiller fill) override {
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            auto& owners = script_->owners;
            auto it = std::find_if(owners.begin(), owners.end(),
                                   [&](const Script::Owner& o) { return o.name == owner; });
            if (!click && !fill) {
                if (it != owners.end())
                    owners.erase(it);
                script_->requests.push_back("menu removed " + owner);
            } else if (it == owners.end()) {
                owners.push_back({owner, click, fill});
                script_->requests.push_back("menu " + owner);
            }
        }
        HeadlessAppGui::setMenuItems(owner, std::move(click), std::move(fill));
    }
    void closeAll() override {
        record("closeAll");
        HeadlessAppGui::closeAll();
    }

  private:
    void record(const std::string& request) {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->requests.push_back(request);
    }

    std::shared_ptr<Script> script_;
};

}  // namespace kvlt
