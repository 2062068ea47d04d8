#pragma once

// What the synchronisation program writes to Korvel: the JSON records of appointments, contacts
// and calendar folders, the texts of Outlook's importance, sensitivity and busy-status values, the
// phone-number filter, the serialisation of every message and the id of a change event. Korvel's
// Outlook worker reads these messages, so every key and text here is part of the contract between
// the two programs. Nothing here throws for any input: texts that are not UTF-8 are written with
// U+FFFD in place of the bad bytes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kvl {

// 100-nanosecond ticks on the system clock (UTC), the resolution of Outlook's times.
using FileTimeDuration = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
using ItemTime = std::chrono::time_point<std::chrono::system_clock, FileTimeDuration>;
inline constexpr std::int64_t kFileTimeTicksPerSecond = FileTimeDuration::period::den;

// The system clock's time now, in 100-nanosecond ticks since 1970.
inline std::int64_t fileTimeTicksNow() {
    return std::chrono::time_point_cast<FileTimeDuration>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
}

// One calendar item, or one occurrence of a recurring item.
struct Appointment {
    std::string id;  // the entry id, or the occurrence's id
    std::string subject;
    ItemTime start{};
    ItemTime end{};
    std::int32_t importance = 0;
    std::int32_t sensitivity = 0;
    std::int32_t busyStatus = 0;
    bool allDayEvent = false;

    bool differs(const Appointment& other) const;
};

// One item of a contacts folder; a field Outlook does not have is the empty text.
struct Contact {
    std::string EntryId;
    std::string Subject;
    std::string NickName;
    std::string CompanyName;
    std::string Profession;
    std::string OfficeLocation;
    std::string DepartmentName;
    std::string BusinessTelephoneNumber;
    std::string Business2TelephoneNumber;
    std::string BusinessFaxNumber;
    std::string BusinessHomePage;
    std::string HomeTelephoneNumber;
    std::string Home2TelephoneNumber;
    std::string HomeFaxNumber;
    std::string PersonalHomePage;
    std::string CarTelephoneNumber;
    std::string MobileTelephoneNumber;
    std::string OtherTelephoneNumber;
    std::string HomeAddress;
    std::string WorkAddress;
    std::string OtherAddress;
    std::string InstantMessagingAddress;
    std::string Email1EmailAddress;
    std::string Email2EmailAddress;
    std::string Email3EmailAddress;

    bool equals(const Contact& other) const;
    bool differs(const Contact& other) const { return !equals(other); }
};

nlohmann::json appointmentToJson(const std::string& storeId, const Appointment& appointment);
nlohmann::json contactToJson(const std::string& storeId, const Contact& contact);
nlohmann::json folderToJson(const std::string& storeId, const std::string& folderName,
                            bool enabled);

const char* importanceName(std::int32_t value);
const char* sensitivityName(std::int32_t value);
const char* busyStatusName(std::int32_t value);

// Reads the text up to its first NUL or line feed. keepSymbols: keeps ASCII letters, digits and
// "+*#()"; otherwise keeps only digits, dropping the zeros before the first digit kept.
std::string filterPhoneNumber(std::string_view text, bool keepSymbols);

// Compact JSON, members in ascending byte order of their keys, non-ASCII as raw UTF-8, invalid
// UTF-8 replaced by U+FFFD.
std::string jsonToText(const nlohmann::json& value);

// 32 random ASCII letters and digits from the calling thread's generator, seeded once per thread
// from the system's random source, so that ids made at the same moment differ.
std::string makeMessageId();

// jsonToInt of the member, or 0 when the value is no object or has no such member.
std::int32_t getJsonInt(const nlohmann::json& value, std::string_view key);

}  // namespace kvl
