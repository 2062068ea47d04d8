#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/websocket/connection/ConnectionsHolder.h"
#include "utils/rpc/JsonText.h"

using kvl::ApplicationType;
using kvl::ConnectionsHolder;
using kvl::ConnectionType;
using nlohmann::json;

namespace {

const char* kWebOrigin = "https://somewhere.example";

rpc::Message event(const std::string& type) {
    return rpc::Message(json{{"message", type}, {"msgdata", {{"type", "x"}}}, {"target", "wss:*"}});
}

// An authorized record of an application on a host.
ConnectionsHolder::Record authorize(ConnectionsHolder& holder, const std::string& id,
                                    ApplicationType type, const std::string& name,
                                    const std::string& host = "pbx") {
    auto record = holder.createConnection(id, kWebOrigin);
    record->setAllowed();
    holder.resetMain(name, host);
    record->setApplication(type, json{{"name", name}, {"host", host}, {"auth_data", {{"id", id}}}});
    record->setAuthorized();
    return record;
}

TEST(ConnectionIds, TypesPrefixesNumbers) {
    const struct {
        const char* id;
        ConnectionType type;
        const char* prefix;
        std::int64_t number;
    } cases[] = {
        {"tcp:5", ConnectionType::TCP, "tcp", 5},
        {"pipe:2", ConnectionType::PIPE, "pipe", 2},
        {"wss:17", ConnectionType::WSS, "wss", 17},
        {"xyz:1", ConnectionType::UNKNOWN, "xyz", 1},
        {"WSS:1", ConnectionType::UNKNOWN, "WSS", 1},
        {"wss:*", ConnectionType::WSS, "wss", -1},
        {"wss:", ConnectionType::WSS, "wss", -1},
        {"wss17", ConnectionType::UNKNOWN, "", -1},
        {"wss:abc", ConnectionType::WSS, "wss", 0},
        {"a:b:-12x", ConnectionType::UNKNOWN, "a", -12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kvl::connectionTypeOf(c.id), c.type) << c.id;
        EXPECT_EQ(kvl::connectionPrefixOf(c.id), c.prefix) << c.id;
        EXPECT_EQ(kvl::connectionNumberOf(c.id), c.number) << c.id;
    }
}

TEST(ConnectionRecords, OnlyWebSocketIdsGetRecords) {
    ConnectionsHolder holder;
    try {
        holder.createConnection("pipe:3", "wss://outlook");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Connection type 'pipe:3' is not supported, origin: wss://outlook");
    }
    EXPECT_EQ(holder.count(), 0u);
    EXPECT_EQ(holder.getConnection("pipe:3"), nullptr);
    EXPECT_EQ(holder.getConnectionEntry("wss:404"), json::object());
}

TEST(ConnectionRecords, FlagsAndPredicates) {
    ConnectionsHolder holder;
    auto watchdog = holder.createConnection("wss:1", "wss://watchdog");
    EXPECT_FALSE(watchdog->isWatchdog());
    watchdog->setAllowed();
    EXPECT_TRUE(watchdog->isWatchdog());
    EXPECT_FALSE(watchdog->isAllowedWeb());

    auto web = holder.createConnection("wss:2", kWebOrigin);
    EXPECT_EQ(web->getOriginType(), kvl::OriginType::NONE);
    web->setApplication(ApplicationType::PALVANE,
                        json{{"name", "PalVane"}, {"host", 7}, {"auth_data", "text"}});
    EXPECT_TRUE(web->isApplicationType(ApplicationType::PALVANE));
    EXPECT_FALSE(web->isMessageTypeAllowed("M_HEADSET"));  // not authorized yet
    EXPECT_FALSE(web->hasApplicationRole(kvl::ApplicationRole::MAIN));
    const kvl::AppIdentity identity = web->getAppIdentity();
    EXPECT_EQ(identity.name, "palvane");
    EXPECT_EQ(identity.host, "");
    EXPECT_EQ(identity.authData, json::object());
    EXPECT_EQ(identity.origin, kWebOrigin);
    EXPECT_EQ(identity.connectionId, "wss:2");
    EXPECT_EQ(identity.logText().find("auth"), std::string::npos);
    web->setAuthorized();
    EXPECT_TRUE(web->isMain());
    EXPECT_TRUE(web->isMessageTypeAllowed("M_HEADSET"));
    EXPECT_TRUE(web->hasApplicationRole(kvl::ApplicationRole::MAIN));
    EXPECT_EQ(web->idForApplication("PALVANE"), "wss:2");
    EXPECT_EQ(web->idForApplication("q-lark"), "");
    web->setBlocked();
    EXPECT_TRUE(web->isBlocked());
}

TEST(ConnectionRecords, OutgoingForm) {
    ConnectionsHolder holder;
    auto record = holder.createConnection("wss:1", kWebOrigin);
    EXPECT_TRUE(record->takeMessage().empty());
    record->enqueueMessage(rpc::Message(json{{"message", "C_KORVEL"},
                                             {"id", "c"},
                                             {"chunkNum", 1},
                                             {"chunksTotal", 2},
                                             {"chunk", "{\"a"},
                                             {"msgdata", {{"x", 1}}},
                                             {"target", "wss:1"}}));
    record->enqueueMessage(rpc::Message(json{{"message", "E_HEADSET"},
                                             {"id", "e"},
                                             {"msgdata", {{"type", "mute"}}},
                                             {"target", "wss:*"},
                                             {"source", "wss:3"},
                                             {"timestamp", 5},
                                             {"required", {"palvane"}}}));
    EXPECT_EQ(holder.getPendingConnections(), std::vector<std::string>{"wss:1"});
    EXPECT_EQ(record->takeMessage().value(), (json{{"message", "C_KORVEL"},
                                                   {"id", "c"},
                                                   {"chunkNum", 1},
                                                   {"chunksTotal", 2},
                                                   {"chunk", "{\"a"}}));
    EXPECT_EQ(record->takeMessage().value(),
              (json{{"message", "E_HEADSET"}, {"id", "e"}, {"msgdata", {{"type", "mute"}}}}));
    EXPECT_FALSE(record->hasPendingMessages());
    EXPECT_TRUE(holder.getPendingConnections().empty());

    // The queued text is exactly what the form dumps to, invalid UTF-8 replaced as the dump
    // replaces it.
    const json forms[] = {
        {{"message", "E_X"}, {"id", "t"}, {"msgdata", {{"b", {1, "two"}}, {"a", "\u00e9"}}}},
        {{"message", "C_KORVEL"}, {"chunk", "x"}, {"chunkNum", 1}, {"chunksTotal", 1}},
        {{"message", "E_X"}, {"msgdata", {{"bad", "\xff\xfe"}}}},
        {{"id", 7}},
    };
    for (const json& form : forms) {
        record->enqueueMessage(rpc::Message(form));
        const kvl::OutgoingPtr queued = record->takeOutgoing();
        ASSERT_TRUE(queued);
        EXPECT_EQ(queued->text, rpc::dumpJson(form))
            << form.dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_TRUE(queued->error.empty());
    }
}

// A payload given as text (a call-record query's rows) goes out as that text, in the same form as
// a payload held as a JSON value.
TEST(ConnectionRecords, OutgoingFormOfAPayloadGivenAsText) {
    ConnectionsHolder holder;
    auto record = holder.createConnection("wss:1", kWebOrigin);
    rpc::Message reply(
        json{{"message", "R_CDR_VIEW"}, {"id", "q"}, {"target", "wss:1"}, {"source", "wss:9"}});
    reply.setMsgDataText("[{\"A\":1,\"B\":\"x\"}]");
    record->enqueueMessage(reply);
    const kvl::OutgoingPtr queued = record->takeOutgoing();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->text,
              "{\"id\":\"q\",\"message\":\"R_CDR_VIEW\",\"msgdata\":[{\"A\":1,\"B\":\"x\"}]}");
    EXPECT_EQ(queued->textFor("wss:1"),
              "{\"id\":\"q\",\"message\":\"R_CDR_VIEW\",\"msgdata\":[{\"A\":1,\"B\":\"x\"}],"
              "\"source\":\"wss:1\"}");
}

