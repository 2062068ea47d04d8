#include "workers/outlook/OutlookIntegrationWorker.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/OutlookSetup.h"
#include "ext/Exception.h"
#include "ext/proc/Process.h"
#include "ext/proc/ProcessList.h"
#include "ext/proc/Session.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/Constants.h"
#include "utils/ServiceEnvironment.h"
#include "utils/ServiceFilesystem.h"
#include "utils/Singleton.h"
#include "utils/UsageEvents.h"
#include "utils/UsageReporter.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr const char* kLogScope = "outlook";
constexpr const char* kOutlookKey = "Software\\Tavrin\\OutlookIntegration\\Outlook";
// The programs beside korvel, as the installation validator and the kill list name them; the sync
// program is built 64-bit only, for either Outlook.
constexpr const char* kSyncImage = "TavrinOutlookSync";
constexpr const char* kPresenceImage = "TavrinOutlookIntegration";
constexpr std::int64_t kNsPerMs = 1000000;

constexpr std::array<const char*, 7> kWeekDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const char* runningText(bool running) {
    return running ? "running" : "notrunning";
}

bool isDue(TimePoint stamp, std::int64_t periodMs) {
    return hasElapsedNs(stamp, periodMs * kNsPerMs);
}

// A list of the sync program's message: empty when missing; any other value is refused.
json listUnder(const json& msgdata, const char* field) {
    if (!msgdata.is_object() || !msgdata.contains(field))
        return json::array();
    const json& value = msgdata[field];
    if (!value.is_array())
        throw std::runtime_error(fmt::format("'{}' is not a list", field));
    return value;
}

json objectUnder(const json& msgdata, const char* field) {
    if (!msgdata.is_object() || !msgdata.contains(field) || !msgdata[field].is_object())
        return json::object();
    return msgdata[field];
}

