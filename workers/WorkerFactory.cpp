#include "workers/WorkerFactory.h"

#include <utility>

#include "workers/cdrview/CdrViewWorker.h"
#include "workers/fax/FaxWorker.h"
#include "workers/headset/HeadsetIntegrationWorker.h"
#include "workers/lotus/LotusIntegrationWorker.h"
#include "workers/nativeApp/NativeAppWorker.h"
#include "workers/outlook/OutlookIntegrationWorker.h"
#include "workers/screencontrol/ScreenControlWorker.h"
#include "workers/screensharing/ScreenSharingWorker.h"
#include "workers/user/UserActivityWorker.h"
#include "workers/user/UserContactsWorker.h"

namespace kvl {

WorkerFactory::WorkerFactory(Options options) : options_(std::move(options)) {}

void WorkerFactory::makeWorkers(const Register& registerWorker) const {
    gui::Gui& gui = *options_.gui;
    registerWorker(std::make_shared<HeadsetIntegrationWorker>(&gui));
    OutlookIntegrationWorker::Options outlook;
    outlook.launchDumpSender = options_.launchDumpSender;
    registerWorker(std::make_shared<OutlookIntegrationWorker>(std::move(outlook)));
    registerWorker(std::make_shared<LotusIntegrationWorker>(options_.lotusPort));
    registerWorker(std::make_shared<ScreenSharingWorker>(&gui));
    registerWorker(std::make_shared<ScreenControlWorker>(gui));
    registerWorker(std::make_shared<UserActivityWorker>());
    registerWorker(std::make_shared<UserContactsWorker>());
    registerWorker(std::make_shared<CdrViewWorker>());
    FaxWorker::Options fax;
    fax.withdrawHeld = options_.withdrawHeld;
    registerWorker(std::make_shared<FaxWorker>(std::move(fax)));
    registerWorker(std::make_shared<NativeAppWorker>("q-lark", gui));
    registerWorker(std::make_shared<NativeAppWorker>("Palvane", gui));
}

}  // namespace kvl