TEST(ConnectionRecords, BroadcastTargets) {
    ConnectionsHolder holder;
    auto palvane = authorize(holder, "wss:1", ApplicationType::PALVANE, "palvane");
    auto notAllowed = holder.createConnection("wss:2", kWebOrigin);
    notAllowed->setApplication(ApplicationType::PALVANE, json{{"name", "palvane"}});
    auto cdr = authorize(holder, "wss:3", ApplicationType::CDRVIEW, "cdrview");
    auto porva = authorize(holder, "wss:4", ApplicationType::PORVA, "porva");
    auto zelvio = authorize(holder, "wss:5", ApplicationType::ZELVIO, "zelvio");

    holder.enqueueBroadcast(event("E_HEADSET"));
    holder.enqueueBroadcast(event("E_SCREEN_SHARING"));
    EXPECT_EQ(palvane->pendingCount(), 2u);
    EXPECT_EQ(notAllowed->pendingCount(), 0u);
    EXPECT_EQ(cdr->pendingCount(), 0u);
    EXPECT_EQ(zelvio->pendingCount(), 2u);
    ASSERT_EQ(porva->pendingCount(), 1u);
    EXPECT_EQ(porva->takeMessage().getString("message"), "E_SCREEN_SHARING");
}

TEST(ConnectionRecords, MessageToAllSkipsSenderNativeAppsAndUnadmittedOrigins) {
    ConnectionsHolder holder;
    auto sender = authorize(holder, "wss:1", ApplicationType::PALVANE, "palvane");
    auto native = authorize(holder, "wss:2", ApplicationType::NATIVE_APP, "native_palvane");
    auto unauthorized = holder.createConnection("wss:3", kWebOrigin);
    unauthorized->setAllowed();
    auto waiting = holder.createConnection("wss:4", kWebOrigin);
    auto blocked = holder.createConnection("wss:5", kWebOrigin);
    blocked->setBlocked();
    holder.enqueueMessageToAll("wss:1", event("E_KORVEL"));
    EXPECT_EQ(sender->pendingCount(), 0u);
    EXPECT_EQ(native->pendingCount(), 0u);
    EXPECT_EQ(unauthorized->pendingCount(), 1u);
    EXPECT_EQ(waiting->pendingCount(), 0u);
    EXPECT_EQ(blocked->pendingCount(), 0u);
}

