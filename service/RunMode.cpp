#include "service/RunMode.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "ext/Exception.h"
#include "ext/proc/Process.h"

namespace kvl {

namespace po = boost::program_options;

namespace {

// --help and --version: answered by the program itself, they select no mode. They are not part of
// the run modes' table and are never shortened, so every shortened name the table allows ("--h"
// for --hostsvc) keeps selecting its mode.
po::options_description programInfoOptions() {
    po::options_description options("Program information", 80, 40);
    options.add_options()                         //
        ("help", "Print these options and exit")  //
        ("version", "Print the product version and exit");
    return options;
}

po::options_description allOptions() {
    po::options_description options = programOptions();
    options.add(programInfoOptions());
    return options;
}

std::string textValue(const ProgramOptions& options, const char* name) {
    const auto found = options.find(name);
    return found == options.end() ? std::string() : found->second.as<std::string>();
}

}  // namespace

const std::map<std::string, RunMode>& runModeOptions() {
    static const std::map<std::string, RunMode> table = {
        {"proxyex", kModeProxyEx},
        {"watchdog", kModeWatchdog},
        {"dispatcher", kModeDispatcher},
        {"installsvc", kModeInstallSvc},
        {"removesvc", kModeRemoveSvc},
        {"hostsvc", kModeHostSvc},
        {"unelevate", kModeUnelevate},
        {"dumpSender", kModeDumpSender},
        {"dummywss", kModeDummyWss},
        {"update", kModeUpdate},
        {"forceUpdate", kModeForceUpdate},
        {"allowAutoUpdate", kModeAllowAutoUpdate},
        {"storeMachineId", kModeStoreMachineId},
        {"install_faxprinter", kModeInstallFaxPrinter},
        {"remove_faxprinter", kModeRemoveFaxPrinter},
        {"enable_oi", kModeEnableOi},
        {"check_oi_enabled", kModeCheckOiEnabled},
        {"cleanPerUserInstallations", kModeCleanPerUserInstallations},
        {"check_hosts", kModeCheckHosts},
        {"sendEvent", kModeSendEvent},
    };
    return table;
}

std::string runModeName(RunMode mode) {
    for (const auto& [name, tableMode] : runModeOptions()) {
        if (tableMode == mode)
            return name;
    }
    return "service";
}

po::options_description programOptions() {
    po::options_description options("Tavrin Selvard options", 80, 40);
    // The one-letter form is the last name: "-b" and "--break_handler".
    options.add_options()  //
        ("break_handler,b",
         "Run in 'break handler mode', which runs the actual worker as a child process")  //
        ("proxyex", "Install proxy exceptions and exit")                                  //
        ("dumpSender", "Send crash dumps")                                                //
        ("dumpVersion", po::value<std::string>(), "Crash dump version")                   //
        ("dumpFolder", po::value<std::string>(), "Path to folder with crash dumps to sende")(
            "dumpApp", po::value<std::string>(), "Crashed App name")                     //
        ("watchdog", "Launch in watchdog mode")                                          //
        ("dispatcher", "Launch dispatcher instance")                                     //
        ("installsvc", "Install Windows service")                                        //
        ("removesvc", "Remove Windows service")                                          //
        ("hostsvc", "Host Windows service")                                              //
        ("unelevate", "Launch another instance with regular permissions")                //
        ("dummywss", "Launch dummy Websocket server to check connection")                //
        ("update", "Launch update")                                                      //
        ("forceUpdate", "Launch force update")                                           //
        ("allowAutoUpdate", po::value<std::string>(), "Set auto update `true`/`false`")  //
        ("storeMachineId",
         "Generate and store in registry machine id if not exists, unique per system")  //
        ("delay", po::value<int>(), "Delay before start. In seconds")                   //
        ("install_faxprinter", "Install FaxPrinter driver")                             //
        ("remove_faxprinter", "Remove FaxPrinter driver")                               //
        ("enable_oi", po::value<bool>(), "Install Outlook Integration")                 //
        ("check_oi_enabled", "Check if Outlook Integration was previously enabled")     //
        ("cleanPerUserInstallations",
         "Remove integrations installed per user from installed programs list")  //
        ("check_hosts", "Check /etc/hosts file")                                 //
        ("sendEvent", "Send usage event")                                        //
        ("eventName", po::value<std::string>(), "Usage event name")              //
        ("eventData", po::value<std::string>(), "Usage event data");
    return options;
}

ProgramOptions parseArguments(const std::vector<std::string>& arguments) {
    // Without a positional description the library keeps positional arguments apart from the
    // named options and store() skips them; options not in the table are kept as unregistered
    // and skipped the same way. The parsed options point into the description: it outlives them.
    const po::options_description description = programOptions();
    const po::parsed_options parsed =
        po::command_line_parser(arguments).options(description).allow_unregistered().run();
    ProgramOptions options;
    po::store(parsed, options);
    po::notify(options);
    return options;
}

ProgramOptions parseCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    if (!ext::split_arguments(commandLine, words))
        throw ext::Exception("couldn't split command line: unterminated quote");
    if (!words.empty())
        words.erase(words.begin());
    return parseArguments(words);
}

RunMode getRunMode(const ProgramOptions& options) {
    for (const auto& [name, mode] : runModeOptions()) {
        if (options.count(name) != 0)
            return mode;
    }
    return kModeService;
}

StartOptions readStartOptions(const ProgramOptions& options) {
    StartOptions start;
    start.mode = getRunMode(options);
    if (const auto delay = options.find("delay"); delay != options.end())
        start.delay = delay->second.as<int>();
    start.dumpVersion = textValue(options, "dumpVersion");
    start.dumpFolder = textValue(options, "dumpFolder");
    start.dumpApp = textValue(options, "dumpApp");
    start.allowAutoUpdate = textValue(options, "allowAutoUpdate");
    start.eventName = textValue(options, "eventName");
    start.eventData = textValue(options, "eventData");
    if (const auto enable = options.find("enable_oi"); enable != options.end())
        start.enableOi = enable->second.as<bool>();
    return start;
}

bool printProgramInfo(const std::vector<std::string>& arguments, std::ostream& out) {
    ProgramOptions options;
    try {
        parseArguments(arguments);
        const po::options_description description = programInfoOptions();
        const po::parsed_options parsed =
            po::command_line_parser(arguments)
                .options(description)
                .style(po::command_line_style::unix_style & ~po::command_line_style::allow_guessing)
                .allow_unregistered()
                .run();
        po::store(parsed, options);
    } catch (const std::exception&) {
        return false;  // the run-mode switch reports the fault
    }
    if (options.count("help") != 0) {
        out << "Usage: korvel [options] [link]\n"
               "Without a mode option Korvel runs as the instance of the user's session and\n"
               "calls the number of the link it is given; a link given to a later start is\n"
               "handed to the running instance.\n\n"
            << allOptions();
        return true;
    }
    if (options.count("version") != 0) {
        out << "Korvel " << KORVEL_VERSION_TEXT << "\n";
        return true;
    }
    return false;
}

}  // namespace kvl
