#include "outlook_sync/mapi/StubUtils.h"

#include <dlfcn.h>

#include <atomic>
#include <exception>

#include "ext/proc/Process.h"
#include "ext/registry/RegistryStore.h"
#include "logging/Strings.h"
#include "outlook_sync/app/SyncLog.h"
#include "utils/SystemInfo.h"

namespace mapistub {

namespace {

// The Linux names of Outlook's two MAPI libraries, looked for among the loaded libraries.
constexpr const char* kLoadedProviders[] = {"libolmapi32.so", "libmsmapi32.so"};
constexpr const char* kLocalStoreProvider = "libtavrin-mapi-store.so";
constexpr const char* kMailClientsKey = "Software\\Clients\\Mail";
// A registry text read into a buffer of 260 UTF-16 characters: 259 and the terminator.
constexpr std::size_t kMaxRegistryText = 259;

std::atomic<void*> providerModule{nullptr};
std::atomic<unsigned> sequence{0};

ext::RegistryStore machineRegistry() {
    return ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine);
}

bool isText(const ext::RegValue& value) {
    return value.type == ext::RegType::String || value.type == ext::RegType::ExpandString;
}

void GetDefaultMapiHandle() {
    for (const char* name : kLoadedProviders) {
        if (void* module = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {
            SYNC_INFO("Using the loaded '{}'", name);
            adoptProviderModule(module);
            return;
        }
    }
    for (const std::string& path : getMailClientDllPath()) {
        if (path.front() != '/') {
            SYNC_INFO("Skipping '{}': not an absolute path", path);
            continue;
        }
        SYNC_INFO("Trying to load '{}'", path);
        if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            adoptProviderModule(module);
            return;
        }
        const char* error = ::dlerror();
        SYNC_DEBUG("Couldn't load '{}': {}", path, error ? error : "unknown error");
    }
}

// The cached export of one forwarding entry and the provider sequence number it was looked up at.
struct Forward {
    const char* name;
    std::atomic<void*> proc{nullptr};
    std::atomic<unsigned> lookedUpAt{~0u};
};

template <typename Function>
Function resolve(Forward& entry) {
    if (entry.lookedUpAt.load() != sequence.load() || !providerModule.load()) {
        void* module = GetPrivateMAPI();
        const unsigned current = sequence.load();
        entry.proc.store(module ? ::dlsym(module, entry.name) : nullptr);
        entry.lookedUpAt.store(current);
    }
    if (!providerModule.load())
        return nullptr;
    return reinterpret_cast<Function>(entry.proc.load());
}

Forward initializeEntry{"MAPIInitialize"};
Forward uninitializeEntry{"MAPIUninitialize"};
Forward logonEntry{"MAPILogonEx"};
Forward adminProfilesEntry{"MAPIAdminProfiles"};
Forward queryAllRowsEntry{"HrQueryAllRows"};
Forward getOnePropEntry{"HrGetOneProp"};
Forward freeProwsEntry{"FreeProws"};
Forward freeBufferEntry{"MAPIFreeBuffer"};
Forward allocateBufferEntry{"MAPIAllocateBuffer"};
Forward allocateMoreEntry{"MAPIAllocateMore"};

}  // namespace

void* GetPrivateMAPI() {
    if (void* module = providerModule.load())
        return module;
    GetDefaultMapiHandle();
    SYNC_INFO("Returning GetMAPIHandle()");
    return providerModule.load();
}

void adoptProviderModule(void* module) {
    void* expected = nullptr;
    if (!providerModule.compare_exchange_strong(expected, module))
        ::dlclose(module);
    sequence.fetch_add(1);
}

unsigned providerSequence() {
    return sequence.load();
}

std::vector<std::string> listInstalledOutlookMapi() {
    SYNC_INFO("No installer component categories on this system: no installed Outlook MAPI");
    return {};
}

std::optional<std::string> GetHKeyMapiClient() {
    const ext::RegistryStore registry = machineRegistry();
    if (const long rc = registry.keyExists(kMailClientsKey); rc != ext::regerr::kSuccess) {
        SYNC_INFO("RegOpenKeyExW(HKLM) failed with error {}", rc);
        return std::nullopt;
    }
    ext::RegValue value;
    long rc = registry.getValue(kMailClientsKey, "", ext::kRegAnyType, &value);
    if (rc == ext::regerr::kSuccess && !isText(value))
        rc = ext::regerr::kUnsupportedType;
    if (rc == ext::regerr::kSuccess && ext::utf16_length(value.text) > kMaxRegistryText)
        rc = 234;  // the buffer's size, as the system's registry answers it
    std::optional<std::string> key;
    if (rc != ext::regerr::kSuccess) {
        SYNC_INFO("RegQueryValueExW(hMailKey) failed with error {}", rc);
    } else if (!value.text.empty()) {
        SYNC_INFO("Provider = '{}'", value.text);
        const std::string subkey = std::string(kMailClientsKey) + "\\" + value.text;
        if (registry.keyExists(subkey) == ext::regerr::kSuccess)
            key = subkey;
    }
    SYNC_INFO("MapiClient found: {}", key ? "true" : "false");
    return key;
}

