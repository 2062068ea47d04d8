// The updater against an HTTPS update server on 127.0.0.1 (tests/data/updater/update_server.py)
// with a test certificate authority made by openssl: Debian packages built by dpkg-deb, detached
// signatures by "openssl cms -sign", and installs by dpkg into a private package root, never into
// this machine's package database. `korvel --update` runs as a copy of the program in a private
// folder, so that its update folder is private too.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ShaUtils.h"
#include "common/SignatureInfo.h"
#include "ext/registry/Registry.h"
#include "logging/Strings.h"
#include "service/updater/Updater.h"
#include "service/updater/updateImpl/KvlUpdate.h"
#include "support/Folders.h"
#include "support/PackageRoot.h"
#include "support/TestPaths.h"
#include "support/TestShell.h"
#include "support/UsageQuery.h"
#include "utils/CurlUtils.h"
#include "utils/Singleton.h"
#include "utils/SystemInfo.h"
#include "utils/UsageReporter.h"

using json = nlohmann::json;
using kvlt::quoted;
using kvlt::runCommand;

namespace {

constexpr const char* kProductKey = "Software\\Tavrin\\Korvel";
constexpr const char* kKorvelPackage = "tavrin-korvel";

// The TZ text under which the local hour is `hour` now.
std::string zoneWithLocalHour(int hour) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    int ahead = ((hour - utc.tm_hour) % 24 + 24) % 24;
    if (ahead > 12)
        ahead -= 24;
    return "KVL" + std::to_string(-ahead);
}

void run(const std::string& command) {
    const auto result = runCommand(command);
    if (result.status != 0)
        throw std::runtime_error(command + " failed: " + result.output);
}

// The certificates: the test CA, the update server's certificate, the package signer it issues,
// and a signer of another CA.
class Keys {
  public:
    Keys() {
        writeText("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
        writeText("codesign.ext", "keyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n");
        writeText("server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        makeCa("ca", "Korvel Test CA");
        makeCa("otherca", "Korvel Test CA");
        makeCert("signer", "Tavrin Test Publisher", "ca", "codesign.ext");
        makeCert("server", "127.0.0.1", "ca", "server.ext");
        makeCert("evil", "Tavrin Test Publisher", "otherca", "codesign.ext");
    }
    std::string path(const std::string& name) const { return dir.path(name); }

  private:
    void writeText(const std::string& name, const std::string& text) const {
        std::ofstream(path(name)) << text;
    }
    void makeCa(const std::string& name, const std::string& cn) const {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj " +
            quoted("/CN=" + cn) + " -addext basicConstraints=critical,CA:TRUE" +
            " -addext keyUsage=keyCertSign,cRLSign -keyout " + quoted(path(name + ".key")) +
            " -out " + quoted(path(name + ".pem")));
    }
    void makeCert(const std::string& name, const std::string& cn, const std::string& ca,
                  const std::string& ext) const {
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj " +
            quoted("/CN=" + cn) + " -keyout " + quoted(path(name + ".key")) + " -out " +
            quoted(path(name + ".csr")));
        run("openssl x509 -req -days 2 -in " + quoted(path(name + ".csr")) + " -CA " +
            quoted(path(ca + ".pem")) + " -CAkey " + quoted(path(ca + ".key")) +
            " -set_serial 0x0A01 -extfile " + quoted(path(ext)) + " -out " +
            quoted(path(name + ".pem")));
    }

    kvlt::ShellDir dir;
};

