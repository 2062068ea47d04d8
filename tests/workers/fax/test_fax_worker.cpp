// The fax worker in the per-session service core: jobs dropped into the user's fax folder (as the
// print backend writes them) reach Palvane as "E_FAXPRINTER" events whose chunks join to the TIFF
// that pcl2tiff makes of the same job, held while Palvane is away, and never lost or half-sent.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <opencv2/core.hpp>

#include "ext/proc/Session.h"
#include "fakes/FakeSession.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "utils/pcl/PclJobWriter.h"
#include "workers/fax/FaxWorker.h"

namespace fs = std::filesystem;
using kvl::FaxWorker;
using kvl::pcl::PclJobWriter;
using kvlt::FakeSession;
using nlohmann::json;

namespace {

constexpr const char* kJobName = "1700000000000_Ab3dE5fG001_Report.pcl";

std::string decodeBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return "<bad base64>";
    std::size_t padding = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// A job of the given number of A4 pages, each with a black bar at its own height.
std::string faxJob(int pages, int seed = 0) {
    PclJobWriter job;
    job.header(26, 0);
    for (int page = 0; page < pages; ++page)
        job.rectangle(600 + 30 * seed, 100 + 60 * page, 500, 40, 0).formFeed();
    return job.bytes();
}

// One fax as Palvane received it.
struct Fax {
    std::string name;
    int announcements = 0;       // "printing_start" events
    std::string filesize;        // of "newfile"
    std::vector<json> chunks;    // "fileChunk" msgdata in order of arrival
    std::size_t firstEvent = 0;  // index of its first event in the stream
    std::size_t lastEvent = 0;

    bool complete() const {
        return !chunks.empty() && chunks.back()["chunksTotal"] == chunks.size();
    }
    std::string bytes() const {
        std::string all;
        for (const json& chunk : chunks)
            all += decodeBase64(chunk["chunk"].get<std::string>());
        return all;
    }
};

// The faxes in a stream of messages, by fax id; every message must be a well-formed fax event.
std::map<std::string, Fax> faxesIn(const std::vector<json>& messages) {
    std::map<std::string, Fax> faxes;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const json& message = messages[i];
        EXPECT_EQ(message["message"], "E_FAXPRINTER") << message.dump().substr(0, 300);
        const json& data = message["msgdata"];
        Fax& fax = faxes[data.value("id", "")];
        if (fax.announcements == 0 && fax.chunks.empty())
            fax.firstEvent = i;
        fax.lastEvent = i;
        const std::string type = data.value("type", "");
        if (type == "printing_start") {
            ++fax.announcements;
            fax.name = data.value("name", "");
        } else if (type == "newfile") {
            fax.filesize = data.value("filesize", "");
        } else if (type == "fileChunk") {
            EXPECT_EQ(data["chunkNum"], fax.chunks.size());
            EXPECT_EQ(data["filesize"], fax.filesize);
            fax.chunks.push_back(data);
        } else {
            ADD_FAILURE() << "unexpected event " << type;
        }
    }
    return faxes;
}

int tiffPages(const std::string& path) {
    const std::string info = kvlt::commandOutput("tiffinfo '" + path + "' 2>/dev/null");
    int pages = 0;
    for (std::size_t at = info.find("TIFF Directory"); at != std::string::npos;
         at = info.find("TIFF Directory", at + 1))
        ++pages;
    return pages;
}

class FaxWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // OpenCV's thread pool (TBB) is not built for ThreadSanitizer, which would report its
        // inner workings; the pages are prepared on the task's own thread instead.
        cv::setNumThreads(0);
        // Palvane's desktop application, as a link would start it: it records that it ran.
        const std::string program = session.folders.root / "opt/Tavrin Palvane";
        fs::create_directories(program);
        kvlt::writeText(program + "/Tavrin Palvane",
                        "#!/bin/sh\necho started >> '" + launched() + "'\n");
        ::chmod((program + "/Tavrin Palvane").c_str(), 0755);
        folder = session.folders.root / "system/Tavrin/FaxPrinter/" + ext_username();
        // The printing folder as the fax printer's installation leaves it.
        fs::create_directories(printing());
        fs::permissions(printing(), fs::perms(0755));
    }
    std::string printing() const { return fs::path(folder).parent_path().string(); }
    void TearDown() override { stopWorker(); }

    void startWorker(std::int64_t settleMs = 50, std::int32_t watchPeriodMs = 100) {
        FaxWorker::Options options;
        options.usageEvent = [this](kvl::UsageEvent id, const json&) {
            std::lock_guard<std::mutex> lock(usageMutex);
            usageEvents.push_back(id);
        };
        options.settleMs = settleMs;
        options.watchPeriodMs = watchPeriodMs;
        options.withdrawHeld = [this](const std::string& application, const std::string& id) {
            return session.dispatcher->applications().withdrawDelayed(application, id);
        };
        worker = std::make_shared<FaxWorker>(options);
        if (!registered) {
            // The registry keeps its entries; later workers are reached through forwarding.
            session.workers.add(std::make_shared<Forward>(*this));
            registered = true;
        }
    }
    void stopWorker() {
        std::lock_guard<std::mutex> lock(workerMutex);
        worker.reset();
    }

    // Palvane authorizes on the connection and, unless told otherwise, says it is ready.
    void connectPalvane(const std::string& id, bool ready = true) {
        session.connect(id, kvlt::kWeb);
        ASSERT_EQ(session.authorize(id, FakeSession::palvane())["status"], "authorized");
        if (ready)
            session.route(FakeSession::command(id, "ready"));
        session.taken(id);
    }

    // Runs the loop's delivery (worker output and released held messages) until the condition
    // holds for what reached the connection.
    bool pumpUntil(const std::string& id, const std::function<bool(const std::vector<json>&)>& done,
                   std::int64_t timeoutMs = 60000) {
        return kvlt::eventually(
            [&] {
                session.deliver();
                for (auto& [name, message] :
                     session.dispatcher->applications().getProcessMessages())
                    session.connections.enqueueToApplication(name, message, true);
                for (json& message : session.taken(id))
                    received[id].push_back(std::move(message));
                return done(received[id]);
            },
            timeoutMs);
    }
    // Until n faxes arrived whole. The worker converts one job after another, so the wait grows
    // with their number (a page takes seconds under a sanitizer on a busy machine).
    std::map<std::string, Fax> completeFaxes(const std::string& id, std::size_t n) {
        std::map<std::string, Fax> faxes;
        const std::int64_t timeoutMs =
            std::max<std::int64_t>(60000, 20000 * static_cast<std::int64_t>(n));
        const bool arrived = pumpUntil(
            id,
            [&](const std::vector<json>& messages) {
                faxes = faxesIn(messages);
                return std::count_if(faxes.begin(), faxes.end(), [](const auto& f) {
                           return f.second.complete();
                       }) == static_cast<long>(n);
            },
            timeoutMs);
        EXPECT_TRUE(arrived) << received[id].size() << " messages";
        return faxes;
    }
    // Lets the worker run for a while, delivering what it sends.
    void idle(const std::string& id, int ms) {
        pumpUntil(
            id, [](const std::vector<json>&) { return false; }, ms);
    }

    std::string path(const std::string& name) const { return folder + "/" + name; }
    std::string launched() const { return session.folders.root / "launched"; }
    std::vector<std::string> folderEntries() const { return kvlt::entryNames(folder, true); }
    // Writes a job as the print backend does: under "temp_", then renamed.
    void printJob(const std::string& name, const std::string& bytes) {
        kvlt::writeText(path("temp_" + name), bytes);
        fs::rename(path("temp_" + name), path(name));
    }
    // What pcl2tiff makes of the job.
    std::string referenceTiff(const std::string& bytes, const std::string& name = "ref") {
        const std::string pcl = session.folders.root / (name + ".pcl");
        const std::string tiff = session.folders.root / (name + ".tiff");
        kvlt::writeText(pcl, bytes);
        // The reference tool is not under test: the sanitizers keep quiet in it.
        EXPECT_EQ(std::system(("TSAN_OPTIONS=report_bugs=0 '" +
                               (kvlt::binaryDir() + "/utils/pcl/pcl2tiff") + "' '" + pcl + "' '" +
                               tiff + "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
        return tiff;
    }
    // Checks that the fax joins to the same pages as pcl2tiff gives for the job.
    void expectSameTiff(const Fax& fax, const std::string& reference, int pages) {
        const std::string joined = session.folders.root / "joined.tiff";
        kvlt::writeText(joined, fax.bytes());
        EXPECT_EQ(fax.filesize, std::to_string(fs::file_size(joined)));
        EXPECT_EQ(tiffPages(joined), pages);
        EXPECT_EQ(std::system(("tiffcmp '" + reference + "' '" + joined + "' >/dev/null").c_str()),
                  0);
        const std::string info = kvlt::commandOutput("tiffinfo '" + joined + "' 2>/dev/null");
        EXPECT_NE(info.find("Image Width: 1728 Image Length: 2292"), std::string::npos) << info;
        EXPECT_NE(info.find("CCITT Group 3"), std::string::npos) << info;
    }

    // The registry's entry for whichever worker the test runs now.
    class Forward : public kvl::WorkerInterface {
      public:
        explicit Forward(FaxWorkerTest& test) : test_(test) {}
        std::string name() const override { return "fax_worker"; }
        bool isSupported(const std::string& type) const override {
            return call([&](FaxWorker& w) { return w.isSupported(type); }, false);
        }
        void onAppDisconnected(const std::string& id, const std::string& app) override {
            call([&](FaxWorker& w) { return w.onAppDisconnected(id, app), true; }, true);
        }
        void onAppConnected(const kvl::AppIdentity& identity) override {
            call([&](FaxWorker& w) { return w.onAppConnected(identity), true; }, true);
        }
        bool onMessage(const rpc::Message& message, const kvl::AppIdentity& sender) override {
            return call([&](FaxWorker& w) { return w.onMessage(message, sender); }, false);
        }
        rpc::Message takeMessage() override {
            return call([&](FaxWorker& w) { return w.takeMessage(); }, rpc::Message());
        }
        bool hasMessages() const override {
            return call([&](FaxWorker& w) { return w.hasMessages(); }, false);
        }

      private:
        template <typename F, typename R>
        R call(F body, R fallback) const {
            std::lock_guard<std::mutex> lock(test_.workerMutex);
            return test_.worker ? body(*test_.worker) : fallback;
        }
        FaxWorkerTest& test_;
    };

    FakeSession session;
    std::string folder;
    std::mutex workerMutex;
    std::shared_ptr<FaxWorker> worker;
    bool registered = false;
    std::map<std::string, std::vector<json>> received;
    std::mutex usageMutex;
    std::vector<kvl::UsageEvent> usageEvents;
};

TEST_F(FaxWorkerTest, FolderIsTheUsersOwnAndPrivate) {
    startWorker();
    EXPECT_EQ(worker->spoolFolder(), folder + "/");
    EXPECT_EQ(worker->name(), "fax_worker");
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(FaxWorkerTest, DocumentNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/f/1700000000000_Ab3dE5fG001_Report.tiff", "Report"},
        {"/f/1700000000000_Ab3dE5fG001_Q3_sales_report.tiff", "Q3_sales_report"},
        {"/f/fax.tiff", "fax"},
        {"/f/a_b.tiff", "a_b"},
        {"/f/a_b_.tiff", "a_b_"},
        {"/f/1_x_v1.2_final.tiff", "v1.2_final"},
    };
    for (const auto& [file, name] : cases)
        EXPECT_EQ(FaxWorker::documentName(file), name) << file;
}

TEST_F(FaxWorkerTest, RenamedJobArrivesAsChunksOfTheSameTiffAndBothFilesGo) {
    startWorker();
    connectPalvane("wss:1");
    // Another web application, which broadcasts reach: the faxes are Palvane's alone.
    session.connect("wss:7", kvlt::kWeb);
    ASSERT_EQ(session.authorize("wss:7", {{"app", "zelvio"}})["status"], "authorized");
    session.taken("wss:1");
    const std::string job = faxJob(3);
    const std::string reference = referenceTiff(job);

    // Written under its temporary name in pieces, slowly: nothing is taken until the rename.
    const std::string temp = path(std::string("temp_") + kJobName);
    kvlt::writeText(temp, job.substr(0, job.size() / 2));
    idle("wss:1", 400);
    std::ofstream(temp, std::ios::app | std::ios::binary) << job.substr(job.size() / 2);
    idle("wss:1", 400);
    EXPECT_TRUE(received["wss:1"].empty());
    fs::rename(temp, path(kJobName));

    // The capital extension is not a job.
    kvlt::writeText(path("1700000000000_Ab3dE5fG002_Other.PCL"), job);

    std::map<std::string, Fax> faxes = completeFaxes("wss:1", 1);
    ASSERT_EQ(faxes.size(), 1u);
    const Fax& fax = faxes.begin()->second;
    EXPECT_EQ(fax.name, "Report");
    EXPECT_EQ(fax.announcements, 1);
    expectSameTiff(fax, reference, 3);
    for (const json& message : session.taken("wss:7"))
        EXPECT_NE(message["message"], "E_FAXPRINTER");
    EXPECT_TRUE(kvlt::eventually([&] {
        return folderEntries() == std::vector<std::string>{"1700000000000_Ab3dE5fG002_Other.PCL"};
    }));
    std::lock_guard<std::mutex> lock(usageMutex);
    EXPECT_EQ(usageEvents,
              std::vector<kvl::UsageEvent>{kvl::UsageEvent::FaxPrinterIntegrationUsed});
}

TEST_F(FaxWorkerTest, JobsLeftFromBeforeAreDeliveredAndOnlyStaleTempFilesGo) {
    fs::create_directories(folder);
    // A TIFF whose job was converted before the stop, a job not converted yet, and two files of
    // jobs that were being written: one long abandoned, one fresh.
    std::string tiff(150000, '\0');
    std::mt19937 random(3);
    for (char& c : tiff)
        c = static_cast<char>(random());
    kvlt::writeText(path("1700000000000_Ab3dE5fG001_Left.tiff"), tiff);
    const std::string job = faxJob(2);
    kvlt::writeText(path("1700000000001_Ab3dE5fG002_Queued.pcl"), job);
    kvlt::writeText(path("temp_1700000000002_Ab3dE5fG003_Old.pcl"), "half");
    kvlt::writeText(path("temp_1700000000003_Ab3dE5fG004_New.pcl"), "half");
    const timeval old[2] = {{std::time(nullptr) - 2 * 86400, 0},
                            {std::time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(::utimes(path("temp_1700000000002_Ab3dE5fG003_Old.pcl").c_str(), old), 0);

    startWorker();
    connectPalvane("wss:1");
    std::map<std::string, Fax> faxes = completeFaxes("wss:1", 2);
    ASSERT_EQ(faxes.size(), 2u);
    std::map<std::string, const Fax*> byName;
    for (const auto& [id, fax] : faxes)
        byName[fax.name] = &fax;
    ASSERT_EQ(byName.count("Left"), 1u);
    const Fax& left = *byName["Left"];
    EXPECT_EQ(left.filesize, "150000");
    ASSERT_EQ(left.chunks.size(), 3u);
    EXPECT_EQ(left.chunks[0]["chunk"].get<std::string>().size(), 87384u);
    EXPECT_EQ(left.chunks[1]["chunk"].get<std::string>().size(), 87384u);
    EXPECT_EQ(left.chunks[2]["chunk"].get<std::string>().size(), 25240u);
    EXPECT_EQ(left.chunks[2]["chunksTotal"], 3);
    EXPECT_EQ(left.bytes(), tiff);
    ASSERT_EQ(byName.count("Queued"), 1u);
    expectSameTiff(*byName["Queued"], referenceTiff(job), 2);
    EXPECT_TRUE(kvlt::eventually([&] {
        return folderEntries() ==
               std::vector<std::string>{"temp_1700000000003_Ab3dE5fG004_New.pcl"};
    }));
}

TEST_F(FaxWorkerTest, HeldWhilePalvaneIsAwayAndSentWholeWhenItIsReady) {
    // Palvane is known (it authorized before) but gone.
    startWorker();
    connectPalvane("wss:1");
    session.dispatcher->onDisconnected("wss:1");
    const std::string job = faxJob(2);
    printJob(kJobName, job);

    // Only the announcement goes: held for Palvane, whose application is started for it. The
    // converted fax waits on disk.
    const auto palvane = session.dispatcher->applications().getApplication("palvane");
    ASSERT_TRUE(kvlt::eventually([&] {
        session.deliver();
        std::lock_guard<std::mutex> lock(palvane->mutex);
        return !palvane->delayed.empty();
    }));
    idle("wss:1", 500);
    {
        std::lock_guard<std::mutex> lock(palvane->mutex);
        ASSERT_EQ(palvane->delayed.size(), 1u);
        EXPECT_EQ(palvane->delayed.front().getMsgData()["type"], "printing_start");
    }
    EXPECT_TRUE(kvlt::eventually([&] { return !kvlt::readFile(launched()).empty(); }));
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"1700000000000_Ab3dE5fG001_Report.tiff"});

    // Back, and ready (twice): the whole fax, once, under the announcement that was held.
    connectPalvane("wss:2", false);
    idle("wss:2", 300);
    EXPECT_TRUE(received["wss:2"].empty());
    session.route(FakeSession::command("wss:2", "ready"));
    session.route(FakeSession::command("wss:2", "ready"));
    std::map<std::string, Fax> faxes = completeFaxes("wss:2", 1);
    idle("wss:2", 500);
    faxes = faxesIn(received["wss:2"]);
    ASSERT_EQ(faxes.size(), 1u);
    const Fax& fax = faxes.begin()->second;
    EXPECT_EQ(fax.name, "Report");
    EXPECT_EQ(fax.announcements, 1);
    EXPECT_EQ(fax.firstEvent, 0u);  // the announcement comes first
    expectSameTiff(fax, referenceTiff(job), 2);
    EXPECT_TRUE(kvlt::eventually([&] { return folderEntries().empty(); }));
}

TEST_F(FaxWorkerTest, PalvaneBackBeforeTheHeldAnnouncementIsTakenGetsOneAnnouncement) {
    // Palvane is known but gone when the job is converted; it authorizes again before the service
    // took the fax's announcement from the worker's queue, and says that it is ready before the
    // service takes it, or after the service took it and the first event reached Palvane.
    struct Order {
        const char* what;
        bool readyFirst;
    };
    const Order orders[] = {{"ready, then taken", true}, {"taken, then ready", false}};
    int connection = 0;
    for (const Order& order : orders) {
        SCOPED_TRACE(order.what);
        startWorker();
        const std::string gone = "wss:" + std::to_string(++connection);
        const std::string back = "wss:" + std::to_string(++connection);
        connectPalvane(gone);
        session.dispatcher->onDisconnected(gone);
        printJob(kJobName, faxJob(1));
        ASSERT_TRUE(kvlt::eventually([&] {
            return worker->hasMessages() &&
                   folderEntries() ==
                       std::vector<std::string>{"1700000000000_Ab3dE5fG001_Report.tiff"};
        }));
        connectPalvane(back, order.readyFirst);
        if (!order.readyFirst) {
            ASSERT_TRUE(pumpUntil(
                back, [](const std::vector<json>& messages) { return !messages.empty(); }));
            session.route(FakeSession::command(back, "ready"));
        }
        completeFaxes(back, 1);
        idle(back, 500);
        const std::map<std::string, Fax> faxes = faxesIn(received[back]);
        ASSERT_EQ(faxes.size(), 1u);
        EXPECT_EQ(faxes.begin()->second.announcements, 1);
        EXPECT_EQ(faxes.begin()->second.firstEvent, 0u);
        EXPECT_EQ(faxes.begin()->second.name, "Report");
        EXPECT_TRUE(kvlt::eventually([&] { return folderEntries().empty(); }));
        session.dispatcher->onDisconnected(back);
    }
}

TEST_F(FaxWorkerTest, FolderThatCannotBeMadeYetIsSetUpOnceItCan) {
    // Before the fax printer is installed the printing folder cannot be had (here a file takes
    // its place): the worker has no folder yet.
    const std::string printing = this->printing();
    fs::remove_all(printing);
    kvlt::writeText(printing, "not a folder");
    startWorker();
    EXPECT_EQ(worker->spoolFolder(), "");
    connectPalvane("wss:1");

    // The installation makes it, and the print backend the user's folder with the first job.
    fs::remove(printing);
    fs::create_directories(folder);
    const std::string job = faxJob(1);
    printJob(kJobName, job);
    std::map<std::string, Fax> faxes = completeFaxes("wss:1", 1);
    ASSERT_EQ(faxes.size(), 1u);
    expectSameTiff(faxes.begin()->second, referenceTiff(job), 1);
    EXPECT_EQ(worker->spoolFolder(), folder + "/");

    // From then on the folder is watched.
    printJob("1700000000001_Ab3dE5fG001_Later.pcl", job);
    EXPECT_EQ(completeFaxes("wss:1", 2).size(), 2u);
}

// While a part of the path to the folder is missing, the worker does not look at its period but
// when the part comes: each level the installation and the print backend make is seen at once.
TEST_F(FaxWorkerTest, FolderIsSetUpAsSoonAsThePathToItIsMadeNotAtThePeriod) {
    const std::string printing = this->printing();
    const std::string tavrin = fs::path(printing).parent_path().string();
    fs::remove_all(tavrin);
    // A stop ends the wait on the path (it would hang the test for the period otherwise).
    startWorker(50, 600000);
    stopWorker();
    startWorker(50, 600000);
    EXPECT_EQ(worker->spoolFolder(), "");
    // Each level made with its mode at once: a folder seen before its mode is set is not the
    // user's own yet, and that is looked at at the period.
    // The worker may make the user's own folder itself once the one above it is there.
    for (const std::string& level : {tavrin, printing, folder}) {
        const int made = ::mkdir(level.c_str(), level == folder ? 0700 : 0755);
        ASSERT_TRUE(made == 0 || (level == folder && errno == EEXIST)) << level;
    }
    EXPECT_TRUE(kvlt::eventually([&] { return worker->spoolFolder() == folder + "/"; }, 10000));
}

// A folder at the user's name that is not the user's alone is never watched, and the log says
// why: nothing in it is sent, nothing of it is touched. Once the user's own folder takes its place
// (the print backend puts the other aside at the user's next fax), its jobs arrive.
TEST_F(FaxWorkerTest, FolderThatIsNotTheUsersAloneIsNeverWatched) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the folder to another account needs root";
    const std::string job = faxJob(1);
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string logged;
    };
    const std::string aside = session.folders.root / "aside";
    const Case cases[] = {
        {"another account's folder",
         [&] {
             fs::create_directory(folder);
             ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
         },
         "'" + folder + "' belongs to uid 4242, not to this user"},
        {"a link to a folder of the user's",
         [&] {
             fs::create_directory(aside);
             fs::permissions(aside, fs::perms(0700));
             fs::create_directory_symlink(aside, folder);
         },
         "'" + folder + "' is not a folder"},
        {"a folder others may write into",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms(0777));
         },
         "others may write into '" + folder + "' (mode 777)"},
        {"a printing folder in which others may swap it",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms(0700));
             fs::permissions(printing(), fs::perms(0777));
         },
         "'" + printing() + "' belongs to uid 0 with mode 777: another account could replace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvlt::CoutCapture log;
        c.plant();
        kvlt::writeText(aside + "-" + kJobName, job);
        if (fs::is_directory(fs::symlink_status(folder)))
            fs::copy_file(aside + "-" + kJobName, path(kJobName));
        startWorker();
        connectPalvane("wss:1");
        EXPECT_TRUE(kvlt::eventually([&] {
            return log.text().find("couldn't set up the fax folder: " + c.logged) !=
                   std::string::npos;
        })) << log.text();
        EXPECT_EQ(worker->spoolFolder(), "");
        idle("wss:1", 500);
        EXPECT_TRUE(received["wss:1"].empty());
        if (fs::is_directory(fs::symlink_status(folder))) {
            EXPECT_TRUE(fs::exists(path(kJobName)));
        }
        stopWorker();
        // Logged once, not at every look.
        const std::string text = log.text();
        EXPECT_EQ(text.find("couldn't set up the fax folder"),
                  text.rfind("couldn't set up the fax folder"));
        fs::remove_all(folder);
        fs::remove_all(aside);
        fs::permissions(printing(), fs::perms(0755));
        received.clear();
    }

    // Planted again, then replaced by the user's own while the worker waits.
    cases[0].plant();
    startWorker();
    connectPalvane("wss:1");
    fs::rename(folder, printing() + "/.taken");
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0700));
    printJob(kJobName, job);
    std::map<std::string, Fax> faxes = completeFaxes("wss:1", 1);
    ASSERT_EQ(faxes.size(), 1u);
    expectSameTiff(faxes.begin()->second, referenceTiff(job), 1);
    EXPECT_EQ(worker->spoolFolder(), folder + "/");
}