// The host of a URL ("scheme://user@host:port/path"), without user and port; empty when the URL
// names none.
std::string urlHost(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return "";
    std::string authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[')
        return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

// The key a delayed command is thinned under. A calendar read is one requester's: each waits for
// its own answer, so one tab's read never drops another's. The presence program holds one roster
// and one presence of the user, so only the last "setroster" or "setmypresence" of a burst
// matters, whichever connection sent it.
std::string delayKey(const std::string& command, const std::string& requester) {
    if (command == "setroster" || command == "setmypresence")
        return command;
    return command + '\n' + requester;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Free functions

OutlookInstallation detectOutlook() {
    OutlookInstallation found;
    found.detected = true;
    try {
        found.path = ext::reg_get_string(ext::RegRoot::LocalMachine, kOutlookKey, "Path");
    } catch (const std::exception&) {
        found.path.clear();
    }
    found.installed = !found.path.empty();
    found.is64bit = found.installed &&
                    ext::reg_get_dword_or(ext::RegRoot::LocalMachine, kOutlookKey, "64bit", 0) != 0;
    return found;
}

std::int32_t localMinutesToUtc(std::int32_t minutes) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return minutes;
    local.tm_hour = minutes / 60;
    local.tm_min = minutes % 60;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    errno = 0;
    const std::time_t moment = std::mktime(&local);
    if (moment == static_cast<std::time_t>(-1) && errno != 0)
        return minutes;
    std::tm utc{};
    if (!gmtime_r(&moment, &utc))
        return minutes;
    return utc.tm_hour * 60 + utc.tm_min;
}

std::string minutesToHhMm(std::int32_t minutes) {
    const std::int32_t whole = std::max<std::int32_t>(minutes, 0);
    return fmt::format("{:02}:{:02}", whole / 60, whole % 60);
}

std::string formatByteSize(std::uint64_t bytes) {
    if (bytes >> 30)
        return fmt::format("{:.2f} GiB", static_cast<float>(bytes) / static_cast<float>(1u << 30));
    if (bytes >> 20)
        return fmt::format("{:.2f} MiB", static_cast<float>(bytes) / static_cast<float>(1u << 20));
    if (bytes >> 10)
        return fmt::format("{:.2f} KiB", static_cast<float>(bytes) / static_cast<float>(1u << 10));
    return fmt::format("{} bytes", bytes);
}

json readOutlookCalendarSettings() {
    std::uint32_t start = 0, end = 0, workDay = 255, firstDow = 0;
    for (const char* version : {"16.0", "13.0"}) {
        const std::string key =
            fmt::format("Software\\Microsoft\\Office\\{}\\Outlook\\Options\\Calendar", version);
        auto read = [&](const char* name, std::uint32_t fallback) {
            try {
                return ext::reg_get_dword(ext::RegRoot::CurrentUser, key, name);
            } catch (const std::exception&) {
                return fallback;
            }
        };
        start = read("CalDefStart", 0);
        end = read("CalDefEnd", 0);
        workDay = read("WorkDay", 255);
        firstDow = read("FirstDOW", 0);
        if (start > 0 || end > 0 || workDay != 0 || firstDow != 0)
            break;
    }
    json days = json::array();
    // Saturday is bit 0x02, Sunday bit 0x80.
    for (int bit = 1; bit <= 7; ++bit)
        if (workDay & (1u << bit))
            days.push_back(kWeekDays[static_cast<std::size_t>(7 - bit)]);
    const std::int32_t index = std::clamp(static_cast<std::int32_t>(firstDow), 0, 6);
    return {{"firstDayOfWeek", kWeekDays[static_cast<std::size_t>(index)]},
            {"workDays", days},
            {"workHoursStart", minutesToHhMm(localMinutesToUtc(static_cast<std::int32_t>(start)))},
            {"workHoursEnd", minutesToHhMm(localMinutesToUtc(static_cast<std::int32_t>(end)))}};
}

std::vector<std::string> getStringList(const json& value, const std::string& key) {
    std::vector<std::string> texts;
    if (!value.is_object() || !value.contains(key) || !value[key].is_array())
        return texts;
    for (const json& element : value[key]) {
        if (!element.is_string())
            return {};
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// ------------------------------------------------------------------------------------------------
// Life

OutlookIntegrationWorker::OutlookIntegrationWorker() : OutlookIntegrationWorker(Options()) {}

OutlookIntegrationWorker::OutlookIntegrationWorker(Options options_)
    : options(std::move(options_)),
      watchTimer(io, std::chrono::milliseconds(options.tickMs)),
      supervision{{"Outlook Sync", "OutlookSync", "oi_sync", "crash_dumps_sync"},
                  {"Outlook Presence", "OutlookPresence", "oi_presence", "crash_dumps"}} {
    LogScopeGuard scope(kLogScope);
    for (Program* program : {&supervision.presence, &supervision.sync})
        program->tracker = std::make_unique<KvlRestartTracker>(
            program->trackerName, options.trackerPeriodNs, options.trackerBackoffNs,
            options.trackerClock, options.trackerReport);
    applySwitch(ext::reg_get_dword_or(ext::RegRoot::LocalMachine,
                                      std::string(outlookIntegrationRegistryKey),
                                      std::string(outlookEnableValue), 1) != 0);
    calendarSettings = readOutlookCalendarSettings();
    supervisor = std::make_unique<TaskQueue>(1);
    try {
        ioThread = std::thread([this] { runIoThread(); });
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

OutlookIntegrationWorker::~OutlookIntegrationWorker() {
    io.stop();
    if (ioThread.joinable())
        ioThread.join();
    supervisor.reset();
}

void OutlookIntegrationWorker::runIoThread() {
    LogScopeGuard scope(kLogScope);
    auto guard = boost::asio::make_work_guard(io);
    startWatch();
    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception& e) {
            KLOG_ERROR("outlook worker handler failed: {}", e.what());
        }
    }
}

bool OutlookIntegrationWorker::isSupported(const std::string& messageType) const {
    return messageType.find("_OUTLOOK") == 1 || messageType == "M_KORVEL";
}

void OutlookIntegrationWorker::onAppDisconnected(const std::string& connectionId,
                                                 const std::string& applicationName) {
    boost::asio::post(io, [this, connectionId, applicationName] {
        handleAppDisconnected(connectionId, applicationName);
    });
}

void OutlookIntegrationWorker::onAppConnected(const AppIdentity& identity) {
    boost::asio::post(io, [this, identity] { handleAppConnected(identity); });
}

bool OutlookIntegrationWorker::onMessage(const rpc::Message& message, const AppIdentity& sender) {
    if (message.getString("message") == "M_KORVEL") {
        if (message.getCommand() != "httpresponse")
            return false;
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (pendingAddinRequests.count(message.getId()) == 0)
            return false;
    }
    auto task = std::make_shared<std::packaged_task<bool()>>(
        [this, message, sender] { return handleMessage(message, sender); });
    std::future<bool> result = task->get_future();
    boost::asio::post(io, [task] { (*task)(); });
    return result.get();
}

json OutlookIntegrationWorker::connectionStatuses() const {
    return {{"status", runningText(syncConnected)},
            {"imstatus", runningText(presenceConnected)},
            {"outlook", runningText(addinConnected)}};
}

// ------------------------------------------------------------------------------------------------
// Usage reports

void OutlookIntegrationWorker::reportEvent(int eventId, const json& data) const {
    if (options.usage.event)
        options.usage.event(eventId, data);
    else
        Singleton<UsageReporter>::instance().sendEvent(eventId, data);
}

void OutlookIntegrationWorker::reportIntegration(int eventId, const json& data) const {
    if (options.usage.integration)
        options.usage.integration(eventId, data);
    else
        Singleton<UsageReporter>::instance().sendIntegrationEvent(eventId, data);
}

void OutlookIntegrationWorker::reportError(const std::string& type, const json& message) const {
    if (options.usage.error)
        options.usage.error(type, message);
    else
        Singleton<UsageReporter>::instance().sendErrorMessage(type, message);
}

// ------------------------------------------------------------------------------------------------
// Peers and Palvane

void OutlookIntegrationWorker::reportConnectionIssue(const std::string& issue,
                                                     const std::string& peer,
                                                     const std::string& oldId,
                                                     const std::string& newId) {
    KLOG_ERROR("{} {}, oldConnId: {}, newConnId: {}", peer, issue, oldId, newId);
    reportError(issue, {{"name", peer}, {"oldConnId", oldId}, {"newConnId", newId}});
}

void OutlookIntegrationWorker::sendStatus() {
    enqueue(makeEvent("status", connectionStatuses(), AppKind::OUTLOOK));
}

void OutlookIntegrationWorker::sendPalvaneData() {
    if (palvaneData.is_null() || addinConnectionId.empty())
        return;
    rpc::Message event = makeEvent("palvane_data", palvaneData, AppKind::KORVEL);
    event.setTarget(addinConnectionId);
    enqueue(std::move(event));
}

void OutlookIntegrationWorker::requestAllContacts() {
    if (syncConnectionId.empty())
        return;
    enqueue(rpc::Message(json{{"id", ""},
                              {"message", "E_OUTLOOK"},
                              {"msgdata", {{"type", "get_all_contacts"}}},
                              {"target", syncConnectionId}}));
}

OutlookIntegrationWorker::Peer* OutlookIntegrationWorker::peerNamed(
    const std::string& application) {
    for (Peer* peer : {&syncPeer, &presencePeer, &addinPeer})
        if (application == peer->application)
            return peer;
    return nullptr;
}

bool OutlookIntegrationWorker::closePeerConnection(Peer& peer, const std::string& connectionId) {
    const auto found = std::find(peer.open.begin(), peer.open.end(), connectionId);
    if (found == peer.open.end())
        return false;
    peer.open.erase(found);
    if (peer.connectionId == connectionId) {
        peer.connectionId = peer.open.empty() ? std::string() : peer.open.back();
        peer.connected = !peer.connectionId.empty();
        if (peer.connected)
            KLOG_INFO("{} is connected through {} again", peer.logName, peer.connectionId);
    }
    return true;
}

void OutlookIntegrationWorker::handleAppConnected(const AppIdentity& identity) {
    const std::string& id = identity.connectionId;
    Peer* const peer = peerNamed(identity.name);
    // A connection that authorizes anew is no longer what it was before.
    for (Peer* other : {&syncPeer, &presencePeer, &addinPeer})
        if (other != peer && closePeerConnection(*other, id))
            sendStatus();
    if (identity.name != "palvane")
        palvaneConnections.erase(id);
    if (peer) {
        KLOG_INFO("{} process connected", peer->logName);
        if (!peer->connectionId.empty() && peer->connectionId != id)
            reportConnectionIssue("ProcessAlreadyConnected", peer->reportName, peer->connectionId,
                                  id);
        peer->open.erase(std::remove(peer->open.begin(), peer->open.end(), id), peer->open.end());
        peer->open.push_back(id);
        peer->connectionId = id;
        peer->connected = true;
    }
    if (peer == &syncPeer) {
        sendStatus();
        if (!presenceConnectionId.empty())
            requestAllContacts();
    } else if (peer == &presencePeer) {
        reportIntegration(static_cast<int>(UsageEvent::OutlookIntegrationConnected),
                          {{"connectionType", "WSS"}});
        sendStatus();
    } else if (peer == &addinPeer) {
        sendStatus();
        sendPalvaneData();
    } else if (identity.name == "palvane") {
        palvaneConnections.insert(id);
        const json& auth = identity.authData;
        auto field = [&](const char* section, const char* name) {
            return rpc::getStringValue(rpc::asObject(rpc::fieldOrNull(auth, section)), name);
        };
        json data = {{"hostName", field("pbx", "hostname")},
                     {"serial", field("pbx", "serial")},
                     {"userName", field("user", "name")},
                     {"extension", field("user", "extension")},
                     {"language", field("user", "lang")},
                     {"supportedFeatures", getStringList(auth, "supportedFeatures")}};
        if (data["hostName"].get<std::string>().empty())
            KLOG_ERROR("missing 'pbx.hostname' field, using '{}' as default value", "");
        if (data["serial"].get<std::string>().empty())
            KLOG_ERROR("missing 'pbx.serial' field, using '{}' as default value", "");
        if (data["language"].get<std::string>().empty()) {
            KLOG_ERROR("missing 'user.lang' field, using '{}' as default value", "en");
            data["language"] = "en";
        }
        if (data["userName"].get<std::string>().empty())
            KLOG_ERROR("missing 'user.name' field");
        if (data["extension"].get<std::string>().empty())
            KLOG_ERROR("missing 'user.extension' field");
        palvaneData = std::move(data);
        sendPalvaneData();
    }
}

void OutlookIntegrationWorker::handleAppDisconnected(const std::string& connectionId,
                                                     const std::string& applicationName) {
    // The delayed calendar reads of the connection go with it.
    for (auto timer = delayTimers.begin(); timer != delayTimers.end();) {
        const std::string& key = timer->first;
        if (key.size() > connectionId.size() &&
            key.compare(key.size() - connectionId.size() - 1, std::string::npos,
                        '\n' + connectionId) == 0) {
            droppedCounts.erase(key);
            timer = delayTimers.erase(timer);
        } else {
            ++timer;
        }
    }
    // The notice names the application only when its last main connection closed; every
    // connection of a peer or of Palvane is known here by its id.
    palvaneConnections.erase(connectionId);
    Peer* named = peerNamed(applicationName);
    for (Peer* peer : {&syncPeer, &presencePeer, &addinPeer}) {
        const bool wasCurrent = peer->connectionId == connectionId;
        if (!closePeerConnection(*peer, connectionId) && peer != named)
            continue;
        KLOG_INFO("{} has been disconnected", peer->logName);
        // One that is not the peer's (an earlier one, or one never seen connecting) leaves
        // the peer as it is.
        if (!wasCurrent)
            reportConnectionIssue("ProcessNotConnected", peer->reportName, peer->connectionId,
                                  connectionId);
        sendStatus();
        if (peer == &addinPeer && !presenceConnectionId.empty() && !syncConnectionId.empty())
            requestAllContacts();
    }
}

// ------------------------------------------------------------------------------------------------
// Messages of the peers

bool OutlookIntegrationWorker::handleMessage(const rpc::Message& message,
                                             const AppIdentity& sender) {
    LogScopeGuard scope(kLogScope);
    const std::string type = message.getString("message");
    if (type == "E_OUTLOOK" || type == "R_OUTLOOK") {
        if (sender.name == "outlook_sync")
            return onSyncMessage(message);
        if (sender.name == "outlook_presence")
            return onPresenceMessage(message);
        if (sender.name == "outlook_addin")
            return onAddinMessage(message);
        KLOG_ERROR("Unknown application name");
        // The application's authorization data stays with it.
        reportError("UnknownApplicationName", {{"name", sender.name},
                                               {"ConnId", sender.connectionId},
                                               {"version", sender.version},
                                               {"connectionStatuses", connectionStatuses()}});
        return false;
    }
    if (type == "M_KORVEL")
        return message.getCommand() == "httpresponse" && onHttpResponse(message);
    if (type == "M_OUTLOOK") {
        onWebCommand(message, sender);
        return true;
    }
    return false;
}

bool OutlookIntegrationWorker::onSyncMessage(const rpc::Message& incoming) {
    rpc::Message message = incoming;
    if (message.getString("target").empty())
        message.setTarget(kBroadcastTarget);
    const json msgdata = message.getMsgData();
    const std::string type = rpc::getStringValue(msgdata, "type");
    KLOG_INFO("received '{}' from Outlook Sync", type);
    // An answer goes to the connection that asked, and nowhere when that is not known.
    auto toRequester = [&]() {
        const auto found = syncRequesters.find(message.getId());
        if (found == syncRequesters.end()) {
            KLOG_WARN("no request waits for the '{}' answer '{}'", type, message.getId());
            return false;
        }
        message.setTarget(found->second.connectionId);
        message.setString("id", found->second.id);
        syncRequesters.erase(found);
        return true;
    };
    if (type == "all_appointments") {
        message.setMsgData(listUnder(msgdata, "appointments"));
        if (!toRequester())
            return true;
    } else if (type == "new_appointments" || type == "modified_appointments" ||
               type == "deleted_appointments") {
        const char* status = type == "new_appointments"        ? "new_item"
                             : type == "modified_appointments" ? "update_item"
                                                               : "remove_item";
        message.setMsgData({{"status", status}, {"msgdata", listUnder(msgdata, "appointments")}});
    } else if (type == "item_changed" || type == "all_folders") {
        message.setTarget(addinConnectionId);
    } else if (type == "search_contacts") {
        message.setMsgData({{"type", "searchcontacts"},
                            {"contacts", listUnder(msgdata, "contacts")},
                            {"error", "none"}});
        if (!toRequester())
            return true;
    } else if (type == "get_local_contact") {
        message.setMsgData({{"type", "getcontact"},
                            {"contact", objectUnder(msgdata, "contact")},
                            {"error", "none"}});
        if (!toRequester())
            return true;
    } else if (type == "all_contacts") {
        message.setTarget(presenceConnectionId);
    } else if (type == "new_contacts" || type == "modified_contacts" ||
               type == "deleted_contacts") {
        const char* mapped = type == "new_contacts"        ? "add_contacts"
                             : type == "modified_contacts" ? "update_contacts"
                                                           : "remove_contacts";
        message.setMsgData({{"type", mapped}, {"contacts", listUnder(msgdata, "contacts")}});
        message.setTarget(presenceConnectionId);
    } else {
        KLOG_ERROR("Unknown message type: '{}'", type);
        return false;
    }
    enqueue(std::move(message));
    return true;
}

bool OutlookIntegrationWorker::onPresenceMessage(const rpc::Message& incoming) {
    rpc::Message message = incoming;
    if (message.getString("target").empty())
        message.setTarget(kBroadcastTarget);
    const std::string type = rpc::getStringValue(message.getMsgData(), "type");
    KLOG_INFO("received '{}' from Outlook Presence", type);
    if (type == "get_all_contacts")
        message.setTarget(syncConnectionId);
    enqueue(std::move(message));
    return true;
}

bool OutlookIntegrationWorker::onAddinMessage(const rpc::Message& incoming) {
    rpc::Message message = incoming;
    if (message.getString("target").empty())
        message.setTarget(kBroadcastTarget);
    const json msgdata = message.getMsgData();
    const std::string type = rpc::getStringValue(msgdata, "type");
    KLOG_INFO("received '{}' from Outlook Addin", type);
    if (type == "call" || type == "video" || type == "chat") {
        message.setRequired("palvane");
        enqueue(std::move(message));
        return true;
    }
    if (type == "httprequest") {
        if (!msgdata.contains("params") || !msgdata["params"].is_object()) {
            KLOG_ERROR("no 'params' field");
            return false;
        }
        // What was asked for, not the request's headers, body or credentials.
        const json& params = msgdata["params"];
        std::string method = rpc::getStringValue(params, "method");
        if (method.empty())
            method = "GET";
        reportEvent(static_cast<int>(UsageEvent::OutlookHttpRequest),
                    {{"method", method}, {"host", urlHost(rpc::getStringValue(params, "url"))}});
        if (palvaneConnections.empty()) {
            sendHttpResponseError(message.getId(), "not_connected");
            return true;
        }
        const auto features = getStringList(palvaneData, "supportedFeatures");
        if (std::find(features.begin(), features.end(), "httprequest") == features.end()) {
            sendHttpResponseError(message.getId(), "not_supported");
            return true;
        }
        message.setMessage("E_KORVEL");
        message.setRequired("palvane");
        addPendingAddinRequest(message.getId());
        enqueue(std::move(message));
        return true;
    }
    if (type == "reset_sync") {
        message.setTarget(syncConnectionId);
        addPendingAddinRequest(message.getId());
        enqueue(std::move(message));
        return true;
    }
    if (type == "get_all_folders") {
        message.setTarget(syncConnectionId);
        enqueue(std::move(message));
        return true;
    }
    KLOG_ERROR("Unknown message type: '{}'", type);
    return false;
}

bool OutlookIntegrationWorker::onHttpResponse(const rpc::Message& message) {
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (pendingAddinRequests.count(message.getId()) == 0)
            return false;
    }
    if (addinConnectionId.empty()) {
        KLOG_WARN("Outlook Addin is not connected");
        return false;
    }
    takePendingAddinRequest(message.getId());
    rpc::Message copy = message;
    copy.setMessage("M_OUTLOOK");
    copy.setTarget(addinConnectionId);
    enqueue(std::move(copy));
    return true;
}

void OutlookIntegrationWorker::sendHttpResponseError(const std::string& id,
                                                     const std::string& status) {
    enqueue(rpc::Message(json{{"message", "M_OUTLOOK"},
                              {"id", id},
                              {"msgdata",
                               {{"command", "httpresponse"},
                                {"status", status},
                                {"response", {{"type", "result"}, {"result", nullptr}}}}},
                              {"target", addinConnectionId}}));
}

void OutlookIntegrationWorker::addPendingAddinRequest(const std::string& id) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    TimePoint now = 0;
    stampNow(now);
    pendingAddinRequests[id] = now;
}

bool OutlookIntegrationWorker::takePendingAddinRequest(const std::string& id) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    return pendingAddinRequests.erase(id) > 0;
}

void OutlookIntegrationWorker::expireOldRequests() {
    const std::int64_t lifetimeNs = options.pendingLifetimeMs * kNsPerMs;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        for (auto it = pendingAddinRequests.begin(); it != pendingAddinRequests.end();)
            it = hasElapsedNs(it->second, lifetimeNs) ? pendingAddinRequests.erase(it) : ++it;
    }
    for (auto it = syncRequesters.begin(); it != syncRequesters.end();)
        it = hasElapsedNs(it->second.since, lifetimeNs) ? syncRequesters.erase(it) : ++it;
}

