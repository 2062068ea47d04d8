// Draining 1000 GUI actions posted from another thread: the tray application's loop (wxWidgets on
// a private Xvfb, with its 50 ms drain timer) beside the headless facade's loop, in the same run.
// Each round posts 1000 presence requests as fast as a producer thread can and ends when the last
// of them has run on the GUI thread; the figure is the median round. Two kinds of rounds: the same
// presence again (the tray draws nothing: the queue and the loop alone), and alternating presences
// (the tray draws its icon for each). The GUI library starts once
// per process, so all rounds of a kind run inside one loop.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gui/Gui.h"
#include "gui/HeadlessAppGui.h"
#include "gui/wx/WxAppGui.h"
#include "support/Folders.h"
#include "support/XvfbServer.h"

namespace {

constexpr int kActions = 1000;
constexpr int kRounds = 15;

using Clock = std::chrono::steady_clock;

// Counts the presence changes that reached the application object.
template <typename Base>
class Counting : public Base {
  public:
    Counting(gui::AppCallbacks callbacks, std::atomic<int>& ran_)
        : Base(std::move(callbacks)), ran(ran_) {}
    void setPresence(const std::string& presence) override {
        Base::setPresence(presence);
        ran.fetch_add(1);
    }

  private:
    std::atomic<int>& ran;
};

// The median rounds in milliseconds of the same-presence and the alternating kind, in this order,
// with the facade's loop on this thread.
template <typename App>
std::vector<double> medianRounds() {
    std::atomic<int> ran{0};
    gui::Gui facade(
        [&ran](gui::AppCallbacks callbacks) -> std::unique_ptr<gui::AppGui> {
            return std::make_unique<Counting<App>>(std::move(callbacks), ran);
        },
        nullptr, nullptr);
    std::vector<double> medians;
    std::thread producer([&] {
        // The first action tells that the loop drains.
        facade.setPresence("away");
        while (ran.load() < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (const bool alternate : {false, true}) {
            std::vector<double> rounds;
            for (int round = 0; round < kRounds; ++round) {
                const int target = ran.load() + kActions;
                const auto start = Clock::now();
                for (int i = 0; i < kActions; ++i)
                    facade.setPresence(alternate && i % 2 == 0 ? "available" : "away");
                while (ran.load() < target)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                rounds.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            std::sort(rounds.begin(), rounds.end());
            medians.push_back(rounds[rounds.size() / 2]);
        }
        facade.closeApp();
    });
    facade.run(0, nullptr);
    producer.join();
    return medians;
}

}  // namespace

int main() {
    kvlt::IsolatedFolders folders;
    const std::vector<double> headless = medianRounds<gui::HeadlessAppGui>();
    kvlt::XvfbServer server("800x600x24");
    if (server.display().empty()) {
        std::cerr << "Xvfb did not start\n";
        return 1;
    }
    kvlt::ScopedEnv display("DISPLAY", server.display());
    kvlt::ScopedEnv noAccessibility("NO_AT_BRIDGE", "1");
    const std::vector<double> tray = medianRounds<gui::WxAppGui>();
    std::cout << fmt::format(
        "draining {} actions posted from another thread, median of {} rounds\n", kActions, kRounds);
    const auto line = [](const char* kind, double wx, double headless) {
        std::cout << fmt::format(
            "  {:<22} tray (wx loop) {:8.2f} ms   headless {:8.2f} ms   ratio tray/headless "
            "{:.2f}\n",
            kind, wx, headless, headless > 0 ? wx / headless : 0.0);
    };
    line("same presence", tray[0], headless[0]);
    line("alternating presence", tray[1], headless[1]);
    return 0;
}
