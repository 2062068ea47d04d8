#pragma once

// A message store of the user's profile: its default calendar and contact folders, folders by entry
// id, and its change notifications, which arrive on the provider's notification thread and are
// handed on as (store id, item id, item kind, event) to the store's ItemChangedHandler.
//
// Numbering: folder kind 1 calendar, 2 contacts; property kind 0 entry id, 1 display name; item
// kind 0 appointment, 1 anything else; event 0 created, 1 modified (also moved and copied),
// 2 deleted.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "outlook_sync/mapi/Folder.h"
#include "outlook_sync/mapi/UtilityImpl.h"

namespace kvl::mapi {

enum FolderKind : int { CalendarFolder = 1, ContactsFolder = 2 };
enum PropertyKind : int { EntryIdProperty = 0, DisplayNameProperty = 1 };
enum ItemKind : int { AppointmentItem = 0, OtherItem = 1 };
enum ItemEvent : int { ItemCreated = 0, ItemModified = 1, ItemDeleted = 2 };

// Called on the provider's notification thread.
using ItemChangedHandler =
    std::function<void(const std::string& storeId, const std::string& itemId, int kind, int event)>;

class Store {
  public:
    virtual ~Store() = default;
    // The store's entry id text; empty when it is not known.
    virtual std::string getEntryId() = 0;
    virtual std::string getName() = 0;
    virtual std::optional<std::string> getProperty(int kind) = 0;
    // An empty folder when the kind is unknown or the folder cannot be found or opened.
    virtual Folder openDefaultFolder(int kind) = 0;
    virtual Folder openFolder(const std::string& entryIdText) = 0;
    // True when the store's change notifications are registered.
    virtual bool isAdvised() = 0;
};

// The sink registered for a store's notifications; it lives while the store or the provider holds
// a reference to it.
class StoreAdviseSink final : public IMAPIAdviseSink {
  public:
    using Callback = std::function<ULONG(ULONG count, NOTIFICATION* notifications)>;

    explicit StoreAdviseSink(Callback callback) : callback_(std::move(callback)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override;

    // Drops the callback: once this returns, no call of it runs or starts. Not to be called from
    // inside the callback.
    void detach();

  private:
    ~StoreAdviseSink() = default;

    std::atomic<ULONG> count_{0};
    std::mutex mutex_;
    Callback callback_;
};

class StoreImpl final : public Store {
  public:
    // Takes over the opened store (throws std::runtime_error "Null store" for none) and registers
    // for its change notifications.
    StoreImpl(Ref<IMsgStore> store, std::string name, ItemChangedHandler onItemChanged);
    // Ends the notification registration, so that no notification reaches the store any more,
    // and releases the store.
    ~StoreImpl() override;
    StoreImpl(const StoreImpl&) = delete;
    StoreImpl& operator=(const StoreImpl&) = delete;

    std::string getEntryId() override { return entryId_; }
    std::string getName() override { return name_; }
    std::optional<std::string> getProperty(int kind) override;
    Folder openDefaultFolder(int kind) override;
    Folder openFolder(const std::string& entryIdText) override;
    bool isAdvised() override { return static_cast<bool>(sink_); }

  private:
    void initializeAdviseSink();
    ULONG onNotification(ULONG count, NOTIFICATION* notifications);
    void onOneNotification(const NOTIFICATION& notification);
    std::optional<EntryId> getSpecialFolderEntryId(ULONG tag);
    Ref<IMAPIFolder> getInbox();

    Ref<IMsgStore> store_;
    Ref<StoreAdviseSink> sink_;
    ULONG_PTR connection_ = 0;
    std::string name_;
    std::string entryId_;
    ItemChangedHandler onItemChanged_;
};

}  // namespace kvl::mapi
