#pragma once

// The MAPI side of TavrinOutlookSync on stores that kvl-store made: the local store's provider
// registered as the machine's mail client in a private registry, a private store file, the
// program's log records, and the item changes that the stores hand on.

#include <mutex>
#include <string>
#include <vector>

#include "outlook_sync/mapi/Loader.h"
#include "tests/outlook_sync/localstore/MapiHarness.h"
#include "tests/outlook_sync/mapi/SyncLogCapture.h"

namespace kvlt {

struct ItemChange {
    std::string storeId;
    std::string itemId;
    int kind = 0;
    int event = 0;

    bool operator==(const ItemChange& other) const {
        return storeId == other.storeId && itemId == other.itemId && kind == other.kind &&
               event == other.event;
    }
};

inline std::ostream& operator<<(std::ostream& out, const ItemChange& change) {
    return out << "{" << change.storeId << ", " << change.itemId << ", kind " << change.kind
               << ", event " << change.event << "}";
}

// The changes handed to the handler, in their order.
class ItemChanges {
  public:
    kvl::mapi::ItemChangedHandler handler() {
        return [this](const std::string& storeId, const std::string& itemId, int kind, int event) {
            std::lock_guard<std::mutex> lock(mutex_);
            changes_.push_back({storeId, itemId, kind, event});
        };
    }
    std::vector<ItemChange> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }

  private:
    std::mutex mutex_;
    std::vector<ItemChange> changes_;
};

class MapiSideTest : public LocalStoreTest {
  protected:
    void SetUp() override {
        LocalStoreTest::SetUp();
        ok({"init", "--register"});
    }

    // The store's folder of that name (as kvl-store lists it).
    std::string folderId(const std::string& storeName, const std::string& folderName) {
        const nlohmann::json stores = list();
        for (const auto& profile : stores["profiles"])
            for (const auto& store : profile["stores"])
                if (store["name"] == storeName)
                    for (const auto& folder : store["folders"])
                        if (folder["name"] == folderName)
                            return folder["entryId"];
        return {};
    }

    std::unique_ptr<kvl::mapi::Loader> loader() {
        return kvl::mapi::createLoader(changes.handler());
    }

    ScopedEnv system{"KORVEL_SYSTEM_DIR", dir.file("system")};
    SyncLogCapture log;
    ItemChanges changes;
};

}  // namespace kvlt
