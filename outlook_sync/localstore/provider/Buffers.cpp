#include "outlook_sync/localstore/provider/Buffers.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "logging/Strings.h"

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

namespace {

// The parts of one property array: taken from one block reserved ahead, or allocated one by one
// once that is used up.
class Parts {
  public:
    explicit Parts(void* root) : root_(root) {}
    void reserve(std::size_t size) {
        if (size > 0) {
            next_ = static_cast<char*>(allocateMore(size, root_));
            end_ = next_ + size;
        }
    }
    void* take(std::size_t size) {
        const std::size_t rounded = (size + 7) & ~std::size_t{7};
        if (next_ && static_cast<std::size_t>(end_ - next_) >= rounded) {
            void* out = next_;
            next_ += rounded;
            return out;
        }
        return allocateMore(size, root_);
    }

  private:
    void* root_;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

// What the value of `wanted` takes beside the property array (an upper bound for texts).
std::size_t partSize(const PropBag& bag, ULONG wanted) {
    const StoredProp* p = findProp(bag, PROP_ID(wanted));
    if (!p)
        return 0;
    ULONG type = PROP_TYPE(wanted);
    if (type == PT_UNSPECIFIED)
        type = PROP_TYPE(p->tag);
    std::size_t size = 0;
    if (type == PT_UNICODE)
        size = (p->bytes.size() + 1) *
               sizeof(char16_t);  // UTF-16 never has more units than UTF-8 bytes
    else if (type == PT_STRING8 || type == PT_BINARY)
        size = p->bytes.size() + 1;
    return (size + 7) & ~std::size_t{7};
}

bool fillInto(const PropBag& bag, ULONG wanted, SPropValue& out, Parts& parts) {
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
        case PT_UNICODE: {
            const std::u16string wide = ext::to_wide(p->bytes);
            auto* text = static_cast<char16_t*>(parts.take((wide.size() + 1) * sizeof(char16_t)));
            std::memcpy(text, wide.data(), wide.size() * sizeof(char16_t));
            text[wide.size()] = 0;
            out.Value.lpszW = text;
            break;
        }
        case PT_STRING8: {
            auto* text = static_cast<char*>(parts.take(p->bytes.size() + 1));
            std::memcpy(text, p->bytes.data(), p->bytes.size());
            text[p->bytes.size()] = 0;
            out.Value.lpszA = text;
            break;
        }
        case PT_BINARY: {
            auto* data = static_cast<BYTE*>(parts.take(p->bytes.size() + 1));
            std::memcpy(data, p->bytes.data(), p->bytes.size());
            out.Value.bin.cb = static_cast<ULONG>(p->bytes.size());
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

}  // namespace

bool fillValue(const PropBag& bag, ULONG wanted, SPropValue& out, void* root) {
    Parts parts(root);
    return fillInto(bag, wanted, out, parts);
}

SPropValue* propertyArray(const PropBag& bag, const std::vector<ULONG>& tags, bool* errors) {
    auto* values = static_cast<SPropValue*>(
        allocateRoot(sizeof(SPropValue) * (tags.empty() ? 1 : tags.size())));
    *errors = false;
    try {
        // One block for every text and byte string of the row.
        std::size_t total = 0;
        for (ULONG tag : tags)
            total += partSize(bag, tag);
        Parts parts(values);
        parts.reserve(total);
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (!fillInto(bag, tags[i], values[i], parts))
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
