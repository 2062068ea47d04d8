// The search for the MAPI provider and the forwarding entries: the candidates from the default
// mail client's registry values, an Outlook MAPI library already loaded, a provider without one
// export, a second adoption, and no provider at all. A provider once adopted stays the process's,
// so each case that loads one runs in a child process of its own.

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ext/registry/RegistryStore.h"
#include "logging/Strings.h"
#include "outlook_sync/mapi/Loader.h"
#include "outlook_sync/mapi/StubUtils.h"
#include "support/Folders.h"
#include "support/TestPaths.h"
#include "tests/outlook_sync/mapi/SyncLogCapture.h"
#include "utils/SystemInfo.h"

namespace {

const std::string kPartial = kvlt::binaryDir() + "/" KVLT_PARTIAL_PROVIDER;
const std::string kOlmapi = kvlt::binaryDir() + "/" KVLT_OLMAPI_PROVIDER;
const char* const kMailKey = "Software\\Clients\\Mail";
const char* const kClientKey = "Software\\Clients\\Mail\\TestClient";

// Runs the case in a child process; its failed expectations are printed as usual and make its exit
// code 1.
int inChild(const std::function<void()>& testCase) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        testCase();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string providerName() {
    void* module = mapistub::GetPrivateMAPI();
    if (!module)
        return "none";
    auto name = reinterpret_cast<const char* (*)()>(::dlsym(module, "kvltProviderName"));
    return name ? name() : "unnamed";
}

bool isLoaded(const std::string& path) {
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module)
        ::dlclose(module);
    return module != nullptr;
}

HRESULT initialize() {
    struct {
        ULONG version;
        ULONG flags;
    } init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
    return mapistub::MAPIInitialize(&init);
}

ext::RegValue typed(ext::RegType type, const std::string& text) {
    ext::RegValue value;
    value.type = type;
    value.text = text;
    return value;
}

class MapiProvider : public ::testing::Test {
  protected:
    // The default mail client "TestClient" with the values given.
    void mailClient(const std::vector<std::pair<std::string, ext::RegValue>>& values) {
        ext::RegistryStore machine = ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine);
        ASSERT_EQ(machine.setValue(kMailKey, "", ext::RegValue::ofString("TestClient")), 0);
        ASSERT_EQ(machine.createKey(kClientKey), 0);
        for (const auto& [name, value] : values)
            ASSERT_EQ(machine.setValue(kClientKey, name, value), 0);
    }

    kvlt::IsolatedFolders folders;
    kvlt::SyncLogCapture log;
    const std::string systemMapi =
        kvl::parentFolder(kvl::modulePath()) + "/libtavrin-mapi-store.so";
};

TEST_F(MapiProvider, CandidatesFromTheDefaultMailClient) {
    kvlt::ScopedEnv folder("KVLT_MAPI_FOLDER", "/opt/mail");
    // Expansions of 258 and 259 characters: only the first fits with its terminator.
    kvlt::ScopedEnv fits("KVLT_MAPI_FITS", std::string(258 - 4, 'f'));
    kvlt::ScopedEnv tooLong("KVLT_MAPI_LONG", std::string(259 - 4, 'l'));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, ext::RegValue>> values;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no values", {}, {}},
        {"expanded",
         {{"DllPathEx", typed(ext::RegType::ExpandString, "%KVLT_MAPI_FOLDER%/libmapi.so")},
          {"DllPath", ext::RegValue::ofString("/usr/lib/libmapi.so")}},
         {"/opt/mail/libmapi.so", "/usr/lib/libmapi.so"}},
        {"stored as it is",
         {{"DllPathEx", ext::RegValue::ofString("%KVLT_MAPI_FOLDER%/libmapi.so")}},
         {"%KVLT_MAPI_FOLDER%/libmapi.so"}},
        {"a number is no path",
         {{"DllPathEx", ext::RegValue::ofDword(7)}, {"DllPath", ext::RegValue::ofString("/a.so")}},
         {"/a.so"}},
        {"258 characters fit",
         {{"DllPathEx", typed(ext::RegType::ExpandString, "/%KVLT_MAPI_FITS%.so")}},
         {"/" + std::string(254, 'f') + ".so"}},
        {"259 characters do not",
         {{"DllPathEx", typed(ext::RegType::ExpandString, "/%KVLT_MAPI_LONG%.so")}},
         {}},
        {"a stored text above 259 characters",
         {{"DllPath", ext::RegValue::ofString("/" + std::string(259, 'x'))}},
         {}},
        {"relative paths are candidates too",
         {{"DllPath", ext::RegValue::ofString("libmapi.so")}},
         {"libmapi.so"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine).deleteKeyTree(kMailKey);
        mailClient(c.values);
        std::vector<std::string> expected = c.expected;
        expected.push_back(systemMapi);
        EXPECT_EQ(mapistub::getMailClientDllPath(), expected);
    }

    // No mail client, or one whose key is missing: only the local store's provider.
    ext::RegistryStore machine = ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine);
    machine.deleteKeyTree(kMailKey);
    EXPECT_EQ(mapistub::getMailClientDllPath(), std::vector<std::string>{systemMapi});
    ASSERT_EQ(machine.setValue(kMailKey, "", ext::RegValue::ofString("Nobody")), 0);
    EXPECT_EQ(mapistub::getMailClientDllPath(), std::vector<std::string>{systemMapi});
    EXPECT_EQ(log.startingWith("RegOpenKeyExW(HKLM) failed with error 2").size(), 1u);
    EXPECT_EQ(log.startingWith("MapiClient found: false").size(), 1u);
}

