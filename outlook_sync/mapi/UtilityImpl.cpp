#include "outlook_sync/mapi/UtilityImpl.h"

#include <algorithm>
#include <chrono>

#include "logging/Strings.h"
#include "outlook_sync/app/SyncLog.h"
#include "outlook_sync/mapi/StubUtils.h"

namespace kvl::mapi {

namespace {

// FILETIME ticks of 1970-01-01 00:00 UTC.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;

int hexDigit(char c) {
    const int value = hexDigitValue(c);
    // Not a digit: not checked, as the ids come from this program's own texts.
    return value >= 0 ? value : (c & 0xF);
}

}  // namespace

std::string entryIdText(const BYTE* bytes, std::size_t size) {
    return toUpper(hexText(bytes, size));
}

EntryId entryIdBytes(const std::string& text) {
    EntryId bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<BYTE>((hexDigit(text[i]) << 4) | hexDigit(text[i + 1])));
    return bytes;
}

void MapiBufferFree::operator()(void* buffer) const {
    if (buffer)
        mapistub::MAPIFreeBuffer(buffer);
}

Ref<IUnknown> callOpenEntry(IMsgStore* store, const EntryId& entryId) {
    if (!store)
        return {};
    SYNC_DEBUG("Calling OpenEntry on IMsgStore with flags={:#x}", MAPI_DEFERRED_ERRORS);
    ULONG type = 0;
    Ref<IUnknown> object;
    const HRESULT hr = store->OpenEntry(static_cast<ULONG>(entryId.size()),
                                        reinterpret_cast<const ENTRYID*>(entryId.data()), nullptr,
                                        MAPI_DEFERRED_ERRORS, &type, object.out());
    if (FAILED(hr)) {
        SYNC_DEBUG("OpenEntry() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return {};
    }
    SYNC_DEBUG("Got object of type {:08x}", type);
    return object;
}

void* queryInterface(IUnknown* object, const IID& iid) {
    void* wanted = nullptr;
    if (const HRESULT hr = object->QueryInterface(iid, &wanted); FAILED(hr)) {
        SYNC_CRITICAL("QueryInterface() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return nullptr;
    }
    return wanted;
}

Ref<IMAPIFolder> safe_cast(IMsgStore* store, const EntryId& entryId) {
    const Ref<IUnknown> object = callOpenEntry(store, entryId);
    if (!object)
        return {};
    return Ref<IMAPIFolder>(
        static_cast<IMAPIFolder*>(queryInterface(object.get(), IID_IMAPIFolder)));
}

std::string getEntryId(IMAPIProp* object) {
    const ULONG tagData[2] = {1, PR_ENTRYID};
    ULONG count = 0;
    SPropValue* raw = nullptr;
    const HRESULT hr =
        object->GetProps(reinterpret_cast<const SPropTagArray*>(tagData), 0, &count, &raw);
    const MapiBuffer<SPropValue> values(raw);
    if (FAILED(hr) || !values || count == 0) {
        SYNC_DEBUG("GetProps() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return {};
    }
    if (values.get()[0].ulPropTag != PR_ENTRYID) {
        SYNC_DEBUG("No EntryID");
        return {};
    }
    const SBinary& bin = values.get()[0].Value.bin;
    return entryIdText(bin.lpb, bin.cb);
}

std::optional<std::string> getStringProperty(IMAPIProp* object, ULONG tag) {
    const ULONG narrow = CHANGE_PROP_TYPE(tag, PT_STRING8);
    const ULONG wide = CHANGE_PROP_TYPE(tag, PT_UNICODE);
    const ULONG tagData[3] = {2, narrow, wide};
    ULONG count = 0;
    SPropValue* raw = nullptr;
    const HRESULT hr = object->GetProps(reinterpret_cast<const SPropTagArray*>(tagData),
                                        MAPI_UNICODE, &count, &raw);
    const MapiBuffer<SPropValue> values(raw);
    if (FAILED(hr) || !values || count == 0) {
        SYNC_DEBUG("GetProps() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return std::nullopt;
    }
    const char* narrowText = nullptr;
    const char16_t* wideText = nullptr;
    for (ULONG i = 0; i < count; ++i) {
        const SPropValue& value = values.get()[i];
        if (value.ulPropTag == narrow && value.Value.lpszA)
            narrowText = value.Value.lpszA;
        else if (value.ulPropTag == wide && value.Value.lpszW)
            wideText = value.Value.lpszW;
    }
    if (wideText)
        return ext::to_utf8(wideText);
    if (narrowText)
        return std::string(narrowText);
    SYNC_DEBUG("No property value");
    return std::nullopt;
}

HRESULT forEachRow(IMAPITable* table, LONG pageSize,
                   const std::function<void(const SRow&)>& perRow) {
    std::size_t read = 0;
    while (read < kMaxTableRows) {
        const auto want = static_cast<LONG>(
            std::min<std::size_t>(static_cast<std::size_t>(pageSize), kMaxTableRows - read));
        SRowSet* raw = nullptr;
        const HRESULT hr = table->QueryRows(want, 0, &raw);
        if (FAILED(hr) || !raw) {
            if (raw)
                mapistub::FreeProws(raw);
            return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
        }
        const std::unique_ptr<SRowSet, void (*)(SRowSet*)> rows(raw, mapistub::FreeProws);
        if (rows->cRows == 0)
            return S_OK;
        for (ULONG i = 0; i < rows->cRows; ++i)
            perRow(rows->aRow[i]);
        read += rows->cRows;
    }
    SYNC_WARN("Read {} rows: the rest of the table is left out", read);
    return S_OK;
}

std::uint64_t fileTimeNow() {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return kUnixEpochTicks + static_cast<std::uint64_t>(sinceEpoch.count() / 100);
}

}  // namespace kvl::mapi
