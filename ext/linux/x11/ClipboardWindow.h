#pragma once

// The hidden window through which the process owns X selections (the clipboard it hands back to
// the user). X keeps no copy of a selection: its owner answers every request for the content, so
// the window lives on a thread of its own, with its own server connection, that answers them until
// another program takes the selection over. One per process, created on first use.

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ext::x11 {

class X11Connection;

// One format of a selection's content as its owner delivered it.
struct SelectionEntry {
    Atom target = 0;  // the format the content was asked for in
    Atom type = 0;    // the type the owner gave it
    int format = 8;   // bits per item: 8, 16 or 32
    // The items as Xlib hands them over (32-bit items stored in longs).
    std::vector<unsigned char> data;

    std::size_t itemSize() const;
    std::size_t items() const { return data.size() / itemSize(); }
};

class ClipboardWindow {
  public:
    // The process's instance; the first call creates it and, when start is true, starts the window
    // thread and waits until it has tried to create the window. Later calls ignore start.
    static ClipboardWindow& instance(bool start);

    ~ClipboardWindow();
    ClipboardWindow(const ClipboardWindow&) = delete;
    ClipboardWindow& operator=(const ClipboardWindow&) = delete;

    // Ends the window thread and joins it; nothing when it does not run (also a second time).
    void stop();

    // The window, or 0 when it does not exist (never created, creation failed, stopped).
    Window window() const { return window_.load(); }

    // Makes the window the owner of the selection, answering requests with the entries (none: an
    // empty selection). False when there is no window or the server did not grant it.
    bool own(Atom selection, std::vector<SelectionEntry> entries);
    // Leaves the selection without owner, whoever holds it. False when there is no window.
    bool disown(Atom selection);

  private:
    ClipboardWindow() = default;

    struct Request;
    struct Transfer;
    struct Owned {
        Time time = CurrentTime;
        std::vector<std::shared_ptr<const SelectionEntry>> entries;
    };

    bool post(const std::shared_ptr<Request>& request);
    void start();
    void run();
    // The steps of the window thread: the window made (0 when it cannot be), one round of
    // requests, events and transfers, and the end, which answers the requests left.
    Window createWindow();
    void serveOnce();
    void closeWindow(Window window);
    void handleRequests();
    void handleEvent(XEvent& event);
    void answer(const XSelectionRequestEvent& request);
    // Puts the content into the requestor's property, incrementally when it is large; false when
    // the requestor's window went away.
    bool deliver(const XSelectionRequestEvent& request, Atom property,
                 const std::shared_ptr<const SelectionEntry>& entry);
    void continueTransfer(const XPropertyEvent& event);
    Time serverTime();

    std::atomic<Window> window_{0};
    std::mutex lock_;  // requests_, running_, ready_
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Request>> requests_;
    bool ready_ = false;
    bool running_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // Touched by the window thread alone.
    std::unique_ptr<X11Connection> x_;
    std::map<Atom, Owned> owned_;
    std::vector<Transfer> transfers_;
};

}  // namespace ext::x11
