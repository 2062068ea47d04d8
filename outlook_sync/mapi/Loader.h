#pragma once

// The MAPI session of TavrinOutlookSync: MAPI initialised with notifications on a thread of the
// provider, the logon to the user's profile and the opening of every store of the profile. Made
// and used on the caching thread; only the stores' notifications run elsewhere.

#include <memory>
#include <string>
#include <vector>

#include "outlook_sync/mapi/Store.h"
#include "outlook_sync/mapi/UtilityImpl.h"

namespace kvl::mapi {

// One row of the profile's store table.
struct StoreRow {
    std::string entryId;
    std::string name;

    bool operator==(const StoreRow& other) const {
        return entryId == other.entryId && name == other.name;
    }
};

class Loader {
  public:
    virtual ~Loader() = default;
    // Every store that opens, the default store first; empty when none could be opened.
    virtual std::vector<std::shared_ptr<Store>> getStores() = 0;
    // The rows of the profile's store table; false when it cannot be read.
    virtual bool listStores(std::vector<StoreRow>& rows) = 0;
};

class LoaderImpl final : public Loader {
  public:
    // Initialises MAPI, logs on and reads the store table; throws std::runtime_error
    // "Couldn't initialize MAPI", "Couldn't get session object (<n> profiles)" or "Couldn't get a
    // list of stores", and leaves MAPI uninitialised again when it throws.
    explicit LoaderImpl(ItemChangedHandler onItemChanged);
    ~LoaderImpl() override;
    LoaderImpl(const LoaderImpl&) = delete;
    LoaderImpl& operator=(const LoaderImpl&) = delete;

    std::vector<std::shared_ptr<Store>> getStores() override;
    bool listStores(std::vector<StoreRow>& rows) override { return queryRowsInternal(rows); }

  private:
    bool initializeMapi();
    void deinitializeMapi();
    std::vector<std::string> getExistingProfileNames();
    Ref<IMAPISession> logon(std::vector<std::string>& profileNames);
    bool queryRowsInternal(std::vector<StoreRow>& rows);
    Ref<IMsgStore> openStore(const EntryId& entryId, const std::string& name);

    bool mapiInitialized_ = false;
    Ref<IMAPISession> session_;
    ItemChangedHandler onItemChanged_;
};

// A loader whose stores hand their changes to the handler.
std::unique_ptr<Loader> createLoader(ItemChangedHandler onItemChanged);

}  // namespace kvl::mapi
