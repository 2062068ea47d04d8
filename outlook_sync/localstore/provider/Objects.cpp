#include <chrono>
#include <cstring>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "logging/Strings.h"
#include "outlook_sync/localstore/provider/ProviderObjects.h"

namespace kvl::localstore {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);

StoredProp binaryProp(ULONG tag, const Bytes& bytes) {
    return StoredProp{tag, 0, std::string(bytes.begin(), bytes.end())};
}
StoredProp textProp(ULONG tag, const std::string& text) {
    return StoredProp{tag, 0, text};
}
StoredProp numberProp(ULONG tag, std::int64_t n) {
    return StoredProp{tag, n, {}};
}

// A stored value of the props table, by its SQLite storage type.
StoredProp storedValue(const Statement& s, ULONG tag, int column) {
    StoredProp p{tag, 0, {}};
    if (s.type(column) == SQLITE_INTEGER) {
        p.number = s.integer(column);
    } else if (s.type(column) == SQLITE_BLOB) {
        int size = 0;
        const auto* data = static_cast<const char*>(s.blobData(column, &size));
        if (data)
            p.bytes.assign(data, static_cast<std::size_t>(size));
    } else {
        p.bytes = s.text(column);
    }
    return p;
}

HRESULT getProps(const PropBag& bag, const SPropTagArray* tags, ULONG* count, SPropValue** values) {
    if (!count || !values)
        return MAPI_E_INVALID_PARAMETER;
    *count = 0;
    *values = nullptr;
    std::vector<ULONG> wanted;
    if (tags)
        wanted.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    else
        for (const StoredProp& p : bag)
            wanted.push_back(p.tag);
    try {
        bool errors = false;
        *values = propertyArray(bag, wanted, &errors);
        *count = static_cast<ULONG>(wanted.size());
        return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

Bytes entryBytes(ULONG size, const ENTRYID* id) {
    if (size == 0 || !id)
        return {};
    const auto* data = reinterpret_cast<const std::uint8_t*>(id);
    return Bytes(data, data + size);
}

PropBag folderBag(const StoreInfo& store, std::int64_t id, const Bytes& entryId,
                  const std::string& name, const std::string& containerClass) {
    PropBag bag{binaryProp(PR_ENTRYID, entryId), textProp(PR_DISPLAY_NAME_W, name),
                textProp(PR_CONTAINER_CLASS_W, containerClass),
                numberProp(PR_OBJECT_TYPE, MAPI_FOLDER)};
    // The default folders are named where Outlook names them: on the root folder and the inbox.
    if (id == store.rootFolder || id == store.inboxFolder) {
        bag.push_back(binaryProp(PR_IPM_APPOINTMENT_ENTRYID, store.calendarEntryId));
        bag.push_back(binaryProp(PR_IPM_CONTACT_ENTRYID, store.contactsEntryId));
    }
    return bag;
}

// The items of a folder in creation order, each with its stored properties.
std::vector<PropBag> loadContents(Connection& c, std::int64_t folderId) {
    Statement s(c.db.handle(),
                "SELECT i.id, i.entry_id, i.message_class, p.tag, p.value FROM items i "
                "LEFT JOIN props p ON p.item_id = i.id WHERE i.folder_id = ? ORDER BY i.id");
    s.bind(1, folderId);
    std::vector<PropBag> rows;
    std::int64_t current = -1;
    while (s.step()) {
        const std::int64_t id = s.integer(0);
        if (id != current) {
            current = id;
            rows.push_back(PropBag{binaryProp(PR_ENTRYID, s.blob(1)),
                                   textProp(PR_MESSAGE_CLASS_W, s.text(2)),
                                   numberProp(PR_OBJECT_TYPE, MAPI_MESSAGE)});
        }
        if (!s.isNull(3))
            rows.back().push_back(storedValue(s, static_cast<ULONG>(s.integer(3)), 4));
    }
    return rows;
}

// A store of the profile: what its objects are told of it, and how it answers an open.
struct StoreRecord {
    std::shared_ptr<StoreInfo> info = std::make_shared<StoreInfo>();
    // The open flags it accepts, as decimal numbers separated by commas; any flags when missing.
    std::optional<std::string> acceptedFlags;
    std::string errorText;
    std::string errorComponent;
};

// The profile's store with the entry id; nothing when it has none.
std::optional<StoreRecord> findStore(Connection& c, std::int64_t profileId, const Bytes& id) {
    std::lock_guard<std::mutex> lock(c.mutex);
    Statement s(c.db.handle(),
                "SELECT s.id, s.name, s.accepted_flags, s.refuse_advise, s.error_text, "
                "s.error_component, s.page_size, s.root_folder, s.inbox_folder, "
                "c.entry_id, k.entry_id FROM stores s "
                "LEFT JOIN folders c ON c.id = s.calendar_folder "
                "LEFT JOIN folders k ON k.id = s.contacts_folder "
                "WHERE s.entry_id = ? AND s.profile_id = ?");
    if (!s.bind(1, id).bind(2, profileId).step())
        return std::nullopt;
    StoreRecord record;
    StoreInfo& info = *record.info;
    info.id = s.integer(0);
    info.entryId = id;
    info.name = s.text(1);
    if (!s.isNull(2))
        record.acceptedFlags = s.text(2);
    info.refuseAdvise = s.integer(3) != 0;
    record.errorText = s.text(4);
    record.errorComponent = s.text(5);
    info.pageSize = static_cast<std::uint32_t>(s.integer(6));
    info.rootFolder = s.integer(7);
    info.inboxFolder = s.integer(8);
    info.calendarEntryId = s.blob(9);
    info.contactsEntryId = s.blob(10);
    return record;
}

bool acceptsFlags(const std::string& accepted, ULONG flags) {
    std::size_t start = 0;
    while (start <= accepted.size()) {
        const std::size_t comma = std::min(accepted.find(',', start), accepted.size());
        if (accepted.substr(start, comma - start) == std::to_string(flags))
            return true;
        start = comma + 1;
    }
    return false;
}

template <class T>
HRESULT handOut(T* object, const IID* iid, IUnknown** out) {
    if (!iid) {
        *out = object;
        return S_OK;
    }
    void* wanted = nullptr;
    const HRESULT hr = object->QueryInterface(*iid, &wanted);
    object->Release();
    *out = static_cast<IUnknown*>(wanted);
    return hr;
}

}  // namespace

// ---- Folder
// --------------------------------------------------------------------------------------

Folder::Folder(ConnectionPtr connection, StoreInfoPtr store, std::int64_t id, PropBag props)
    : connection_(std::move(connection)),
      store_(std::move(store)),
      id_(id),
      props_(std::move(props)) {}

void* Folder::interfaceFor(const IID& iid) {
    if (iid == IID_IUnknown || iid == IID_IMAPIProp || iid == IID_IMAPIFolder)
        return static_cast<IMAPIFolder*>(this);
    return nullptr;
}

HRESULT Folder::GetProps(const SPropTagArray* tags, ULONG, ULONG* count, SPropValue** values) {
    return getProps(props_, tags, count, values);
}

HRESULT Folder::GetContentsTable(ULONG, IMAPITable** table) {
    if (!table)
        return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    try {
        std::vector<PropBag> rows;
        {
            std::lock_guard<std::mutex> lock(connection_->mutex);
            rows = loadContents(*connection_, id_);
        }
        *table = new Table(std::move(rows), {PR_ENTRYID, PR_MESSAGE_CLASS_W, PR_SUBJECT_W},
                           store_->pageSize);
        return S_OK;
    } catch (const StoreError&) {
        return MAPI_E_CALL_FAILED;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT Folder::GetHierarchyTable(ULONG flags, IMAPITable** table) {
    if (!table)
        return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    struct Row {
        std::int64_t id;
        std::int64_t parent;
        Bytes entryId;
        std::string name;
        std::string containerClass;
    };
    try {
        std::multimap<std::int64_t, Row> children;
        {
            std::lock_guard<std::mutex> lock(connection_->mutex);
            Statement s(connection_->db.handle(),
                        "SELECT id, parent_id, entry_id, name, container_class FROM folders "
                        "WHERE store_id = ? AND parent_id IS NOT NULL ORDER BY id");
            s.bind(1, store_->id);
            while (s.step())
                children.emplace(s.integer(1),
                                 Row{s.integer(0), s.integer(1), s.blob(2), s.text(3), s.text(4)});
        }
        // Depth first, children in creation order; an explicit list of pending folders keeps deep
        // trees off the call stack.
        std::vector<PropBag> rows;
        const bool deep = (flags & CONVENIENT_DEPTH) != 0;
        std::vector<const Row*> pending;
        auto push = [&](std::int64_t parent) {
            auto range = children.equal_range(parent);
            std::vector<const Row*> found;
            for (auto it = range.first; it != range.second; ++it)
                found.push_back(&it->second);
            for (auto it = found.rbegin(); it != found.rend(); ++it)
                pending.push_back(*it);
        };
        push(id_);
        while (!pending.empty()) {
            const Row* row = pending.back();
            pending.pop_back();
            rows.push_back(
                folderBag(*store_, row->id, row->entryId, row->name, row->containerClass));
            if (deep)
                push(row->id);
        }
        *table = new Table(std::move(rows), {PR_ENTRYID, PR_DISPLAY_NAME_W}, store_->pageSize);
        return S_OK;
    } catch (const StoreError&) {
        return MAPI_E_CALL_FAILED;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT Folder::GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                                SPropTagArray** tags) {
    if (!tags || (count > 0 && !names))
        return MAPI_E_INVALID_PARAMETER;
    *tags = nullptr;
    try {
        auto* out = static_cast<SPropTagArray*>(allocateRoot(CbNewSPropTagArray(count)));
        out->cValues = count;
        bool errors = false;
        std::lock_guard<std::mutex> lock(connection_->mutex);
        try {
            std::unique_ptr<StoreWriter> writer;
            if (flags & MAPI_CREATE)
                writer = std::make_unique<StoreWriter>(connection_->db);
            Statement find(connection_->db.handle(),
                           "SELECT id FROM named_props WHERE guid = ? AND lid = ?");
            for (ULONG i = 0; i < count; ++i) {
                const MAPINAMEID* name = names[i];
                out->aulPropTag[i] = PROP_TAG(PT_ERROR, 0);
                if (!name || !name->lpguid || name->ulKind != MNID_ID) {
                    errors = true;
                    continue;
                }
                std::uint8_t guid[16];
                guidBytes(*name->lpguid, guid);
                if (writer) {
                    out->aulPropTag[i] =
                        PROP_TAG(PT_UNSPECIFIED, writer->namedPropertyId(guid, name->Kind.lID));
                    continue;
                }
                find.reset();
                if (find.bind(1, Bytes(guid, guid + 16))
                        .bind(2, std::int64_t{name->Kind.lID})
                        .step())
                    out->aulPropTag[i] =
                        PROP_TAG(PT_UNSPECIFIED, static_cast<ULONG>(find.integer(0)));
                else
                    errors = true;
            }
            if (writer)
                writer->commit();
        } catch (...) {
            MAPIFreeBuffer(out);
            throw;
        }
        *tags = out;
        return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
    } catch (const StoreError&) {
        return MAPI_E_CALL_FAILED;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

// ---- Message
// -------------------------------------------------------------------------------------

void* Message::interfaceFor(const IID& iid) {
    if (iid == IID_IUnknown || iid == IID_IMAPIProp || iid == IID_IMessage)
        return static_cast<IMessage*>(this);
    return nullptr;
}

HRESULT Message::GetProps(const SPropTagArray* tags, ULONG, ULONG* count, SPropValue** values) {
    return getProps(props_, tags, count, values);
}

// ---- Notifier
// ------------------------------------------------------------------------------------

struct Notifier::State {
    struct Registration {
        IMAPIAdviseSink* sink;
        ULONG mask;
    };
    struct Change {
        std::int64_t txn;
        int event;
        ULONG objectType;
        Bytes entryId;
        Bytes parentId;
    };

    std::string path;
    std::int64_t storeId = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<ULONG_PTR, Registration> registrations;
    ULONG_PTR nextConnection = 1;
    ULONG_PTR delivering = 0;  // the registration whose OnNotify runs, 0 none
    bool started = false;
    bool stop = false;
    std::thread thread;
    std::thread::id threadId;
    // Used by the thread only once it runs.
    std::unique_ptr<Database> db;
    std::int64_t lastSeq = 0;
    std::int64_t version = 0;

    void deliver(const std::vector<Change>& batch);
};

Notifier::Notifier(std::string databasePath, std::int64_t storeId)
    : state_(std::make_shared<State>()) {
    state_->path = std::move(databasePath);
    state_->storeId = storeId;
}

Notifier::~Notifier() {
    shutdown();
}

HRESULT Notifier::advise(ULONG eventMask, IMAPIAdviseSink* sink, ULONG_PTR* connection) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop)
        return MAPI_E_CALL_FAILED;
    if (!state_->started) {
        try {
            state_->db = std::make_unique<Database>(state_->path);
            Statement s(state_->db->handle(), "SELECT COALESCE(MAX(seq), 0) FROM changes");
            s.step();
            state_->lastSeq = s.integer(0);
            state_->version = state_->db->dataVersion();
        } catch (const StoreError&) {
            state_->db.reset();
            return MAPI_E_CALL_FAILED;
        }
        state_->thread = std::thread(&Notifier::run, state_);
        state_->threadId = state_->thread.get_id();
        state_->started = true;
    }
    sink->AddRef();
    const ULONG_PTR id = state_->nextConnection++;
    state_->registrations[id] = State::Registration{sink, eventMask};
    *connection = id;
    return S_OK;
}

HRESULT Notifier::unadvise(ULONG_PTR connection) {
    IMAPIAdviseSink* sink = nullptr;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        const auto it = state_->registrations.find(connection);
        if (it == state_->registrations.end())
            return MAPI_E_NOT_FOUND;
        sink = it->second.sink;
        state_->registrations.erase(it);
        if (std::this_thread::get_id() != state_->threadId)
            state_->changed.wait(lock, [&] { return state_->delivering != connection; });
    }
    sink->Release();
    return S_OK;
}

void Notifier::shutdown() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->started || state_->stop)
            return;
        state_->stop = true;
    }
    state_->changed.notify_all();
    if (std::this_thread::get_id() == state_->threadId)
        state_->thread.detach();
    else
        state_->thread.join();
}

