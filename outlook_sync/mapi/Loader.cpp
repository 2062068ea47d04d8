#include "outlook_sync/mapi/Loader.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "logging/Strings.h"
#include "outlook_sync/app/SyncLog.h"
#include "outlook_sync/mapi/StubUtils.h"

namespace kvl::mapi {

namespace {

// The MAPIINIT_0 structure of MAPIInitialize.
struct MapiInit {
    ULONG ulVersion;
    ULONG ulFlags;
};

constexpr ULONG kLogonDefault =
    MAPI_UNICODE | MAPI_NO_MAIL | MAPI_USE_DEFAULT | MAPI_EXTENDED | MAPI_NEW_SESSION;
constexpr ULONG kLogonNamed = MAPI_UNICODE | MAPI_NO_MAIL | MAPI_EXTENDED | MAPI_NEW_SESSION;

// The OpenMsgStore flags tried in turn until the store opens.
constexpr ULONG kOpenStoreFlags[] = {
    MDB_NO_MAIL,
    0,
    MDB_NO_MAIL | MAPI_DEFERRED_ERRORS,
    MAPI_DEFERRED_ERRORS,
    MDB_NO_MAIL | MDB_WRITE,
    MDB_WRITE,
    MDB_NO_MAIL | MAPI_BEST_ACCESS,
    MAPI_BEST_ACCESS,
    0,
};

constexpr ULONG kMaxEntryIdBytes = 0x10000;

using RowSet = std::unique_ptr<SRowSet, void (*)(SRowSet*)>;

const SPropValue* columnOf(const SRow& row, ULONG index, ULONG tag) {
    return index < row.cValues && row.lpProps[index].ulPropTag == tag ? &row.lpProps[index]
                                                                      : nullptr;
}

}  // namespace

LoaderImpl::LoaderImpl(ItemChangedHandler onItemChanged)
    : onItemChanged_(std::move(onItemChanged)) {
    SYNC_INFO("Creating Loader");
    try {
        if (!initializeMapi())
            throw std::runtime_error("Couldn't initialize MAPI");
        std::vector<std::string> profileNames;
        session_ = logon(profileNames);
        if (!session_)
            throw std::runtime_error(
                fmt::format("Couldn't get session object ({} profiles)", profileNames.size()));
        std::vector<StoreRow> rows;
        if (!listStores(rows))
            throw std::runtime_error("Couldn't get a list of stores");
        SYNC_INFO("Found {} stores in MAPI profile:", rows.size());
        for (const StoreRow& row : rows)
            SYNC_INFO("- '{}'", row.name);
    } catch (...) {
        // Each later attempt initialises MAPI anew: this one leaves nothing behind.
        session_.reset();
        if (mapiInitialized_)
            deinitializeMapi();
        throw;
    }
}

LoaderImpl::~LoaderImpl() {
    SYNC_INFO("Destroying Loader");
    session_.reset();
    if (mapiInitialized_)
        deinitializeMapi();
}

bool LoaderImpl::initializeMapi() {
    SYNC_INFO("Initializing MAPI");
    for (const std::string& path : mapistub::getMailClientDllPath())
        SYNC_INFO("Existing MAPI path: {}", path);
    MapiInit init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
    if (const HRESULT hr = mapistub::MAPIInitialize(&init); FAILED(hr)) {
        SYNC_ERROR("MAPIInitialize() failed with error {}", hr);
        return false;
    }
    mapiInitialized_ = true;
    return true;
}

void LoaderImpl::deinitializeMapi() {
    SYNC_INFO("Deinitializing MAPI");
    mapistub::MAPIUninitialize();
    mapiInitialized_ = false;
}

std::vector<std::string> LoaderImpl::getExistingProfileNames() {
    std::vector<std::string> names;
    Ref<IProfAdmin> admin;
    if (const HRESULT hr = mapistub::MAPIAdminProfiles(0, admin.out()); FAILED(hr) || !admin) {
        SYNC_ERROR("MAPIAdminProfiles() failed with HRESULT {:#x}",
                   static_cast<ULONG>(FAILED(hr) ? hr : E_FAIL));
        return names;
    }
    Ref<IMAPITable> table;
    if (const HRESULT hr = admin->GetProfileTable(0, table.out()); FAILED(hr) || !table) {
        SYNC_ERROR("GetProfileTable() failed with HRESULT {:#x}",
                   static_cast<ULONG>(FAILED(hr) ? hr : E_FAIL));
        return names;
    }
    const TagArray columns{PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE};
    table->SetColumns(columns.get(), TBL_BATCH);
    table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    forEachRow(table.get(), 50, [&](const SRow& row) {
        const SPropValue* name = columnOf(row, 0, PR_DISPLAY_NAME_A);
        if (!name || !name->Value.lpszA || !*name->Value.lpszA)
            return;
        const SPropValue* isDefault = columnOf(row, 1, PR_DEFAULT_PROFILE);
        if (isDefault && isDefault->Value.b != 0)
            names.emplace(names.begin(), name->Value.lpszA);
        else
            names.emplace_back(name->Value.lpszA);
    });
    return names;
}

Ref<IMAPISession> LoaderImpl::logon(std::vector<std::string>& profileNames) {
    struct Attempt {
        std::string profile;
        ULONG flags;
    };
    std::vector<Attempt> attempts{{"", kLogonDefault}};
    profileNames = getExistingProfileNames();
    if (!profileNames.empty())
        attempts.push_back({profileNames.front(), kLogonNamed});
    SYNC_INFO("Found {} profiles", profileNames.size());
    for (const std::string& name : profileNames)
        SYNC_INFO("- '{}'", name);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const Attempt& attempt = attempts[i];
        SYNC_INFO("Attempt {}: Logging in with profile '{}', flags {:#x}", i, attempt.profile,
                  attempt.flags);
        const std::u16string name = ext::to_wide(attempt.profile);
        Ref<IMAPISession> session;
        const HRESULT hr = mapistub::MAPILogonEx(0, name.empty() ? nullptr : name.c_str(), nullptr,
                                                 attempt.flags, session.out());
        if (SUCCEEDED(hr) && session)
            return session;
        SYNC_ERROR("MAPILogonEx() failed with error {}", hr);
    }
    return {};
}

