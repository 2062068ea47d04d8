// The product's Debian package as dpkg installs it into an empty root: the installation folder
// and its files, the record of the installation and the system service in the machine-wide places
// of that root, the installation check over what was installed, and a removal that leaves nothing
// of it behind.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ShaUtils.h"
#include "logging/Strings.h"
#include "support/Folders.h"
#include "support/PackageRoot.h"
#include "support/WssTestSupport.h"
#include "utils/SystemInfo.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kPackage = "tavrin-korvel";
constexpr const char* kFolder = "/opt/Tavrin/Korvel";

// The files of the installation folder and the mode each has.
struct Entry {
    const char* path;
    fs::perms mode;
};
constexpr fs::perms kProgram = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
constexpr fs::perms kData =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
const Entry kLayout[] = {
    {"korvel", kProgram},
    {"korvel.version", kData},
    {"korvel-crashdump", kProgram},
    {"korvel-crashdump.version", kData},
    {"TavrinOutlookSync", kProgram},
    {"TavrinOutlookSync.version", kData},
    {"kvl-store", kProgram},
    {"kvl-store.version", kData},
    {"libtavrin-mapi-store.so", kData},
    {"libtavrin-mapi-store.so.version", kData},
    {"korvel-reg", kProgram},
    {"resources/cdr.db", kData},
    {"fax/libmorsk.so", kData},
    {"fax/tavrinfax", kProgram},
    {"fax/tavrinfax-filter", kProgram},
    {"fax/Tavrin_FaxPrinter.ppd", kData},
    {"fax/fax.sha256", kData},
};

class PackageInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        package_ = kvlt::builtPackage();
        if (package_.empty())
            GTEST_SKIP() << kvlt::kNoPackageNamed;
        ASSERT_TRUE(fs::is_regular_file(package_)) << package_;
        kvlt::makePackageRoot(root_);
    }

    std::string in(const std::string& path) const { return root_ + path; }
    std::string installed(const std::string& name) const {
        return in(std::string(kFolder) + "/" + name);
    }
    kvlt::CommandResult dpkg(const std::string& arguments) const {
        return kvlt::dpkgInRoot(root_, arguments);
    }
    // The machine-wide "installedBy" of the root's registry store.
    std::string installedBy() const {
        const kvlt::ScopedEnv system("KORVEL_SYSTEM_DIR", in("/var/lib/tavrin/korvel"));
        return kvl::installedBy();
    }

    kvlt::TempDir dir_{"kvl_wss_test_"};
    const std::string root_ = dir_.file("root");
    std::string package_;
};

TEST_F(PackageInstall, InstallsTheProductIntoItsFolderAndRemovesWhatItInstalled) {
    // systemd runs in the root: the installation sets the service up there.
    fs::create_directories(in("/run/systemd/system"));
    const kvlt::CommandResult install = dpkg("-i " + kvlt::quoted(package_));
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(kvlt::packageState(root_, kPackage), "installed 3.17.8.1");
    EXPECT_EQ(kvlt::commandOutput("dpkg-query --root=" + kvlt::quoted(root_) +
                                  " -W -f '${Maintainer}' " + kPackage),
              "Tavrin Ltd. <packages@tavrin.example>");

    for (const Entry& entry : kLayout) {
        SCOPED_TRACE(entry.path);
        const fs::file_status status = fs::symlink_status(installed(entry.path));
        ASSERT_TRUE(fs::is_regular_file(status));
        EXPECT_EQ(status.permissions() & fs::perms::all, entry.mode);
        const std::string name = entry.path;
        if (kvl::endsWith(name, ".version")) {
            EXPECT_EQ(kvlt::readText(installed(name)), "3.17.8.1\n");
        }
    }
    // The fax printer's installation checks the folder against its list.
    std::istringstream sums(kvlt::readText(installed("fax/fax.sha256")));
    int listed = 0;
    for (std::string sum, name; sums >> sum >> name; ++listed)
        EXPECT_EQ(sum, kvl::sha256FileHex(installed("fax/" + name))) << name;
    EXPECT_EQ(listed, 4);
    EXPECT_TRUE(fs::exists(in("/usr/share/doc/tavrin-korvel/copyright")));

    EXPECT_EQ(installedBy(), "deb");
    const std::string unit = in("/etc/systemd/system/TavrinSelvard.service");
    const std::string rule = in("/etc/udev/rules.d/70-korvel-headsets.rules");
    EXPECT_TRUE(fs::exists(unit)) << install.output;
    EXPECT_TRUE(fs::exists(rule)) << install.output;
    // Only the presence program, which is not built here, is missing.
    EXPECT_EQ(kvlt::installationCheck(root_),
              (json{{"missingFiles", {{{"path", installed("TavrinOutlookIntegration")}}}},
                    {"wrongVersionFiles", json::array()}}));

    const kvlt::CommandResult removal = dpkg("-r " + std::string(kPackage));
    ASSERT_EQ(removal.status, 0) << removal.output;
    EXPECT_FALSE(fs::exists(in("/opt/Tavrin/Korvel"))) << removal.output;
    EXPECT_FALSE(fs::exists(in("/usr/share/doc/tavrin-korvel")));
    EXPECT_FALSE(fs::exists(unit)) << removal.output;
    EXPECT_FALSE(fs::exists(in("/etc/systemd/system/TavrinSelvardUpdate.timer")));
    EXPECT_FALSE(fs::exists(rule)) << removal.output;
    EXPECT_EQ(installedBy(), "");
    // Purging takes the machine-wide folder.
    const kvlt::CommandResult purge = dpkg("--purge " + std::string(kPackage));
    ASSERT_EQ(purge.status, 0) << purge.output;
    EXPECT_FALSE(fs::exists(in("/var/lib/tavrin"))) << purge.output;
    EXPECT_EQ(kvlt::packageState(root_, kPackage), "");
}

// Where systemd does not run, the installation says how to run the service and sets none up;
// removal goes through all the same.
TEST_F(PackageInstall, WithoutSystemdNoServiceIsSetUp) {
    const kvlt::CommandResult install = dpkg("-i " + kvlt::quoted(package_));
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_NE(install.output.find("korvel: systemd does not run here, so no service was set up"),
              std::string::npos)
        << install.output;
    EXPECT_FALSE(fs::exists(in("/etc/systemd/system/TavrinSelvard.service")));
    EXPECT_EQ(installedBy(), "deb");
    const kvlt::CommandResult removal = dpkg("-r " + std::string(kPackage));
    ASSERT_EQ(removal.status, 0) << removal.output;
    EXPECT_FALSE(fs::exists(in("/opt/Tavrin/Korvel")));
    EXPECT_EQ(kvlt::packageState(root_, kPackage), "config-files 3.17.8.1");
}

}  // namespace
