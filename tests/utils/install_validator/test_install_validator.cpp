// The installation check on installation trees made in a temporary folder: the integration's files
// with their version side files, the executable in a folder beside the installation.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Folders.h"
#include "utils/InstallValidator.h"

namespace fs = std::filesystem;
using kvl::InstallIssue;
namespace iv = kvl::InstallValidator;

namespace {

class InstallValidator : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        install = dir / "opt/Tavrin/Korvel";
        fs::create_directories(install);
        fs::create_directories(dir / "opt/Tavrin/Other");
        for (const std::string& name : iv::requiredFiles())
            kvlt::writeText(install + "/" + name, "");
        for (const std::string& name : iv::versionedFiles())
            setVersion(name, iv::expectedVersion() + ".1");
    }
    void setVersion(const std::string& name, const std::string& version) {
        kvlt::writeText(install + "/" + name + ".version", version + "\n");
    }
    std::vector<InstallIssue> validate(const std::string& executable) {
        return iv::validate(install, executable);
    }

    kvlt::PlatformDir dir;
    std::string install;
};

TEST_F(InstallValidator, ProblemsOfTheTreeAndTheirReport) {
    const std::string exe = install + "/korvel";
    EXPECT_TRUE(validate(exe).empty());
    // Only three parts are compared.
    setVersion("TavrinOutlookSync", iv::expectedVersion() + ".5");
    EXPECT_TRUE(validate(exe).empty());

    // A missing file, an outdated program, and a missing versioned file listed once only.
    fs::remove(install + "/kvl-store");
    fs::remove(install + "/TavrinOutlookIntegration");
    setVersion("TavrinOutlookSync", "3.16.2");
    const std::vector<InstallIssue> issues = validate(exe);
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(
        iv::toJson(issues).dump(),
        nlohmann::json({{"missingFiles",
                         {{{"path", install + "/kvl-store"}},
                          {{"path", install + "/TavrinOutlookIntegration"}}}},
                        {"wrongVersionFiles",
                         {{{"path", install + "/TavrinOutlookSync"}, {"version", "3.16.2"}}}}})
            .dump());
    // Both arrays are always there.
    EXPECT_EQ(iv::toJson({issues[0]}).dump(), R"({"missingFiles":[{"path":")" + install +
                                                  R"(/kvl-store"}],"wrongVersionFiles":[]})");
}

TEST_F(InstallValidator, VersionTextsAreComparedWhole) {
    const std::string expected = iv::expectedVersion();
    const std::string exe = install + "/korvel";
    // 3.17.8 and 3.17.80 differ; a file without a readable version reads 0.0.0.
    setVersion("libtavrin-mapi-store.so", expected + "0");
    fs::remove(install + "/TavrinOutlookIntegration.version");
    const std::vector<InstallIssue> issues = validate(exe);
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].kind, InstallIssue::WrongVersion);
    EXPECT_EQ(issues[0].path, install + "/TavrinOutlookIntegration");
    EXPECT_EQ(issues[0].version, "0.0.0");
    EXPECT_EQ(issues[1].path, install + "/libtavrin-mapi-store.so");
    EXPECT_EQ(issues[1].version, expected + "0");
}

TEST_F(InstallValidator, OnlyAnExecutableUnderTheMakersFolderIsChecked) {
    fs::remove(install + "/kvl-store");
    // Another folder under the maker's folder, also when reached through a link: the folders
    // are compared as directories, not as texts.
    EXPECT_EQ(validate(dir / "opt/Tavrin/Other/korvel").size(), 1u);
    fs::create_directory_symlink(dir / "opt", dir / "linked");
    EXPECT_EQ(validate(dir / "linked/Tavrin/Other/korvel").size(), 1u);
    // Anywhere else, or a missing installation folder, reports nothing.
    fs::create_directories(dir / "elsewhere/bin");
    EXPECT_TRUE(validate(dir / "elsewhere/bin/korvel").empty());
    EXPECT_TRUE(validate(dir / "opt/korvel").empty());
    EXPECT_TRUE(iv::validate(dir / "opt/Tavrin/Missing", install + "/korvel").empty());
    // The default looks in the program-files folder for the running executable (the test's,
    // which lies elsewhere).
    kvlt::ScopedEnv programFiles("KORVEL_PROGRAM_FILES", dir / "opt");
    EXPECT_TRUE(iv::validate().empty());
}

}  // namespace
