#include "outlook_sync/mapi/Store.h"

#include <exception>
#include <stdexcept>

#include "outlook_sync/app/SyncLog.h"
#include "outlook_sync/mapi/StubUtils.h"

namespace kvl::mapi {

namespace {

constexpr ULONG kAdviseMask =
    fnevObjectCreated | fnevObjectDeleted | fnevObjectModified | fnevObjectMoved;

}  // namespace

// ---- StoreAdviseSink

HRESULT StoreAdviseSink::QueryInterface(const IID& iid, void** out) {
    if (!out)
        return E_INVALIDARG;
    if (iid == IID_IMAPIAdviseSink || iid == IID_IUnknown) {
        AddRef();
        *out = static_cast<IMAPIAdviseSink*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG StoreAdviseSink::AddRef() {
    return ++count_;
}

ULONG StoreAdviseSink::Release() {
    const ULONG left = --count_;
    if (left == 0)
        delete this;
    return left;
}

ULONG StoreAdviseSink::OnNotify(ULONG count, NOTIFICATION* notifications) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_)
        callback_(count, notifications);
    return 0;
}

void StoreAdviseSink::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
}

// ---- StoreImpl

StoreImpl::StoreImpl(Ref<IMsgStore> store, std::string name, ItemChangedHandler onItemChanged)
    : store_(std::move(store)), name_(std::move(name)), onItemChanged_(std::move(onItemChanged)) {
    if (!store_)
        throw std::runtime_error("Null store");
    entryId_ = kvl::mapi::getEntryId(store_.get());
    initializeAdviseSink();
}