TEST_F(FaxWorkerTest, JobLeftBeforeStartWaitsForPalvane) {
    fs::create_directories(folder);
    const std::string job = faxJob(1);
    kvlt::writeText(path(kJobName), job);
    startWorker();
    idle("wss:9", 1500);
    // Converted while nobody is there to take it (a slow build may still be converting).
    EXPECT_TRUE(kvlt::eventually([&] {
        return folderEntries() == std::vector<std::string>{"1700000000000_Ab3dE5fG001_Report.tiff"};
    })) << folderEntries().size();
    // Palvane had never authorized: its announcement had nobody to be held for, and the fax
    // comes announced all the same.
    connectPalvane("wss:1");
    std::map<std::string, Fax> faxes = completeFaxes("wss:1", 1);
    ASSERT_EQ(faxes.size(), 1u);
    EXPECT_EQ(faxes.begin()->second.announcements, 1);
    EXPECT_EQ(faxes.begin()->second.name, "Report");
    expectSameTiff(faxes.begin()->second, referenceTiff(job), 1);
}

TEST_F(FaxWorkerTest, BadJobsLeaveNoFileAndSendNothing) {
    kvlt::CoutCapture log;
    startWorker();
    connectPalvane("wss:1");
    // Not the driver's PCL, a job without a page, then a good one: only the good one arrives.
    printJob("1_a_Bad.pcl", "\x1b*b5W?????\x0c");
    printJob("2_b_Empty.pcl", PclJobWriter().header().bytes());
    printJob("3_c_Good.pcl", faxJob(1));
    std::map<std::string, Fax> faxes = completeFaxes("wss:1", 1);
    idle("wss:1", 300);
    faxes = faxesIn(received["wss:1"]);
    ASSERT_EQ(faxes.size(), 1u);
    EXPECT_EQ(faxes.begin()->second.name, "Good");
    EXPECT_TRUE(kvlt::eventually([&] { return folderEntries().empty(); }));
    EXPECT_NE(log.text().find("couldn't convert pcl: expected 200 DPI, got 0"), std::string::npos);
    EXPECT_NE(log.text().find("has no page; nothing is sent"), std::string::npos);
}