void Notifier::run(std::shared_ptr<State> state) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (state->changed.wait_for(lock, kPollInterval, [&] { return state->stop; }))
                break;
        }
        std::vector<State::Change> changes;
        try {
            const std::int64_t version = state->db->dataVersion();
            if (version == state->version)
                continue;
            state->version = version;
            Statement s(state->db->handle(),
                        "SELECT seq, txn, event, object_type, entry_id, parent_entry_id "
                        "FROM changes WHERE seq > ? AND store_id = ? ORDER BY seq");
            s.bind(1, state->lastSeq).bind(2, state->storeId);
            while (s.step()) {
                state->lastSeq = s.integer(0);
                changes.push_back(State::Change{s.integer(1), static_cast<int>(s.integer(2)),
                                                static_cast<ULONG>(s.integer(3)), s.blob(4),
                                                s.blob(5)});
            }
        } catch (const StoreError&) {
            // A busy or vanished database: the next look tries again.
            continue;
        }
        std::size_t begin = 0;
        while (begin < changes.size()) {
            std::size_t end = begin + 1;
            while (end < changes.size() && changes[end].txn == changes[begin].txn)
                ++end;
            state->deliver(std::vector<State::Change>(changes.begin() + static_cast<long>(begin),
                                                      changes.begin() + static_cast<long>(end)));
            begin = end;
        }
    }
    std::map<ULONG_PTR, State::Registration> left;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        left.swap(state->registrations);
    }
    for (auto& entry : left)
        entry.second.sink->Release();
}

