// The contacts worker: the matching rules on a table of cases, the command forms and their error
// replies, and the thread that serves queued requests from snapshots (the platform's, which has
// no address book here, and an injected one).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Poll.h"
#include "support/WorkerMessages.h"
#include "workers/user/UserContactsWorker.h"

namespace {

using json = nlohmann::json;
using kvl::UserContactsWorker;

const json anna = {{"id", "id:anna"},
                   {"name", "Anna"},
                   {"emails", {{{"value", "a.smith@example.org"}}}},
                   {"phones", {{{"value", "123"}}, {{"value", "+44 20 7946 0018"}}}}};
const json bert = {{"id", "id:bert"}, {"name", "Bert Smith"}, {"phones", {{{"value", "(1) 23"}}}}};

rpc::Message phonebook(json msgdata, const std::string& id = "p1") {
    return rpc::Message(
        json{{"id", id}, {"message", "M_PHONEBOOK"}, {"source", "wss:3"}, {"msgdata", msgdata}});
}

TEST(ContactMatching, SearchWordsAndLookups) {
    struct Case {
        const char* text;
        bool anna, bert;
    };
    for (const Case& c : std::vector<Case>{{"anna smith", true, false},
                                           {"ANNA SMITH", true, false},
                                           {"anna  smith", false, false},
                                           {"", false, false},
                                           {"smith", true, true},
                                           {"example.org", true, false},
                                           {"7946", true, false},
                                           {"id:", true, true},
                                           {"carl", false, false}}) {
        EXPECT_EQ(UserContactsWorker::matchesSearch(anna, c.text), c.anna) << c.text;
        EXPECT_EQ(UserContactsWorker::matchesSearch(bert, c.text), c.bert) << c.text;
    }
    for (const Case& c : std::vector<Case>{{"1-2 3", true, false},
                                           {"123", true, false},
                                           {"(1)23", false, true},
                                           {"+44 (20) 7946-0018", false, false},
                                           {"+442079460018", true, false},
                                           {"id:anna", true, false},
                                           {"id:ann", false, false},
                                           {"anna", false, false}}) {
        EXPECT_EQ(UserContactsWorker::matchesLookup(anna, c.text), c.anna) << c.text;
        EXPECT_EQ(UserContactsWorker::matchesLookup(bert, c.text), c.bert) << c.text;
    }
    EXPECT_FALSE(UserContactsWorker::matchesSearch(json("anna"), "anna"));
    EXPECT_FALSE(UserContactsWorker::matchesLookup(json{{"phones", "123"}}, "123"));
}

class ContactsWorker : public ::testing::Test {
  protected:
    std::vector<json> taken(std::size_t count) { return kvlt::takenMessages(*worker, count); }
    std::unique_ptr<UserContactsWorker> worker;
    const kvl::AppIdentity sender;
};

TEST_F(ContactsWorker, ThePlatformAddressBookIsEmptyHere) {
    worker = std::make_unique<UserContactsWorker>();
    EXPECT_EQ(worker->name(), "user_contacts_worker");
    EXPECT_TRUE(worker->isSupported("M_PHONEBOOK"));
    EXPECT_FALSE(worker->isSupported("M_KORVEL"));
    kvl::TimePoint start;
    kvl::stampNow(start);
    EXPECT_TRUE(
        worker->onMessage(phonebook({{"command", "SearchContacts"}, {"searchtext", "a"}}), sender));
    EXPECT_TRUE(
        worker->onMessage(phonebook({{"command", "getcontact"}, {"number", "123"}}, "p2"), sender));
    const auto answers = taken(2);
    EXPECT_LT(kvl::elapsedMs(start), 2500);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0],
              (json{{"id", "p1"},
                    {"message", "R_PHONEBOOK"},
                    {"target", "wss:3"},
                    {"msgdata", {{"type", "searchcontacts"}, {"contacts", json::array()}}}}));
    EXPECT_EQ(answers[1]["id"], "p2");
    EXPECT_EQ(answers[1]["msgdata"], (json{{"type", "getcontact"}, {"contact", nullptr}}));
    // showcontact is not offered: the platform's exception leaves the worker.
    EXPECT_THROW(worker->onMessage(phonebook({{"command", "showcontact"}, {"id", "id:x"}}), sender),
                 std::exception);
}

