// URL scheme registration: the classes in the registry store and the desktop entries with their
// defaults in XDG folders of a temporary folder. The handler is a stub that records its
// arguments one a line; xdg-open and gio start it as a desktop without a desktop environment
// would.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/UrlSchemes.h"
#include "ext/registry/Registry.h"
#include "support/Command.h"
#include "support/Folders.h"

namespace fs = std::filesystem;
using ext::RegRoot;

namespace {

const std::vector<std::string> kSchemes = {"callto", "sip", "tel", "tavrin", "q-lark", "qlark"};

bool installed(const std::string& program) {
    return ::access(("/usr/bin/" + program).c_str(), X_OK) == 0;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class UrlSchemes : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folders.root.path.empty());
        stub = folders.root / "bin/korvel";
        fs::create_directories(folders.root / "bin");
        kvlt::writeText(stub,
                        "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record() + "'\n");
        ::chmod(stub.c_str(), 0755);
    }
    std::string record() const { return folders.root / "args.txt"; }
    std::string systemDefaults() const { return folders.root / "etc-xdg/mimeapps.list"; }
    std::string userDefaults() const { return folders.root / "config/mimeapps.list"; }
    std::string applications() const { return folders.root / "share/applications"; }
    // A command with the test's XDG folders and no desktop environment.
    std::string shell(const std::string& command) const {
        return "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION "
               "-u GNOME_DESKTOP_SESSION_ID DISPLAY=:77 " +
               command + " 2>&1";
    }

    kvlt::IsolatedFolders folders;
    kvlt::ScopedEnv dataDirs{"XDG_DATA_DIRS", folders.root / "share" + ":/usr/share"};
    kvlt::ScopedEnv configDirs{"XDG_CONFIG_DIRS", folders.root / "etc-xdg"};
    std::string stub;
};

TEST_F(UrlSchemes, ExecLineQuotesOnlyWhenThePathNeedsIt) {
    EXPECT_EQ(kvl::desktopExecLine("/opt/Tavrin/Korvel/korvel"), "/opt/Tavrin/Korvel/korvel %u");
    EXPECT_EQ(kvl::desktopExecLine("/opt/Tavrin Selvard/korvel"),
              "\"/opt/Tavrin Selvard/korvel\" %u");
    EXPECT_EQ(kvl::desktopExecLine("/opt/a\"b$c`d\\e%f/korvel"),
              "\"/opt/a\\\"b\\$c\\`d\\\\e%%f/korvel\" %u");
    // The registry's command quotes both parts.
    EXPECT_EQ(kvl::schemeCommandText("/opt/T S/korvel"), "\"/opt/T S/korvel\" \"%1\"");
}

TEST_F(UrlSchemes, DesktopToolsFindTheHandlerAndPassTheLinkAsOneArgument) {
    kvl::setMachineClasses(stub);
    for (const std::string& scheme : kSchemes) {
        const std::string entry = scheme == "q-lark" || scheme == "qlark" ? "korvel-qlark.desktop"
                                                                          : "korvel-tavrin.desktop";
        EXPECT_NE(kvlt::readFile(systemDefaults())
                      .find("x-scheme-handler/" + scheme + "=" + entry + ";\n"),
                  std::string::npos)
            << scheme;
        if (installed("xdg-mime")) {
            EXPECT_EQ(
                kvlt::commandOutput(shell("xdg-mime query default x-scheme-handler/" + scheme)),
                entry + "\n")
                << scheme;
        }
    }
    for (const char* entry : {"korvel-tavrin.desktop", "korvel-qlark.desktop"}) {
        const std::string path = applications() + "/" + entry;
        EXPECT_NE(kvlt::readFile(path).find("\nExec=" + stub + " %u\n"), std::string::npos);
        if (installed("desktop-file-validate")) {
            EXPECT_EQ(kvlt::commandOutput("desktop-file-validate '" + path + "' 2>&1"), "");
        }
    }
    if (installed("xdg-open")) {
        EXPECT_EQ(kvlt::commandOutput(shell("xdg-open 'tavrin:call/1 2'")), "");
        EXPECT_EQ(kvlt::readFile(record()), "tavrin:call/1 2\n");
        fs::remove(record());
    }
    if (installed("gio")) {
        EXPECT_EQ(kvlt::commandOutput(shell("gio open 'qlark:chat/a b'")), "");
        ASSERT_TRUE(kvlt::eventually([&] { return fs::exists(record()); }, 10000));
        kvlt::eventually([&] { return kvlt::readFile(record()).find('\n') != std::string::npos; });
        // One line: a single argument, whatever escaping GIO chose for the blank.
        const std::string argument = kvlt::readFile(record());
        EXPECT_EQ(countOf(argument, "\n"), 1u) << argument;
        EXPECT_EQ(argument.rfind("qlark:chat/a", 0), 0u) << argument;
    }
}

