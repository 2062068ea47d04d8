// A session that ran before the fax printer was installed gets what is printed right after the
// installation: the program's dispatcher (the system side, root) and the per-session instance of a
// test user run first, with Palvane (a Node ws client of the user) connected and ready; then
// `korvel --install_faxprinter` installs the printer into a private cupsd that it starts itself,
// and a document the user prints with lp reaches Palvane as one fax. A second account that tries
// to make the user's fax folder first, to keep the faxes away, cannot.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "fakes/SampleFaxDocument.h"
#include "support/InstanceAsUser.h"
#include "support/Poll.h"
#include "support/PrivateCups.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kvlt::Process;

constexpr const char* kUser = "kvlt_faxses_1";
constexpr const char* kPalvaneOrigin = "https://palvane.web.tavrin.example";

json request(const std::string& id, const json& msgdata) {
    return {{"id", id}, {"message", "M_KORVEL"}, {"msgdata", msgdata}};
}

class FaxPrinterSession : public kvlt::InstanceAsUser {
  protected:
    FaxPrinterSession() : InstanceAsUser(kUser) {}

    void SetUp() override {
        InstanceAsUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        writeSettings({{"analytics_host", "127.0.0.1:" + std::to_string(kvlt::freePort())},
                       {"whitelist", {{kPalvaneOrigin, true}}}});
        fs::create_directories(dir_.file("sysrun"));
    }

    void TearDown() override {
        stopPeers();
        kvlt::PrivateCups::stopStartedCupsd(dir_.file("systemrun"));
        InstanceAsUser::TearDown();
    }

    // Every peer has the private cupsd's machine-wide folder, which the installation makes the
    // fax printer's.
    std::map<std::string, std::string> environment() const override {
        std::map<std::string, std::string> env = InstanceAsUser::environment();
        env["KORVEL_SYSTEM_DIR"] = cups.system();
        return env;
    }
    // The system side's: root's own runtime folders.
    std::map<std::string, std::string> systemEnvironment() const {
        std::map<std::string, std::string> env = environment();
        env["XDG_RUNTIME_DIR"] = dir_.file("sysrun");
        env["HOME"] = dir_.file("sysrun");
        env["KORVEL_CUPSD_CONF"] = cups.cupsdConf();
        env["KORVEL_CUPS_FILES_CONF"] = cups.cupsFilesConf();
        env["CUPS_SERVERBIN"] = cups.serverBin();
        env["CUPS_DATADIR"] = cups.dataDir();
        return env;
    }

    kvlt::PrivateCups cups{"debug", false};
};

TEST_F(FaxPrinterSession, JobPrintedRightAfterTheInstallationReachesARunningSession) {
    awaitDispatcher(start("dispatcher", {program_, "--dispatcher"}, systemEnvironment()), 8888);
    Process& instance = startInstance();
    ASSERT_FALSE(HasFailure());
    // No fax printer yet: the session's fax worker cannot have its folder.
    ASSERT_TRUE(kvlt::eventually([&] {
        return instance.outputContains("couldn't set up the fax folder");
    })) << instance.output();

    const std::string done = dir_.file("palvane.done");
    const json authorize = kvlt::authorizeRequest(
        "a1", kvlt::appAuthorization("palvane", "2.1", "PBX.example", "100"));
    const json steps = json::array({{{"send", authorize.dump()}},
                                    {{"waitMessages", 1}},
                                    {{"send", request("r1", {{"command", "ready"}}).dump()}},
                                    {{"waitFile", done}},
                                    {{"close", 1000}}});
    Process& palvane = webClient("palvane", 8888, kPalvaneOrigin, steps,
                                 cups.system() + "/" + wss::kAuthorityCertificateFileName);
    ASSERT_TRUE(kvlt::eventually([&] { return !kvlt::receivedMessages(palvane).empty(); }))
        << palvane.output();
    EXPECT_EQ(kvlt::receivedMessages(palvane)[0]["msgdata"]["status"], "authorized")
        << palvane.output();

    // Another account would keep the user's faxes away by making the user's fax folder first:
    // neither before the installation nor after it can it make anything there.
    kvlt::TestUser attacker("kvlt_faxses_2");
    ASSERT_TRUE(attacker.made);
    const std::string folder = cups.printing() + "/" + kUser;
    const auto attackerMakes = [&](const std::string& path) {
        return std::system(("setpriv --reuid=" + attacker.name + " --regid=" + attacker.name +
                            " --clear-groups mkdir -p -m 0777 '" + path + "' 2>/dev/null")
                               .c_str()) == 0;
    };
    EXPECT_FALSE(attackerMakes(folder));

    // The installation, as root, into the private cupsd it starts itself.
    Process& install = start("install", {kvlt::binaryDir() + "/korvel", "--install_faxprinter"},
                             systemEnvironment());
    ASSERT_EQ(install.wait(240000), 0) << install.output();
    EXPECT_FALSE(attackerMakes(folder));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));

    // The user prints a page at once.
    const std::string document = dir_.file("page.ps");
    std::ofstream(document) << kvlt::sampleFaxDocument(1);
    const int job = cups.print(kvlt::kQueue, kUser, "Report", document);
    ASSERT_GT(job, 0) << cups.errorLog();
    EXPECT_EQ(cups.finalState(job), IPP_JSTATE_COMPLETED) << cups.errorLog();

    // One fax, announced once, whole: its announcement, its size, then its chunks in order.
    std::vector<json> faxEvents;
    const bool arrived = kvlt::eventually([&] {
        faxEvents.clear();
        for (const json& message : kvlt::receivedMessages(palvane))
            if (message.value("message", "") == "E_FAXPRINTER")
                faxEvents.push_back(message["msgdata"]);
        return !faxEvents.empty() && faxEvents.back().value("type", "") == "fileChunk" &&
               faxEvents.back()["chunkNum"].get<int>() + 1 ==
                   faxEvents.back()["chunksTotal"].get<int>();
    });
    std::ofstream(done) << "done";
    ASSERT_TRUE(arrived) << instance.output() << cups.errorLog();
    EXPECT_EQ(palvane.wait(), 0);
    ASSERT_GE(faxEvents.size(), 3u);
    EXPECT_EQ(faxEvents[0]["type"], "printing_start");
    EXPECT_EQ(faxEvents[0]["name"], "Report");
    EXPECT_EQ(faxEvents[1]["type"], "newfile");
    std::size_t bytes = 0;
    for (std::size_t i = 2; i < faxEvents.size(); ++i) {
        EXPECT_EQ(faxEvents[i]["type"], "fileChunk");
        EXPECT_EQ(faxEvents[i]["chunkNum"], i - 2);
        const std::string chunk = faxEvents[i].value("chunk", "");
        bytes += chunk.size() / 4 * 3 - (chunk.size() - chunk.find_last_not_of('=') - 1);
    }
    EXPECT_EQ(faxEvents[1]["filesize"], std::to_string(bytes));
    for (const json& event : faxEvents)
        EXPECT_EQ(event["id"], faxEvents[0]["id"]);
    // The chunks are the fax TIFF's.
    EXPECT_EQ(faxEvents[2].value("chunk", "").substr(0, 4), "SUkq");  // "II*\0"
    EXPECT_TRUE(kvlt::eventually([&] { return fs::is_empty(folder); })) << instance.output();
    EXPECT_TRUE(instance.outputContains("Expecting FaxPrinter files in " + folder + "/"))
        << instance.output();
}

}  // namespace
