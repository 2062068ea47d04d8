#include "outlook_sync/localstore/provider/Buffers.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/Strings.h"

namespace kvl::localstore {

namespace {

// Every block starts with this header; the data follows at a 16-byte boundary.
struct alignas(16) BlockHeader {
    BlockHeader* next;
};

BlockHeader* headerOf(void* data) {
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(data) - sizeof(BlockHeader));
}

BlockHeader* newBlock(std::size_t size) {
    void* block = std::calloc(1, sizeof(BlockHeader) + size);
    if (!block)
        return nullptr;
    return static_cast<BlockHeader*>(block);
}

}  // namespace

void* allocateRoot(std::size_t size) {
    BlockHeader* block = newBlock(size);
    if (!block)
        throw std::bad_alloc();
    return block + 1;
}

void* allocateMore(std::size_t size, void* root) {
    BlockHeader* block = newBlock(size);
    if (!block)
        throw std::bad_alloc();
    BlockHeader* parent = headerOf(root);
    block->next = parent->next;
    parent->next = block;
    return block + 1;
}

const StoredProp* findProp(const PropBag& bag, ULONG propId) {
    for (const StoredProp& p : bag)
        if (PROP_ID(p.tag) == propId)
            return &p;
    return nullptr;
}

char16_t* wideCopy(const std::string& utf8, void* root) {
    const std::u16string wide = ext::to_wide(utf8);
    auto* out = static_cast<char16_t*>(allocateMore((wide.size() + 1) * sizeof(char16_t), root));
    std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
    return out;
}

ENTRYID* entryIdCopy(const Bytes& id, void* root) {
    auto* out = static_cast<BYTE*>(allocateMore(id.empty() ? 1 : id.size(), root));
    if (!id.empty())
        std::memcpy(out, id.data(), id.size());
    return reinterpret_cast<ENTRYID*>(out);
}

bool fillValue(const PropBag& bag, ULONG wanted, SPropValue& out, void* root) {
    const StoredProp* p = findProp(bag, PROP_ID(wanted));
    ULONG type = PROP_TYPE(wanted);
    const ULONG stored = p ? PROP_TYPE(p->tag) : PT_ERROR;
    if (p && type == PT_UNSPECIFIED)
        type = stored;
    const bool texts = (type == PT_UNICODE || type == PT_STRING8) &&
                       (stored == PT_UNICODE || stored == PT_STRING8);
    if (!p || (type != stored && !texts)) {
        out.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(wanted));
        out.Value.err = MAPI_E_NOT_FOUND;
        return false;
    }
    out.ulPropTag = PROP_TAG(type, PROP_ID(wanted));
    switch (type) {
        case PT_LONG:
            out.Value.l = static_cast<LONG>(p->number);
            break;
        case PT_BOOLEAN:
            out.Value.b = p->number != 0;
            break;
        case PT_I8:
            out.Value.li = p->number;
            break;
        case PT_SYSTIME:
            out.Value.ft = fileTimeOf(static_cast<std::uint64_t>(p->number));
            break;
        case PT_UNICODE:
            out.Value.lpszW = wideCopy(p->bytes, root);
            break;
        case PT_STRING8: {
            auto* text = static_cast<char*>(allocateMore(p->bytes.size() + 1, root));
            std::memcpy(text, p->bytes.data(), p->bytes.size());
            out.Value.lpszA = text;
            break;
        }
        case PT_BINARY: {
            out.Value.bin.cb = static_cast<ULONG>(p->bytes.size());
            auto* data =
                static_cast<BYTE*>(allocateMore(p->bytes.empty() ? 1 : p->bytes.size(), root));
            std::memcpy(data, p->bytes.data(), p->bytes.size());
            out.Value.bin.lpb = data;
            break;
        }
        default:
            out.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(wanted));
            out.Value.err = MAPI_E_NOT_FOUND;
            return false;
    }
    return true;
}

SPropValue* propertyArray(const PropBag& bag, const std::vector<ULONG>& tags, bool* errors) {
    auto* values = static_cast<SPropValue*>(
        allocateRoot(sizeof(SPropValue) * (tags.empty() ? 1 : tags.size())));
    *errors = false;
    try {
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (!fillValue(bag, tags[i], values[i], values))
                *errors = true;
    } catch (...) {
        MAPIFreeBuffer(values);
        throw;
    }
    return values;
}

}  // namespace kvl::localstore

using kvl::localstore::BlockHeader;

extern "C" {

SCODE MAPIAllocateBuffer(ULONG size, void** buffer) {
    if (!buffer)
        return MAPI_E_INVALID_PARAMETER;
    BlockHeader* block = kvl::localstore::newBlock(size);
    *buffer = block ? block + 1 : nullptr;
    return block ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer) {
    if (!buffer || !parent)
        return MAPI_E_INVALID_PARAMETER;
    BlockHeader* block = kvl::localstore::newBlock(size);
    *buffer = nullptr;
    if (!block)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    BlockHeader* head = kvl::localstore::headerOf(parent);
    block->next = head->next;
    head->next = block;
    *buffer = block + 1;
    return S_OK;
}

ULONG MAPIFreeBuffer(void* buffer) {
    if (!buffer)
        return 0;
    BlockHeader* block = kvl::localstore::headerOf(buffer);
    while (block) {
        BlockHeader* next = block->next;
        std::free(block);
        block = next;
    }
    return 0;
}

void FreeProws(SRowSet* rows) {
    if (!rows)
        return;
    for (ULONG i = 0; i < rows->cRows; ++i)
        MAPIFreeBuffer(rows->aRow[i].lpProps);
    MAPIFreeBuffer(rows);
}
}
