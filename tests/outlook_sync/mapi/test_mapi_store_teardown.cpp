// Stores destroyed while their notifications arrive: changes are written all the time on a thread
// of the test, and every round destroys its stores in the middle of them. No notification reaches
// a store once it is destroyed (and, under ThreadSanitizer, nothing races).

#include <atomic>
#include <chrono>
#include <thread>

#include "outlook_sync/localstore/StoreDatabase.h"
#include "tests/outlook_sync/mapi/MapiSideHarness.h"

namespace {

class MapiStoreTeardown : public kvlt::MapiSideTest {};

TEST_F(MapiStoreTeardown, NotificationsArrivingWhileStoresAreDestroyed) {
    ok({"profile", "add", "Main", "--default"});
    ok({"store", "add", "Mailbox", "--profile", "Main", "--default"});
    ok({"store", "add", "Archive", "--profile", "Main"});

    std::atomic<bool> writing{true};
    std::atomic<int> written{0};
    std::thread writer([&] {
        kvl::localstore::Database db(dir.file("store.db"));
        while (writing) {
            kvl::localstore::StoreWriter w(db);
            for (const char* store : {"Mailbox", "Archive"})
                w.addItem(w.defaultFolder(store, "calendar"), "IPM.Appointment",
                          {{PR_SUBJECT_W, std::string("Busy")}});
            w.commit();
            ++written;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    std::atomic<int> destroyedUpTo{-1};
    std::atomic<int> late{0};
    std::atomic<int> delivered{0};
    for (int round = 0; round < 8; ++round) {
        auto mapi =
            kvl::mapi::createLoader([&, round](const std::string&, const std::string&, int, int) {
                if (round <= destroyedUpTo)
                    ++late;
                ++delivered;
            });
        auto stores = mapi->getStores();
        ASSERT_EQ(stores.size(), 2u);
        std::this_thread::sleep_for(std::chrono::milliseconds(250 + 37 * round));
        stores.clear();
        destroyedUpTo = round;
        mapi.reset();
    }
    writing = false;
    writer.join();
    EXPECT_GT(written.load(), 0);
    EXPECT_GT(delivered.load(), 0);
    EXPECT_EQ(late.load(), 0);
}

}  // namespace
