#pragma once

// MAPI buffers of the provider and the values built in them.
//
// A buffer from MAPIAllocateBuffer heads a chain: every MAPIAllocateMore of it is linked behind
// it, and MAPIFreeBuffer of the head frees the whole chain. Memory is zero-filled.

#include <cstdint>
#include <string>
#include <vector>

#include "outlook_sync/localstore/StoreDatabase.h"
#include "outlook_sync/mapi/MapiAbi.h"

namespace kvl::localstore {

// A stored property of an object: its tag (with the stored type) and value.
struct StoredProp {
    ULONG tag = 0;
    std::int64_t number = 0;
    std::string bytes;  // text (UTF-8) or binary
};
using PropBag = std::vector<StoredProp>;

const StoredProp* findProp(const PropBag& bag, ULONG propId);

// Memory of MAPIAllocateBuffer / MAPIAllocateMore that throws std::bad_alloc on failure.
void* allocateRoot(std::size_t size);
void* allocateMore(std::size_t size, void* root);

// Fills `out` with the value of `wanted` from the bag (allocations are parts of `root`): the stored
// value when the types agree (PT_UNSPECIFIED takes the stored type), a text in the other text type
// (UTF-8 bytes for PT_STRING8, UTF-16 for PT_UNICODE), or PT_ERROR / MAPI_E_NOT_FOUND. Answers
// whether a value was found.
bool fillValue(const PropBag& bag, ULONG wanted, SPropValue& out, void* root);

// A property array of the tags' values, allocated as one MAPI buffer; *errors tells whether some
// value is an error.
SPropValue* propertyArray(const PropBag& bag, const std::vector<ULONG>& tags, bool* errors);

char16_t* wideCopy(const std::string& utf8, void* root);
ENTRYID* entryIdCopy(const Bytes& id, void* root);

}  // namespace kvl::localstore
