#pragma once

// Small helpers of the MAPI side: counted references, entry ids as text, opening entries and
// reading single properties. Every MAPI call goes through the forwarding entries of StubUtils.h.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "outlook_sync/mapi/MapiAbi.h"

namespace kvl::mapi {

// One counted reference to a MAPI object, released when replaced or destroyed.
template <class T>
class Ref {
  public:
    Ref() = default;
    explicit Ref(T* object) : object_(object) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    void reset() {
        if (T* object = std::exchange(object_, nullptr))
            object->Release();
    }
    // The place for an out parameter; the reference held so far is released first.
    T** out() {
        reset();
        return &object_;
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

using EntryId = std::vector<BYTE>;

// Two upper-case hexadecimal digits per byte.
std::string entryIdText(const BYTE* bytes, std::size_t size);
inline std::string entryIdText(const EntryId& id) {
    return entryIdText(id.data(), id.size());
}
// The bytes of a text read two characters at a time: a trailing odd character is ignored and each
// character gives its hexadecimal digit value without validation (letters of either case).
EntryId entryIdBytes(const std::string& text);

// A MAPI buffer, freed with MAPIFreeBuffer.
struct MapiBufferFree {
    void operator()(void* buffer) const;
};
template <class T>
using MapiBuffer = std::unique_ptr<T, MapiBufferFree>;

// The object of an entry id in the store (opened with MAPI_DEFERRED_ERRORS), or null.
Ref<IUnknown> callOpenEntry(IMsgStore* store, const EntryId& entryId);

// The object as the interface iid, or null (logged).
void* queryInterface(IUnknown* object, const IID& iid);

// The folder of an entry id in the store, or null.
Ref<IMAPIFolder> safe_cast(IMsgStore* store, const EntryId& entryId);

// The object's PR_ENTRYID as text; empty when it has none.
std::string getEntryId(IMAPIProp* object);

// A text property of the object (the 8-bit or the UTF-16 form of the tag's property id) as UTF-8.
std::optional<std::string> getStringProperty(IMAPIProp* object, ULONG tag);

// A property tag array of its own.
class TagArray {
  public:
    TagArray(std::initializer_list<ULONG> tags) : data_(1 + tags.size()) {
        data_[0] = static_cast<ULONG>(tags.size());
        std::copy(tags.begin(), tags.end(), data_.begin() + 1);
    }
    explicit TagArray(const std::vector<ULONG>& tags) : data_(1 + tags.size()) {
        data_[0] = static_cast<ULONG>(tags.size());
        std::copy(tags.begin(), tags.end(), data_.begin() + 1);
    }
    const SPropTagArray* get() const {
        return reinterpret_cast<const SPropTagArray*>(data_.data());
    }

  private:
    std::vector<ULONG> data_;
};

// Tables are read page by page up to this many rows; the rest of a larger table is left out.
constexpr std::size_t kMaxTableRows = 100000;

// Reads the table from its cursor with QueryRows of pageSize rows until it gives no more rows (or
// kMaxTableRows were read: logged), handing each row to perRow. S_OK, or the result of the failing
// QueryRows (MAPI_E_CALL_FAILED when it gave no row set).
HRESULT forEachRow(IMAPITable* table, LONG pageSize,
                   const std::function<void(const SRow&)>& perRow);

// FILETIME ticks of the current moment.
std::uint64_t fileTimeNow();

}  // namespace kvl::mapi