TEST(ConnectionRecords, MainRoleMovesOnDisconnect) {
    ConnectionsHolder holder;
    auto older = authorize(holder, "wss:1", ApplicationType::PALVANE, "palvane");
    auto other = authorize(holder, "wss:2", ApplicationType::PALVANE, "palvane", "other-pbx");
    auto newer = authorize(holder, "wss:3", ApplicationType::PALVANE, "palvane");
    EXPECT_FALSE(older->isMain());
    EXPECT_TRUE(newer->isMain());
    EXPECT_TRUE(other->isMain());

    EXPECT_TRUE(holder.enqueueToApplication("palvane", event("E_X"), true));
    EXPECT_EQ(older->pendingCount(), 0u);
    EXPECT_EQ(newer->pendingCount(), 1u);
    EXPECT_TRUE(holder.enqueueToApplication("palvane", event("E_X"), false));
    EXPECT_EQ(older->pendingCount(), 1u);
    EXPECT_FALSE(holder.enqueueToApplication("PALVANE", event("E_X"), false));
    EXPECT_EQ(holder.getTargetId("PalVane"), "wss:1");

    EXPECT_EQ(holder.disconnect("wss:3"), "");
    EXPECT_TRUE(older->isMain());
    EXPECT_EQ(holder.disconnect("wss:1"), "palvane");
    EXPECT_EQ(holder.disconnect("wss:1"), "");
    EXPECT_EQ(holder.getConnectionIds(), std::vector<std::string>{"wss:2"});
    // The caller's reference outlives the holder's.
    EXPECT_EQ(newer->pendingCount(), 2u);
}

TEST(ConnectionRecords, ConnectedList) {
    ConnectionsHolder holder;
    authorize(holder, "wss:2", ApplicationType::PALVANE, "palvane");
    authorize(holder, "wss:1", ApplicationType::PALVANE, "palvane", "b");
    authorize(holder, "wss:3", ApplicationType::ZELVIO, "zelvio");
    auto refused = holder.createConnection("wss:4", kWebOrigin);
    refused->setApplication(ApplicationType::PALVANE,
                            json{{"name", "palvane"}, {"auth_data", {{"id", "wss:4"}}}});
    auto empty = holder.createConnection("wss:5", kWebOrigin);
    empty->setApplication(ApplicationType::CDRVIEW, json{{"name", "cdrview"}});
    empty->setAuthorized();

    EXPECT_EQ(holder.getConnectedList(), (json{{"palvane", {{{"id", "wss:1"}}, {{"id", "wss:2"}}}},
                                               {"zelvio", {{{"id", "wss:3"}}}}}));
    EXPECT_EQ(holder.getConnectionEntry("wss:3"), (json{{"zelvio", {{{"id", "wss:3"}}}}}));
    EXPECT_EQ(holder.getConnectionEntry("wss:4"), json::object());
    EXPECT_EQ(holder.getConnectionEntry("wss:5"), json::object());

    // Every admitted application gets the list: the others' secrets stay out of it.
    auto secret = holder.createConnection("wss:6", kWebOrigin);
    secret->setApplication(ApplicationType::CDRVIEW,
                           json{{"name", "cdrview"},
                                {"auth_data",
                                 {{"app", "cdrview"},
                                  {"user", {{"extension", "12"}, {"password", "s3cret-pw"}}},
                                  {"sessionToken", "t0k"}}}});
    secret->setAuthorized();
    EXPECT_EQ(holder.getConnectionEntry("wss:6"),
              (json{{"cdrview",
                     {{{"app", "cdrview"},
                       {"user", {{"extension", "12"}, {"password", "<redacted>"}}},
                       {"sessionToken", "<redacted>"}}}}}));
}