bool LoaderImpl::queryRowsInternal(std::vector<StoreRow>& rows) {
    if (!session_)
        return false;
    Ref<IMAPITable> table;
    if (const HRESULT hr = session_->GetMsgStoresTable(0, table.out()); FAILED(hr) || !table) {
        SYNC_ERROR("GetMsgStoresTable() failed with HRESULT {:#x}",
                   static_cast<ULONG>(FAILED(hr) ? hr : E_FAIL));
        return false;
    }
    const TagArray columns{PR_ENTRYID, PR_DISPLAY_NAME_W, PR_DISPLAY_NAME_A};
    if (const HRESULT hr = table->SetColumns(columns.get(), TBL_BATCH); FAILED(hr))
        SYNC_WARN("SetColumns() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
    if (const HRESULT hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr); FAILED(hr)) {
        SYNC_ERROR("SeekRow() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return false;
    }
    std::vector<StoreRow> read;
    const HRESULT hr = forEachRow(table.get(), 100, [&](const SRow& row) {
        const SPropValue* id = columnOf(row, 0, PR_ENTRYID);
        const SPropValue* wide = columnOf(row, 1, PR_DISPLAY_NAME_W);
        const SPropValue* narrow = columnOf(row, 2, PR_DISPLAY_NAME_A);
        if (!id || (!wide && !narrow))
            return;
        read.push_back({entryIdText(id->Value.bin.lpb, id->Value.bin.cb),
                        wide ? ext::to_utf8(wide->Value.lpszW)
                             : std::string(narrow->Value.lpszA ? narrow->Value.lpszA : "")});
    });
    if (FAILED(hr)) {
        SYNC_ERROR("QueryRows() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return false;
    }
    rows.insert(rows.end(), read.begin(), read.end());
    return true;
}

Ref<IMsgStore> LoaderImpl::openStore(const EntryId& entryId, const std::string& name) {
    for (std::size_t attempt = 0; attempt < std::size(kOpenStoreFlags); ++attempt) {
        const ULONG flags = kOpenStoreFlags[attempt];
        SYNC_INFO("Attempt #{}: Opening message store '{}' with flags {}", attempt, name, flags);
        Ref<IMsgStore> store;
        const HRESULT hr = session_->OpenMsgStore(0, static_cast<ULONG>(entryId.size()),
                                                  reinterpret_cast<const ENTRYID*>(entryId.data()),
                                                  nullptr, flags, store.out());
        if (SUCCEEDED(hr) && store)
            return store;
        SYNC_ERROR("OpenMsgStore() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        MAPIERROR* raw = nullptr;
        if (SUCCEEDED(session_->GetLastError(hr, MAPI_UNICODE, &raw)) && raw) {
            const MapiBuffer<MAPIERROR> error(raw);
            SYNC_INFO("Getting extended error information");
            SYNC_ERROR("Extended info: '{}' in '{}'", ext::to_utf8(error->lpszError),
                       ext::to_utf8(error->lpszComponent));
        }
    }
    return {};
}

std::vector<std::shared_ptr<Store>> LoaderImpl::getStores() {
    SYNC_INFO("Opening stores");
    std::vector<std::shared_ptr<Store>> stores;
    if (!session_)
        return stores;
    Ref<IMAPITable> table;
    if (const HRESULT hr = session_->GetMsgStoresTable(0, table.out()); FAILED(hr) || !table) {
        SYNC_ERROR("GetMsgStoresTable() failed with HRESULT {:#x}",
                   static_cast<ULONG>(FAILED(hr) ? hr : E_FAIL));
        return stores;
    }
    const TagArray columns{PR_ENTRYID, PR_DISPLAY_NAME_W, PR_DISPLAY_NAME_A, PR_DEFAULT_STORE};
    SRowSet* raw = nullptr;
    const HRESULT hr =
        mapistub::HrQueryAllRows(table.get(), columns.get(), nullptr, nullptr, 0, &raw);
    const RowSet rows(raw, mapistub::FreeProws);
    if (FAILED(hr) || !rows || rows->cRows == 0) {
        SYNC_ERROR("HrQueryAllRows() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return stores;
    }
    std::vector<std::pair<Ref<IMsgStore>, std::string>> opened;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        const SPropValue* id = columnOf(row, 0, PR_ENTRYID);
        const SPropValue* wide = columnOf(row, 1, PR_DISPLAY_NAME_W);
        const SPropValue* narrow = columnOf(row, 2, PR_DISPLAY_NAME_A);
        const SPropValue* isDefault = columnOf(row, 3, PR_DEFAULT_STORE);
        std::string name = "<NULL>";
        if (wide && wide->Value.lpszW && *wide->Value.lpszW)
            name = ext::to_utf8(wide->Value.lpszW);
        else if (narrow && narrow->Value.lpszA)
            name = narrow->Value.lpszA;
        if (!id)
            continue;
        if (id->Value.bin.cb >= kMaxEntryIdBytes) {
            SYNC_WARN("Entry ID is too long, skipping");
            continue;
        }
        const EntryId entryId(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        Ref<IMsgStore> store = openStore(entryId, name);
        if (!store)
            continue;
        if (isDefault && isDefault->Value.b != 0)
            opened.emplace(opened.begin(), std::move(store), std::move(name));
        else
            opened.emplace_back(std::move(store), std::move(name));
    }
    for (auto& [store, name] : opened)
        stores.push_back(std::make_shared<StoreImpl>(std::move(store), name, onItemChanged_));
    return stores;
}

std::unique_ptr<Loader> createLoader(ItemChangedHandler onItemChanged) {
    return std::make_unique<LoaderImpl>(std::move(onItemChanged));
}

}  // namespace kvl::mapi