// ------------------------------------------------------------------------------------------------
// Web commands

void OutlookIntegrationWorker::onWebCommand(const rpc::Message& request,
                                            const AppIdentity& sender) {
    const json msgdata = request.getMsgData();
    const std::string command = toLower(rpc::getStringValue(msgdata, "command"));
    const std::string requester = request.getString("source");
    if (command.empty()) {
        KLOG_ERROR("couldn't get 'command' field");
        replyWebError(request, reason::kMissingCommandField);
        return;
    }
    if (command == "getstatus") {
        enqueue(makeResponse(request, connectionStatuses(), "status", AppKind::OUTLOOK));
        return;
    }
    if (command == "getsettings") {
        KLOG_INFO("Processing 'getsettings' command");
        enqueue(makeResponse(request, readOutlookCalendarSettings(), "settings", AppKind::OUTLOOK));
        return;
    }
    if (command == "getcalendar" || command == "searchcontacts" || command == "getcontact")
        askSync(command, request, requester);
    else if (command == "show" || command == "httpresponse")
        forwardToAddin(request);
    else
        forwardToPresence(command, request, sender, requester);
}

void OutlookIntegrationWorker::replyWebError(const rpc::Message& request, const char* reason) {
    enqueue(makeErrorResponseWithData(request, json::object(), reason, AppKind::OUTLOOK));
}