TEST_F(FaxWorkerTest, VanishedJobIsSkipped) {
    kvlt::CoutCapture log;
    // A long settle time: the job goes while the worker waits for it to be still.
    startWorker(3000);
    connectPalvane("wss:1");
    // Its write time lies ahead, so only a whole settle period without change proves it still:
    // a watcher that notices it late on a loaded machine cannot find it settled at once.
    const std::string outside = session.folders.root / "Gone.pcl";
    kvlt::writeText(outside, faxJob(1));
    fs::last_write_time(outside, fs::file_time_type::clock::now() + std::chrono::hours(1));
    fs::rename(outside, path("1_a_Gone.pcl"));
    ASSERT_TRUE(
        kvlt::eventually([&] { return log.text().find("New fax found") != std::string::npos; }));
    fs::remove(path("1_a_Gone.pcl"));
    ASSERT_TRUE(kvlt::eventually([&] {
        return log.text().find("fax job '" + path("1_a_Gone.pcl") + "' is gone") !=
               std::string::npos;
    }));
    idle("wss:1", 300);
    EXPECT_TRUE(received["wss:1"].empty());
    EXPECT_TRUE(folderEntries().empty());
}

TEST_F(FaxWorkerTest, JobWrittenUnderItsFinalNameIsReadOnceTheWriterIsDone) {
    startWorker(1000);
    connectPalvane("wss:1");
    const std::string job = faxJob(4);
    // The writer pauses between its pieces, each time for less than the settle time.
    const std::string final = path("1_a_Direct.pcl");
    {
        std::ofstream out(final, std::ios::binary);
        const std::size_t piece = job.size() / 4 + 1;
        for (std::size_t at = 0; at < job.size(); at += piece) {
            out << job.substr(at, piece);
            out.flush();
            idle("wss:1", 400);
        }
    }
    std::map<std::string, Fax> faxes = completeFaxes("wss:1", 1);
    ASSERT_EQ(faxes.size(), 1u);
    expectSameTiff(faxes.begin()->second, referenceTiff(job), 4);
}

