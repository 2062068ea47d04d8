// The trust stores against the real tools: certutil on NSS databases in a temporary home folder,
// update-ca-certificates on a system store redirected below a temporary folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "communication/wss/EndpointTrust.h"
#include "communication/wss/TlsMaterial.h"
#include "platform/TrustStores.h"
#include "support/WssTestSupport.h"

namespace fs = std::filesystem;
using kvlt::Process;
using kvlt::readText;
using kvlt::TempDir;

namespace {

// The lines of certutil's listing that name the endpoint's authority.
std::vector<std::string> listed(const TempDir& work, const std::string& db) {
    Process list({"certutil", "-L", "-d", "sql:" + db}, work.file("list.out"));
    EXPECT_EQ(list.wait(), 0) << list.output();
    std::vector<std::string> lines;
    std::istringstream in(list.output());
    for (std::string line; std::getline(in, line);)
        if (line.rfind(std::string(platform::kTrustNickname) + " ", 0) == 0)
            lines.push_back(line);
    return lines;
}

TEST(TrustStores, UserStoresHoldTheAuthorityOnceAndAChangedOneReplacesIt) {
    TempDir home{"kvl_wss_test_"};
    TempDir work{"kvl_wss_test_"};
    TempDir creds{"kvl_wss_test_"};
    const std::string firefox = home.path + "/.mozilla/firefox/ab12.default";
    fs::create_directories(firefox);
    Process made({"certutil", "-N", "-d", "sql:" + firefox, "--empty-password"},
                 work.file("made.out"));
    ASSERT_EQ(made.wait(), 0) << made.output();
    const std::string nssdb = home.path + "/.pki/nssdb";
    EXPECT_EQ(platform::userCertificateDatabases(home.path),
              (std::vector<std::string>{nssdb, firefox}));

    wss::TlsSettings tls{creds.path, wss::kDefaultLocalHostName};
    EXPECT_FALSE(wss::trustInUserStores(tls, home.path)) << "no authority yet";
    ASSERT_TRUE(wss::ensureLocalCredentials(tls));
    const std::string pem = readText(wss::authorityCertificatePath(creds.path));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(wss::trustInUserStores(tls, home.path));
        for (const std::string& db : {nssdb, firefox}) {
            std::vector<std::string> lines = listed(work, db);
            ASSERT_EQ(lines.size(), 1u) << db << " round " << round;
            EXPECT_NE(lines[0].find("C,,"), std::string::npos) << lines[0];
        }
        EXPECT_EQ(platform::trustInDatabase(nssdb, pem, wss::authorityCertificatePath(creds.path)),
                  platform::TrustChange::unchanged);
    }

    // A new authority (another host name) takes the old one's place.
    tls.hostName = "desk.localhost";
    ASSERT_TRUE(wss::ensureLocalCredentials(tls));
    const std::string renewed = readText(wss::authorityCertificatePath(creds.path));
    ASSERT_NE(renewed, pem);
    ASSERT_TRUE(wss::trustInUserStores(tls, home.path));
    Process exported({"certutil", "-L", "-d", "sql:" + nssdb, "-n", platform::kTrustNickname, "-a"},
                     work.file("export.out"));
    ASSERT_EQ(exported.wait(), 0);
    EXPECT_EQ(listed(work, nssdb).size(), 1u);
    std::ofstream(work.file("exported.pem")) << exported.output();
    Process verify({"openssl", "verify", "-CAfile", work.file("exported.pem"),
                    wss::certificatePath(creds.path)},
                   work.file("verify.out"));
    EXPECT_EQ(verify.wait(), 0) << verify.output();

    wss::untrustInUserStores(home.path);
    EXPECT_TRUE(listed(work, nssdb).empty());
    EXPECT_TRUE(listed(work, firefox).empty());
}

TEST(TrustStores, AnAuthorityWithoutLoopbackConstraintsGoesNowhere) {
    TempDir home{"kvl_wss_test_"};
    TempDir work{"kvl_wss_test_"};
    TempDir creds{"kvl_wss_test_"};
    Process ca({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", work.file("ca.key"), "-out",
                wss::authorityCertificatePath(creds.path), "-days", "2", "-subj", "/CN=wide",
                "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0"},
               work.file("ca.out"));
    ASSERT_EQ(ca.wait(), 0) << ca.output();
    EXPECT_FALSE(wss::trustInUserStores({creds.path, wss::kDefaultLocalHostName}, home.path));
    EXPECT_FALSE(fs::exists(home.path + "/.pki/nssdb/cert9.db"));
}

TEST(TrustStores, SystemStoreGetsTheAuthorityAndLosesItAgain) {
    TempDir root{"kvl_wss_test_"};
    TempDir creds{"kvl_wss_test_"};
    ::setenv("KORVEL_SYSTEM_TRUST_DIR", root.path.c_str(), 1);
    // The store holds another authority as well, as a machine's always does.
    TempDir work{"kvl_wss_test_"};
    fs::create_directories(root.path + "/local");
    const std::string other = root.path + "/local/other-ca.crt";
    Process made({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", work.file("o.key"), "-out", other, "-days", "2", "-subj",
                  "/CN=another CA"},
                 work.file("o.out"));
    ASSERT_EQ(made.wait(), 0);
    const std::string bundle = root.path + "/certs/ca-certificates.crt";
    wss::TlsSettings tls{creds.path, wss::kDefaultLocalHostName};

    EXPECT_EQ(platform::systemTrustFile(), root.path + "/local/korvel-local-ca.crt");
    wss::refreshSystemTrust(tls);
    EXPECT_FALSE(fs::exists(platform::systemTrustFile())) << "never put in: left alone";
    ASSERT_TRUE(wss::trustInSystemStore(tls));
    const std::string pem = readText(wss::authorityCertificatePath(creds.path));
    EXPECT_EQ(readText(platform::systemTrustFile()), pem);
    EXPECT_NE(readText(bundle).find(pem), std::string::npos);
    EXPECT_EQ(platform::trustInSystemStore(pem), platform::TrustChange::unchanged);

    // A new authority follows into the store it was put in.
    tls.hostName = "desk.localhost";
    ASSERT_TRUE(wss::ensureLocalCredentials(tls));
    wss::refreshSystemTrust(tls);
    const std::string renewed = readText(wss::authorityCertificatePath(creds.path));
    EXPECT_EQ(readText(platform::systemTrustFile()), renewed);
    EXPECT_EQ(readText(bundle).find(pem), std::string::npos);
    EXPECT_NE(readText(bundle).find(renewed), std::string::npos);

    EXPECT_EQ(platform::untrustInSystemStore(), platform::TrustChange::changed);
    EXPECT_FALSE(fs::exists(platform::systemTrustFile()));
    EXPECT_EQ(readText(bundle).find(renewed), std::string::npos);
    EXPECT_NE(readText(bundle).find(readText(other)), std::string::npos);
    EXPECT_EQ(platform::untrustInSystemStore(), platform::TrustChange::unchanged);
    ::unsetenv("KORVEL_SYSTEM_TRUST_DIR");
}

}  // namespace
