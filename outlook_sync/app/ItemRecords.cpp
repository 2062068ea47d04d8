#include "outlook_sync/app/ItemRecords.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <random>

#include "utils/rpc/JsonFields.h"

namespace kvl {

using json = nlohmann::json;

namespace {

// "%Y-%m-%d %H:%M:%S" in UTC of the time cut down to its whole second.
std::string utcText(ItemTime time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", utc);
}

bool isAsciiLetterOrDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool Appointment::differs(const Appointment& other) const {
    return id != other.id || subject != other.subject || start != other.start || end != other.end ||
           importance != other.importance || sensitivity != other.sensitivity ||
           busyStatus != other.busyStatus || allDayEvent != other.allDayEvent;
}

bool Contact::equals(const Contact& other) const {
    return EntryId == other.EntryId && Subject == other.Subject && NickName == other.NickName &&
           CompanyName == other.CompanyName && Profession == other.Profession &&
           OfficeLocation == other.OfficeLocation && DepartmentName == other.DepartmentName &&
           BusinessTelephoneNumber == other.BusinessTelephoneNumber &&
           Business2TelephoneNumber == other.Business2TelephoneNumber &&
           BusinessFaxNumber == other.BusinessFaxNumber &&
           BusinessHomePage == other.BusinessHomePage &&
           HomeTelephoneNumber == other.HomeTelephoneNumber &&
           Home2TelephoneNumber == other.Home2TelephoneNumber &&
           HomeFaxNumber == other.HomeFaxNumber && PersonalHomePage == other.PersonalHomePage &&
           CarTelephoneNumber == other.CarTelephoneNumber &&
           MobileTelephoneNumber == other.MobileTelephoneNumber &&
           OtherTelephoneNumber == other.OtherTelephoneNumber && HomeAddress == other.HomeAddress &&
           WorkAddress == other.WorkAddress && OtherAddress == other.OtherAddress &&
           InstantMessagingAddress == other.InstantMessagingAddress &&
           Email1EmailAddress == other.Email1EmailAddress &&
           Email2EmailAddress == other.Email2EmailAddress &&
           Email3EmailAddress == other.Email3EmailAddress;
}

json appointmentToJson(const std::string& storeId, const Appointment& appointment) {
    return {{"itemID", fmt::format("{}@{}", appointment.id, storeId)},
            {"name", appointment.subject},
            {"dateStart", utcText(appointment.start)},
            {"dateEnd", utcText(appointment.end)},
            {"importance", importanceName(appointment.importance)},
            {"sensitivity", sensitivityName(appointment.sensitivity)},
            {"status", busyStatusName(appointment.busyStatus)},
            {"options", appointment.allDayEvent ? "olType=olAllDayEvent" : ""}};
}

json contactToJson(const std::string& storeId, const Contact& c) {
    return {{"id", fmt::format("{}{}", c.EntryId, storeId)},
            {"name", c.Subject},
            {"nickName", c.NickName},
            {"organization", c.CompanyName},
            {"jobTitle", c.Profession},
            {"officeLocation", c.OfficeLocation},
            {"department", c.DepartmentName},
            {"picture", ""},
            {"imAddress", c.InstantMessagingAddress},
            {"email1", c.Email1EmailAddress},
            {"email2", c.Email2EmailAddress},
            {"email3", c.Email3EmailAddress},
            {"homeTelephone", filterPhoneNumber(c.HomeTelephoneNumber, true)},
            {"homeTelephone2", filterPhoneNumber(c.Home2TelephoneNumber, true)},
            {"homeFax", filterPhoneNumber(c.HomeFaxNumber, true)},
            {"homeAddress", c.HomeAddress},
            {"personalHomePage", c.PersonalHomePage},
            {"workTelephone", filterPhoneNumber(c.BusinessTelephoneNumber, true)},
            {"workTelephone2", filterPhoneNumber(c.Business2TelephoneNumber, true)},
            {"workFax", filterPhoneNumber(c.BusinessFaxNumber, true)},
            {"workAddress", c.WorkAddress},
            {"workHomePage", c.BusinessHomePage},
            {"carTelephone", filterPhoneNumber(c.CarTelephoneNumber, true)},
            {"mobileTelephone", filterPhoneNumber(c.MobileTelephoneNumber, true)},
            {"otherTelephone", filterPhoneNumber(c.OtherTelephoneNumber, true)},
            {"otherAddress", c.OtherAddress}};
}

json folderToJson(const std::string& storeId, const std::string& folderName, bool enabled) {
    return {{"name", folderName}, {"storeId", storeId}, {"isEnabled", enabled}};
}

const char* importanceName(std::int32_t value) {
    switch (value) {
        case 0:
            return "olImportanceLow";
        case 1:
            return "olImportanceNormal";
        case 2:
            return "olImportanceHigh";
        default:
            return "olImportanceUnknown";
    }
}

const char* sensitivityName(std::int32_t value) {
    switch (value) {
        case 0:
            return "olNormal";
        case 1:
            return "olPersonal";
        case 2:
            return "olPrivate";
        case 3:
            return "olConfidential";
        default:
            return "olUnknown";
    }
}

const char* busyStatusName(std::int32_t value) {
    switch (value) {
        case 0:
            return "olFree";
        case 1:
            return "olTentative";
        case 2:
            return "olBusy";
        case 3:
            return "olOutOfOffice";
        case 4:
            return "olWorkingElsewhere";
        default:
            return "olUnknown";
    }
}

std::string filterPhoneNumber(std::string_view text, bool keepSymbols) {
    std::string result;
    result.reserve(text.size());
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '\0' || c == '\n')
            break;
        if (keepSymbols) {
            if (isAsciiLetterOrDigit(c) ||
                std::string_view("+*#()").find(byte) != std::string::npos)
                result.push_back(byte);
        } else if (c >= '0' && c <= '9' && !(c == '0' && result.empty())) {
            result.push_back(byte);
        }
    }
    return result;
}

std::string jsonToText(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string makeMessageId() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator = [] {
        std::random_device source;
        std::seed_seq seed{source(), source(), source(), source(), source(), source()};
        return std::mt19937_64(seed);
    }();
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string id(32, ' ');
    for (char& c : id)
        c = kAlphabet[pick(generator)];
    return id;
}

std::int32_t getJsonInt(const json& value, std::string_view key) {
    rpc::Result result;
    const json& member = rpc::readField(value, key, result);
    return result.code == 0 ? jsonToInt(member) : 0;
}

}  // namespace kvl
