// A MAPI provider of the tests: the exports of MapiAbi.h, each answering a result of its own, so
// that a test can tell which provider answered. Built once without HrGetOneProp, and once with it
// under the name of Outlook's own MAPI library. kvltProviderName tells the two apart.

#include <cstdlib>

#include "outlook_sync/mapi/MapiAbi.h"

#define KVLT_EXPORT extern "C" __attribute__((visibility("default")))

KVLT_EXPORT const char* kvltProviderName() {
    return KVLT_PROVIDER_NAME;
}

KVLT_EXPORT HRESULT MAPIInitialize(MAPIINIT_0*) {
    return S_OK;
}

KVLT_EXPORT void MAPIUninitialize() {}

KVLT_EXPORT HRESULT MAPILogonEx(ULONG_PTR, const void*, const void*, ULONG,
                                IMAPISession** session) {
    *session = nullptr;
    return MAPI_E_LOGON_FAILED;
}

KVLT_EXPORT HRESULT MAPIAdminProfiles(ULONG, IProfAdmin** admin) {
    *admin = nullptr;
    return MAPI_E_NO_SUPPORT;
}

KVLT_EXPORT HRESULT HrQueryAllRows(IMAPITable*, const SPropTagArray*, const SRestriction*,
                                   const SSortOrderSet*, LONG, SRowSet** rows) {
    *rows = nullptr;
    return MAPI_E_TOO_COMPLEX;
}

#ifdef KVLT_WITH_GET_ONE_PROP
KVLT_EXPORT HRESULT HrGetOneProp(IMAPIProp*, ULONG, SPropValue** value) {
    *value = nullptr;
    return MAPI_E_NOT_FOUND;
}
#endif

KVLT_EXPORT void FreeProws(SRowSet* rows) {
    std::free(rows);
}

KVLT_EXPORT ULONG MAPIFreeBuffer(void* buffer) {
    std::free(buffer);
    return 0;
}

KVLT_EXPORT SCODE MAPIAllocateBuffer(ULONG size, void** buffer) {
    *buffer = std::malloc(size);
    return *buffer ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

KVLT_EXPORT SCODE MAPIAllocateMore(ULONG, void*, void** buffer) {
    *buffer = nullptr;
    return MAPI_E_NO_SUPPORT;
}
