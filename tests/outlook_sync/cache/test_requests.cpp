// Korvel's requests answered from a cache the test fills: the table of requests and their
// selections (ranges of appointments, duplicates, search limits, number lookups), the replies'
// ids, and the messages that are rejected or ignored.

#include <gtest/gtest.h>

#include <algorithm>
#include <locale>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/locale/generator.hpp>

#include "outlook_sync/app/ItemCache.h"
#include "outlook_sync/app/ItemRecords.h"
#include "outlook_sync/app/Requests.h"
#include "support/HttpPeer.h"
#include "tests/outlook_sync/cache/UsagePeer.h"
#include "tests/outlook_sync/mapi/SyncLogCapture.h"

namespace {

using nlohmann::json;

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new kvlt::CurlEnvironment);

kvl::ItemTime at(int day, int hour) {
    // 2026-12-01 00:00 UTC
    const auto first = kvl::ItemTime(std::chrono::seconds(1796083200));
    return first + std::chrono::hours(24 * (day - 1) + hour);
}

class Requests : public ::testing::Test {
  protected:
    void SetUp() override {
        previous = std::locale::global(boost::locale::generator()("C.UTF-8"));
        auto& first = cache.appointmentCache["S1"].items;
        for (int i = 0; i < 8; ++i) {
            const std::string id = "A" + std::to_string(i);
            first[id] = kvl::Appointment{id, id, at(15, i + 1), at(15, i + 2)};
        }
        // One meeting in two calendars.
        first["B1"] = kvl::Appointment{"B1", "Board", at(16, 10), at(16, 11)};
        cache.appointmentCache["S2"].items["B2"] =
            kvl::Appointment{"B2", "Board", at(16, 10), at(16, 11)};
        cache.appointmentCache["S2"].items["B3"] =
            kvl::Appointment{"B3", "Board prep", at(16, 10), at(16, 12)};

        auto& contacts = cache.contactCache["S1"];
        for (int i = 0; i < 30; ++i) {
            kvl::Contact c;
            c.EntryId = fmt::format("P{:02}", i);
            c.Subject = fmt::format("Person {:02}", i);
            c.Email1EmailAddress = fmt::format("p{:02}@example.org", i);
            contacts[c.EntryId] = c;
        }
        kvl::Contact ann;
        ann.EntryId = "ANN";
        ann.Subject = "Ann";
        ann.Email1EmailAddress = "smith@example.org";
        ann.MobileTelephoneNumber = "00 44 02 12 34";
        cache.contactCache["S2"]["ANN"] = ann;
        kvl::Contact orjan;
        orjan.EntryId = "ORJAN";
        orjan.Subject = "Örjan Åberg";
        cache.contactCache["S2"]["ORJAN"] = orjan;
        kvl::Contact faxOnly;
        faxOnly.EntryId = "FAX";
        faxOnly.Subject = "Fax office";
        faxOnly.BusinessFaxNumber = "+44 (0)2 99";
        cache.contactCache["S2"]["FAX"] = faxOnly;

        cache.folderExceptions["S1"]["Calendar"] = true;
        cache.folderExceptions["S1"]["Team"] = false;
    }
    void TearDown() override { std::locale::global(previous); }

    // The reply to the text, none when nothing is answered.
    std::optional<json> answer(const json& message) { return answerText(message.dump()); }
    std::optional<json> answerText(const std::string& text) {
        const std::optional<kvl::Request> request = kvl::parseRequest(text);
        if (!request)
            return std::nullopt;
        return kvl::answerRequest(cache, *request);
    }
    static json command(const std::string& name, json parameters = json::object()) {
        parameters["command"] = name;
        return {{"id", "r1"}, {"message", "M_OUTLOOK"}, {"msgdata", parameters}};
    }
    // The names (appointments: "itemID"s) of the reply's records.
    static std::vector<std::string> listed(const json& reply, const char* key) {
        std::vector<std::string> names;
        for (const json& record : reply["msgdata"][key])
            names.push_back(record.contains("itemID") ? record["itemID"] : record["name"]);
        return names;
    }

    kvlt::UsagePeer usage;
    std::locale previous;
    kvl::ItemCache cache{[](std::string) {}, [] { return nullptr; }};
    kvlt::SyncLogCapture log;
};

TEST_F(Requests, AppointmentRangesAndDuplicates) {
    struct Case {
        json parameters;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {json::object(), {}},
        {{{"start", 5}, {"limit", 2}}, {"A5@S1", "A6@S1"}},
        {{{"start", 7}, {"limit", -1}}, {"A7@S1", "B1@S1", "B3@S2"}},
        {{{"start", "7"}, {"limit", 100}}, {"A7@S1", "B1@S1", "B3@S2"}},
        {{{"start", 20}, {"limit", -1}}, {}},
    };
    for (const Case& c : cases) {
        const std::optional<json> reply = answer(command("get_all_appointments", c.parameters));
        ASSERT_TRUE(reply) << c.parameters;
        EXPECT_EQ((*reply)["message"], "R_OUTLOOK");
        EXPECT_EQ((*reply)["id"], "r1");
        EXPECT_EQ((*reply)["msgdata"]["type"], "all_appointments");
        EXPECT_EQ(listed(*reply, "appointments"), c.expected) << c.parameters;
    }
    EXPECT_EQ(log.startingWith("Requested appointments range: (5, 2)").size(), 1u);
}

