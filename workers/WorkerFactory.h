#pragma once

// The product's workers, made for the per-session service that registers them. What a worker needs
// of the service that hosts it comes in the factory's options, so that no worker reaches into the
// service above it.

#include <functional>
#include <memory>
#include <string>

#include "service/websocket/worker/WorkerInterface.h"

namespace gui {
class Gui;
}

namespace kvl {

class WorkerFactory {
  public:
    struct Options {
        // The instance's GUI facade, never null; it outlives the workers.
        gui::Gui* gui = nullptr;
        // The local TCP port of the Lotus Notes plug-in in this session.
        int lotusPort = 0;
        // Takes a message back from those that the service holds for an application that is not
        // ready (application name, message id); true when it held it. Called on the loop thread.
        std::function<bool(const std::string& application, const std::string& messageId)>
            withdrawHeld;
        // Starts the crash-dump sender for another program's dump folder when it holds dumps
        // (the dumps' application name, the folder, the version they are sent as).
        std::function<void(const std::string& appName, const std::string& dumpFolder,
                           const std::string& version)>
            launchDumpSender;
    };

    explicit WorkerFactory(Options options);

    using Register = std::function<void(std::shared_ptr<WorkerInterface> worker)>;

    // Makes the workers one after the other and hands each to registerWorker as soon as it is
    // made (a worker may queue messages from its constructor on), in the order every walk of the
    // registry follows: headset, Outlook, Lotus, screen sharing, screen control, user activity,
    // user contacts, call records, fax, and the native applications q-lark and Palvane. An
    // exception of a worker's constructor ends the making; the workers made before it stay
    // registered.
    void makeWorkers(const Register& registerWorker) const;

  private:
    const Options options_;
};

}  // namespace kvl