// A message that would take a queue past its byte bound drops nothing on its own: the queue
// overflows, is emptied and takes nothing more, and the connection is reported once, to be closed.
// The holder counts the bytes of every record's queue, also of records it dropped.
TEST(ConnectionRecords, AQueuePastItsByteBoundOverflowsAndIsReportedOnce) {
    const rpc::Message message(json{{"message", "E_X"}, {"id", "1"}});  // 26 bytes of text
    ConnectionsHolder holder(100);
    auto record = holder.createConnection("wss:1", kWebOrigin);
    auto other = holder.createConnection("wss:2", kWebOrigin);
    for (int i = 0; i < 3; ++i)
        record->enqueueMessage(message);
    other->enqueueMessage(message);
    EXPECT_EQ(record->pendingBytes(), 78u);
    EXPECT_EQ(holder.queuedBytes(), 104u);
    EXPECT_TRUE(holder.takeOverflowed().empty());

    record->enqueueMessage(message);  // 104 > 100
    EXPECT_TRUE(record->hasOverflowed());
    EXPECT_EQ(record->pendingCount(), 0u);
    EXPECT_EQ(holder.takeOverflowed(), std::vector<std::string>{"wss:1"});
    EXPECT_TRUE(holder.takeOverflowed().empty());
    record->enqueueMessage(message);
    EXPECT_FALSE(record->hasPendingMessages());
    EXPECT_EQ(holder.queuedBytes(), 26u);

    // A record dropped with its queue gives its bytes back.
    other->enqueueMessage(message);
    other->enqueueMessage(message);
    EXPECT_EQ(holder.queuedBytes(), 78u);
    EXPECT_EQ(other->takeMessage().getString("id"), "1");
    EXPECT_EQ(holder.queuedBytes(), 52u);
    holder.disconnect("wss:2");
    other.reset();
    EXPECT_EQ(holder.queuedBytes(), 0u);
}

// A call-record reply of rows whose text is so many bytes long, or a little longer.
rpc::Message longReply(const std::string& id, std::size_t bytes) {
    rpc::Message reply(json{{"message", "R_CDR_VIEW"}, {"id", id}, {"target", "wss:1"}});
    std::string rows = "[";
    for (int n = 0; rows.size() < bytes; ++n)
        rows += (n == 0 ? "" : ",") +
                json{{"N", n}, {"S", "f\u00fcr \"Anruf\" " + std::to_string(n)}}.dump();
    rows += ']';
    reply.setMsgDataText(std::move(rows));
    return reply;
}