void OutlookIntegrationWorker::askSync(const std::string& command, const rpc::Message& request,
                                       const std::string& requester) {
    if (syncConnectionId.empty()) {
        KLOG_WARN("Outlook Sync is not connected");
        replyWebError(request, "sync_is_not_connected");
    } else if (command == "getcalendar") {
        handleGetCalendar(request, requester);
    } else if (command == "searchcontacts") {
        handleSearchContacts(request, requester);
    } else {
        handleGetContact(request, requester);
    }
}

void OutlookIntegrationWorker::forwardToAddin(const rpc::Message& request) {
    if (addinConnectionId.empty()) {
        KLOG_WARN("Outlook Addin is not connected");
        replyWebError(request, "addin_is_not_connected");
        return;
    }
    rpc::Message copy = request;
    copy.setTarget(addinConnectionId);
    enqueue(std::move(copy));
}

void OutlookIntegrationWorker::forwardToPresence(const std::string& command,
                                                 const rpc::Message& request,
                                                 const AppIdentity& sender,
                                                 const std::string& requester) {
    if (presenceConnectionId.empty()) {
        KLOG_WARN("Outlook Presence is not connected");
        replyWebError(request, "presence_is_not_connected");
        return;
    }
    json data = request.getMsgData();
    data["seqid"] = request.getId();
    data["domain"] = sender.host.empty() ? "<default>" : sender.host;
    rpc::Message copy = request;
    copy.setMsgData(std::move(data));
    copy.setTarget(presenceConnectionId);
    if (command == "setroster" || command == "setmypresence")
        sendDelayed(command, requester, std::move(copy));
    else
        enqueue(std::move(copy));
}

