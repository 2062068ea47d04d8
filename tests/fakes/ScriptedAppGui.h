#pragma once

// An application object for tests: the headless main loop, with every request recorded and the
// answers to connection requests scripted by the test (an origin without a scripted answer is
// answered Unanswered, as in a session without a desktop).

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gui/HeadlessAppGui.h"

namespace kvlt {

class ScriptedAppGui : public gui::HeadlessAppGui {
  public:
    // What the test sees and scripts; shared with the object, which the facade owns.
    struct Script {
        std::mutex mutex;
        std::map<std::string, gui::ConsentAnswer> answers;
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