// One installation: a copy of the program, its folders, the machine-wide values, a private
// package root and the update server.
class UpdaterTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        keys = new Keys;
        curl_global_init(CURL_GLOBAL_SSL);
    }
    static void TearDownTestSuite() {
        curl_global_cleanup();
        delete keys;
        keys = nullptr;
    }

    void SetUp() override {
        for (const char* folder : {"app", "config", "system", "run", "root", "srv/integrations",
                                   "build", "root/var/lib/dpkg/updates", "root/var/lib/dpkg/info"})
            std::filesystem::create_directories(path(folder));
        ::chmod(path("run").c_str(), 0700);
        std::ofstream(path("root/var/lib/dpkg/status")).flush();
        std::filesystem::copy_file(kvlt::binaryDir() + "/korvel", path("app/korvel"));
        ::chmod(path("app/korvel").c_str(), 0755);
        for (const char* manifest :
             {"integrations.json", "applications.json", "q-larkNativeApp.json"})
            serve(manifest, json::object());
        startServer();
        setMachine("updateHost", "127.0.0.1:" + std::to_string(port));
        setMachine("updateCaFile", keys->path("ca.pem"));
        setMachine("updateInstallRoot", path("root"));
        setMachine("installedBy", "deb");
        std::filesystem::create_directories(writable(""));
        std::ofstream(writable("kvlsettings.json")) << json{
            {"analytics_host", "127.0.0.1:" + std::to_string(port)},
            {"analytics_ca_file", keys->path("ca.pem")}}.dump();
    }

    void TearDown() override {
        if (server > 0) {
            ::kill(server, SIGTERM);
            runCommand("sleep 0.1");
        }
    }

    std::string path(const std::string& name) const { return dir.path + "/" + name; }
    std::string updates(const std::string& name) const { return path("updates/" + name); }
    // The program's writable folder: the machine-wide one for root.
    std::string writable(const std::string& name) const {
        return path(::geteuid() == 0 ? "system/" + name : "config/Tavrin/Korvel/" + name);
    }

    // The server; extra arguments as update_server.py takes them.
    void startServer(const std::string& extra = "") {
        const std::string command =
            "/usr/bin/python3 " + quoted(kvlt::testDataDir() + "/updater/update_server.py") +
            " --root " + quoted(path("srv")) + " --port-file " + quoted(path("port")) +
            " --record " + quoted(path("record")) + " --cert " + quoted(keys->path("server.pem")) +
            " --key " + quoted(keys->path("server.key")) + " " + extra +
            " >/dev/null 2>&1 & echo $!";
        server = std::stoi(kvlt::commandOutput(command));
        ASSERT_TRUE(kvlt::eventually([&] { return std::filesystem::exists(path("port")); }));
        port = std::stoi(kvlt::readFile(path("port")));
    }

    static void setMachine(const std::string& name, const std::string& value) {
        ASSERT_TRUE(ext::reg_set_string(ext::RegRoot::LocalMachine, kProductKey, name, value));
    }

    void serve(const std::string& file, const json& manifest) const {
        std::ofstream(path("srv/integrations/" + file)) << manifest.dump();
    }

    // A Debian package with one file, built by dpkg-deb.
    std::string makeDeb(const std::string& package, const std::string& version,
                        const std::string& description) const {
        const std::string tree = path("build/" + package + "_" + version);
        std::filesystem::create_directories(tree + "/DEBIAN");
        std::filesystem::create_directories(tree + "/opt/" + package);
        std::ofstream(tree + "/DEBIAN/control")
            << "Package: " << package << "\nVersion: " << version
            << "\nArchitecture: all\nMaintainer: Tavrin Ltd. <packages@tavrin.example>\n"
               "Description: "
            << description << "\n";
        std::ofstream(tree + "/opt/" + package + "/version") << version << "\n";
        run("dpkg-deb --root-owner-group --build " + quoted(tree) + " " + quoted(tree + ".deb"));
        return tree + ".deb";
    }

    // Places the package at member on the server with a signature by signer ("signer", "evil").
    void publish(const std::string& deb, const std::string& member,
                 const std::string& signer = "signer") const {
        const std::string target = path("srv/integrations/" + member);
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::filesystem::copy_file(deb, target, std::filesystem::copy_options::overwrite_existing);
        run("openssl cms -sign -binary -outform DER -in " + quoted(target) + " -signer " +
            quoted(keys->path(signer + ".pem")) + " -inkey " + quoted(keys->path(signer + ".key")) +
            " -out " + quoted(target + ".p7s"));
    }

    // The signer id of the test signer.
    std::string signerId() const {
        const std::string probe = path("build/probe");
        std::ofstream(probe) << "probe";
        run("openssl cms -sign -binary -outform DER -in " + quoted(probe) + " -signer " +
            quoted(keys->path("signer.pem")) + " -inkey " + quoted(keys->path("signer.key")) +
            " -out " + quoted(probe + ".p7s"));
        const kvl::SignatureInfo info(probe, kvlt::readFile(keys->path("ca.pem")));
        EXPECT_TRUE(info.isValid());
        return info.getCertId();
    }

    // A manifest entry of a published package.
    json entry(const std::string& version, const std::string& member,
               const std::string& deb) const {
        return {{"version", version},
                {"deb", member},
                {"sha256", kvl::sha256FileHex(deb)},
                {"certId", signerId()}};
    }

    void serveKorvel(const json& linuxEntry) const {
        serve("integrations.json", {{"integrations", {{"korvel", {{"linux", linuxEntry}}}}}});
    }

    // A published Korvel 3.17.9 package and its entry.
    json publishKorvel(const std::string& version = "3.17.9") const {
        const std::string deb = makeDeb(kKorvelPackage, version, "Korvel workstation integration");
        publish(deb, "korvel/Korvel-" + version + ".deb");
        return entry(version, "korvel/Korvel-" + version + ".deb", deb);
    }

    // Runs the program with the options; its log afterwards.
    std::string korvel(const std::vector<std::string>& options) const {
        // The output goes to a file: the installer the program leaves running writes there too.
        std::string command = quoted(path("app/korvel"));
        for (const std::string& option : options)
            command += " " + quoted(option);
        const auto result = runCommand(command + " >>" + quoted(path("output.txt")));
        EXPECT_EQ(0, result.status) << kvlt::readFile(path("output.txt"));
        return kvlt::readFile(writable("updater.txt"));
    }

    // The version of a package in the private package root, "" when it is not installed.
    std::string installed(const std::string& package) const {
        return kvlt::commandOutput("dpkg-query --root=" + quoted(path("root")) +
                                   " -W -f '${db:Status-Status} ${Version}' " + package +
                                   " 2>/dev/null");
    }

    bool becomesInstalled(const std::string& package, const std::string& version) const {
        return kvlt::eventually([&] { return installed(package) == "installed " + version; });
    }

    void installIntoRoot(const std::string& deb) const {
        run("dpkg --root=" + quoted(path("root")) + " -i " + quoted(deb));
    }

    std::vector<json> requests() const {
        std::vector<json> all;
        std::istringstream lines(kvlt::readFile(path("record")));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                all.push_back(json::parse(line));
        return all;
    }

    int gets(const std::string& suffix) const {
        int count = 0;
        for (const json& request : requests())
            count += request["method"] == "GET" &&
                     kvl::endsWith(request["path"].get<std::string>(), suffix);
        return count;
    }

    // The data of the usage events of that name the server got, in order.
    std::vector<json> eventData(const std::string& event) const {
        std::vector<json> data;
        for (const json& request : requests()) {
            // A form: event=<name>&data=<URL-encoded JSON>&...
            if (request["method"] != "POST")
                continue;
            std::map<std::string, std::string> pairs = kvlt::queryPairs(request["body"]);
            if (pairs["event"] == event)
                data.push_back(json::parse(pairs["data"], nullptr, false));
        }
        return data;
    }

    // The "isCorrect" of the usage events 47 the server got.
    std::vector<bool> signatureEvents() const {
        std::vector<bool> results;
        for (const json& data : eventData("signatureInfo"))
            results.push_back(data.value("isCorrect", false));
        return results;
    }

    static Keys* keys;
    kvlt::PlatformDir dir;
    kvlt::ScopedEnv config{"XDG_CONFIG_HOME", path("config")};
    kvlt::ScopedEnv system{"KORVEL_SYSTEM_DIR", path("system")};
    kvlt::ScopedEnv runtime{"XDG_RUNTIME_DIR", path("run")};
    kvlt::ScopedEnv zone{"TZ", zoneWithLocalHour(12)};
    int server = 0;
    int port = 0;
};