namespace {

rpc::Message makeOutlookRequest(const std::string& id, const std::string& target,
                                const std::string& command, json data) {
    data["command"] = command;
    return rpc::Message(
        json{{"id", id}, {"target", target}, {"message", "M_OUTLOOK"}, {"msgdata", data}});
}

}  // namespace

void OutlookIntegrationWorker::queueToSync(rpc::Message message, const std::string& requester) {
    TimePoint now = 0;
    stampNow(now);
    // The sync program answers with the id it was asked under and nothing of who asked: two
    // requests waiting under one id (two applications, or one asking twice) would get each
    // other's answers.
    const std::string id = message.getId();
    std::string sentAs = id;
    for (std::uint64_t n = 1; syncRequesters.count(sentAs) != 0; ++n)
        sentAs = fmt::format("{}#{}", id, n);
    syncRequesters[sentAs] = Requester{requester, id, now};
    message.setString("id", std::move(sentAs));
    enqueue(std::move(message));
}

void OutlookIntegrationWorker::handleGetCalendar(const rpc::Message& request,
                                                 const std::string& requester) {
    KLOG_INFO("Processing 'getcalendar' command");
    const json msgdata = request.getMsgData();
    const std::int32_t start = jsonToInt(rpc::fieldOrNull(msgdata, "start"));
    const std::int32_t limit = jsonToInt(rpc::fieldOrNull(msgdata, "items"));
    rpc::Message outgoing =
        makeOutlookRequest(request.getId(), syncConnectionId, "get_all_appointments",
                           {{"start", start}, {"limit", limit}});
    if (start != 0)
        queueToSync(std::move(outgoing), requester);
    else
        sendDelayed("get_all_appointments", requester, std::move(outgoing));
}