TEST_F(ContactsWorker, RequestsAreServedFromASnapshotTakenForThem) {
    std::atomic<int> snapshots{0};
    worker = std::make_unique<UserContactsWorker>([&](json& contacts) {
        ++snapshots;
        contacts.push_back(anna);
        contacts.push_back(bert);
    });
    EXPECT_TRUE(worker->onMessage(
        phonebook({{"command", "searchcontacts"}, {"searchtext", "smith"}}), sender));
    EXPECT_TRUE(worker->onMessage(
        phonebook({{"command", "searchcontacts"}, {"searchtext", "smith"}, {"limit", 1}}, "p2"),
        sender));
    EXPECT_TRUE(
        worker->onMessage(phonebook({{"command", "searchcontacts"}, {"limit", 0}}, "p3"), sender));
    EXPECT_TRUE(worker->onMessage(
        phonebook({{"command", "getcontact"}, {"number", "1-2 3"}, {"id", ""}}, "p4"), sender));
    EXPECT_TRUE(worker->onMessage(
        phonebook({{"command", "getcontact"}, {"number", "999"}, {"id", "id:bert"}}, "p5"),
        sender));
    const auto answers = taken(5);
    ASSERT_EQ(answers.size(), 5u);
    const json bertAnswer = {{"id", "id:bert"},
                             {"name", "Bert Smith"},
                             {"phones", {{{"value", "(1) 23"}}}},
                             {"emails", json::array()},
                             {"addresses", json::array()}};
    EXPECT_EQ(answers[0]["msgdata"]["contacts"].size(), 2u);
    EXPECT_EQ(answers[0]["msgdata"]["contacts"][1], bertAnswer);
    EXPECT_EQ(answers[0]["msgdata"]["contacts"][0]["addresses"], json::array());
    EXPECT_EQ(answers[1]["msgdata"]["contacts"].size(), 1u);
    EXPECT_EQ(answers[1]["msgdata"]["contacts"][0]["id"], "id:anna");
    EXPECT_EQ(answers[2]["msgdata"]["contacts"], json::array());
    EXPECT_EQ(answers[3]["msgdata"]["contact"]["id"], "id:anna");
    EXPECT_EQ(answers[4]["msgdata"]["contact"], bertAnswer);
    // One snapshot served them all; the next within 10 s is served from the cache.
    EXPECT_EQ(snapshots.load(), 1);
    EXPECT_TRUE(
        worker->onMessage(phonebook({{"command", "getcontact"}, {"number", "123"}}, "p6"), sender));
    EXPECT_EQ(taken(1).at(0)["msgdata"]["contact"]["id"], "id:anna");
    EXPECT_EQ(snapshots.load(), 1);
}

TEST_F(ContactsWorker, BadRequestsGetTheirErrorReplyOnly) {
    std::atomic<int> snapshots{0};
    worker = std::make_unique<UserContactsWorker>([&](json&) { ++snapshots; });
    EXPECT_FALSE(worker->onMessage(phonebook({{"searchtext", "x"}}, "e1"), sender));
    EXPECT_TRUE(worker->onMessage(phonebook({{"command", "getcontact"}}, "e2"), sender));
    EXPECT_FALSE(
        worker->onMessage(phonebook({{"command", "showcontact"}, {"id", ""}}, "e3"), sender));
    EXPECT_FALSE(worker->onMessage(phonebook({{"command", "deletecontact"}}, "e4"), sender));
    EXPECT_FALSE(worker->onMessage(
        rpc::Message(json{{"message", "M_KORVEL"}, {"msgdata", {{"command", "getcontact"}}}}),
        sender));
    const auto replies = taken(3);
    ASSERT_EQ(replies.size(), 3u);
    const char* reasons[] = {"missing_command_field", "invalid_param", "invalid_parameter"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i]["message"], "R_PHONEBOOK");
        EXPECT_EQ(replies[i]["msgdata"], (json{{"type", "error"}, {"reason", reasons[i]}}));
    }
    kvl::sleepMs(100);
    EXPECT_FALSE(worker->hasMessages());
    EXPECT_EQ(snapshots.load(), 0);
}

TEST_F(ContactsWorker, AFailingSnapshotAnswersEmpty) {
    worker = std::make_unique<UserContactsWorker>(
        [](json&) { throw std::runtime_error("address book locked"); });
    EXPECT_TRUE(worker->onMessage(phonebook({{"command", "searchcontacts"}}), sender));
    EXPECT_EQ(taken(1).at(0)["msgdata"]["contacts"], json::array());
}

}  // namespace
