// Change notifications of the local store's provider while another connection writes a stream of
// changes: Unadvise and the store's last Release return with no OnNotify running, and none follows.

#include <thread>

#include "ext/Clock.h"
#include "outlook_sync/localstore/StoreDatabase.h"
#include "support/Poll.h"
#include "tests/outlook_sync/localstore/MapiHarness.h"

namespace {

using kvlt::Ref;

// Counts its calls and those that came after it was told that it was cut off.
class CountingSink final : public IMAPIAdviseSink {
  public:
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
    ULONG OnNotify(ULONG, NOTIFICATION*) override {
        if (cutOff.load())
            ++late;
        ++calls;
        // A slow sink keeps a delivery in progress when it is cut off.
        kvl::sleepMs(1);
        return 0;
    }

    std::atomic<ULONG> count{1};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    std::atomic<bool> cutOff{false};
};

class MapiStoreNotifyTest : public kvlt::LocalStoreTest {};

TEST_F(MapiStoreNotifyTest, NothingArrivesAfterUnadviseOrTheLastRelease) {
    ok({"profile", "add", "Main", "--default"});
    const std::string storeId = ok({"store", "add", "Personal", "--profile", "Main"});
    Ref<IMAPISession> session;
    ASSERT_EQ(logon(session), S_OK);
    Ref<IMsgStore> first;
    ASSERT_EQ(openStore(session.get(), storeId, 0x80, first), S_OK);
    Ref<IMsgStore> second;
    ASSERT_EQ(openStore(session.get(), storeId, 0x80, second), S_OK);
    CountingSink unadvised;
    CountingSink released;
    ULONG_PTR connection = 0;
    ULONG_PTR kept = 0;
    ASSERT_EQ(first->Advise(0, nullptr, 0x3C, &unadvised, &connection), S_OK);
    ASSERT_EQ(second->Advise(0, nullptr, 0x3C, &released, &kept), S_OK);

    // 1000 changes, each its own transaction, from a connection of its own.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        kvl::localstore::Database db(kvl::localstore::defaultDatabasePath());
        std::vector<std::uint8_t> folder;
        {
            kvl::localstore::StoreWriter w(db);
            folder = w.defaultFolder("Personal", "contacts");
            w.commit();
        }
        for (int i = 0; i < 1000; ++i) {
            kvl::localstore::StoreWriter w(db);
            w.addItem(folder, "IPM.Contact",
                      {kvl::localstore::Property{PR_SUBJECT_W, "C" + std::to_string(i)}});
            w.commit();
        }
        written = true;
    });
    ASSERT_TRUE(kvlt::eventually([&] { return unadvised.calls.load() >= 3; }));
    EXPECT_EQ(first->Unadvise(connection), S_OK);
    unadvised.cutOff = true;
    EXPECT_EQ(unadvised.count.load(), 1u);

    ASSERT_TRUE(
        kvlt::eventually([&] { return released.calls.load() >= unadvised.calls.load() + 2; }));
    second.reset();
    released.cutOff = true;
    EXPECT_EQ(released.count.load(), 1u);

    writer.join();
    EXPECT_TRUE(written.load());
    // Several polls of the notification threads, had they still been running.
    kvl::sleepMs(700);
    EXPECT_EQ(unadvised.late.load(), 0);
    EXPECT_EQ(released.late.load(), 0);
}

// A sink that drops the last reference to its store from inside OnNotify, as a client that closes
// the store when told of a change may.
class ClosingSink final : public IMAPIAdviseSink {
  public:
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
    ULONG OnNotify(ULONG, NOTIFICATION*) override {
        if (IMsgStore* last = store.exchange(nullptr))
            last->Release();
        ++calls;
        return 0;
    }

    std::atomic<ULONG> count{1};
    std::atomic<IMsgStore*> store{nullptr};
    std::atomic<int> calls{0};
};

TEST_F(MapiStoreNotifyTest, TheLastReleaseFromInsideOnNotifyEndsTheNotifications) {
    ok({"profile", "add", "Main", "--default"});
    const std::string storeId = ok({"store", "add", "Personal", "--profile", "Main"});
    Ref<IMAPISession> session;
    ASSERT_EQ(logon(session), S_OK);
    Ref<IMsgStore> store;
    ASSERT_EQ(openStore(session.get(), storeId, 0x80, store), S_OK);
    ClosingSink sink;
    ULONG_PTR connection = 0;
    ASSERT_EQ(store->Advise(0, nullptr, 0x3C, &sink, &connection), S_OK);
    sink.store = store.detach();  // the sink holds the only reference now
    ok({"contact", "add", "--store", "Personal", "--subject", "A"});
    ASSERT_TRUE(kvlt::eventually([&] { return sink.count.load() == 1u; }));
    ok({"contact", "add", "--store", "Personal", "--subject", "B"});
    kvl::sleepMs(700);
    EXPECT_EQ(sink.calls.load(), 1);
}

}  // namespace