TEST_F(FaxWorkerTest, SendFileTakesOnlyAJobOfTheFolder) {
    startWorker();
    connectPalvane("wss:1");
    const std::string job = faxJob(1);
    // The requests come before the jobs exist for the watcher: jobs named by send_file.
    const std::string outside = session.folders.root / "outside.pcl";
    kvlt::writeText(outside, job);
    fs::create_directories(folder + "/sub");
    kvlt::writeText(folder + "/sub/nested.pcl", job);
    fs::create_symlink(outside, path("link.pcl"));
    auto sendFile = [&](const std::string& file, const std::string& command = "send_file") {
        session.route({{"message", "M_FAX_KORVEL"},
                       {"id", "f1"},
                       {"source", "wss:1"},
                       {"msgdata", {{"command", command}, {"file", file}}}});
    };
    for (const std::string& file :
         {outside, folder + "/../" + ext_username() + "/link.pcl", path("link.pcl"),
          folder + "/sub/nested.pcl", folder + "/sub/../../outside.pcl", std::string("")})
        sendFile(file);
    idle("wss:1", 800);
    EXPECT_TRUE(faxesIn(received["wss:1"]).empty());
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(folder + "/sub/nested.pcl"));
    EXPECT_FALSE(fs::exists(session.folders.root / "outside.tiff"));

    // A job of the folder, named through "..", in capitals.
    received["wss:1"].clear();
    kvlt::writeText(path("1_a_Asked.PCL"), job);  // not watched: only the request finds it
    sendFile(path("1_a_Asked.PCL"), "SEND_FILE");
    kvlt::writeText(path("1_a_Asked.pcl.txt"), job);
    sendFile(path("1_a_Asked.pcl.txt"));
    idle("wss:1", 300);
    EXPECT_TRUE(received["wss:1"].empty());
    fs::rename(path("1_a_Asked.PCL"), path("1_a_Asked.pcl"));  // also seen by the watcher
    sendFile(folder + "/../" + ext_username() + "/1_a_Asked.pcl", "SEND_FILE");
    std::map<std::string, Fax> faxes = completeFaxes("wss:1", 1);
    idle("wss:1", 500);
    faxes = faxesIn(received["wss:1"]);
    ASSERT_EQ(faxes.size(), 1u);
    EXPECT_EQ(faxes.begin()->second.name, "Asked");
}

