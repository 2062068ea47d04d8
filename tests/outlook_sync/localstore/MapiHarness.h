#pragma once

// The local store's provider loaded as TavrinOutlookSync loads a MAPI provider (dlopen, exports by
// name), a private store file for each test, and kvl-store run as its own process on it.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "outlook_sync/mapi/MapiAbi.h"
#include "support/Folders.h"
#include "support/TestPaths.h"

namespace kvlt {

struct MapiApi {
    void* module = nullptr;
    LPMAPIINITIALIZE initialize = nullptr;
    LPMAPIUNINITIALIZE uninitialize = nullptr;
    LPMAPILOGONEX logonEx = nullptr;
    LPMAPIADMINPROFILES adminProfiles = nullptr;
    LPHRQUERYALLROWS queryAllRows = nullptr;
    LPHRGETONEPROP getOneProp = nullptr;
    LPFREEPROWS freeProws = nullptr;
    LPMAPIFREEBUFFER freeBuffer = nullptr;
    LPMAPIALLOCATEBUFFER allocateBuffer = nullptr;
    LPMAPIALLOCATEMORE allocateMore = nullptr;

    static std::string libraryPath() { return binaryDir() + "/libtavrin-mapi-store.so"; }

    MapiApi() {
        module = ::dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module)
            return;
        auto find = [&](auto& entry, const char* name) {
            entry =
                reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(module, name));
        };
        find(initialize, "MAPIInitialize");
        find(uninitialize, "MAPIUninitialize");
        find(logonEx, "MAPILogonEx");
        find(adminProfiles, "MAPIAdminProfiles");
        find(queryAllRows, "HrQueryAllRows");
        find(getOneProp, "HrGetOneProp");
        find(freeProws, "FreeProws");
        find(freeBuffer, "MAPIFreeBuffer");
        find(allocateBuffer, "MAPIAllocateBuffer");
        find(allocateMore, "MAPIAllocateMore");
    }
    ~MapiApi() {
        if (module)
            ::dlclose(module);
    }
    bool complete() const {
        return initialize && uninitialize && logonEx && adminProfiles && queryAllRows &&
               getOneProp && freeProws && freeBuffer && allocateBuffer && allocateMore;
    }
};

// A counted reference, released at the end of its scope.
template <class T>
class Ref {
  public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }
    void reset() {
        if (p_)
            p_->Release();
        p_ = nullptr;
    }
    T** out() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    // Hands the reference over to the caller.
    T* detach() { return std::exchange(p_, nullptr); }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// A tag array on the stack of the caller.
class Tags {
  public:
    Tags(std::initializer_list<ULONG> tags) : data_(1 + tags.size()) {
        data_[0] = static_cast<ULONG>(tags.size());
        std::copy(tags.begin(), tags.end(), data_.begin() + 1);
    }
    explicit Tags(const std::vector<ULONG>& tags) : data_(1 + tags.size()) {
        data_[0] = static_cast<ULONG>(tags.size());
        std::copy(tags.begin(), tags.end(), data_.begin() + 1);
    }
    SPropTagArray* get() { return reinterpret_cast<SPropTagArray*>(data_.data()); }

  private:
    std::vector<ULONG> data_;
};

inline std::string hexOf(const SBinary& bin) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (ULONG i = 0; i < bin.cb; ++i) {
        out += digits[bin.lpb[i] >> 4];
        out += digits[bin.lpb[i] & 0xF];
    }
    return out;
}

inline std::vector<BYTE> bytesOf(const std::string& hex) {
    std::vector<BYTE> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline const SPropValue* column(const SRow& row, ULONG tag) {
    for (ULONG i = 0; i < row.cValues; ++i)
        if (row.lpProps[i].ulPropTag == tag)
            return &row.lpProps[i];
    return nullptr;
}

inline std::string utf8Of(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text)
        out += static_cast<char>(*text);  // the tests' texts are ASCII
    return out;
}

// The result of a kvl-store run.
struct ToolRun {
    int status = -1;
    std::string out;
};