Keys* UpdaterTest::keys = nullptr;

TEST_F(UpdaterTest, ForcedUpdateDownloadsAndInstallsInOneRunWithoutPermission) {
    json linuxEntry = publishKorvel();
    linuxEntry["forceUpdate"] = {"3.17.0-3.17.8"};
    serveKorvel(linuxEntry);
    const std::string log = korvel({"--update"});
    EXPECT_NE(log.find("Korvel fast update is required. fastUpdate: false, forceUpdate: true"),
              std::string::npos)
        << log;
    EXPECT_TRUE(becomesInstalled(kKorvelPackage, "3.17.9"));
    EXPECT_EQ(std::vector<bool>{true}, signatureEvents()) << kvlt::readFile(path("record"));
    EXPECT_TRUE(std::filesystem::exists(updates("3.17.9+Korvel.deb")));
    EXPECT_EQ(std::filesystem::perms::owner_all,
              std::filesystem::status(path("updates")).permissions() & std::filesystem::perms::all);
}

TEST_F(UpdaterTest, OfferIsDownloadedThenInstalledOnlyWhenAllowed) {
    serveKorvel(publishKorvel());
    std::string log = korvel({"--update"});
    EXPECT_NE(log.find("Korvel available update found"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(updates("3.17.9+Korvel.deb")));
    EXPECT_EQ("", installed(kKorvelPackage));
    EXPECT_EQ("3.17.9", kvl::pendingKorvelUpdateVersion(path("updates")));

    korvel({"--allowAutoUpdate=Yes"});
    EXPECT_FALSE(kvl::isAutoUpdateAllowed());
    log = korvel({"--update"});
    EXPECT_EQ(std::string::npos, log.find("Installing")) << log;
    EXPECT_EQ(1, gets(".deb"));

    korvel({"--allowAutoUpdate=True"});
    EXPECT_TRUE(kvl::isAutoUpdateAllowed());
    log = korvel({"--update"});
    EXPECT_NE(log.find("Korvel pending update found"), std::string::npos) << log;
    EXPECT_TRUE(becomesInstalled(kKorvelPackage, "3.17.9"));
    EXPECT_EQ(1, gets(".deb"));
}

TEST_F(UpdaterTest, DesktopApplicationsUpdateQLarkThenPalvaneOverThreeRuns) {
    installIntoRoot(makeDeb("tavrin-qlark", "1.0.0", "q-lark desktop application"));
    installIntoRoot(makeDeb("tavrin-palvane", "2.0.0", "Tavrin Palvane communication client"));
    const std::string qLark = makeDeb("tavrin-qlark", "1.0.1", "q-lark desktop application");
    const std::string palvane =
        makeDeb("tavrin-palvane", "2.0.1", "Tavrin Palvane communication client");
    publish(qLark, "q-lark.deb");
    publish(palvane, "palvane.deb");
    serve("q-larkNativeApp.json",
          {{"applications", {{"q-lark", {{"linux", entry("1.0.1", "q-lark.deb", qLark)}}}}}});
    serve("applications.json",
          {{"applications", {{"palvane", {{"linux", entry("2.0.1", "palvane.deb", palvane)}}}}}});
    setMachine("allowAutoUpdate", "true");

    std::string log = korvel({"--update"});
    EXPECT_NE(log.find("Available update found"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(updates("1.0.1+q-larkUpdate.deb")));
    EXPECT_TRUE(std::filesystem::exists(updates("2.0.1+PalvaneUpdate.deb")));

    log = korvel({"--update"});
    EXPECT_NE(log.find("q-lark native app pending update found"), std::string::npos) << log;
    EXPECT_TRUE(becomesInstalled("tavrin-qlark", "1.0.1"));
    EXPECT_EQ("installed 2.0.0", installed("tavrin-palvane"));

    log = korvel({"--update"});
    EXPECT_NE(log.find("Palvane native app pending update found"), std::string::npos) << log;
    EXPECT_TRUE(becomesInstalled("tavrin-palvane", "2.0.1"));
}

TEST_F(UpdaterTest, SilentModeDoesNothing) {
    json linuxEntry = publishKorvel();
    linuxEntry["forceUpdate"] = {"3.17.8"};
    serveKorvel(linuxEntry);
    setMachine("SilentMode", "TRUE");
    korvel({"--update"});
    korvel({"--forceUpdate"});
    EXPECT_FALSE(std::filesystem::exists(writable("updater.txt")));
    EXPECT_TRUE(requests().empty());
}

// Each forced offer that must install nothing: a bad package is deleted after event 47 with
// "isCorrect" false, a bad entry offers nothing.
TEST_F(UpdaterTest, NothingUnverifiedIsInstalled) {
    struct Case {
        const char* name;
        bool badPackage;  // else a bad entry
        void (*spoil)(UpdaterTest& test, json& linuxEntry);
    };
    const Case cases[] = {
        {"wrong sha256", true, [](UpdaterTest&, json& e) { e["sha256"] = std::string(64, 'a'); }},
        {"untrusted signer", true,
         [](UpdaterTest& t, json& e) {
             t.publish(t.path("build/tavrin-korvel_3.17.9.deb"), e["deb"], "evil");
         }},
        {"certId in other case", true,
         [](UpdaterTest&, json& e) { e["certId"] = kvl::toUpper(e["certId"]); }},
        {"signature of another package", true,
         [](UpdaterTest& t, json& e) {
             const std::string other = t.makeDeb("tavrin-other", "1.0.0", "other");
             t.publish(other, "other.deb");
             std::filesystem::copy_file(
                 t.path("srv/integrations/other.deb.p7s"),
                 t.path("srv/integrations/" + e["deb"].get<std::string>() + ".p7s"),
                 std::filesystem::copy_options::overwrite_existing);
         }},
        {"recovery update with a bad signature", true,
         [](UpdaterTest& t, json& e) {
             e["recoveryUpdate"] = true;
             t.publish(t.path("build/tavrin-korvel_3.17.9.deb"), e["deb"], "evil");
         }},
        {"version with a path", false,
         [](UpdaterTest&, json& e) { e["version"] = "3.17.9/../../x"; }},
        {"package member with ..", false,
         [](UpdaterTest&, json& e) { e["deb"] = "korvel/../../Korvel-3.17.9.deb"; }},
        {"no sha256", false, [](UpdaterTest&, json& e) { e.erase("sha256"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path("updates"));
        std::filesystem::remove_all(path("srv/integrations/korvel"));
        std::filesystem::remove(path("record"));
        std::filesystem::remove_all(path("build"));
        std::filesystem::create_directories(path("build"));
        json linuxEntry = publishKorvel();
        linuxEntry["forceUpdate"] = {"3.17.8"};
        c.spoil(*this, linuxEntry);
        serveKorvel(linuxEntry);
        const std::string log = korvel({"--update"});
        EXPECT_EQ(std::string::npos, log.rfind("Installing Korvel")) << log;
        EXPECT_EQ(std::string::npos, log.rfind("Installing auto")) << log;
        EXPECT_FALSE(std::filesystem::exists(updates("3.17.9+Korvel.deb")));
        if (c.badPackage) {
            EXPECT_EQ(std::vector<bool>{false}, signatureEvents());
            // The event says whether the entry asked to ignore the signer.
            EXPECT_EQ(eventData("signatureInfo").at(0)["isIgnored"],
                      linuxEntry.value("recoveryUpdate", false));
        } else {
            EXPECT_EQ(0, gets(".deb"));
        }
        EXPECT_EQ("", installed(kKorvelPackage));
        std::filesystem::remove(writable("updater.txt"));
    }
}

// The entry's "recoveryUpdate" shows in event 47 as "isIgnored"; the package is still checked.
TEST_F(UpdaterTest, RecoveryUpdateIsReportedAsIgnored) {
    json linuxEntry = publishKorvel();
    linuxEntry["forceUpdate"] = {"3.17.8"};
    linuxEntry["recoveryUpdate"] = true;
    serveKorvel(linuxEntry);
    const std::string log = korvel({"--update"});
    EXPECT_NE(log.find("isIgnoreCertId flag is set, continue update"), std::string::npos) << log;
    EXPECT_TRUE(becomesInstalled(kKorvelPackage, "3.17.9"));
    const std::vector<json> events = eventData("signatureInfo");
    ASSERT_EQ(events.size(), 1u) << kvlt::readFile(path("record"));
    EXPECT_EQ(events[0]["isIgnored"], true);
    EXPECT_EQ(events[0]["isCorrect"], true);
}

// Another package put in the checked one's place while the updater waits for its usage event 33,
// after the checks and before dpkg starts, changes nothing: dpkg installs the bytes that passed.
TEST_F(UpdaterTest, PackageSwappedAfterItsChecksIsNotWhatDpkgInstalls) {
    ::kill(server, SIGTERM);
    std::filesystem::remove(path("port"));
    startServer("--hold-event installUpdateStarted --release " + quoted(path("release")));
    setMachine("updateHost", "127.0.0.1:" + std::to_string(port));
    std::ofstream(writable("kvlsettings.json")) << json{
        {"analytics_host", "127.0.0.1:" + std::to_string(port)},
        {"analytics_ca_file", keys->path("ca.pem")}}.dump();
    json linuxEntry = publishKorvel();
    linuxEntry["forceUpdate"] = {"3.17.8"};
    serveKorvel(linuxEntry);
    const std::string swapped = makeDeb(kKorvelPackage, "6.6.6", "Korvel swapped in");
    std::string command = quoted(path("app/korvel")) + " --update >>" + quoted(path("output.txt"));
    const int updater = std::stoi(kvlt::commandOutput(command + " 2>&1 & echo $!"));
    ASSERT_TRUE(
        kvlt::eventually([&] { return !eventData("installUpdateStarted").empty(); }, 120000))
        << kvlt::readFile(path("output.txt"));
    std::filesystem::rename(swapped, updates("3.17.9+Korvel.deb"));
    std::ofstream(path("release")).flush();
    EXPECT_TRUE(becomesInstalled(kKorvelPackage, "3.17.9"))
        << installed(kKorvelPackage) << kvlt::readFile(writable("updater.txt"));
    kvlt::eventually([&] { return ::kill(updater, 0) != 0; });
}

TEST_F(UpdaterTest, PackageSwappedForASymlinkIsRefused) {
    serveKorvel(publishKorvel());
    korvel({"--update"});
    const std::string package = updates("3.17.9+Korvel.deb");
    ASSERT_TRUE(std::filesystem::exists(package));
    std::filesystem::rename(package, path("build/moved.deb"));
    std::filesystem::create_symlink(path("build/moved.deb"), package);
    setMachine("allowAutoUpdate", "true");
    const std::string log = korvel({"--update"});
    EXPECT_NE(log.find("package is a symbolic link"), std::string::npos) << log;
    EXPECT_EQ(std::vector<bool>{false}, signatureEvents());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(package)));
    EXPECT_EQ("", installed(kKorvelPackage));
}

TEST_F(UpdaterTest, ForceUpdateModeInstallsOrEmptiesTheFolder) {
    serveKorvel(publishKorvel());
    korvel({"--forceUpdate"});
    EXPECT_TRUE(becomesInstalled(kKorvelPackage, "3.17.9"));

    std::ofstream(updates("3.17.9+Korvel.deb.old")) << "x";
    serveKorvel(
        entry("3.17.8", "korvel/Korvel-3.17.9.deb", path("build/tavrin-korvel_3.17.9.deb")));
    korvel({"--forceUpdate"});
    EXPECT_TRUE(std::filesystem::is_empty(path("updates")));
}

// An application still running after SIGTERM and 5 s is not updated, and is never killed; once it
// ends on SIGTERM, the next run installs.
TEST_F(UpdaterTest, RunningApplicationIsAskedToEndAndNeverKilled) {
    installIntoRoot(makeDeb("tavrin-qlark", "1.0.0", "q-lark desktop application"));
    const std::string qLark = makeDeb("tavrin-qlark", "1.0.1", "q-lark desktop application");
    publish(qLark, "q-lark.deb");
    serve("q-larkNativeApp.json",
          {{"applications", {{"q-lark", {{"linux", entry("1.0.1", "q-lark.deb", qLark)}}}}}});
    setMachine("allowAutoUpdate", "true");
    korvel({"--update"});
    ASSERT_TRUE(std::filesystem::exists(updates("1.0.1+q-larkUpdate.deb")));

    // The application: a shell under the application's image name.
    std::filesystem::create_directories(path("bin"));
    std::filesystem::copy_file("/bin/bash", path("bin/q-lark"));
    const auto startApp = [&](const std::string& script) {
        return std::stoi(kvlt::commandOutput(quoted(path("bin/q-lark")) + " -c " + quoted(script) +
                                             " >/dev/null 2>&1 & echo $!"));
    };
    const int stubborn = startApp("trap '' TERM; while :; do sleep 0.2; done");
    std::string log = korvel({"--update"});
    EXPECT_NE(log.find("Closing app instances before update"), std::string::npos) << log;
    EXPECT_NE(log.find("q-lark is still running, its update stays pending"), std::string::npos);
    EXPECT_EQ(0, ::kill(stubborn, 0));
    EXPECT_EQ("installed 1.0.0", installed("tavrin-qlark"));
    EXPECT_TRUE(std::filesystem::exists(updates("1.0.1+q-larkUpdate.deb")));
    ::kill(stubborn, SIGKILL);

    startApp("while :; do sleep 0.2; done");
    std::filesystem::remove(writable("updater.txt"));
    log = korvel({"--update"});
    EXPECT_NE(log.find("Closing app instances before update"), std::string::npos) << log;
    EXPECT_TRUE(becomesInstalled("tavrin-qlark", "1.0.1"));
}

// Where Korvel was not installed by its Debian package, the signed installer program runs: quiet
// from the periodic run, with its own interface from the user's request.
TEST_F(UpdaterTest, InstallerProgramGetsTheArgumentsOfItsRun) {
    setMachine("installedBy", "setup");
    const std::string setup = path("build/SetupKorvel");
    std::ofstream(setup) << "#!/bin/sh\necho \"run:$*\" >>" << quoted(path("setup-runs")) << "\n";
    publish(setup, "korvel/SetupKorvel-3.17.9");
    json linuxEntry = entry("3.17.9", "", setup);
    linuxEntry.erase("deb");
    linuxEntry["file"] = "korvel/SetupKorvel-3.17.9";
    linuxEntry["forceUpdate"] = {"3.17.8"};
    serveKorvel(linuxEntry);
    korvel({"--update"});
    ASSERT_TRUE(kvlt::eventually([&] { return kvlt::readFile(path("setup-runs")) == "run:/S\n"; }))
        << kvlt::readFile(path("setup-runs"));
    korvel({"--forceUpdate"});
    EXPECT_TRUE(kvlt::eventually([&] {
        return kvlt::readFile(path("setup-runs")) == "run:/S\nrun:\n";
    })) << kvlt::readFile(path("setup-runs"));
}

// The entry rules, on update objects built in this process (installed version 3.17.8, a Debian
// installation).
TEST_F(UpdaterTest, ManifestEntryTable) {
    ASSERT_TRUE(kvl::storeMachineId());
    const std::string machine = kvl::machineId();
    kvl::UpdateContext context;
    context.folder = path("updates");
    context.baseUrl = "https://127.0.0.1:1/integrations/";
    const json base = {{"version", "3.17.9"},
                       {"deb", "Korvel.deb"},
                       {"sha256", std::string(64, 'b')},
                       {"certId", "id"}};
    struct Row {
        const char* name;
        json change;  // merged into the base entry; a null member is removed
        bool offers, fast, force;
    };
    const Row rows[] = {
        {"plain offer", json::object(), true, false, false},
        {"equal version",
         {{"version", "3.17.8"}, {"forceUpdate", {"3.17.8"}}},
         false,
         false,
         false},
        {"range", {{"fastUpdate", {"3.17.0-3.17.8"}}}, true, true, false},
        {"older than installed", {{"fastUpdate", {"<3.17.8"}}}, true, false, false},
        {"newer than", {{"fastUpdate", {">3.17.7"}}}, true, true, false},
        {"this machine", {{"forceUpdate", {"x", machine}}}, true, false, true},
        {"another machine", {{"forceUpdate", {"0e1f"}}}, true, false, false},
        {"not an array", {{"forceUpdate", "3.17.8"}}, true, false, false},
        {"only file", {{"deb", nullptr}, {"file", "SetupKorvel"}}, false, false, false},
        {"two parts", {{"version", "3.18"}}, false, false, false},
        {"part above 65535", {{"version", "3.17.65536"}}, false, false, false},
        {"backslash", {{"deb", "a\\b.deb"}}, false, false, false},
        {"scheme", {{"deb", "https://evil.example/a.deb"}}, false, false, false},
        {"double slash", {{"deb", "a//b.deb"}}, false, false, false},
        {"query", {{"deb", "a.deb?x=1"}}, false, false, false},
        {"absolute", {{"deb", "/a.deb"}}, false, false, false},
        {"short sha256", {{"sha256", "abc"}}, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json linuxEntry = base;
        for (const auto& [name, value] : row.change.items()) {
            if (value.is_null())
                linuxEntry.erase(name);
            else
                linuxEntry[name] = value;
        }
        const kvl::KvlUpdate update(json{{"integrations", {{"korvel", {{"linux", linuxEntry}}}}}},
                                    context);
        EXPECT_EQ(row.offers, update.offersUpdate());
        EXPECT_EQ(row.fast, update.isFastUpdate());
        EXPECT_EQ(row.force, update.isForceUpdate());
    }
    const kvl::KvlUpdate windowsOnly(json{{"integrations", {{"korvel", {{"win", base}}}}}},
                                     context);
    EXPECT_FALSE(windowsOnly.offersUpdate());
}

// A newer offer makes the downloaded older package not pending, and its download replaces it.
TEST_F(UpdaterTest, NewerOfferReplacesTheOlderPackage) {
    std::filesystem::create_directories(path("updates"));
    std::ofstream(updates("3.17.9+Korvel.deb")) << "old";
    std::ofstream(updates("3.17.9+Korvel.deb.p7s")) << "old";
    const json linuxEntry = publishKorvel("3.17.10");
    serveKorvel(linuxEntry);
    kvl::setTransferTrustFile(keys->path("ca.pem"));
    kvl::UsageReporter::configure(kvl::UsageReporterOptions{
        nullptr, "127.0.0.1:" + std::to_string(port), keys->path("ca.pem"), false});
    kvl::UpdateContext context = kvl::machineUpdateContext();
    context.folder = path("updates");
    kvl::KvlUpdate update(json{{"integrations", {{"korvel", {{"linux", linuxEntry}}}}}}, context);
    EXPECT_EQ("3.17.9", kvl::pendingKorvelUpdateVersion(path("updates")));
    EXPECT_FALSE(update.isPending());
    ASSERT_TRUE(update.download());
    EXPECT_TRUE(update.isPending());
    EXPECT_FALSE(std::filesystem::exists(updates("3.17.9+Korvel.deb")));
    EXPECT_EQ("3.17.10", kvl::pendingKorvelUpdateVersion(path("updates")));
    kvl::UsageReporter::stopProcessReporter();
    kvl::setTransferTrustFile("");
}

// The package check trusts the signer built into the program alone, never the system's store: a
// package whose signer chains to an authority the system store holds (the test's, through
// SSL_CERT_FILE) is refused, and the same package passes once that authority is the trusted signer.
TEST_F(UpdaterTest, PackagesChainToTheBuiltInSignerNeverToTheSystemStore) {
    const kvlt::ScopedEnv systemStore("SSL_CERT_FILE", keys->path("ca.pem"));
    kvl::UsageReporter::configure(kvl::UsageReporterOptions{
        nullptr, "127.0.0.1:" + std::to_string(port), keys->path("ca.pem"), false});
    const json linuxEntry = publishKorvel();
    kvl::UpdateContext context;
    context.folder = path("updates");
    context.baseUrl = "https://127.0.0.1:" + std::to_string(port) + "/integrations/";
    EXPECT_EQ(context.signers, kvl::kBuiltInPackageSigner);
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted);
        if (trusted)
            context.signers = kvlt::readFile(keys->path("ca.pem"));
        kvl::KvlUpdate update(json{{"integrations", {{"korvel", {{"linux", linuxEntry}}}}}},
                              context);
        for (const char* suffix : {"", ".p7s"})
            std::filesystem::copy_file(path("srv/integrations/korvel/Korvel-3.17.9.deb") + suffix,
                                       updates("3.17.9+Korvel.deb") + suffix,
                                       std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(update.isPending());
        EXPECT_EQ(update.checkSignature(), trusted);
    }
    kvl::UsageReporter::stopProcessReporter();
}

// Only a 2xx answer of at most 4 MiB that parses is a manifest.
TEST_F(UpdaterTest, ManifestAnswersThatAreNoManifest) {
    kvl::setTransferTrustFile(keys->path("ca.pem"));
    const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/integrations/";
    std::ofstream(path("srv/integrations/big.json"))
        << "[\"" << std::string(4 * 1024 * 1024, 'x') << "\"]";
    std::ofstream(path("srv/integrations/broken.json")) << "{\"integrations\":";
    std::ofstream(path("srv/integrations/empty.json")).flush();
    for (const char* name : {"missing.json", "big.json", "broken.json", "empty.json"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(kvl::fetchManifest(base, name, 1, 0).is_null());
    }
    EXPECT_EQ(json::object(), kvl::fetchManifest(base, "integrations.json", 1, 0));
    kvl::setTransferTrustFile("");
    // Without the test authority the server is not trusted.
    EXPECT_TRUE(kvl::fetchManifest(base, "integrations.json", 1, 0).is_null());
}

// The product's own package (scripts/package, KORVEL_PACKAGE) installed by dpkg into the private
// package root, then updated by the updater to the same package one version up, signed by the
// test signer.
class PackageUpdate : public UpdaterTest {
  protected:
    void SetUp() override {
        package_ = kvlt::builtPackage();
        if (package_.empty())
            GTEST_SKIP() << kvlt::kNoPackageNamed;
        UpdaterTest::SetUp();
    }

    // The package with the next version in its control file, as dpkg-deb builds it.
    std::string nextVersion(const std::string& version) const {
        const std::string tree = path("build/next");
        run("dpkg-deb -R " + quoted(package_) + " " + quoted(tree));
        const std::string control = tree + "/DEBIAN/control";
        std::string text = kvlt::readFile(control);
        const std::string field = "Version: 3.17.8.1\n";
        const std::size_t at = text.find(field);
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos)
            text.replace(at, field.size(), "Version: " + version + "\n");
        std::ofstream(control) << text;
        const std::string deb = path("build/tavrin-korvel_" + version + ".deb");
        run("dpkg-deb --root-owner-group -b " + quoted(tree) + " " + quoted(deb));
        return deb;
    }

    std::string package_;
};

TEST_F(PackageUpdate, UpdaterInstallsTheNextVersionOfTheProductsPackage) {
    const kvlt::CommandResult first =
        kvlt::dpkgInRoot(path("root"), "-i " + kvlt::quoted(package_));
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_EQ(installed(kKorvelPackage), "installed 3.17.8.1");
    const json before = kvlt::installationCheck(path("root"));
    EXPECT_EQ(before["missingFiles"],
              (json{{{"path", path("root/opt/Tavrin/Korvel/TavrinOutlookIntegration")}}}));
    EXPECT_EQ(before["wrongVersionFiles"], json::array());

    const std::string next = nextVersion("3.17.8.2");
    publish(next, "korvel/Korvel-3.17.8.2.deb");
    json linuxEntry = entry("3.17.8.2", "korvel/Korvel-3.17.8.2.deb", next);
    linuxEntry["forceUpdate"] = {"3.17.8"};
    serveKorvel(linuxEntry);
    const std::string log = korvel({"--update"});
    EXPECT_TRUE(becomesInstalled(kKorvelPackage, "3.17.8.2"))
        << log << kvlt::readFile(path("output.txt"));
    EXPECT_EQ(std::vector<bool>{true}, signatureEvents());
    EXPECT_EQ(kvlt::installationCheck(path("root")), before);
}

TEST(RandomStartDelay, SleepsOnlyInTheMorningHours) {
    for (const int hour : {7, 11, 12, 6}) {
        SCOPED_TRACE(hour);
        const kvlt::ScopedEnv zone("TZ", zoneWithLocalHour(hour));
        ::tzset();
        std::vector<std::chrono::seconds> slept;
        const bool delayed =
            kvl::randomStartDelay(std::chrono::seconds(18000),
                                  [&](std::chrono::seconds delay) { slept.push_back(delay); });
        const bool morning = hour >= 7 && hour <= 11;
        EXPECT_EQ(morning, delayed);
        ASSERT_EQ(morning ? 1u : 0u, slept.size());
        if (morning) {
            EXPECT_TRUE(slept[0].count() >= 0 && slept[0].count() < 18000);
        }
    }
    ::tzset();
}

}  // namespace
