// The records and envelopes of the sync program: appointment, contact and folder objects, the
// texts of Outlook's values, the phone-number filter, the integer reader, the comparisons used by
// the change tracking, the message text (against python3's json.dumps of the same data, invalid
// UTF-8 included) and the ids of change events.

#include <stdlib.h>
#include <time.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outlook_sync/app/ItemRecords.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/TestPaths.h"
#include "utils/rpc/JsonFields.h"

namespace {

using json = nlohmann::json;
using namespace kvl;
using namespace std::chrono;

ItemTime utc(int year, unsigned month, unsigned day, int hour, int minute, int second,
             std::int64_t ticks = 0) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = static_cast<int>(month) - 1;
    parts.tm_mday = static_cast<int>(day);
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    const std::time_t at = ::timegm(&parts);
    return ItemTime(duration_cast<FileTimeDuration>(seconds(at)) + FileTimeDuration(ticks));
}

Appointment planning() {
    Appointment a;
    a.id = "00AB";
    a.subject = "Planning";
    a.start = utc(2024, 3, 1, 8, 30, 0, 9'000'000);  // 08:30:00.9
    a.end = utc(2024, 3, 1, 9, 0, 0);
    a.importance = 2;
    a.sensitivity = 1;
    a.busyStatus = 2;
    return a;
}

TEST(SyncRecords, AppointmentObjectInUtcWhateverTheZone) {
    kvlt::ScopedEnv zone("TZ", "America/New_York");
    ::tzset();
    EXPECT_EQ(appointmentToJson("S1", planning()), (json{{"itemID", "00AB@S1"},
                                                         {"name", "Planning"},
                                                         {"dateStart", "2024-03-01 08:30:00"},
                                                         {"dateEnd", "2024-03-01 09:00:00"},
                                                         {"importance", "olImportanceHigh"},
                                                         {"sensitivity", "olPersonal"},
                                                         {"status", "olBusy"},
                                                         {"options", ""}}));
    Appointment allDay = planning();
    allDay.allDayEvent = true;
    allDay.start = utc(1969, 12, 31, 23, 59, 59, 5'000'000);  // before 1970: still floored
    const json object = appointmentToJson("S1", allDay);
    EXPECT_EQ(object["options"], "olType=olAllDayEvent");
    EXPECT_EQ(object["dateStart"], "1969-12-31 23:59:59");
}

