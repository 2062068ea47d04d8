#pragma once

// The command line of the program: one option table for every run mode, and the rule that picks
// exactly one mode from the options given. The same table and rule also tell the run mode of
// another process of this executable from its command line.

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace kvl {

// The run mode of a process. Mode 0 (no mode option) is the per-session service.
enum RunMode : int {
    kModeService = 0,
    kModeProxyEx = 1,
    kModeWatchdog = 2,
    kModeDispatcher = 3,
    kModeInstallSvc = 4,
    kModeRemoveSvc = 5,
    kModeHostSvc = 6,
    kModeUnelevate = 7,
    kModeDumpSender = 8,
    kModeDummyWss = 9,
    kModeUpdate = 10,
    kModeForceUpdate = 11,
    kModeAllowAutoUpdate = 12,
    kModeStoreMachineId = 13,
    kModeInstallFaxPrinter = 14,
    kModeRemoveFaxPrinter = 15,
    kModeEnableOi = 16,
    kModeCheckOiEnabled = 17,
    kModeCleanPerUserInstallations = 18,
    kModeCheckHosts = 19,
    kModeSendEvent = 20,
};

using ProgramOptions = boost::program_options::variables_map;

// The option that selects each mode, keyed by option name; iteration runs in ascending byte order
// of the names, which is the order getRunMode looks for them in.
const std::map<std::string, RunMode>& runModeOptions();

// The option name of a mode ("watchdog"), "service" for mode 0.
std::string runModeName(RunMode mode);

// The option table of the run modes ("Tavrin Selvard options"). No option has a default value.
boost::program_options::options_description programOptions();

// Parses arguments (without the program name) against the option table. Options that are not in
// the table (--help and --version too) and positional arguments are ignored. Throws the option
// library's exception (a std::exception) for a value that does not fit its option (a "delay" that
// is not an integer, an "enable_oi" that is not a boolean word) or an ambiguous shortened name.
ProgramOptions parseArguments(const std::vector<std::string>& arguments);

// Parses a whole command line as the process list reports it (the program name first, arguments
// separated by blanks, quoted as a shell would). Throws as parseArguments, and ext::Exception
// for an unterminated quote.
ProgramOptions parseCommandLine(const std::string& commandLine);

// The mode of the first mode option present (in the order of runModeOptions), whatever its
// value; kModeService when none is.
RunMode getRunMode(const ProgramOptions& options);

// What a start was asked to do, read from the parsed options.
struct StartOptions {
    RunMode mode = kModeService;
    int delay = 0;  // seconds to wait before the mode starts; 0 when absent
    std::string dumpVersion;
    std::string dumpFolder;
    std::string dumpApp;
    std::string allowAutoUpdate;
    std::string eventName;
    std::string eventData;
    std::optional<bool> enableOi;
};

StartOptions readStartOptions(const ProgramOptions& options);

// True when the arguments (without the program name) hold --help or --version, each written out
// whole: the option help (when both are given) or the product's name and version is then written
// to out. False, with nothing written, otherwise, also when the arguments do not parse.
bool printProgramInfo(const std::vector<std::string>& arguments, std::ostream& out);

}  // namespace kvl