TEST_F(MapiProvider, AProviderWithoutHrGetOnePropFailsOnlyThatEntry) {
    mailClient({{"DllPathEx", ext::RegValue::ofString(kvl::fileName(kPartial))},
                {"DllPath", ext::RegValue::ofString(kPartial)}});
    EXPECT_EQ(
        inChild([&] {
            EXPECT_EQ(initialize(), S_OK);
            EXPECT_EQ(providerName(), "partial");
            SPropValue* value = nullptr;
            EXPECT_EQ(mapistub::HrGetOneProp(nullptr, PR_ENTRYID, &value), E_FAIL);
            IMAPISession* session = nullptr;
            EXPECT_EQ(mapistub::MAPILogonEx(0, nullptr, nullptr, 0, &session), MAPI_E_LOGON_FAILED);
            IProfAdmin* admin = nullptr;
            EXPECT_EQ(mapistub::MAPIAdminProfiles(0, &admin), MAPI_E_NO_SUPPORT);
            SRowSet* rows = nullptr;
            EXPECT_EQ(mapistub::HrQueryAllRows(nullptr, nullptr, nullptr, nullptr, 0, &rows),
                      MAPI_E_TOO_COMPLEX);
            void* buffer = nullptr;
            EXPECT_EQ(mapistub::MAPIAllocateBuffer(16, &buffer), S_OK);
            EXPECT_NE(buffer, nullptr);
            EXPECT_EQ(mapistub::MAPIFreeBuffer(buffer), 0u);
            EXPECT_EQ(mapistub::MAPIAllocateMore(16, nullptr, &buffer), MAPI_E_NO_SUPPORT);
            // The relative candidate was passed over, the absolute one loaded.
            EXPECT_EQ(
                log.startingWith("Skipping '" + kvl::fileName(kPartial) + "': not an absolute path")
                    .size(),
                1u);
            EXPECT_EQ(log.startingWith("Trying to load '").size(), 1u);
            EXPECT_EQ(log.startingWith("Trying to load '" + kPartial + "'").size(), 1u);
        }),
        0);
}

TEST_F(MapiProvider, AnOutlookMapiLoadedBeforeIsAdoptedAndNothingElseLoads) {
    mailClient({{"DllPathEx", ext::RegValue::ofString(kPartial)}});
    EXPECT_EQ(inChild([&] {
                  ASSERT_NE(::dlopen(kOlmapi.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
                  EXPECT_EQ(initialize(), S_OK);
                  EXPECT_EQ(providerName(), "olmapi32");
                  EXPECT_FALSE(isLoaded(kPartial));
                  EXPECT_TRUE(log.startingWith("Trying to load").empty());
                  SPropValue* value = nullptr;
                  EXPECT_EQ(mapistub::HrGetOneProp(nullptr, PR_ENTRYID, &value), MAPI_E_NOT_FOUND);
              }),
              0);
}

TEST_F(MapiProvider, ASecondAdoptionKeepsTheFirstProviderAndLooksExportsUpAgain) {
    mailClient({{"DllPathEx", ext::RegValue::ofString(kOlmapi)}});
    EXPECT_EQ(inChild([&] {
                  EXPECT_EQ(initialize(), S_OK);
                  EXPECT_EQ(providerName(), "olmapi32");
                  const unsigned before = mapistub::providerSequence();
                  void* second = ::dlopen(kPartial.c_str(), RTLD_NOW | RTLD_LOCAL);
                  ASSERT_NE(second, nullptr);
                  mapistub::adoptProviderModule(second);
                  EXPECT_EQ(mapistub::providerSequence(), before + 1);
                  EXPECT_EQ(providerName(), "olmapi32");
                  EXPECT_FALSE(isLoaded(kPartial));
                  // Every entry looks its export up again, in the provider that stayed.
                  SPropValue* value = nullptr;
                  EXPECT_EQ(mapistub::HrGetOneProp(nullptr, PR_ENTRYID, &value), MAPI_E_NOT_FOUND);
                  EXPECT_EQ(initialize(), S_OK);
              }),
              0);
}

TEST_F(MapiProvider, WithoutAnyProviderEveryEntryAnswersItsUnavailableValue) {
    EXPECT_EQ(inChild([&] {
                  EXPECT_EQ(initialize(), E_FAIL);
                  EXPECT_EQ(mapistub::GetPrivateMAPI(), nullptr);
                  SPropValue* value = nullptr;
                  EXPECT_EQ(mapistub::HrGetOneProp(nullptr, PR_ENTRYID, &value), E_FAIL);
                  IMAPISession* session = nullptr;
                  EXPECT_EQ(mapistub::MAPILogonEx(0, nullptr, nullptr, 0, &session), E_FAIL);
                  void* buffer = &value;
                  EXPECT_TRUE(FAILED(mapistub::MAPIAllocateBuffer(16, &buffer)));
                  EXPECT_EQ(buffer, nullptr);
                  EXPECT_EQ(mapistub::MAPIFreeBuffer(nullptr), 0u);
                  mapistub::MAPIUninitialize();
                  try {
                      kvl::mapi::createLoader({});
                      ADD_FAILURE() << "a loader without MAPI";
                  } catch (const std::runtime_error& e) {
                      EXPECT_STREQ(e.what(), "Couldn't initialize MAPI");
                  }
                  EXPECT_FALSE(log.startingWith("Trying to load '" + systemMapi + "'").empty());
                  EXPECT_FALSE(log.startingWith("Returning GetMAPIHandle()").empty());
              }),
              0);
}

}  // namespace