// A long message to an application that joins chunks waits whole and goes out in chunks cut one at
// a time as the queue is taken from, before what was queued behind it: each chunk byte for byte
// the message that splitting its text with the connection's "source" makes, the chunks together
// that text. Against the queue's bound it counts as the one chunk cut at a time, so that replies
// longer than the bound reach the viewer; for an application that takes texts whole it counts
// whole.
TEST(ConnectionRecords, ALongMessageGoesOutInChunksCutAsTheQueueIsTaken) {
    constexpr std::size_t kBound = 4 * rpc::kChunkWindow;
    ConnectionsHolder holder(kBound);
    auto viewer = authorize(holder, "wss:1", ApplicationType::CDRVIEW, "cdrview");
    const rpc::Message first = longReply("q1", 10 * rpc::kChunkWindow);
    const rpc::Message second = longReply("q2", 3 * rpc::kChunkWindow);
    const std::string firstText = kvl::makeOutgoing(first)->textFor("wss:1");
    const std::string secondText = kvl::makeOutgoing(second)->textFor("wss:1");
    viewer->enqueueMessage(first);
    viewer->enqueueMessage(event("E_BEHIND"));
    viewer->enqueueMessage(second);
    ASSERT_FALSE(viewer->hasOverflowed());
    const std::size_t queued = viewer->pendingBytes();
    EXPECT_GT(queued, kBound);
    EXPECT_EQ(holder.queuedBytes(), queued);

    for (const std::string* text : {&firstText, &secondText}) {
        const std::vector<rpc::Message> expected =
            rpc::splitIntoChunks(*text, rpc::Message(json::parse(*text)).getId());
        ASSERT_GE(expected.size(), 3u);
        std::string joined;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const kvl::OutgoingPtr chunk = viewer->takeOutgoing();
            ASSERT_TRUE(chunk);
            EXPECT_EQ(chunk->type, "C_KORVEL");
            EXPECT_EQ(chunk->text, kvl::makeOutgoing(expected[k])->text) << "chunk " << k + 1;
            joined += rpc::Message(json::parse(chunk->text)).getString("chunk");
            EXPECT_LT(viewer->pendingBytes(), queued);
        }
        EXPECT_EQ(joined, *text);
        if (text == &firstText) {
            EXPECT_EQ(viewer->takeMessage().getString("message"), "E_BEHIND");
        }
    }
    EXPECT_FALSE(viewer->hasPendingMessages());
    EXPECT_EQ(viewer->pendingBytes(), 0u);
    EXPECT_EQ(holder.queuedBytes(), 0u);

    // The bound holds for what waits besides: a long reply (one chunk) and three texts of almost a
    // chunk's length fit, a fourth text does not.
    viewer->enqueueMessage(first);
    for (int i = 0; i < 3; ++i)
        viewer->enqueueMessage(longReply("w", rpc::kChunkWindow - 200));
    EXPECT_FALSE(viewer->hasOverflowed());
    viewer->enqueueMessage(longReply("w", rpc::kChunkWindow - 200));
    EXPECT_TRUE(viewer->hasOverflowed());
    EXPECT_FALSE(viewer->hasPendingMessages());

    auto zelvio = authorize(holder, "wss:2", ApplicationType::ZELVIO, "zelvio");
    zelvio->enqueueMessage(first);
    EXPECT_TRUE(zelvio->hasOverflowed());
}

// A held record keeps its queue and gives nothing, a long message going out in chunks included,
// while the others give theirs; its bytes are counted apart, and it overflows at its bound as any
// queue. Let go, it gives what it kept in order, the chunks going on where they stopped.
TEST(ConnectionRecords, AHeldRecordKeepsItsQueueUntilItIsLetGo) {
    constexpr std::size_t kBound = 4 * rpc::kChunkWindow;
    ConnectionsHolder holder(kBound);
    auto viewer = authorize(holder, "wss:1", ApplicationType::CDRVIEW, "cdrview");
    auto other = authorize(holder, "wss:2", ApplicationType::CDRVIEW, "cdrview");
    viewer->enqueueMessage(longReply("q", 3 * rpc::kChunkWindow));
    viewer->enqueueMessage(event("E_BEHIND"));
    const kvl::OutgoingPtr first = viewer->takeOutgoing();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, "C_KORVEL");
    EXPECT_EQ(holder.heldBytes(), 0u);

    EXPECT_TRUE(viewer->setHeld(true));
    EXPECT_FALSE(viewer->setHeld(true));
    EXPECT_TRUE(viewer->isHeld());
    other->enqueueMessage(event("E_OTHER"));
    EXPECT_EQ(holder.heldBytes(), viewer->pendingBytes());
    EXPECT_EQ(holder.queuedBytes(), viewer->pendingBytes() + other->pendingBytes());
    EXPECT_EQ(holder.getPendingConnections(), std::vector<std::string>{"wss:2"});
    EXPECT_FALSE(viewer->hasPendingMessages());
    EXPECT_FALSE(viewer->takeOutgoing());
    EXPECT_TRUE(viewer->takeMessage().empty());
    EXPECT_EQ(other->takeMessage().getString("message"), "E_OTHER");
    viewer->enqueueMessage(event("E_HELD"));
    EXPECT_EQ(holder.heldBytes(), viewer->pendingBytes());

    EXPECT_TRUE(viewer->setHeld(false));
    EXPECT_EQ(holder.heldBytes(), 0u);
    std::vector<std::string> taken;
    std::string chunks = rpc::Message(json::parse(first->text)).getString("chunk");
    while (viewer->hasPendingMessages()) {
        const rpc::Message message = viewer->takeMessage();
        taken.push_back(message.getString("message"));
        if (taken.back() == "C_KORVEL")
            chunks += message.getString("chunk");
    }
    EXPECT_EQ(taken.back(), "E_HELD");
    EXPECT_EQ(taken[taken.size() - 2], "E_BEHIND");
    EXPECT_EQ(chunks, kvl::makeOutgoing(longReply("q", 3 * rpc::kChunkWindow))->textFor("wss:1"));
    EXPECT_EQ(holder.queuedBytes(), 0u);

    // Held, it overflows at its bound; what it held is no longer counted.
    viewer->setHeld(true);
    for (int i = 0; i < 5 && !viewer->hasOverflowed(); ++i)
        viewer->enqueueMessage(longReply("w", rpc::kChunkWindow - 200));
    EXPECT_TRUE(viewer->hasOverflowed());
    EXPECT_EQ(holder.takeOverflowed(), std::vector<std::string>{"wss:1"});
    EXPECT_EQ(holder.heldBytes(), 0u);
    EXPECT_EQ(holder.queuedBytes(), 0u);
}