TEST_F(Requests, ContactSearchesAndNumberLookups) {
    struct Case {
        json parameters;
        std::size_t count;
        std::vector<std::string> names;  // checked when not empty
    };
    const std::vector<Case> cases{
        {{{"substring", "person"}, {"limit", 3}}, 10, {}},
        {{{"substring", "person"}, {"limit", 25}}, 25, {}},
        {{{"substring", "person"}}, 10, {}},
        {{{"substring", ""}, {"limit", 25}}, 0, {}},
        {{{"limit", 25}}, 0, {}},
        {{{"substring", "PERSON 07"}}, 1, {"Person 07"}},
        // The joined fields: the name runs into the first e-mail address.
        {{{"substring", "annsmith@"}}, 1, {"Ann"}},
        {{{"substring", "ÖRJAN"}}, 1, {"Örjan Åberg"}},
        {{{"substring", "åberg"}}, 1, {"Örjan Åberg"}},
        {{{"substring", "p07@example.org"}, {"limit", 25}}, 1, {"Person 07"}},
    };
    for (const Case& c : cases) {
        const std::optional<json> reply = answer(command("search_contacts", c.parameters));
        ASSERT_TRUE(reply) << c.parameters;
        EXPECT_EQ((*reply)["msgdata"]["type"], "search_contacts");
        const std::vector<std::string> names = listed(*reply, "contacts");
        EXPECT_EQ(names.size(), c.count) << c.parameters;
        if (!c.names.empty()) {
            EXPECT_EQ(names, c.names) << c.parameters;
        }
    }

    const std::optional<json> found =
        answer(command("get_local_contact", {{"number", "+44 (0)2 12 34"}}));
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["msgdata"]["type"], "get_local_contact");
    EXPECT_EQ((*found)["msgdata"]["contact"]["id"], "ANNS2");
    EXPECT_FALSE((*found)["msgdata"].contains("error"));
    for (const char* number : {"+44 (0)2 99", "", "abc"}) {
        const std::optional<json> missing =
            answer(command("get_local_contact", {{"number", number}}));
        ASSERT_TRUE(missing);
        EXPECT_EQ((*missing)["msgdata"], json({{"type", "get_local_contact"},
                                               {"contact", json::object()},
                                               {"error", "notfound"}}))
            << number;
    }
}

TEST_F(Requests, ContactsFoldersAndTheRepliesIds) {
    const std::optional<json> contacts =
        answerText(R"({"id":7,"message":"E_KORVEL","msgdata":{"type":"get_all_contacts"}})");
    ASSERT_TRUE(contacts);
    EXPECT_EQ((*contacts)["id"], "");
    EXPECT_EQ((*contacts)["msgdata"]["contacts"].size(), 33u);

    const std::optional<json> folders =
        answerText(R"({"id":"f","message":"R_OUTLOOK","msgdata":{"type":"get_all_folders"}})");
    ASSERT_TRUE(folders);
    EXPECT_EQ((*folders)["id"], "f");
    EXPECT_EQ((*folders)["msgdata"]["type"], "all_folders");
    std::map<std::string, bool> enabled;
    for (const json& folder : (*folders)["msgdata"]["folders"]) {
        EXPECT_EQ(folder["storeId"], "S1");
        enabled[folder["name"]] = folder["isEnabled"];
    }
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{"Calendar", true}, {"Team", false}}));

    // A request without "id" is answered with the empty one.
    const std::optional<json> noId = answerText(
        R"({"message":"M_OUTLOOK","msgdata":{"command":"get_local_contact","number":"1"}})");
    ASSERT_TRUE(noId);
    EXPECT_EQ((*noId)["id"], "");

    // reset_sync is a request with no reply.
    const std::optional<kvl::Request> reset =
        kvl::parseRequest(R"({"message":"E_OUTLOOK","msgdata":{"type":"reset_sync"}})");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->kind, kvl::RequestKind::ResetSync);
    EXPECT_FALSE(kvl::answerRequest(cache, *reset));

    // Before the first pass everything is empty.
    const kvl::ItemCache empty{[](std::string) {}, [] { return nullptr; }};
    const std::optional<kvl::Request> all =
        kvl::parseRequest(R"({"message":"E_KORVEL","msgdata":{"type":"get_all_contacts"}})");
    ASSERT_TRUE(all);
    EXPECT_EQ(kvl::answerRequest(empty, *all).value()["msgdata"],
              json({{"type", "all_contacts"}, {"contacts", json::array()}}));
}

