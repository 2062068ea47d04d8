#include "outlook_sync/localstore/ItemFields.h"

#include <cctype>

namespace kvl::localstore {

namespace {

ItemField fixed(const char* column, ULONG tag) {
    return ItemField{column, PROP_TYPE(tag), tag, nullptr, 0};
}
ItemField appointment(const char* column, ULONG type, LONG lid) {
    return ItemField{column, type, 0, &PSETID_Appointment, lid};
}
ItemField address(const char* column, LONG lid) {
    return ItemField{column, PT_UNICODE, 0, &PSETID_Address, lid};
}

}  // namespace

const std::vector<ItemField>& appointmentFields() {
    static const std::vector<ItemField> fields{
        fixed("Subject", PR_SUBJECT_W),
        fixed("StartDate", PR_START_DATE),
        fixed("EndDate", PR_END_DATE),
        fixed("Importance", PR_IMPORTANCE),
        fixed("Sensitivity", PR_SENSITIVITY),
        appointment("AppointmentStartWhole", PT_SYSTIME, 0x820D),
        appointment("AppointmentEndWhole", PT_SYSTIME, 0x820E),
        appointment("AppointmentSubType", PT_BOOLEAN, 0x8215),
        appointment("BusyStatus", PT_LONG, 0x8205),
        appointment("Recurring", PT_BOOLEAN, 0x8223),
        appointment("AppointmentRecur", PT_BINARY, 0x8216),
        appointment("TimeZoneStruct", PT_BINARY, 0x8233),
        appointment("ClipStart", PT_SYSTIME, 0x8235),
        appointment("ClipEnd", PT_SYSTIME, 0x8236),
    };
    return fields;
}

const std::vector<ItemField>& contactFields() {
    static const std::vector<ItemField> fields{
        address("HomeAddress", 0x801A),
        address("WorkAddress", 0x801B),
        address("OtherAddress", 0x801C),
        address("InstantMessagingAddress", 0x8062),
        address("Email1EmailAddress", 0x8083),
        address("Email2EmailAddress", 0x8093),
        address("Email3EmailAddress", 0x80A3),
        fixed("Subject", PR_SUBJECT_W),
        fixed("NickName", 0x3A4F001F),
        fixed("CompanyName", 0x3A16001F),
        fixed("Profession", 0x3A46001F),
        fixed("OfficeLocation", 0x3A19001F),
        fixed("DepartmentName", 0x3A18001F),
        fixed("BusinessTelephoneNumber", 0x3A08001F),
        fixed("Business2TelephoneNumber", 0x3A1B001F),
        fixed("BusinessFaxNumber", 0x3A24001F),
        fixed("BusinessHomePage", 0x3A51001F),
        fixed("HomeTelephoneNumber", 0x3A09001F),
        fixed("Home2TelephoneNumber", 0x3A2F001F),
        fixed("HomeFaxNumber", 0x3A25001F),
        fixed("PersonalHomePage", 0x3A50001F),
        fixed("CarTelephoneNumber", 0x3A1E001F),
        fixed("MobileTelephoneNumber", 0x3A1C001F),
        fixed("OtherTelephoneNumber", 0x3A1F001F),
    };
    return fields;
}

const ItemField* findField(const std::vector<ItemField>& fields, const std::string& column) {
    for (const ItemField& f : fields)
        if (column == f.column)
            return &f;
    return nullptr;
}

std::string optionName(const std::string& column) {
    std::string out;
    for (std::size_t i = 0; i < column.size(); ++i) {
        const auto c = static_cast<unsigned char>(column[i]);
        if (std::isupper(c) && i > 0)
            out += '-';
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

}  // namespace kvl::localstore