rpc::Message connectionStatus(const std::string& id, const json& connected,
                              const json& disconnected) {
    json msgdata{{"type", "connectionstatus"}, {"connected", connected}};
    if (!disconnected.is_null())
        msgdata["disconnected"] = disconnected;
    return rpc::Message(
        json{{"message", "E_KORVEL"}, {"id", id}, {"target", "wss:*"}, {"msgdata", msgdata}});
}

// Statuses that wait in a backed-up queue become one: the newest's id and list of connected
// applications, and every connection that went in any of them, the older ones first.
TEST(ConnectionRecords, UnsentConnectionStatusesMergeAndKeepEveryDisconnection) {
    ConnectionsHolder holder;
    auto record = holder.createConnection("wss:1", kWebOrigin);
    const json a = {{"id", "a"}};
    const json b = {{"id", "b"}};
    const json z = {{"id", "z"}};
    record->enqueueMessage(event("E_X"));
    record->enqueueMessage(connectionStatus("s1", {{"palvane", {a, b}}}, {{"zelvio", {z}}}));
    record->enqueueMessage(connectionStatus("s2", {{"palvane", {a}}}, {{"palvane", {b}}}));
    record->enqueueMessage(connectionStatus("s3", {{"palvane", {a}}}, nullptr));
    record->enqueueMessage(event("E_Y"));
    ASSERT_EQ(record->pendingCount(), 3u);
    EXPECT_EQ(record->takeMessage().getString("message"), "E_X");
    const rpc::Message merged = record->takeMessage();
    EXPECT_EQ(merged.value(), (json{{"id", "s3"},
                                    {"message", "E_KORVEL"},
                                    {"msgdata",
                                     {{"type", "connectionstatus"},
                                      {"connected", {{"palvane", {a}}}},
                                      {"disconnected", {{"zelvio", {z}}, {"palvane", {b}}}}}}}));
    EXPECT_EQ(record->takeMessage().getString("message"), "E_Y");
    EXPECT_EQ(record->pendingBytes(), 0u);
    EXPECT_EQ(holder.queuedBytes(), 0u);

    // A status sent already is not merged into: the next one goes out as it is.
    record->enqueueMessage(connectionStatus("s4", {{"palvane", {a}}}, nullptr));
    EXPECT_EQ(record->takeMessage().value()["msgdata"].count("disconnected"), 0u);
}

TEST(ConnectionRecords, ConcurrentProducersAndConsumer) {
    ConnectionsHolder holder(100000);
    authorize(holder, "wss:1", ApplicationType::PALVANE, "palvane");
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i)
            holder.enqueueBroadcast(event("E_X"));
    });
    std::size_t taken = 0;
    while (taken < 2000) {
        for (const std::string& id : holder.getPendingConnections()) {
            auto record = holder.getConnection(id);
            while (record && !record->takeMessage().empty())
                ++taken;
        }
    }
    producer.join();
    EXPECT_EQ(taken, 2000u);
}

}  // namespace