void Notifier::State::deliver(const std::vector<Change>& batch) {
    std::vector<ULONG_PTR> ids;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : registrations)
            ids.push_back(entry.first);
    }
    static constexpr ULONG kEvents[] = {fnevObjectCreated, fnevObjectModified, fnevObjectDeleted,
                                        fnevObjectMoved};
    for (ULONG_PTR id : ids) {
        IMAPIAdviseSink* sink = nullptr;
        ULONG mask = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop)
                return;
            const auto it = registrations.find(id);
            if (it == registrations.end())
                continue;
            sink = it->second.sink;
            mask = it->second.mask;
            delivering = id;
        }
        std::vector<NOTIFICATION> notifications;
        for (const Change& c : batch) {
            const ULONG event = c.event >= 0 && c.event < 4 ? kEvents[c.event] : 0;
            if (!(event & mask))
                continue;
            NOTIFICATION n{};
            n.ulEventType = event;
            n.info.obj.cbEntryID = static_cast<ULONG>(c.entryId.size());
            n.info.obj.lpEntryID =
                reinterpret_cast<ENTRYID*>(const_cast<std::uint8_t*>(c.entryId.data()));
            n.info.obj.ulObjType = c.objectType;
            n.info.obj.cbParentID = static_cast<ULONG>(c.parentId.size());
            n.info.obj.lpParentID =
                reinterpret_cast<ENTRYID*>(const_cast<std::uint8_t*>(c.parentId.data()));
            notifications.push_back(n);
        }
        if (!notifications.empty())
            sink->OnNotify(static_cast<ULONG>(notifications.size()), notifications.data());
        {
            std::lock_guard<std::mutex> lock(mutex);
            delivering = 0;
        }
        changed.notify_all();
    }
}