// The texts that carry a reply: a contact list cut between contacts, never above the limit unless
// one contact is; every contact once, in order; the first text the reply, the others contacts to
// add under the same id.
TEST_F(Requests, LongContactListsGoInPagesUnderTheLimit) {
    const std::optional<json> all = answer(
        {{"id", "big"}, {"message", "E_OUTLOOK"}, {"msgdata", {{"type", "get_all_contacts"}}}});
    ASSERT_TRUE(all);
    const std::string whole = kvl::jsonToText(*all);
    std::size_t largest = 0;
    for (const json& contact : (*all)["msgdata"]["contacts"])
        largest = std::max(largest, kvl::jsonToText(contact).size());
    const json contacts = (*all)["msgdata"]["contacts"];
    for (const std::size_t limit :
         {whole.size() + 100, whole.size(), whole.size() - 1, whole.size() / 3, largest, 1ul}) {
        SCOPED_TRACE(limit);
        const std::vector<std::string> texts = kvl::replyTexts(*all, limit);
        ASSERT_FALSE(texts.empty());
        json joined = json::array();
        for (std::size_t n = 0; n < texts.size(); ++n) {
            const json message = json::parse(texts[n]);
            EXPECT_EQ(texts[n], kvl::jsonToText(message));
            EXPECT_EQ(message["id"], "big");
            EXPECT_EQ(message["message"], "R_OUTLOOK");
            EXPECT_EQ(message["msgdata"]["type"], n == 0 ? "all_contacts" : "new_contacts");
            const json& page = message["msgdata"]["contacts"];
            ASSERT_FALSE(page.empty());
            if (page.size() > 1) {
                EXPECT_LE(texts[n].size(), limit);
            }
            joined.insert(joined.end(), page.begin(), page.end());
        }
        EXPECT_EQ(joined, contacts);
        if (limit >= whole.size()) {
            EXPECT_EQ(texts, std::vector<std::string>{whole});
        } else {
            EXPECT_GT(texts.size(), 1u);
        }
        if (limit == 1) {
            EXPECT_EQ(texts.size(), contacts.size());
        }
    }
    // An empty list is the reply as it is; other replies are never cut.
    const kvl::ItemCache empty{[](std::string) {}, [] { return nullptr; }};
    const std::optional<kvl::Request> request = kvl::parseRequest(
        R"({"id":"e","message":"E_KORVEL","msgdata":{"type":"get_all_contacts"}})");
    ASSERT_TRUE(request);
    const json none = kvl::answerRequest(empty, *request).value();
    EXPECT_EQ(kvl::replyTexts(none, 1), std::vector<std::string>{kvl::jsonToText(none)});
    const json search =
        answer(command("search_contacts", {{"substring", "example"}, {"limit", 100}})).value();
    EXPECT_EQ(kvl::replyTexts(search, 1), std::vector<std::string>{kvl::jsonToText(search)});
}

TEST_F(Requests, RejectedMessagesAreLoggedUnknownRequestsIgnored) {
    struct Case {
        std::string text;
        std::string logged;  // the error record, empty for none
    };
    const std::vector<Case> cases{
        {"{not json", "Couldn't parse message: "},
        {"[1,2]", "Message is not an object"},
        {R"({"message":"X_OUTLOOK","msgdata":{"type":"get_all_contacts"}})",
         "Invalid message kind 'X_OUTLOOK'"},
        {R"({"message":"m_outlook","msgdata":{"command":"get_all_appointments"}})",
         "Invalid message kind 'm_outlook'"},
        {R"({"message":"E_KORVEL"})", "No msgdata"},
        {R"({"message":"E_KORVEL","msgdata":[{"type":"get_all_contacts"}]})", "No msgdata"},
        {R"({"message":"M_OUTLOOK","msgdata":{"command":"delete_everything"}})", ""},
        {R"({"message":"M_OUTLOOK","msgdata":{"command":"get_all_contacts"}})", ""},
        {R"({"message":"E_KORVEL","msgdata":{"type":"search_contacts","substring":"a"}})", ""},
        {R"({"message":"E_KORVEL","msgdata":{"command":"get_all_contacts"}})", ""},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_FALSE(kvl::parseRequest(c.text)) << c.text;
        // The usage reporter's own line about the report may come at any time on its thread.
        std::vector<std::string> lines;
        for (const std::string& line : log.lines())
            if (line.rfind("Sending usage report: ", 0) != 0)
                lines.push_back(line);
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << c.text;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.text;
            EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
        }
    }
    // Only the first rejected message of the process is reported.
    const std::vector<json> reports = usage.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["errorMessageType"], "invalid_message");
    EXPECT_NE(reports[0].value("message", "").find("Couldn't parse message: "), std::string::npos)
        << reports[0];
}

}  // namespace