// A private store file (KORVEL_LOCAL_STORE) for the life of a test, and kvl-store on it.
class LocalStoreTest : public ::testing::Test {
  protected:
    TempDir dir{"kvlt_localstore_"};
    ScopedEnv store{"KORVEL_LOCAL_STORE", dir.file("store.db")};
    MapiApi api;

    void SetUp() override { ASSERT_TRUE(api.complete()) << ::dlerror(); }

    static std::string quoted(const std::string& arg) {
        std::string out = "'";
        for (char c : arg)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    ToolRun tool(const std::vector<std::string>& args) {
        std::string command = quoted(binaryDir() + "/kvl-store");
        for (const std::string& a : args)
            command += " " + quoted(a);
        command += " 2>&1";
        ToolRun run;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return run;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            run.out.append(buffer, n);
        const int status = ::pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        while (!run.out.empty() && run.out.back() == '\n')
            run.out.pop_back();
        return run;
    }
    // kvl-store that must succeed; its output (a new entry id, for adds).
    std::string ok(const std::vector<std::string>& args) {
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 0) << run.out;
        return run.out;
    }
    std::string applyFile(const nlohmann::json& commands) {
        static int count = 0;
        const std::string path = dir.file("apply" + std::to_string(++count) + ".json");
        writeText(path, commands.dump());
        return ok({"apply", path});
    }
    nlohmann::json list() { return nlohmann::json::parse(ok({"list", "--json"})); }

    // Logs on (MAPI initialised for the test's life) to the default profile or the named one.
    HRESULT logon(Ref<IMAPISession>& session, const char* profile = nullptr) {
        if (!initialized_) {
            EXPECT_EQ(api.initialize(nullptr), S_OK);
            initialized_ = true;
        }
        std::u16string name;
        for (const char* p = profile; p && *p; ++p)
            name += static_cast<char16_t>(*p);
        return api.logonEx(0, profile ? name.c_str() : nullptr, nullptr,
                           profile ? 0x80008022 : 0x80008062, session.out());
    }
    // The store of the session's table row whose name matches.
    HRESULT openStore(IMAPISession* session, const std::string& entryIdHex, ULONG flags,
                      Ref<IMsgStore>& store) {
        const std::vector<BYTE> id = bytesOf(entryIdHex);
        return session->OpenMsgStore(0, static_cast<ULONG>(id.size()),
                                     reinterpret_cast<const ENTRYID*>(id.data()), nullptr, flags,
                                     store.out());
    }
    HRESULT openFolder(IMsgStore* store, const std::string& entryIdHex, Ref<IMAPIFolder>& folder) {
        const std::vector<BYTE> id = bytesOf(entryIdHex);
        ULONG type = 0;
        IUnknown* object = nullptr;
        const HRESULT hr = store->OpenEntry(static_cast<ULONG>(id.size()),
                                            reinterpret_cast<const ENTRYID*>(id.data()),
                                            &IID_IMAPIFolder, 0, &type, &object);
        *folder.out() = static_cast<IMAPIFolder*>(object);
        return hr;
    }
    void TearDown() override {
        if (initialized_)
            api.uninitialize();
    }

  private:
    bool initialized_ = false;
};

// Records each OnNotify call as one batch of (event, entry id) pairs.
class RecordingSink final : public IMAPIAdviseSink {
  public:
    using Batch = std::vector<std::pair<ULONG, std::string>>;

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IMAPIAdviseSink) {
            AddRef();
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
    ULONG OnNotify(ULONG n, NOTIFICATION* notifications) override {
        Batch batch;
        for (ULONG i = 0; i < n; ++i) {
            const OBJECT_NOTIFICATION& obj = notifications[i].info.obj;
            batch.emplace_back(
                notifications[i].ulEventType,
                hexOf(SBinary{obj.cbEntryID, reinterpret_cast<BYTE*>(obj.lpEntryID)}));
        }
        std::lock_guard<std::mutex> lock(mutex);
        batches.push_back(std::move(batch));
        return 0;
    }
    std::vector<Batch> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return batches;
    }

    std::atomic<ULONG> count{1};
    std::mutex mutex;
    std::vector<Batch> batches;
};

}  // namespace kvlt