// ---- MsgStore
// ------------------------------------------------------------------------------------

MsgStore::MsgStore(ConnectionPtr connection, StoreInfoPtr store, const std::string& databasePath)
    : connection_(std::move(connection)),
      store_(std::move(store)),
      notifier_(databasePath, store_->id) {}

MsgStore::~MsgStore() {
    notifier_.shutdown();
}

void* MsgStore::interfaceFor(const IID& iid) {
    if (iid == IID_IUnknown || iid == IID_IMAPIProp || iid == IID_IMsgStore)
        return static_cast<IMsgStore*>(this);
    return nullptr;
}

HRESULT MsgStore::GetProps(const SPropTagArray* tags, ULONG, ULONG* count, SPropValue** values) {
    const PropBag bag{binaryProp(PR_ENTRYID, store_->entryId),
                      textProp(PR_DISPLAY_NAME_W, store_->name),
                      numberProp(PR_OBJECT_TYPE, MAPI_STORE)};
    return getProps(bag, tags, count, values);
}

HRESULT MsgStore::Advise(ULONG entryIdSize, const ENTRYID*, ULONG eventMask, IMAPIAdviseSink* sink,
                         ULONG_PTR* connection) {
    if (!sink || !connection)
        return MAPI_E_INVALID_PARAMETER;
    if (entryIdSize != 0)
        return MAPI_E_NO_SUPPORT;  // registrations are for the whole store
    if (store_->refuseAdvise)
        return MAPI_E_NO_SUPPORT;
    return notifier_.advise(eventMask, sink, connection);
}