TEST_F(UrlSchemes, AProgramFolderWithBlanksStillGetsTheLinkAsOneArgument) {
    if (!installed("gio"))
        GTEST_SKIP() << "gio is not installed";
    const std::string spaced = folders.root / "Tavrin Selvard/korvel";
    fs::create_directories(folders.root / "Tavrin Selvard");
    fs::copy_file(stub, spaced);
    kvl::setMachineClasses(spaced);
    if (installed("desktop-file-validate")) {
        EXPECT_EQ(kvlt::commandOutput("desktop-file-validate '" + applications() +
                                      "/korvel-tavrin.desktop' 2>&1"),
                  "");
    }
    EXPECT_EQ(kvlt::commandOutput(shell("gio open 'tel:+49 30 1234'")), "");
    ASSERT_TRUE(kvlt::eventually(
        [&] { return kvlt::readFile(record()).find('\n') != std::string::npos; }, 10000));
    const std::string argument = kvlt::readFile(record());
    EXPECT_EQ(countOf(argument, "\n"), 1u) << argument;
    EXPECT_EQ(argument.rfind("tel:+49", 0), 0u) << argument;
}

TEST_F(UrlSchemes, SetUnsetSetKeepsOtherHandlersAndLeavesNoDuplicate) {
    fs::create_directories(folders.root / "etc-xdg");
    kvlt::writeText(systemDefaults(),
                    "[Default Applications]\nx-scheme-handler/callto=foreign.desktop;\n"
                    "text/plain=editor.desktop;\n");
    kvl::setMachineClasses(stub);
    EXPECT_NE(kvlt::readFile(systemDefaults())
                  .find("x-scheme-handler/callto=korvel-tavrin.desktop;foreign.desktop;\n"),
              std::string::npos)
        << kvlt::readFile(systemDefaults());

    kvl::unsetMachineClasses();
    EXPECT_EQ(kvlt::readFile(systemDefaults()),
              "[Default Applications]\nx-scheme-handler/callto=foreign.desktop;\n"
              "text/plain=editor.desktop;\n");
    EXPECT_FALSE(fs::exists(applications() + "/korvel-tavrin.desktop"));
    EXPECT_FALSE(fs::exists(applications() + "/korvel-qlark.desktop"));
    // Of the classes only the shared schemes' own values and the application's key stay.
    for (const std::string& scheme : kSchemes) {
        const bool shared = scheme == "callto" || scheme == "sip" || scheme == "tel";
        const std::string key = "Software\\Classes\\" + scheme;
        EXPECT_EQ(ext::reg_value_exists(RegRoot::LocalMachine, key, ""), shared) << scheme;
        EXPECT_EQ(ext::reg_value_exists(RegRoot::LocalMachine, key, "URL Protocol"), shared);
    }
    EXPECT_TRUE(ext::reg_value_exists(RegRoot::LocalMachine, "Software\\Korvel", ""));
    EXPECT_FALSE(
        ext::reg_value_exists(RegRoot::LocalMachine, "Software\\Classes\\Korvel.tavrin", ""));
    EXPECT_FALSE(
        ext::reg_value_exists(RegRoot::LocalMachine, "Software\\RegisteredApplications", "Korvel"));
    EXPECT_THROW(ext::reg_enum_subkeys(RegRoot::LocalMachine, "Software\\Korvel\\Capabilities"),
                 std::exception);

    kvl::setMachineClasses(stub);
    kvl::setMachineClasses(stub);
    const std::string defaults = kvlt::readFile(systemDefaults());
    EXPECT_EQ(countOf(defaults, "korvel-tavrin.desktop"), 4u) << defaults;
    EXPECT_EQ(countOf(defaults, "korvel-qlark.desktop"), 2u) << defaults;
    EXPECT_EQ(countOf(defaults, "[Default Applications]"), 1u) << defaults;
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine,
                                  "Software\\Classes\\Korvel.qlark\\shell\\open\\command", ""),
              kvl::schemeCommandText(stub));
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine,
                                  "Software\\Korvel\\Capabilities\\URLAssociations", "q-lark"),
              "Korvel.qlark");
}

TEST_F(UrlSchemes, UserCleanupDropsOnlyTheMakersSchemes) {
    fs::create_directories(folders.root / "config");
    kvlt::writeText(userDefaults(),
                    "[Default Applications]\nx-scheme-handler/sip=mine.desktop;\n"
                    "x-scheme-handler/tavrin=old.desktop;\n"
                    "[Added Associations]\nx-scheme-handler/qlark=old.desktop;\n"
                    "x-scheme-handler/callto=theirs.desktop;\n");
    ASSERT_TRUE(
        ext::reg_set_string(RegRoot::CurrentUser, "Software\\Classes\\tavrin\\shell", "", "old"));
    ASSERT_TRUE(
        ext::reg_set_string(RegRoot::CurrentUser, "Software\\Classes\\callto", "", "theirs"));
    kvl::setUserClasses();
    EXPECT_EQ(kvlt::readFile(userDefaults()),
              "[Default Applications]\nx-scheme-handler/sip=mine.desktop;\n"
              "[Added Associations]\nx-scheme-handler/callto=theirs.desktop;\n");
    // The user's tavrin class is still there, empty; another program's callto class survives.
    EXPECT_TRUE(ext::reg_enum_subkeys(RegRoot::CurrentUser, "Software\\Classes\\tavrin").empty());
    EXPECT_EQ(ext::reg_get_string(RegRoot::CurrentUser, "Software\\Classes\\callto", ""), "theirs");
    // Nothing to clean: nothing changes.
    kvl::setUserClasses();
    EXPECT_EQ(countOf(kvlt::readFile(userDefaults()), "\n"), 4u);
}

}  // namespace
