// The command line of the program: which run mode each command line selects, the values the
// modes read, the lines that do not parse, and the hand-over message of a second start.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/CommandLineHandOver.h"
#include "service/RunMode.h"
#include "service/RunModeTable.h"

namespace {

using Args = std::vector<std::string>;

kvl::StartOptions startOf(const Args& args) {
    return kvl::readStartOptions(kvl::parseArguments(args));
}

struct ModeCase {
    Args args;
    int mode;
};

TEST(RunMode, EachCommandLineSelectsItsMode) {
    const std::vector<ModeCase> cases = {
        {{}, 0},
        {{"tel:123"}, 0},
        {{"--eventName=x"}, 0},  // only the mode options select a mode
        {{"--eventName", "x", "--eventData", "{}"}, 0},
        {{"--delay=3"}, 0},
        {{"--break_handler"}, 0},
        {{"-b"}, 0},
        {{"--unknown", "--other=1", "-x", "positional"}, 0},
        {{"--proxyex"}, 1},
        {{"--watchdog"}, 2},
        {{"--dispatcher"}, 3},
        {{"--installsvc"}, 4},
        {{"--removesvc"}, 5},
        {{"--hostsvc"}, 6},
        {{"--unelevate"}, 7},
        {{"--dumpSender", "--dumpVersion=1.2.3"}, 8},
        {{"--dummywss"}, 9},
        {{"--update"}, 10},
        {{"--forceUpdate"}, 11},
        {{"--allowAutoUpdate=true"}, 12},
        {{"--allowAutoUpdate", "false"}, 12},
        {{"--storeMachineId"}, 13},
        {{"--install_faxprinter"}, 14},
        {{"--remove_faxprinter"}, 15},
        {{"--enable_oi=yes"}, 16},
        {{"--enable_oi", "0"}, 16},
        {{"--check_oi_enabled"}, 17},
        {{"--cleanPerUserInstallations"}, 18},
        {{"--check_hosts"}, 19},
        {{"--sendEvent", "--eventName=e", "--eventData=d"}, 20},
        // The first name in byte order wins, wherever it stands on the line.
        {{"--watchdog", "--dispatcher"}, 3},
        {{"--installsvc", "--install_faxprinter"}, 14},  // '_' sorts before 's'
        {{"--update", "--unelevate"}, 7},
        {{"--watchdog", "--allowAutoUpdate=x"}, 12},
        {{"--forceUpdate", "--enable_oi=no"}, 16},  // 'e' before 'f'
        {{"--dumpSender", "--dummywss"}, 9},        // "dumm" before "dump"
        {{"--sendEvent", "--removesvc", "--remove_faxprinter"}, 15},
        // Unambiguous shortened names count as the whole name.
        {{"--watch"}, 2},
        {{"--disp"}, 3},
        {{"--hostsvc", "--delay=3"}, 6},
        {{"tel:123", "--watchdog", "extra"}, 2},
    };
    for (const ModeCase& c : cases) {
        std::string line;
        for (const std::string& arg : c.args)
            line += arg + " ";
        EXPECT_EQ(c.mode, kvl::getRunMode(kvl::parseArguments(c.args))) << line;
    }
}

// Every mode option shortened as far as the option table lets it stay unambiguous selects its
// mode, also beside the program's own --help and --version, which are never shortened.
TEST(RunMode, ShortenedNamesSelectTheirModes) {
    const std::vector<ModeCase> cases = {
        {{"--p"}, 1},
        {{"--w"}, 2},
        {{"--di"}, 3},
        {{"--installs"}, 4},
        {{"--removes"}, 5},
        {{"--h"}, 6},
        {{"--ho"}, 6},
        {{"--un"}, 7},
        {{"--dumpS"}, 8},
        {{"--dumm"}, 9},
        {{"--up"}, 10},
        {{"--f"}, 11},
        {{"--a=true"}, 12},
        {{"--st"}, 13},
        {{"--install_"}, 14},
        {{"--remove_"}, 15},
        {{"--en=yes"}, 16},
        {{"--check_o"}, 17},
        {{"--cl"}, 18},
        {{"--check_h"}, 19},
        {{"--se"}, 20},
        {{"--h", "tel:1"}, 6},
        // No option of the table begins so: ignored, as any option not in the table.
        {{"--he"}, 0},
        {{"--v"}, 0},
        {{"--vers"}, 0},
    };
    for (const ModeCase& c : cases) {
        EXPECT_EQ(c.mode, kvl::getRunMode(kvl::parseArguments(c.args))) << c.args[0];
        std::ostringstream info;
        EXPECT_FALSE(kvl::printProgramInfo(c.args, info)) << c.args[0];
        EXPECT_EQ("", info.str()) << c.args[0];
    }
}

TEST(RunMode, TableWalksTheNamesInByteOrder) {
    std::vector<std::string> names;
    for (const auto& entry : kvl::runModeOptions())
        names.push_back(entry.first);
    const std::vector<std::string> expected = {"allowAutoUpdate",
                                               "check_hosts",
                                               "check_oi_enabled",
                                               "cleanPerUserInstallations",
                                               "dispatcher",
                                               "dummywss",
                                               "dumpSender",
                                               "enable_oi",
                                               "forceUpdate",
                                               "hostsvc",
                                               "install_faxprinter",
                                               "installsvc",
                                               "proxyex",
                                               "remove_faxprinter",
                                               "removesvc",
                                               "sendEvent",
                                               "storeMachineId",
                                               "unelevate",
                                               "update",
                                               "watchdog"};
    EXPECT_EQ(expected, names);
    for (const auto& [name, mode] : kvl::runModeOptions())
        EXPECT_EQ(name, kvl::runModeName(mode));
    EXPECT_EQ("service", kvl::runModeName(kvl::kModeService));
}

TEST(RunMode, EveryModeHasItsEntry) {
    for (int mode = 0; mode <= kvl::kModeSendEvent; ++mode)
        EXPECT_EQ(mode, kvl::runModeEntry(static_cast<kvl::RunMode>(mode)).mode);
    // The modes the service host keeps alive report a held name with 777.
    EXPECT_EQ(777, kvl::runModeEntry(kvl::kModeWatchdog).heldExitCode);
    EXPECT_EQ(777, kvl::runModeEntry(kvl::kModeDispatcher).heldExitCode);
    EXPECT_EQ(0, kvl::runModeEntry(kvl::kModeHostSvc).heldExitCode);
    EXPECT_STREQ("svchost", kvl::runModeEntry(kvl::kModeHostSvc).instanceWord);
    EXPECT_STREQ("service.senderMode", kvl::runModeEntry(kvl::kModeDumpSender).instanceWord);
    EXPECT_STREQ("updater", kvl::runModeEntry(kvl::kModeForceUpdate).instanceWord);
    EXPECT_EQ(nullptr, kvl::runModeEntry(kvl::kModeInstallSvc).instanceWord);
}

TEST(RunMode, ValuesReachTheirMode) {
    const kvl::StartOptions dump =
        startOf({"--dumpSender", "--dumpVersion=3.17.300", "--dumpFolder", "/tmp/dumps dir",
                 "--dumpApp=TavrinOutlookSync"});
    EXPECT_EQ(kvl::kModeDumpSender, dump.mode);
    EXPECT_EQ("3.17.300", dump.dumpVersion);
    EXPECT_EQ("/tmp/dumps dir", dump.dumpFolder);
    EXPECT_EQ("TavrinOutlookSync", dump.dumpApp);

    const kvl::StartOptions event =
        startOf({"--sendEvent", "--eventName=install", "--eventData", "{\"a\":1}"});
    EXPECT_EQ("install", event.eventName);
    EXPECT_EQ("{\"a\":1}", event.eventData);
    EXPECT_EQ("false", startOf({"--allowAutoUpdate=false"}).allowAutoUpdate);

    const kvl::StartOptions none = startOf({"--watchdog"});
    EXPECT_EQ(0, none.delay);
    EXPECT_EQ("", none.dumpVersion);
    EXPECT_FALSE(none.enableOi.has_value());

    EXPECT_EQ(3, startOf({"--delay=3", "--hostsvc"}).delay);
    EXPECT_EQ(5, startOf({"--delay", "5"}).delay);
    EXPECT_EQ(-2, startOf({"--delay=-2"}).delay);  // no wait: only a positive delay waits

    for (const char* yes : {"yes", "true", "on", "1", "YES"})
        EXPECT_EQ(true, startOf({std::string("--enable_oi=") + yes}).enableOi) << yes;
    for (const char* no : {"no", "false", "off", "0"})
        EXPECT_EQ(false, startOf({std::string("--enable_oi=") + no}).enableOi) << no;
}

TEST(RunMode, BadValuesDoNotParse) {
    const std::vector<Args> bad = {
        {"--enable_oi=maybe"},
        {"--enable_oi"},  // a boolean needs its value
        {"--delay=soon"},
        {"--delay=3.5"},
        {"--delay"},
        {"--dumpVersion"},  // a text option needs its value
        {"--watchdog=1"},   // a flag takes none
        {"--dump"},         // shortened name of four options
        {"--install"},
    };
    for (const Args& args : bad)
        EXPECT_THROW(kvl::parseArguments(args), std::exception) << args[0];
}

TEST(RunMode, CommandLinesOfOtherProcesses) {
    EXPECT_EQ(kvl::kModeDispatcher,
              kvl::getRunMode(kvl::parseCommandLine("/opt/korvel/korvel --dispatcher")));
    EXPECT_EQ(kvl::kModeService, kvl::getRunMode(kvl::parseCommandLine("korvel")));
    EXPECT_EQ(kvl::kModeService, kvl::getRunMode(kvl::parseCommandLine("")));
    // The program's own name never counts as an option.
    EXPECT_EQ(kvl::kModeService, kvl::getRunMode(kvl::parseCommandLine("--watchdog tel:1")));
    const kvl::ProgramOptions quoted =
        kvl::parseCommandLine("'/opt/my apps/korvel' --dumpSender --dumpFolder \"/a b/c\"");
    EXPECT_EQ(kvl::kModeDumpSender, kvl::getRunMode(quoted));
    EXPECT_EQ("/a b/c", kvl::readStartOptions(quoted).dumpFolder);
    EXPECT_THROW(kvl::parseCommandLine("korvel \"--watchdog"), std::exception);
}

TEST(RunMode, HelpAndVersion) {
    std::ostringstream help;
    EXPECT_TRUE(kvl::printProgramInfo({"--help"}, help));
    for (const char* text :
         {"Tavrin Selvard options", "--watchdog", "--dispatcher", "-b [ --break_handler ]",
          "--delay arg", "Delay before start. In seconds", "--version"})
        EXPECT_NE(std::string::npos, help.str().find(text)) << text;

    std::ostringstream version;
    EXPECT_TRUE(kvl::printProgramInfo({"--version"}, version));
    EXPECT_EQ(std::string("Korvel ") + KORVEL_VERSION_TEXT + "\n", version.str());

    std::ostringstream nothing;
    EXPECT_FALSE(kvl::printProgramInfo({"--watchdog"}, nothing));
    EXPECT_FALSE(kvl::printProgramInfo({"--version", "--delay=x"}, nothing));
    EXPECT_EQ("", nothing.str());
    // Help and version select no mode.
    EXPECT_EQ(kvl::kModeService, kvl::getRunMode(kvl::parseArguments({"--help", "--version"})));
}

TEST(CommandLineHandOver, MessageCarriesTheArgumentsInOrder) {
    const rpc::Message message = kvl::commandLineMessage({"tel:123", "--x", "zwölf"});
    EXPECT_EQ("M_CMDARGS", message.getString("message"));
    EXPECT_EQ(36u, message.getId().size());
    const nlohmann::json expected = {{"type", "cmdargs"}, {"args", {"tel:123", "--x", "zwölf"}}};
    EXPECT_EQ(expected, message.value()["msgdata"]);
    EXPECT_EQ(3u, message.value().size());  // id, message, msgdata
    EXPECT_NE(message.getId(), kvl::commandLineMessage({"tel:123"}).getId());
}

}  // namespace