HRESULT MsgStore::Unadvise(ULONG_PTR connection) {
    return notifier_.unadvise(connection);
}

HRESULT MsgStore::OpenEntry(ULONG entryIdSize, const ENTRYID* entryId, const IID* iid, ULONG,
                            ULONG* objectType, IUnknown** object) {
    if (!object)
        return MAPI_E_INVALID_PARAMETER;
    *object = nullptr;
    const Bytes id = entryBytes(entryIdSize, entryId);
    try {
        std::lock_guard<std::mutex> lock(connection_->mutex);
        sqlite3* db = connection_->db.handle();
        Statement folder(
            db, id.empty() ? "SELECT id, entry_id, name, container_class FROM folders WHERE id = ?"
                           : "SELECT id, entry_id, name, container_class FROM folders "
                             "WHERE entry_id = ? AND store_id = ?");
        if (id.empty())
            folder.bind(1, store_->rootFolder);
        else
            folder.bind(1, id).bind(2, store_->id);
        if (folder.step()) {
            auto* f = new Folder(connection_, store_, folder.integer(0),
                                 folderBag(*store_, folder.integer(0), folder.blob(1),
                                           folder.text(2), folder.text(3)));
            if (objectType)
                *objectType = MAPI_FOLDER;
            return handOut(static_cast<IMAPIFolder*>(f), iid, object);
        }
        Statement item(db,
                       "SELECT i.id, i.message_class, p.tag, p.value FROM items i "
                       "JOIN folders f ON f.id = i.folder_id LEFT JOIN props p ON p.item_id = i.id "
                       "WHERE i.entry_id = ? AND f.store_id = ?");
        item.bind(1, id).bind(2, store_->id);
        PropBag bag;
        while (item.step()) {
            if (bag.empty())
                bag =
                    PropBag{binaryProp(PR_ENTRYID, id), textProp(PR_MESSAGE_CLASS_W, item.text(1)),
                            numberProp(PR_OBJECT_TYPE, MAPI_MESSAGE)};
            if (!item.isNull(2))
                bag.push_back(storedValue(item, static_cast<ULONG>(item.integer(2)), 3));
        }
        if (bag.empty())
            return MAPI_E_NOT_FOUND;
        if (objectType)
            *objectType = MAPI_MESSAGE;
        return handOut(static_cast<IMessage*>(new Message(std::move(bag))), iid, object);
    } catch (const StoreError&) {
        return MAPI_E_CALL_FAILED;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT MsgStore::GetReceiveFolder(const char16_t*, ULONG, ULONG* entryIdSize, ENTRYID** entryId,
                                   char16_t** explicitClass) {
    if (!entryIdSize || !entryId)
        return MAPI_E_INVALID_PARAMETER;
    *entryIdSize = 0;
    *entryId = nullptr;
    if (explicitClass)
        *explicitClass = nullptr;
    try {
        Bytes inbox;
        {
            std::lock_guard<std::mutex> lock(connection_->mutex);
            Statement s(connection_->db.handle(), "SELECT entry_id FROM folders WHERE id = ?");
            if (!s.bind(1, store_->inboxFolder).step())
                return MAPI_E_NOT_FOUND;
            inbox = s.blob(0);
        }
        void* root = allocateRoot(inbox.size());
        std::memcpy(root, inbox.data(), inbox.size());
        *entryId = static_cast<ENTRYID*>(root);
        *entryIdSize = static_cast<ULONG>(inbox.size());
        return S_OK;
    } catch (const StoreError&) {
        return MAPI_E_CALL_FAILED;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

// ---- Session
// -------------------------------------------------------------------------------------

Session::Session(ConnectionPtr connection, std::int64_t profileId)
    : connection_(std::move(connection)), profileId_(profileId) {}

void* Session::interfaceFor(const IID& iid) {
    if (iid == IID_IUnknown || iid == IID_IMAPISession)
        return static_cast<IMAPISession*>(this);
    return nullptr;
}

HRESULT Session::fail(HRESULT hr, std::string text, std::string component) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_ = hr;
    errorText_ = std::move(text);
    errorComponent_ = std::move(component);
    return hr;
}

HRESULT Session::GetMsgStoresTable(ULONG, IMAPITable** table) {
    if (!table)
        return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    try {
        std::vector<PropBag> rows;
        {
            std::lock_guard<std::mutex> lock(connection_->mutex);
            Statement s(connection_->db.handle(),
                        "SELECT entry_id, name, is_default FROM stores WHERE profile_id = ? "
                        "ORDER BY id");
            s.bind(1, profileId_);
            while (s.step())
                rows.push_back(PropBag{binaryProp(PR_ENTRYID, s.blob(0)),
                                       textProp(PR_DISPLAY_NAME_W, s.text(1)),
                                       numberProp(PR_DEFAULT_STORE, s.integer(2) != 0),
                                       numberProp(PR_OBJECT_TYPE, MAPI_STORE)});
        }
        *table = new Table(std::move(rows), {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_DEFAULT_STORE}, 0);
        return S_OK;
    } catch (const StoreError&) {
        return MAPI_E_CALL_FAILED;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT Session::OpenMsgStore(ULONG_PTR, ULONG entryIdSize, const ENTRYID* entryId, const IID* iid,
                              ULONG flags, IMsgStore** store) {
    if (!store)
        return MAPI_E_INVALID_PARAMETER;
    *store = nullptr;
    const Bytes id = entryBytes(entryIdSize, entryId);
    try {
        const std::optional<StoreRecord> record = findStore(*connection_, profileId_, id);
        if (!record)
            return fail(MAPI_E_NOT_FOUND, "No message store has this entry id", "TavrinLocalStore");
        if (record->acceptedFlags && !acceptsFlags(*record->acceptedFlags, flags))
            return fail(
                MAPI_E_NO_ACCESS,
                record->errorText.empty()
                    ? fmt::format("The message store '{}' cannot be opened with the flags "
                                  "{:#x}",
                                  record->info->name, flags)
                    : record->errorText,
                record->errorComponent.empty() ? "TavrinLocalStore" : record->errorComponent);
        auto* opened = new MsgStore(connection_, record->info, connection_->db.path());
        if (!iid || *iid == IID_IMsgStore || *iid == IID_IMAPIProp || *iid == IID_IUnknown) {
            *store = opened;
            return S_OK;
        }
        opened->Release();
        return E_NOINTERFACE;
    } catch (const StoreError& e) {
        return fail(MAPI_E_CALL_FAILED, e.what(), "TavrinLocalStore");
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT Session::GetLastError(HRESULT hr, ULONG flags, MAPIERROR** error) {
    if (!error)
        return MAPI_E_INVALID_PARAMETER;
    *error = nullptr;
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (!FAILED(hr) || hr != lastError_)
        return S_OK;
    try {
        auto* record = static_cast<MAPIERROR*>(allocateRoot(sizeof(MAPIERROR)));
        try {
            if (flags & MAPI_UNICODE) {
                record->lpszError = wideCopy(errorText_, record);
                record->lpszComponent = wideCopy(errorComponent_, record);
            } else {
                // 8-bit texts travel in the same fields.
                auto copy = [&](const std::string& text) {
                    auto* out = static_cast<char*>(allocateMore(text.size() + 1, record));
                    std::memcpy(out, text.data(), text.size());
                    return reinterpret_cast<char16_t*>(out);
                };
                record->lpszError = copy(errorText_);
                record->lpszComponent = copy(errorComponent_);
            }
            record->ulLowLevelError = static_cast<ULONG>(hr);
        } catch (...) {
            MAPIFreeBuffer(record);
            throw;
        }
        *error = record;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT Session::Logoff(ULONG_PTR, ULONG, ULONG) {
    return S_OK;
}

// ---- ProfAdmin
// -----------------------------------------------------------------------------------

void* ProfAdmin::interfaceFor(const IID& iid) {
    if (iid == IID_IUnknown || iid == IID_IProfAdmin)
        return static_cast<IProfAdmin*>(this);
    return nullptr;
}

HRESULT ProfAdmin::GetProfileTable(ULONG, IMAPITable** table) {
    if (!table)
        return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    try {
        std::vector<PropBag> rows;
        {
            std::lock_guard<std::mutex> lock(connection_->mutex);
            Statement s(connection_->db.handle(),
                        "SELECT name, is_default FROM profiles ORDER BY id");
            while (s.step())
                rows.push_back(PropBag{textProp(PR_DISPLAY_NAME_W, s.text(0)),
                                       numberProp(PR_DEFAULT_PROFILE, s.integer(1) != 0)});
        }
        *table = new Table(std::move(rows), {PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE}, 0);
        return S_OK;
    } catch (const StoreError&) {
        return MAPI_E_CALL_FAILED;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace kvl::localstore