void OutlookIntegrationWorker::handleSearchContacts(const rpc::Message& request,
                                                    const std::string& requester) {
    KLOG_INFO("Processing 'searchcontacts' command");
    const json msgdata = request.getMsgData();
    queueToSync(makeOutlookRequest(request.getId(), syncConnectionId, "search_contacts",
                                   {{"substring", rpc::getStringValue(msgdata, "searchtext")},
                                    {"limit", jsonToInt(rpc::fieldOrNull(msgdata, "limit"))}}),
                requester);
}

void OutlookIntegrationWorker::handleGetContact(const rpc::Message& request,
                                                const std::string& requester) {
    KLOG_INFO("Processing 'getcontact' command");
    queueToSync(
        makeOutlookRequest(request.getId(), syncConnectionId, "get_local_contact",
                           {{"number", rpc::getStringValue(request.getMsgData(), "number")}}),
        requester);
}

void OutlookIntegrationWorker::sendDelayed(const std::string& command, const std::string& requester,
                                           rpc::Message message) {
    const std::string key = delayKey(command, requester);
    auto& timer = delayTimers[key];
    if (!timer)
        timer = std::make_unique<boost::asio::steady_timer>(io);
    // A wait still pending ends as cancelled: its message is dropped and counted.
    timer->expires_after(std::chrono::milliseconds(options.delayMs));
    timer->async_wait([this, key, command, message = std::move(message)](
                          const boost::system::error_code& error) mutable {
        onDelayTimer(key, command, message, error);
    });
}

