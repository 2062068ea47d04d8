#pragma once

// The objects of the local store's MAPI provider. Each object is one interface of MapiAbi.h,
// counted from 1 at creation and deleted with its last Release. All objects of one logon share one
// database connection, used under its lock; a store's change notifications read the change log on
// a connection and thread of their own.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outlook_sync/localstore/StoreDatabase.h"
#include "outlook_sync/localstore/provider/Buffers.h"
#include "outlook_sync/mapi/MapiAbi.h"

namespace kvl::localstore {

struct Connection {
    explicit Connection(const std::string& path) : db(path) {}
    Database db;
    std::mutex mutex;
};
using ConnectionPtr = std::shared_ptr<Connection>;

template <class Interface>
class Counted : public Interface {
  public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out)
            return MAPI_E_INVALID_PARAMETER;
        *out = interfaceFor(iid);
        if (!*out)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override {
        const ULONG left = --count_;
        if (left == 0)
            delete this;
        return left;
    }

  protected:
    Counted() = default;
    virtual ~Counted() = default;
    // This object as the interface iid, or null.
    virtual void* interfaceFor(const IID& iid) = 0;

  private:
    std::atomic<ULONG> count_{1};
};

// A table over rows read when it was made; its cursor and columns are its own.
class Table final : public Counted<IMAPITable> {
  public:
    Table(std::vector<PropBag> rows, std::vector<ULONG> columns, std::uint32_t pageSize);

    HRESULT SetColumns(const SPropTagArray* tags, ULONG flags) override;
    HRESULT Restrict(const SRestriction* restriction, ULONG flags) override;
    HRESULT SeekRow(BOOKMARK origin, LONG rowCount, LONG* rowsSought) override;
    HRESULT QueryRows(LONG rowCount, ULONG flags, SRowSet** rows) override;

  protected:
    void* interfaceFor(const IID& iid) override;

  private:
    std::mutex mutex_;
    std::vector<PropBag> all_;
    std::vector<const PropBag*> visible_;
    std::vector<ULONG> columns_;
    std::uint32_t pageSize_;
    std::size_t cursor_ = 0;
};

// What the objects of one opened store know of it.
struct StoreInfo {
    std::int64_t id = 0;
    Bytes entryId;
    std::string name;
    std::uint32_t pageSize = 0;
    bool refuseAdvise = false;
    std::int64_t rootFolder = 0;
    std::int64_t inboxFolder = 0;
    Bytes calendarEntryId;
    Bytes contactsEntryId;
};
using StoreInfoPtr = std::shared_ptr<const StoreInfo>;

class Folder final : public Counted<IMAPIFolder> {
  public:
    Folder(ConnectionPtr connection, StoreInfoPtr store, std::int64_t id, PropBag props);

    HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                     SPropValue** values) override;
    HRESULT GetContentsTable(ULONG flags, IMAPITable** table) override;
    HRESULT GetHierarchyTable(ULONG flags, IMAPITable** table) override;
    HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                            SPropTagArray** tags) override;

  protected:
    void* interfaceFor(const IID& iid) override;

  private:
    ConnectionPtr connection_;
    StoreInfoPtr store_;
    std::int64_t id_;
    PropBag props_;
};

class Message final : public Counted<IMessage> {
  public:
    explicit Message(PropBag props) : props_(std::move(props)) {}

    HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                     SPropValue** values) override;

  protected:
    void* interfaceFor(const IID& iid) override;

  private:
    PropBag props_;
};

// The change notifications of one opened store: a thread that looks at the database's
// data_version every 200 ms and, when it changed, hands each new transaction's log rows of the
// store to every registered sink as one OnNotify call. Unadvise and shutdown wait for a call in
// progress, so that nothing reaches a sink once they have returned.
class Notifier {
  public:
    Notifier(std::string databasePath, std::int64_t storeId);
    ~Notifier();

    HRESULT advise(ULONG eventMask, IMAPIAdviseSink* sink, ULONG_PTR* connection);
    HRESULT unadvise(ULONG_PTR connection);
    // Ends the thread and releases the sinks still registered. Called on the notification thread
    // itself (a sink dropping the store's last reference), it lets the thread end on its own.
    void shutdown();

  private:
    struct State;
    static void run(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

class MsgStore final : public Counted<IMsgStore> {
  public:
    MsgStore(ConnectionPtr connection, StoreInfoPtr store, const std::string& databasePath);
    ~MsgStore() override;

    HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                     SPropValue** values) override;
    HRESULT Advise(ULONG entryIdSize, const ENTRYID* entryId, ULONG eventMask,
                   IMAPIAdviseSink* sink, ULONG_PTR* connection) override;
    HRESULT Unadvise(ULONG_PTR connection) override;
    HRESULT OpenEntry(ULONG entryIdSize, const ENTRYID* entryId, const IID* iid, ULONG flags,
                      ULONG* objectType, IUnknown** object) override;
    HRESULT GetReceiveFolder(const char16_t* messageClass, ULONG flags, ULONG* entryIdSize,
                             ENTRYID** entryId, char16_t** explicitClass) override;

  protected:
    void* interfaceFor(const IID& iid) override;

  private:
    ConnectionPtr connection_;
    StoreInfoPtr store_;
    Notifier notifier_;
};

class Session final : public Counted<IMAPISession> {
  public:
    Session(ConnectionPtr connection, std::int64_t profileId);

    HRESULT GetMsgStoresTable(ULONG flags, IMAPITable** table) override;
    HRESULT OpenMsgStore(ULONG_PTR uiParam, ULONG entryIdSize, const ENTRYID* entryId,
                         const IID* iid, ULONG flags, IMsgStore** store) override;
    HRESULT GetLastError(HRESULT hr, ULONG flags, MAPIERROR** error) override;
    HRESULT Logoff(ULONG_PTR uiParam, ULONG flags, ULONG reserved) override;

  protected:
    void* interfaceFor(const IID& iid) override;

  private:
    HRESULT fail(HRESULT hr, std::string text, std::string component);

    ConnectionPtr connection_;
    std::int64_t profileId_;
    std::mutex errorMutex_;
    HRESULT lastError_ = S_OK;
    std::string errorText_;
    std::string errorComponent_;
};

class ProfAdmin final : public Counted<IProfAdmin> {
  public:
    explicit ProfAdmin(ConnectionPtr connection) : connection_(std::move(connection)) {}

    HRESULT GetProfileTable(ULONG flags, IMAPITable** table) override;

  protected:
    void* interfaceFor(const IID& iid) override;

  private:
    ConnectionPtr connection_;
};

}  // namespace kvl::localstore
