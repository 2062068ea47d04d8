#include <string>

#include <gtest/gtest.h>

#include "service/websocket/worker/MessageVocabulary.h"

using kvl::AppKind;
using nlohmann::json;

namespace {

rpc::Message request(json value) {
    return rpc::Message(std::move(value));
}

TEST(MessageVocabulary, KindTextsAndTypes) {
    const struct {
        int kind;
        const char* text;
    } cases[] = {{0, "KORVEL"},         {1, "DISPATCHER"}, {2, "HEADSET"},    {3, "SCREEN_SHARING"},
                 {4, "SCREEN_CONTROL"}, {5, "FAXPRINTER"}, {6, "KORVEL_FAX"}, {7, "OUTLOOK"},
                 {8, "LOTUS"},          {9, "PHONEBOOK"},  {10, "CDR_VIEW"},  {11, "NATIVE_APP"},
                 {12, "UNKNOWN"},       {-1, "UNKNOWN"}};
    for (const auto& c : cases) {
        const auto kind = static_cast<AppKind>(c.kind);
        EXPECT_EQ(kvl::appKindName(kind), c.text) << c.kind;
        EXPECT_EQ(kvl::messageTypeFor(kind), std::string("M_") + c.text);
        EXPECT_EQ(kvl::responseTypeFor(kind), std::string("R_") + c.text);
    }
}

TEST(MessageVocabulary, ResponseRepeatsIdAndAddressesSource) {
    const rpc::Message reply =
        kvl::makeResponse(request({{"id", "r1"}, {"source", "wss:4"}, {"message", "M_HEADSET"}}),
                          json{{"a", 1}}, "status", AppKind::HEADSET);
    EXPECT_EQ(reply.value(), (json{{"id", "r1"},
                                   {"message", "R_HEADSET"},
                                   {"msgdata", {{"a", 1}, {"type", "status"}}},
                                   {"target", "wss:4"}}));
    EXPECT_EQ(
        reply.dump(),
        R"({"id":"r1","message":"R_HEADSET","msgdata":{"a":1,"type":"status"},"target":"wss:4"})");
}

TEST(MessageVocabulary, ResponseWithoutIdOrSourceOrType) {
    const rpc::Message reply =
        kvl::makeResponse(request({{"message", "M_KORVEL"}}), json{{"x", 2}});
    EXPECT_EQ(reply.getString("id").size(), 36u);
    EXPECT_EQ(reply.getString("target"), "");
    EXPECT_EQ(reply.getString("message"), "R_KORVEL");
    EXPECT_EQ(reply.value()["msgdata"], (json{{"x", 2}}));
}

TEST(MessageVocabulary, EventsGetANewIdEveryTime) {
    const json data = {{"state", "on"}};
    const rpc::Message first = kvl::makeEvent("hotkey", data);
    const rpc::Message second = kvl::makeEvent("hotkey", data);
    EXPECT_NE(first.getString("id"), second.getString("id"));
    EXPECT_EQ(first.getString("target"), "wss:*");
    EXPECT_EQ(first.getString("message"), "E_KORVEL");
    EXPECT_EQ(first.value()["msgdata"], (json{{"state", "on"}, {"type", "hotkey"}}));
    const rpc::Message untyped = kvl::makeEvent("", data, static_cast<AppKind>(40));
    EXPECT_EQ(untyped.getString("message"), "E_UNKNOWN");
    EXPECT_EQ(untyped.value()["msgdata"], data);
}

TEST(MessageVocabulary, ErrorReplies) {
    const rpc::Message req = request({{"id", "h"}, {"source", "wss:9"}, {"message", "M_HEADSET"}});
    const rpc::Message error = kvl::makeErrorResponse(req, "invalid_mic_field", AppKind::HEADSET);
    EXPECT_EQ(error.value(),
              (json{{"id", "h"},
                    {"message", "R_HEADSET"},
                    {"msgdata", {{"reason", "invalid_mic_field"}, {"type", "error"}}},
                    {"target", "wss:9"}}));
    const rpc::Message noReason = kvl::makeErrorResponse(req, "");
    EXPECT_EQ(noReason.value()["msgdata"], (json{{"type", "error"}}));
    const rpc::Message withData =
        kvl::makeErrorResponseWithData(req, json{{"n", 1}}, kvl::reason::kUnsupported);
    EXPECT_EQ(withData.value()["msgdata"],
              (json{{"n", 1}, {"reason", "unsuppoted"}, {"type", "error"}}));
}

}  // namespace