void OutlookIntegrationWorker::onDelayTimer(const std::string& key, const std::string& command,
                                            rpc::Message& message,
                                            const boost::system::error_code& error) {
    LogScopeGuard scope(kLogScope);
    if (delayTimers.count(key) == 0)
        return;  // the requester of the calendar read has gone
    if (error) {
        KLOG_TRACE("Delay timer canceled");
        ++droppedCounts[key];
        return;
    }
    const auto dropped = droppedCounts.find(key);
    if (dropped != droppedCounts.end()) {
        KLOG_WARN("Palvane message spam: {}, count: {}", command, dropped->second);
        reportIntegration(static_cast<int>(UsageEvent::PalvaneMessageSpam),
                          {{"command", command}, {"count", dropped->second}});
        droppedCounts.erase(dropped);
    }
    if (command == "get_all_appointments")
        queueToSync(std::move(message), key.substr(key.find('\n') + 1));
    else
        enqueue(std::move(message));
}

// ------------------------------------------------------------------------------------------------
// Calendar options

void OutlookIntegrationWorker::refreshCalendarSettings() {
    json settings = readOutlookCalendarSettings();
    if (settings == calendarSettings)
        return;
    KLOG_INFO("working hours setting has been updated");
    calendarSettings = settings;
    enqueue(makeEvent("settings",
                      {{"status", "settings_changed"}, {"msgdata", std::move(settings)}},
                      AppKind::OUTLOOK));
}

// ------------------------------------------------------------------------------------------------
// The watch tick and the supervision of the programs

void OutlookIntegrationWorker::startWatch() {
    watchTimer.async_wait([this](const boost::system::error_code& error) { onWatchTick(error); });
}

void OutlookIntegrationWorker::onWatchTick(const boost::system::error_code& error) {
    if (error) {
        KLOG_TRACE("Watch tick canceled");
        return;
    }
    LogScopeGuard scope(kLogScope);
    expireOldRequests();
    // A pass runs on a thread of its own, started only when the pass has a check to make.
    const bool sync = !syncConnectionId.empty();
    const bool presence = !presenceConnectionId.empty();
    if (options.supervise && !supervising.exchange(true)) {
        if (!supervisionDue(sync, presence)) {
            supervising = false;
        } else {
            try {
                supervisor->push([this, sync, presence](const std::atomic<bool>& stopping) {
                    LogScopeGuard passScope(kLogScope);
                    if (!stopping)
                        supervise(sync, presence);
                    supervising = false;
                });
            } catch (const std::exception& e) {
                KLOG_ERROR("couldn't start the supervision pass: {}", e.what());
                supervising = false;
            }
        }
    }
    if (isDue(calendarStamp, options.calendarCheckMs)) {
        refreshCalendarSettings();
        stampNow(calendarStamp);
    }
    watchTimer.expires_after(std::chrono::milliseconds(options.tickMs));
    startWatch();
}

bool OutlookIntegrationWorker::switchDue() const {
    const Supervision& state = supervision;
    return isDue(state.switchStamp, options.switchCheckMs) &&
           (!state.switchHive ||
            *state.switchHive != ext::reg_hive_identity(ext::RegRoot::LocalMachine));
}

bool OutlookIntegrationWorker::programDue(const Program& program, bool connected,
                                          bool wanted) const {
    // A program that is not wanted is stopped at once; a wanted one is looked at when its check
    // is due, unless it is ours and connected.
    if (!wanted)
        return !program.handle.empty();
    return isDue(program.checkStamp, options.programCheckMs) &&
           !(connected && !program.handle.empty());
}

bool OutlookIntegrationWorker::supervisionDue(bool syncIsConnected,
                                              bool presenceIsConnected) const {
    const Supervision& state = supervision;
    const bool wanted = state.enabled && state.outlook.installed;
    return isDue(state.outlookStamp, options.outlookCheckMs) || switchDue() ||
           programDue(state.sync, syncIsConnected, wanted) ||
           programDue(state.presence, presenceIsConnected, wanted) ||
           (!state.presence.handle.empty() && isDue(state.memoryStamp, options.memoryCheckMs));
}

void OutlookIntegrationWorker::applySwitch(bool enabled) {
    if (enabled)
        registerOutlookAddin(ServiceEnvironment::isFirstLaunch());
    else
        disableOutlookAddin();
}

void OutlookIntegrationWorker::supervise(bool syncIsConnected, bool presenceIsConnected) {
    Supervision& state = supervision;
    std::uint32_t session = 0;
    try {
        session = ext_getsid();
    } catch (const std::exception& e) {
        KLOG_ERROR("{}", e.what());
    }
    if (isDue(state.outlookStamp, options.outlookCheckMs)) {
        const OutlookInstallation found = detectOutlook();
        if (found != state.outlook) {
            if (found.installed)
                KLOG_INFO("Outlook{} is installed at path: '{}'", found.is64bit ? " (64 bit)" : "",
                          found.path);
            else
                KLOG_INFO("Outlook is not installed");
        }
        state.outlook = found;
        stampNow(state.outlookStamp);
    }
    if (switchDue()) {
        // The hive before the value: a write between the two is read again at the next check.
        state.switchHive = ext::reg_hive_identity(ext::RegRoot::LocalMachine);
        const bool enabled = ext::reg_get_dword_or(ext::RegRoot::LocalMachine,
                                                   std::string(outlookIntegrationRegistryKey),
                                                   std::string(outlookEnableValue), 1) != 0;
        if (enabled != state.enabled) {
            KLOG_INFO("Outlook Integration enabled status: {}", enabled);
            applySwitch(enabled);
        }
        state.enabled = enabled;
        stampNow(state.switchStamp);
    }
    const bool wanted = state.enabled && state.outlook.installed;
    superviseProgram(state.sync, kSyncImage, syncIsConnected, wanted, session);
    superviseProgram(state.presence, kPresenceImage, presenceIsConnected, wanted, session);
    if (!state.presence.handle.empty() && isDue(state.memoryStamp, options.memoryCheckMs)) {
        checkPresenceMemory();
        stampNow(state.memoryStamp);
    }
}

