#pragma once

// The properties of the local store's appointments and contacts, by the names the sync program's
// columns give them: a fixed property tag, or a named property (MNID_ID in a property set) whose
// id the store assigns.

#include <cstdint>
#include <string>
#include <vector>

#include "outlook_sync/mapi/MapiAbi.h"

namespace kvl::localstore {

struct ItemField {
    const char* column;  // "Subject", "AppointmentStartWhole", ...
    ULONG type;          // PT_UNICODE, PT_SYSTIME, PT_LONG, PT_BOOLEAN or PT_BINARY
    ULONG fixedTag;      // 0 for a named property
    const GUID* set;     // property set of a named property
    LONG lid;
};

const std::vector<ItemField>& appointmentFields();
const std::vector<ItemField>& contactFields();
const ItemField* findField(const std::vector<ItemField>& fields, const std::string& column);

// "HomeAddress" -> "home-address", "Email1EmailAddress" -> "email1-email-address".
std::string optionName(const std::string& column);

}  // namespace kvl::localstore
