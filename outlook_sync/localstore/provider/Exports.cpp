// The ten functions the provider library exports (see MapiAbi.h). Only these are visible outside
// the library (its version script hides everything else). Each logon and each profile
// administration object opens the store file of the moment (KORVEL_LOCAL_STORE, else the user's
// data folder; see StoreDatabase.h).

#include <atomic>
#include <cstring>
#include <new>

#include "logging/Strings.h"
#include "outlook_sync/localstore/provider/ProviderObjects.h"

using kvl::localstore::Connection;
using kvl::localstore::StoreError;

namespace {

std::atomic<int> initializeCount{0};

}  // namespace

extern "C" {

HRESULT MAPIInitialize(MAPIINIT_0*) {
    ++initializeCount;
    return S_OK;
}

void MAPIUninitialize() {
    int count = initializeCount.load();
    while (count > 0 && !initializeCount.compare_exchange_weak(count, count - 1)) {
    }
}

HRESULT MAPILogonEx(ULONG_PTR, const void* profileName, const void*, ULONG flags,
                    IMAPISession** session) {
    if (!session)
        return MAPI_E_INVALID_PARAMETER;
    *session = nullptr;
    if (initializeCount.load() <= 0)
        return MAPI_E_NOT_INITIALIZED;
    std::string name;
    if (profileName)
        name = (flags & MAPI_UNICODE) ? ext::to_utf8(static_cast<const char16_t*>(profileName))
                                      : std::string(static_cast<const char*>(profileName));
    if (name.empty() && !(flags & MAPI_USE_DEFAULT))
        return MAPI_E_LOGON_FAILED;
    try {
        auto connection = std::make_shared<Connection>(kvl::localstore::defaultDatabasePath());
        std::int64_t profile = 0;
        {
            std::lock_guard<std::mutex> lock(connection->mutex);
            kvl::localstore::Statement s(
                connection->db.handle(),
                name.empty() ? "SELECT id FROM profiles ORDER BY is_default DESC, id LIMIT 1"
                             : "SELECT id FROM profiles WHERE name = ?");
            if (!name.empty())
                s.bind(1, name);
            if (!s.step())
                return MAPI_E_LOGON_FAILED;
            profile = s.integer(0);
        }
        *session = new kvl::localstore::Session(std::move(connection), profile);
        return S_OK;
    } catch (const StoreError&) {
        return MAPI_E_LOGON_FAILED;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT MAPIAdminProfiles(ULONG, IProfAdmin** admin) {
    if (!admin)
        return MAPI_E_INVALID_PARAMETER;
    *admin = nullptr;
    try {
        *admin = new kvl::localstore::ProfAdmin(
            std::make_shared<Connection>(kvl::localstore::defaultDatabasePath()));
        return S_OK;
    } catch (const StoreError&) {
        return MAPI_E_CALL_FAILED;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT HrQueryAllRows(IMAPITable* table, const SPropTagArray* tags,
                       const SRestriction* restriction, const SSortOrderSet* sortOrder,
                       LONG maxRows, SRowSet** rows) {
    if (!table || !rows)
        return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    if (sortOrder)
        return MAPI_E_TOO_COMPLEX;
    if (tags)
        if (const HRESULT hr = table->SetColumns(tags, TBL_BATCH); FAILED(hr))
            return hr;
    if (const HRESULT hr = table->Restrict(restriction, TBL_BATCH); FAILED(hr))
        return hr;
    if (const HRESULT hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr); FAILED(hr))
        return hr;
    constexpr LONG kPage = 1000;
    std::vector<SRow> collected;
    auto dropCollected = [&] {
        for (SRow& row : collected)
            MAPIFreeBuffer(row.lpProps);
    };
    for (;;) {
        LONG want = kPage;
        if (maxRows > 0)
            want = std::min<LONG>(kPage, maxRows - static_cast<LONG>(collected.size()));
        if (want <= 0)
            break;
        SRowSet* page = nullptr;
        if (const HRESULT hr = table->QueryRows(want, 0, &page); FAILED(hr)) {
            dropCollected();
            return hr;
        }
        const ULONG got = page ? page->cRows : 0;
        try {
            for (ULONG i = 0; i < got; ++i)
                collected.push_back(page->aRow[i]);
        } catch (const std::bad_alloc&) {
            FreeProws(page);
            dropCollected();
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        // The rows' values now belong to `collected`; only the page's own buffer goes.
        MAPIFreeBuffer(page);
        if (got == 0)
            break;
    }
    void* all = nullptr;
    if (MAPIAllocateBuffer(
            static_cast<ULONG>(CbNewSRowSet(collected.empty() ? 1 : collected.size())), &all) !=
        S_OK) {
        dropCollected();
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* set = static_cast<SRowSet*>(all);
    set->cRows = static_cast<ULONG>(collected.size());
    if (!collected.empty())
        std::memcpy(set->aRow, collected.data(), collected.size() * sizeof(SRow));
    *rows = set;
    return S_OK;
}

HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value) {
    if (!object || !value)
        return MAPI_E_INVALID_PARAMETER;
    *value = nullptr;
    const SPropTagArray tags{1, {tag}};
    ULONG count = 0;
    SPropValue* values = nullptr;
    const HRESULT hr = object->GetProps(&tags, MAPI_UNICODE, &count, &values);
    if (FAILED(hr))
        return hr;
    if (count != 1 || !values) {
        MAPIFreeBuffer(values);
        return MAPI_E_NOT_FOUND;
    }
    if (PROP_TYPE(values[0].ulPropTag) == PT_ERROR) {
        const HRESULT error = values[0].Value.err;
        MAPIFreeBuffer(values);
        return error;
    }
    *value = values;
    return S_OK;
}
}