namespace {

// Whether a process of the image runs in the session, other than the one with pid `except`.
bool copyRunning(const std::string& imageName, std::uint32_t session, std::int64_t except) {
    std::vector<ProcessEntry> copies;
    try {
        copies = ext::processes_named(ext::image_name(imageName));
    } catch (const std::exception& e) {
        KLOG_ERROR("enumproc exception: {}", e.what());
    }
    return std::any_of(copies.begin(), copies.end(), [&](const ProcessEntry& process) {
        return process.sessionId == static_cast<std::int64_t>(session) && process.pid != except;
    });
}

}  // namespace

void OutlookIntegrationWorker::superviseProgram(Program& program, const std::string& imageName,
                                                bool connected, bool wanted,
                                                std::uint32_t session) {
    const bool start = wanted && programDue(program, connected, wanted);
    bool approved = false;
    if (!program.handle.empty()) {
        if (wanted && !start)
            return;
        bool running = false;
        try {
            running = program.handle.isRunning();
        } catch (const std::exception& e) {
            KLOG_ERROR("Couldn't check {} process: {}", program.logName, e.what());
        }
        if (wanted && running) {
            // Ours runs and has not connected: it gets its grace, then is replaced only when a
            // copy already takes its place or the tracker allows another start.
            if (!hasElapsedNs(program.startedAt, options.connectGraceMs * kNsPerMs)) {
                stampNow(program.checkStamp);
                return;
            }
            std::int64_t pid = -1;
            try {
                pid = program.handle.pid();
            } catch (const std::exception&) {
            }
            if (!copyRunning(imageName, session, pid)) {
                if (!program.tracker->tryRestart(-1)) {
                    stampNow(program.checkStamp);
                    return;
                }
                approved = true;
            }
        }
        if (running) {
            KLOG_INFO("Killing {} process (connected: {})", program.logName, connected);
            try {
                program.handle.kill();
            } catch (const std::exception& e) {
                KLOG_ERROR("Couldn't kill {} process: {}", program.logName, e.what());
            }
        }
        program.handle.close();
    }
    if (!start)
        return;
    if (approved || (!copyRunning(imageName, session, -1) && program.tracker->tryRestart(-1)))
        launch(program, imageName);
    stampNow(program.checkStamp);
}

void OutlookIntegrationWorker::launch(Program& program, const std::string& imageName) {
    const std::string folder =
        options.installFolder.empty() ? ServiceFilesystem::installDir() : options.installFolder;
    try {
        KLOG_WARN("{} process is not running", program.logName);
        if (options.launchDumpSender)
            options.launchDumpSender(
                program.dumpApp,
                ServiceFilesystem::writableDir() + "/../OutlookIntegration/" + program.dumpFolder,
                KORVEL_VERSION_TEXT);
        const std::string path = folder + "/" + imageName;
        KLOG_INFO("Starting {} process: {}", program.logName, path);
        ExtWinProcess* process = nullptr;
        const int rc = ext_popensid(path.c_str(), "", folder.c_str(), "", -1, &process);
        if (rc < 0)
            throw ext::Exception("ext_popen() returned {}", rc);
        program.handle = ext::ProcessHandle(process);
        stampNow(program.startedAt);
    } catch (const std::exception& e) {
        KLOG_ERROR("Couldn't launch {} process: {}", program.logName, e.what());
    }
}

void OutlookIntegrationWorker::checkPresenceMemory() {
    Program& presence = supervision.presence;
    try {
        std::int64_t usage = 0;
        if (presence.handle.isRunning())
            usage = presence.handle.memoryUsage();
        if (usage <= 0 || static_cast<std::uint64_t>(usage) <= options.memoryLimitBytes)
            return;
        const std::string size = formatByteSize(static_cast<std::uint64_t>(usage));
        KLOG_WARN("Outlook Presence memory usage: {}", size);
        if (supervision.leakReported && !isDue(supervision.leakStamp, options.leakReportMs))
            return;
        stampNow(supervision.leakStamp);
        supervision.leakReported = true;
        reportIntegration(static_cast<int>(UsageEvent::OutlookIntegrationMemoryLeak),
                          {{"leakSize", size}, {"diagnostics", nullptr}});
        KLOG_WARN("Killing Outlook Presence process");
        presence.handle.kill();
        presence.handle.close();
    } catch (const std::exception& e) {
        KLOG_WARN("Couldn't check Outlook Presence memory usage: {}", e.what());
    }
}

}  // namespace kvl