std::string RegQueryWszExpand(const std::string& key, const std::string& valueName) {
    ext::RegValue value;
    const long rc = machineRegistry().getValue(key, valueName, ext::kRegAnyType, &value);
    if (rc != ext::regerr::kSuccess ||
        (isText(value) && ext::utf16_length(value.text) > kMaxRegistryText)) {
        SYNC_INFO("RegQueryWszExpand() failed");
        return {};
    }
    if (value.type == ext::RegType::String)
        return value.text;
    if (value.type != ext::RegType::ExpandString)
        return {};
    std::string expanded;
    // The expansion, its terminator included, has to fit the 259 characters.
    if (!ext::expand_environment(value.text, kMaxRegistryText - 1, expanded))
        return {};
    return expanded;
}

std::string getSystemMapiPath() {
    try {
        return kvl::joinPath(kvl::parentFolder(kvl::modulePath()), kLocalStoreProvider);
    } catch (const std::exception& e) {
        SYNC_ERROR("The program's folder is not known: {}", e.what());
        return {};
    }
}

std::vector<std::string> getMailClientDllPath() {
    std::vector<std::string> paths = listInstalledOutlookMapi();
    auto add = [&paths](std::string path) {
        if (!path.empty())
            paths.push_back(std::move(path));
    };
    if (const std::optional<std::string> key = GetHKeyMapiClient()) {
        add(RegQueryWszExpand(*key, "DllPathEx"));
        add(RegQueryWszExpand(*key, "DllPath"));
    }
    add(getSystemMapiPath());
    return paths;
}

HRESULT MAPIInitialize(MAPIINIT_0* init) {
    const auto call = resolve<LPMAPIINITIALIZE>(initializeEntry);
    return call ? call(init) : E_FAIL;
}

void MAPIUninitialize() {
    if (const auto call = resolve<LPMAPIUNINITIALIZE>(uninitializeEntry))
        call();
}

HRESULT MAPILogonEx(ULONG_PTR uiParam, const void* profileName, const void* password, ULONG flags,
                    IMAPISession** session) {
    const auto call = resolve<LPMAPILOGONEX>(logonEntry);
    return call ? call(uiParam, profileName, password, flags, session) : E_FAIL;
}

HRESULT MAPIAdminProfiles(ULONG flags, IProfAdmin** admin) {
    const auto call = resolve<LPMAPIADMINPROFILES>(adminProfilesEntry);
    return call ? call(flags, admin) : E_FAIL;
}

HRESULT HrQueryAllRows(IMAPITable* table, const SPropTagArray* tags,
                       const SRestriction* restriction, const SSortOrderSet* sortOrder,
                       LONG maxRows, SRowSet** rows) {
    const auto call = resolve<LPHRQUERYALLROWS>(queryAllRowsEntry);
    return call ? call(table, tags, restriction, sortOrder, maxRows, rows) : E_FAIL;
}

HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value) {
    const auto call = resolve<LPHRGETONEPROP>(getOnePropEntry);
    return call ? call(object, tag, value) : E_FAIL;
}

void FreeProws(SRowSet* rows) {
    if (const auto call = resolve<LPFREEPROWS>(freeProwsEntry))
        call(rows);
}

ULONG MAPIFreeBuffer(void* buffer) {
    const auto call = resolve<LPMAPIFREEBUFFER>(freeBufferEntry);
    return call ? call(buffer) : 0;
}

SCODE MAPIAllocateBuffer(ULONG size, void** buffer) {
    const auto call = resolve<LPMAPIALLOCATEBUFFER>(allocateBufferEntry);
    if (!call) {
        if (buffer)
            *buffer = nullptr;
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    return call(size, buffer);
}

SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer) {
    const auto call = resolve<LPMAPIALLOCATEMORE>(allocateMoreEntry);
    if (!call) {
        if (buffer)
            *buffer = nullptr;
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    return call(size, parent, buffer);
}

}  // namespace mapistub
