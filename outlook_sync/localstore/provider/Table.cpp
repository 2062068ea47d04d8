#include <cstring>
#include <new>

#include "outlook_sync/localstore/provider/ProviderObjects.h"

namespace kvl::localstore {

namespace {

// Restrictions come from the caller: their depth is bounded before they are walked.
constexpr int kMaxRestrictionDepth = 64;

HRESULT validate(const SRestriction* r, int depth) {
    if (!r || depth > kMaxRestrictionDepth)
        return MAPI_E_INVALID_PARAMETER;
    switch (r->rt) {
        case RES_AND:
        case RES_OR:
            if (r->res.resAnd.cRes > 0 && !r->res.resAnd.lpRes)
                return MAPI_E_INVALID_PARAMETER;
            for (ULONG i = 0; i < r->res.resAnd.cRes; ++i)
                if (const HRESULT hr = validate(&r->res.resAnd.lpRes[i], depth + 1); FAILED(hr))
                    return hr;
            return S_OK;
        case RES_NOT:
            return validate(r->res.resNot.lpRes, depth + 1);
        case RES_EXIST:
            return S_OK;
        case RES_PROPERTY:
            if (!r->res.resProperty.lpProp)
                return MAPI_E_INVALID_PARAMETER;
            if (r->res.resProperty.relop != RELOP_GT ||
                PROP_TYPE(r->res.resProperty.ulPropTag) != PT_SYSTIME ||
                PROP_TYPE(r->res.resProperty.lpProp->ulPropTag) != PT_SYSTIME)
                return MAPI_E_TOO_COMPLEX;
            return S_OK;
        default:
            return MAPI_E_TOO_COMPLEX;
    }
}

bool matches(const SRestriction& r, const PropBag& row) {
    switch (r.rt) {
        case RES_AND:
            for (ULONG i = 0; i < r.res.resAnd.cRes; ++i)
                if (!matches(r.res.resAnd.lpRes[i], row))
                    return false;
            return true;
        case RES_OR:
            for (ULONG i = 0; i < r.res.resOr.cRes; ++i)
                if (matches(r.res.resOr.lpRes[i], row))
                    return true;
            return false;
        case RES_NOT:
            return !matches(*r.res.resNot.lpRes, row);
        case RES_EXIST:
            return findProp(row, PROP_ID(r.res.resExist.ulPropTag)) != nullptr;
        case RES_PROPERTY: {
            const StoredProp* p = findProp(row, PROP_ID(r.res.resProperty.ulPropTag));
            if (!p || PROP_TYPE(p->tag) != PT_SYSTIME)
                return false;
            return static_cast<std::uint64_t>(p->number) >
                   fileTimeValue(r.res.resProperty.lpProp->Value.ft);
        }
        default:
            return false;
    }
}

}  // namespace

Table::Table(std::vector<PropBag> rows, std::vector<ULONG> columns, std::uint32_t pageSize)
    : all_(std::move(rows)), columns_(std::move(columns)), pageSize_(pageSize) {
    visible_.reserve(all_.size());
    for (const PropBag& row : all_)
        visible_.push_back(&row);
}

void* Table::interfaceFor(const IID& iid) {
    if (iid == IID_IUnknown || iid == IID_IMAPITable)
        return static_cast<IMAPITable*>(this);
    return nullptr;
}

HRESULT Table::SetColumns(const SPropTagArray* tags, ULONG) {
    if (!tags)
        return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(mutex_);
    columns_.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    return S_OK;
}

HRESULT Table::Restrict(const SRestriction* restriction, ULONG) {
    if (restriction)
        if (const HRESULT hr = validate(restriction, 0); FAILED(hr))
            return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    visible_.clear();
    for (const PropBag& row : all_)
        if (!restriction || matches(*restriction, row))
            visible_.push_back(&row);
    cursor_ = 0;
    return S_OK;
}

HRESULT Table::SeekRow(BOOKMARK origin, LONG rowCount, LONG* rowsSought) {
    std::lock_guard<std::mutex> lock(mutex_);
    long long base = 0;
    if (origin == BOOKMARK_CURRENT)
        base = static_cast<long long>(cursor_);
    else if (origin == BOOKMARK_END)
        base = static_cast<long long>(visible_.size());
    else if (origin != BOOKMARK_BEGINNING)
        return MAPI_E_INVALID_PARAMETER;
    long long target = base + rowCount;
    if (target < 0)
        target = 0;
    if (target > static_cast<long long>(visible_.size()))
        target = static_cast<long long>(visible_.size());
    if (rowsSought)
        *rowsSought = static_cast<LONG>(target - base);
    cursor_ = static_cast<std::size_t>(target);
    return S_OK;
}

HRESULT Table::QueryRows(LONG rowCount, ULONG, SRowSet** rows) {
    if (!rows || rowCount < 0)
        return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(rowCount), visible_.size() - cursor_);
    if (pageSize_ > 0)
        n = std::min<std::size_t>(n, pageSize_);
    SRowSet* set = nullptr;
    try {
        set = static_cast<SRowSet*>(allocateRoot(CbNewSRowSet(n == 0 ? 1 : n)));
        for (std::size_t i = 0; i < n; ++i) {
            bool errors = false;
            SRow& row = set->aRow[i];
            row.lpProps = propertyArray(*visible_[cursor_ + i], columns_, &errors);
            row.cValues = static_cast<ULONG>(columns_.size());
            set->cRows = static_cast<ULONG>(i + 1);
        }
    } catch (const std::bad_alloc&) {
        FreeProws(set);
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    cursor_ += n;
    *rows = set;
    return S_OK;
}

}  // namespace kvl::localstore