StoreImpl::~StoreImpl() {
    if (sink_) {
        if (const HRESULT hr = store_->Unadvise(connection_); FAILED(hr))
            SYNC_WARN("Unadvise() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        // Should the provider still hold the sink, it finds nothing of this store behind it.
        sink_->detach();
    }
    sink_.reset();
    store_.reset();
}

void StoreImpl::initializeAdviseSink() {
    SYNC_INFO("Initializing AdviseSink");
    auto* sink = new StoreAdviseSink([this](ULONG count, NOTIFICATION* notifications) {
        return onNotification(count, notifications);
    });
    sink->AddRef();
    sink_ = Ref<StoreAdviseSink>(sink);
    if (const HRESULT hr = store_->Advise(0, nullptr, kAdviseMask, sink, &connection_);
        FAILED(hr)) {
        SYNC_ERROR("Advise() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        sink_.reset();
    }
}

ULONG StoreImpl::onNotification(ULONG count, NOTIFICATION* notifications) {
    // Each notification stands alone: one that cannot be read skips only itself.
    for (ULONG i = 0; i < count; ++i) {
        try {
            onOneNotification(notifications[i]);
        } catch (const std::exception& e) {
            SYNC_ERROR("Couldn't handle a notification: {}", e.what());
        }
    }
    return 0;
}

void StoreImpl::onOneNotification(const NOTIFICATION& notification) {
    const ULONG type = notification.ulEventType;
    if (type != fnevObjectCreated && type != fnevObjectDeleted && type != fnevObjectModified &&
        type != fnevObjectMoved && type != fnevObjectCopied)
        return;
    const OBJECT_NOTIFICATION& object = notification.info.obj;
    if (object.ulObjType != MAPI_MESSAGE)
        return;
    const auto* idBytes = reinterpret_cast<const BYTE*>(object.lpEntryID);
    const std::string notifiedId = idBytes ? entryIdText(idBytes, object.cbEntryID) : std::string();
    if (type == fnevObjectDeleted) {
        // The item is gone: there is nothing to open, its id is all there is to pass on.
        if (!notifiedId.empty())
            onItemChanged_(entryId_, notifiedId, OtherItem, ItemDeleted);
        return;
    }
    ULONG objectType = 0;
    Ref<IUnknown> opened;
    if (const HRESULT hr = store_->OpenEntry(object.cbEntryID, object.lpEntryID, nullptr, 0,
                                             &objectType, opened.out());
        FAILED(hr) || !opened) {
        SYNC_WARN("OpenEntry() failed with HRESULT {:#x} for '{}'",
                  static_cast<ULONG>(FAILED(hr) ? hr : E_FAIL), notifiedId);
        return;
    }
    const Ref<IMessage> message(static_cast<IMessage*>(queryInterface(opened.get(), IID_IMessage)));
    if (!message)
        return;
    std::string itemId = kvl::mapi::getEntryId(message.get());
    if (itemId.empty())
        itemId = notifiedId;
    const std::optional<std::string> messageClass =
        getStringProperty(message.get(), PR_MESSAGE_CLASS_W);
    if (messageClass && *messageClass != "IPM.Appointment" && *messageClass != "IPM.Contact")
        return;
    const int kind =
        messageClass && *messageClass == "IPM.Appointment" ? AppointmentItem : OtherItem;
    const int event = type == fnevObjectCreated ? ItemCreated : ItemModified;
    onItemChanged_(entryId_, itemId, kind, event);
}

std::optional<std::string> StoreImpl::getProperty(int kind) {
    switch (kind) {
        case DisplayNameProperty:
            return getStringProperty(store_.get(), PR_DISPLAY_NAME_W);
        case EntryIdProperty:
            return getStringProperty(store_.get(), PR_ENTRYID);
        default:
            return std::nullopt;
    }
}

Folder StoreImpl::openDefaultFolder(int kind) {
    ULONG tag = 0;
    if (kind == CalendarFolder)
        tag = PR_IPM_APPOINTMENT_ENTRYID;
    else if (kind == ContactsFolder)
        tag = PR_IPM_CONTACT_ENTRYID;
    else
        return Folder();
    const std::optional<EntryId> id = getSpecialFolderEntryId(tag);
    if (!id)
        return Folder();
    return Folder(safe_cast(store_.get(), *id));
}

Folder StoreImpl::openFolder(const std::string& entryIdText) {
    const EntryId id = entryIdBytes(entryIdText);
    if (id.empty())
        return Folder();
    return Folder(safe_cast(store_.get(), id));
}

std::optional<EntryId> StoreImpl::getSpecialFolderEntryId(ULONG tag) {
    HRESULT last = S_OK;
    SPropValue* raw = nullptr;
    if (const Ref<IMAPIFolder> inbox = getInbox())
        last = mapistub::HrGetOneProp(inbox.get(), tag, &raw);
    if (!raw) {
        if (const Ref<IMAPIFolder> root = safe_cast(store_.get(), EntryId()))
            last = mapistub::HrGetOneProp(root.get(), tag, &raw);
    }
    const MapiBuffer<SPropValue> value(raw);
    std::optional<EntryId> id;
    if (value && PROP_TYPE(value->ulPropTag) == PT_BINARY && value->Value.bin.cb > 0 &&
        value->Value.bin.lpb)
        id = EntryId(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    if (last == MAPI_E_NOT_FOUND)
        SYNC_ERROR("Special folder not found");
    return id;
}

Ref<IMAPIFolder> StoreImpl::getInbox() {
    ULONG size = 0;
    ENTRYID* raw = nullptr;
    const HRESULT hr = store_->GetReceiveFolder(u"IPM.Note", MAPI_UNICODE, &size, &raw, nullptr);
    const MapiBuffer<ENTRYID> buffer(raw);
    if (FAILED(hr) || !buffer || size == 0)
        return {};
    const auto* bytes = reinterpret_cast<const BYTE*>(buffer.get());
    const EntryId id(bytes, bytes + size);
    SYNC_DEBUG("Begin callOpenEntry('{}')", entryIdText(id));
    Ref<IMAPIFolder> folder = safe_cast(store_.get(), id);
    SYNC_DEBUG("End callOpenEntry()");
    return folder;
}

}  // namespace kvl::mapi