TEST(SyncRecords, TextsOfOutlookValues) {
    struct Case {
        std::int32_t value;
        const char* importance;
        const char* sensitivity;
        const char* busy;
    };
    const Case cases[] = {
        {0, "olImportanceLow", "olNormal", "olFree"},
        {1, "olImportanceNormal", "olPersonal", "olTentative"},
        {2, "olImportanceHigh", "olPrivate", "olBusy"},
        {3, "olImportanceUnknown", "olConfidential", "olOutOfOffice"},
        {4, "olImportanceUnknown", "olUnknown", "olWorkingElsewhere"},
        {5, "olImportanceUnknown", "olUnknown", "olUnknown"},
        {7, "olImportanceUnknown", "olUnknown", "olUnknown"},
        {-1, "olImportanceUnknown", "olUnknown", "olUnknown"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(importanceName(c.value), c.importance) << c.value;
        EXPECT_STREQ(sensitivityName(c.value), c.sensitivity) << c.value;
        EXPECT_STREQ(busyStatusName(c.value), c.busy) << c.value;
    }
}

TEST(SyncRecords, PhoneNumberFilter) {
    struct Case {
        std::string text;
        bool keepSymbols;
        const char* result;
    };
    const Case cases[] = {
        {"+44 (0)40 123-456", true, "+44(0)40123456"},
        {"+44 (0)40 123-456", false, "44040123456"},
        {"0040 123", false, "40123"},
        {"0040 123", true, "0040123"},
        {"*31# ext. 7", true, "*31#ext7"},
        {"12\n34", true, "12"},
        {"12\r\n34", true, "12"},
        {std::string("12\0"
                     "34",
                     5),
         true, "12"},
        {"0000", false, ""},
        {"00a0b1", false, "1"},
        {"\xc3\xa9"
         "1/2.3",
         true, "123"},
        {"", true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filterPhoneNumber(c.text, c.keepSymbols), c.result) << c.text;
}

TEST(SyncRecords, ContactObjectHasEveryMemberAsText) {
    Contact c;
    c.EntryId = "E1";
    c.Subject = "Ann Smith";
    c.MobileTelephoneNumber = "+44 (0)40 123-456";
    c.BusinessTelephoneNumber = "030 1\n2";
    c.Profession = "Engineer";
    const json object = contactToJson("S9", c);
    EXPECT_EQ(object.size(), 26u);
    for (const auto& [key, value] : object.items())
        EXPECT_TRUE(value.is_string()) << key;
    EXPECT_EQ(object["id"], "E1S9");
    EXPECT_EQ(object["name"], "Ann Smith");
    EXPECT_EQ(object["jobTitle"], "Engineer");
    EXPECT_EQ(object["mobileTelephone"], "+44(0)40123456");
    EXPECT_EQ(object["workTelephone"], "0301");
    for (const char* key : {"email1", "email2", "email3", "picture"})
        EXPECT_EQ(object[key], "") << key;
    EXPECT_EQ(folderToJson("S9", "Calendar", true),
              (json{{"name", "Calendar"}, {"storeId", "S9"}, {"isEnabled", true}}));
}

TEST(SyncRecords, ComparisonsSeeEveryField) {
    const Appointment base = planning();
    EXPECT_FALSE(base.differs(base));
    std::vector<Appointment> changed(8, base);
    changed[0].id += "x";
    changed[1].subject += "x";
    changed[2].start += FileTimeDuration(1);
    changed[3].end -= FileTimeDuration(1);
    changed[4].importance = 1;
    changed[5].sensitivity = 0;
    changed[6].busyStatus = 3;
    changed[7].allDayEvent = true;
    for (std::size_t i = 0; i < changed.size(); ++i)
        EXPECT_TRUE(base.differs(changed[i])) << i;

    const Contact empty;
    EXPECT_TRUE(empty.equals(empty));
    std::string Contact::*const fields[] = {&Contact::EntryId,
                                            &Contact::Subject,
                                            &Contact::NickName,
                                            &Contact::CompanyName,
                                            &Contact::Profession,
                                            &Contact::OfficeLocation,
                                            &Contact::DepartmentName,
                                            &Contact::BusinessTelephoneNumber,
                                            &Contact::Business2TelephoneNumber,
                                            &Contact::BusinessFaxNumber,
                                            &Contact::BusinessHomePage,
                                            &Contact::HomeTelephoneNumber,
                                            &Contact::Home2TelephoneNumber,
                                            &Contact::HomeFaxNumber,
                                            &Contact::PersonalHomePage,
                                            &Contact::CarTelephoneNumber,
                                            &Contact::MobileTelephoneNumber,
                                            &Contact::OtherTelephoneNumber,
                                            &Contact::HomeAddress,
                                            &Contact::WorkAddress,
                                            &Contact::OtherAddress,
                                            &Contact::InstantMessagingAddress,
                                            &Contact::Email1EmailAddress,
                                            &Contact::Email2EmailAddress,
                                            &Contact::Email3EmailAddress};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        Contact other;
        other.*fields[i] = "x";
        EXPECT_TRUE(empty.differs(other)) << i;
        EXPECT_FALSE(empty.equals(other)) << i;
    }
}

TEST(SyncRecords, GetJsonInt) {
    EXPECT_EQ(getJsonInt(json{{"n", 5}}, "n"), 5);
    EXPECT_EQ(getJsonInt(json{{"n", 5}}, "m"), 0);
    EXPECT_EQ(getJsonInt(json::array({1}), "n"), 0);
    EXPECT_EQ(getJsonInt(json{{"n", true}}, "n"), jsonToInt(json(true)));
    EXPECT_EQ(getJsonInt(json{{"n", "7"}}, "n"), jsonToInt(json("7")));
}

// Every string of the value as the hex text of its bytes, for the Python side.
json hexStrings(const json& value) {
    auto hex = [](const std::string& text) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : text) {
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
        return out;
    };
    if (value.is_string())
        return hex(value.get<std::string>());
    if (value.is_array()) {
        json list = json::array();
        for (const json& element : value)
            list.push_back(hexStrings(element));
        return list;
    }
    if (value.is_object()) {
        json object = json::object();
        for (const auto& [key, element] : value.items())
            object[hex(key)] = hexStrings(element);
        return object;
    }
    return value;
}

TEST(SyncRecords, MessageTextIsWhatPythonWrites) {
    Appointment broken = planning();
    broken.subject =
        "Caf\xc3\xa9 \xe2\x82 \xff|\xc3|\xed\xa0\x80|\xf0\x9f\x98x|\xc0\xaf|\xf4\x90\x80\x80|"
        "\xf0\x9f\x98\x80 \"q\" \\ / \x01\x1f\x7f \xe2\x80\xa8 tab\t nl\n";
    Contact contact;
    contact.EntryId = "E\xfe";
    contact.Subject = "\xe6\x97\xa5\xe6\x9c\xac \xc3";
    contact.HomeAddress =
        "Stra\xc3\x9f"
        "e 1\r\n";
    const json message = {{"id", "abc"},
                          {"message", "E_OUTLOOK"},
                          {"msgdata",
                           {{"type", "new_appointments"},
                            {"appointments", {appointmentToJson("S\x80", broken)}},
                            {"contacts", {contactToJson("S1", contact)}},
                            {"folders", {folderToJson("S1", "Kalender \xc3\xa4", false)}},
                            {"number", 42},
                            {"negative", -7},
                            {"nothing", nullptr},
                            {"zzz", json::object()},
                            {"Zzz", json::array()}}}};
    const std::string text = jsonToText(message);

    kvlt::PlatformDir dir;
    kvlt::writeText(dir / "in.json", hexStrings(message).dump());
    ASSERT_EQ(
        std::system(("python3 '" + kvlt::testDataDir() + "/outlook_sync/canonical_json.py' '" +
                     dir / "in.json" + "' '" + dir / "out.json" + "'")
                        .c_str()),
        0);
    EXPECT_EQ(text, kvlt::readText(dir / "out.json"));
    EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(SyncRecords, EventIdsOfManyThreadsDiffer) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2500;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i)
                made[t].push_back(makeMessageId());
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> distinct;
    for (const auto& ids : made)
        for (const std::string& id : ids) {
            ASSERT_EQ(id.size(), 32u);
            for (char c : id)
                ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
            distinct.insert(id);
        }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