TEST_F(FaxWorkerTest, RequestWithoutCommandIsAnsweredWithTheError) {
    startWorker();
    connectPalvane("wss:1");
    session.route({{"message", "M_FAX_KORVEL"},
                   {"id", "f1"},
                   {"source", "wss:1"},
                   {"msgdata", {{"file", "x.pcl"}}}});
    // The service's own "unprocessed" reply comes too, since the request was not handled.
    json reply;
    ASSERT_TRUE(pumpUntil("wss:1", [&](const std::vector<json>& messages) {
        for (const json& message : messages)
            if (message["message"] == "R_KORVEL_FAX")
                reply = message;
        return !reply.is_null();
    }));
    EXPECT_EQ(reply["message"], "R_KORVEL_FAX");
    EXPECT_EQ(reply["id"], "f1");
    EXPECT_EQ(reply["msgdata"], (json{{"type", "error"}, {"reason", "missing_command_field"}}));
}

TEST_F(FaxWorkerTest, ManyJobsAtOnceEachArriveWholeAndUninterleaved) {
    startWorker();
    connectPalvane("wss:1");
    constexpr int kJobs = 12;
    std::vector<std::string> jobs;
    for (int i = 0; i < kJobs; ++i)
        jobs.push_back(faxJob(1 + i % 2, i));
    std::vector<std::thread> printers;
    for (int i = 0; i < kJobs; ++i)
        printers.emplace_back([&, i] {
            printJob("17000000000" + std::to_string(10 + i) + "_x_Doc" + std::to_string(i) + ".pcl",
                     jobs[i]);
        });
    for (std::thread& t : printers)
        t.join();
    std::map<std::string, Fax> faxes = completeFaxes("wss:1", kJobs);
    ASSERT_EQ(faxes.size(), static_cast<std::size_t>(kJobs));
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& [id, fax] : faxes) {
        const int i = std::stoi(fax.name.substr(3));
        expectSameTiff(fax, referenceTiff(jobs[i], "ref" + std::to_string(i)), 1 + i % 2);
        spans.emplace_back(fax.firstEvent, fax.lastEvent);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        EXPECT_LT(spans[i - 1].second, spans[i].first) << "faxes interleaved";
    EXPECT_TRUE(kvlt::eventually([&] { return folderEntries().empty(); }));
}

TEST_F(FaxWorkerTest, StoppedMidWayLosesNoJob) {
    startWorker();
    connectPalvane("wss:1");
    constexpr int kJobs = 6;
    for (int i = 0; i < kJobs; ++i)
        printJob("1_x_Doc" + std::to_string(i) + ".pcl", faxJob(2, i));
    // Stopped once the first fax went out; a new worker takes the rest from the folder.
    ASSERT_TRUE(pumpUntil("wss:1", [](const std::vector<json>& m) { return !m.empty(); }));
    stopWorker();
    startWorker();
    session.route(FakeSession::command("wss:1", "ready"));
    std::set<std::string> names;
    // One job after another, as in completeFaxes.
    ASSERT_TRUE(pumpUntil(
        "wss:1",
        [&](const std::vector<json>& messages) {
            names.clear();
            for (const auto& [id, fax] : faxesIn(messages))
                if (fax.complete())
                    names.insert(fax.name);
            return names.size() == kJobs;
        },
        20000 * kJobs));
    EXPECT_TRUE(kvlt::eventually([&] { return folderEntries().empty(); }));
}

}  // namespace
