// Each shipped program and library links only what it calls: the shared libraries it needs
// (readelf -d) are the ones it is known to need, and one that needs neither sd-bus nor libcurl
// imports nothing of them (nm -D). The programs of root (the fax backend and the monitor it loads,
// the tools of the installation) would otherwise load and start libraries they never use, because
// the foundation's unity batches put code that calls them beside code they call.

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Command.h"
#include "support/TestPaths.h"

namespace {

// A shared library's name without ".so" and its version: "libboost_locale".
std::string libraryName(const std::string& soname) {
    return soname.substr(0, soname.find(".so"));
}

// The libraries every C++ binary of the program needs.
const std::set<std::string> kRuntime = {"libstdc++", "libgcc_s", "libc", "libm", "ld-linux-x86-64"};

struct Binary {
    const char* path;  // below the build folder
    std::set<std::string> needed;
};

const std::vector<Binary> kBinaries = {
    // Loaded by the CUPS backend, as root.
    {"fax/libmorsk.so", {"libfmt"}},
    // Run by cupsd: the backend as root, the filter as its user.
    {"fax/tavrinfax", {"libfmt", "libcups"}},
    {"fax/tavrinfax-filter", {"libcups"}},
    {"kvl-store", {"libsqlite3", "libfmt"}},
    {"korvel-reg", {"libfmt"}},
    {"libtavrin-mapi-store.so", {"libsqlite3", "libfmt"}},
    // Sends dumps (libcurl) of the sessions' processes (sd-bus).
    {"korvel-crashdump",
     {"libboost_program_options", "libcurl", "libsystemd", "libz", "libspdlog", "libboost_locale",
      "libfmt"}},
    {"TavrinOutlookSync",
     {"libcurl", "libboost_locale", "libssl", "libcrypto", "libspdlog", "libfmt"}},
    {"korvel",
     {"libopencv_core",
      "libopencv_imgproc",
      "libtiff",
      "libwx_gtk3u_core-3.2",
      "libwx_baseu-3.2",
      "libXrandr",
      "libXtst",
      "libXss",
      "libXfixes",
      "libXi",
      "libXext",
      "libXcomposite",
      "libX11",
      "libxkbcommon",
      "libpixman-1",
      "libjpeg",
      "libudev",
      "libcups",
      "libsqlite3",
      "libsystemd",
      "libfmt",
      "libssl",
      "libcrypto",
      "libz",
      "libboost_program_options",
      "libboost_locale",
      "libcurl"}},
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        out.push_back(line);
    return out;
}

// The names of the shared libraries the binary needs.
std::vector<std::string> neededLibraries(const std::string& path) {
    std::vector<std::string> needed;
    for (const std::string& line : lines(kvlt::commandOutput("readelf -d '" + path + "'"))) {
        if (line.find("(NEEDED)") == std::string::npos)
            continue;
        const std::size_t open = line.find('[');
        const std::size_t close = line.find(']', open);
        if (open != std::string::npos && close != std::string::npos)
            needed.push_back(line.substr(open + 1, close - open - 1));
    }
    return needed;
}

// The symbols the binary imports.
std::vector<std::string> importedSymbols(const std::string& path) {
    std::vector<std::string> symbols;
    for (const std::string& line :
         lines(kvlt::commandOutput("nm -D --undefined-only '" + path + "'"))) {
        std::istringstream fields(line);
        std::string kind;
        std::string symbol;
        fields >> kind >> symbol;
        if (!symbol.empty())
            symbols.push_back(symbol);
    }
    return symbols;
}

TEST(Linkage, ShippedBinariesNeedOnlyTheLibrariesTheyCall) {
    for (const Binary& binary : kBinaries) {
        SCOPED_TRACE(binary.path);
        const std::string path = kvlt::binaryDir() + "/" + binary.path;
        const std::vector<std::string> needed = neededLibraries(path);
        ASSERT_FALSE(needed.empty()) << "readelf reads no " << path;
        for (const std::string& soname : needed) {
            const std::string name = libraryName(soname);
            EXPECT_TRUE(binary.needed.count(name) != 0 || kRuntime.count(name) != 0)
                << path << " needs " << soname;
        }
    }
}

TEST(Linkage, BinariesWithoutSdBusOrLibcurlImportNothingOfThem) {
    const std::pair<const char*, const char*> libraries[] = {{"libsystemd", "sd_"},
                                                             {"libcurl", "curl_"}};
    for (const Binary& binary : kBinaries) {
        SCOPED_TRACE(binary.path);
        const std::string path = kvlt::binaryDir() + "/" + binary.path;
        const std::vector<std::string> symbols = importedSymbols(path);
        ASSERT_FALSE(symbols.empty()) << "nm reads no " << path;
        for (const auto& [library, prefix] : libraries) {
            if (binary.needed.count(library) != 0)
                continue;
            for (const std::string& symbol : symbols)
                EXPECT_NE(symbol.rfind(prefix, 0), 0u) << path << " imports " << symbol;
        }
    }
}

}  // namespace
