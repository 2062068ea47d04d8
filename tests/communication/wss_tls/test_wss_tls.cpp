#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "communication/wss/Server.h"
#include "communication/wss/TlsMaterial.h"
#include "support/WssTestSupport.h"

using namespace kvlt;

namespace {

std::unique_ptr<X509, decltype(&X509_free)> loadCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return {cert, &X509_free};
}

int modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::string fileIn(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

// Runs openssl with the arguments; its exit status, and its output into *output.
int openssl(const std::vector<std::string>& args, const TempDir& work,
            std::string* output = nullptr) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process tool(argv, work.file("openssl.out"));
    int status = tool.wait();
    if (output != nullptr) {
        *output = tool.output();
    }
    return status;
}

long daysLeft(X509* cert) {
    int days = 0;
    int seconds = 0;
    ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert));
    return days;
}

TEST(WssTlsMaterial, FirstUseMakesAnAuthorityAndACertificateItSignsThatLaterUsesKeep) {
    TempDir dir{"kvl_wss_test_"};
    TempDir work{"kvl_wss_test_"};
    std::string folder = dir.path + "/nested/korvel";
    wss::TlsSettings settings{folder, "desk.localhost"};
    ASSERT_TRUE(wss::ensureLocalCredentials(settings));
    std::string certPath = wss::certificatePath(folder);
    std::string caPath = wss::authorityCertificatePath(folder);
    EXPECT_EQ(modeOf(fileIn(folder, wss::kPrivateKeyFileName)), 0600);
    EXPECT_EQ(modeOf(fileIn(folder, wss::kAuthorityKeyFileName)), 0600);
    EXPECT_EQ(modeOf(certPath), 0644);
    EXPECT_EQ(modeOf(caPath), 0644);

    std::string caPem = readText(caPath);
    auto ca = loadCertificate(caPem);
    ASSERT_TRUE(ca);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
    EXPECT_GE(daysLeft(ca.get()), 3650);
    EXPECT_TRUE(wss::isLoopbackAuthority(caPem, "desk.localhost"));
    EXPECT_EQ(wss::readAuthorityCertificate(folder), caPem);

    std::string pem = readText(certPath);
    auto cert = loadCertificate(pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "desk.localhost", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_host(cert.get(), "other.example", 0, 0, nullptr), 1);
    EXPECT_NE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER, 0u);
    EXPECT_GE(daysLeft(cert.get()), 396);
    EXPECT_LE(daysLeft(cert.get()), 397);
    std::string output;
    EXPECT_EQ(openssl({"verify", "-CAfile", caPath, "-purpose", "sslserver", "-verify_hostname",
                       "desk.localhost", certPath},
                      work, &output),
              0)
        << output;
    EXPECT_NE(output.find(": OK"), std::string::npos) << output;

    ASSERT_TRUE(wss::ensureLocalCredentials(settings));
    EXPECT_EQ(readText(certPath), pem) << "a usable certificate is kept";
    EXPECT_EQ(readText(caPath), caPem) << "a usable authority is kept";

    // Another installation gets another authority, which does not vouch for this certificate.
    TempDir other{"kvl_wss_test_"};
    ASSERT_TRUE(wss::ensureLocalCredentials({other.path, "desk.localhost"}));
    EXPECT_NE(readText(wss::authorityCertificatePath(other.path)), caPem);
    EXPECT_NE(
        openssl({"verify", "-CAfile", wss::authorityCertificatePath(other.path), certPath}, work),
        0);
}

// Certificates that somebody holding the authority's key signs: only loopback names verify.
TEST(WssTlsMaterial, TheAuthorityVouchesForLoopbackNamesOnly) {
    TempDir dir{"kvl_wss_test_"};
    TempDir work{"kvl_wss_test_"};
    ASSERT_TRUE(wss::ensureLocalCredentials({dir.path, wss::kDefaultLocalHostName}));
    const std::string caPath = wss::authorityCertificatePath(dir.path);
    const std::string caKey = fileIn(dir.path, wss::kAuthorityKeyFileName);
    struct Case {
        const char* names;
        bool verifies;
    };
    const std::vector<Case> cases = {
        {"DNS:bank.example", false},
        {"DNS:localhost.example", false},
        {"IP:10.0.0.1", false},
        {"IP:::2", false},
        {"DNS:localhost,DNS:bank.example", false},
        {"IP:127.0.0.2", true},
        {"DNS:korvel.localhost", true},
    };
    for (const Case& c : cases) {
        const std::string key = work.file("leaf.key");
        const std::string csr = work.file("leaf.csr");
        const std::string leaf = work.file("leaf.pem");
        const std::string ext = work.file("leaf.ext");
        std::ofstream(ext) << "subjectAltName=" << c.names << "\nextendedKeyUsage=serverAuth\n";
        ASSERT_EQ(openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=leaf"},
                          work),
                  0);
        std::string output;
        ASSERT_EQ(openssl({"x509", "-req", "-in", csr, "-CA", caPath, "-CAkey", caKey,
                           "-CAcreateserial", "-out", leaf, "-days", "30", "-extfile", ext},
                          work, &output),
                  0)
            << output;
        int status = openssl({"verify", "-CAfile", caPath, leaf}, work, &output);
        EXPECT_EQ(status == 0, c.verifies) << c.names << "\n" << output;
        if (!c.verifies) {
            EXPECT_NE(output.find("subtree violation"), std::string::npos) << c.names << "\n"
                                                                           << output;
        }
    }
}

// The machine's "local_host_name" setting names the host of the credentials; a value that is no
// plain host name leaves the default.
TEST(WssTlsMaterial, TheLocalHostNameComesFromTheMachineSettings) {
    TempDir dir{"kvl_wss_test_"};
    const std::string settings = fileIn(dir.path, wss::kMachineSettingsFileName);
    EXPECT_EQ(wss::localHostName(dir.path), wss::kDefaultLocalHostName) << "no settings file";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"local_host_name": "Tel.Localhost"})", "tel.localhost"},
        {R"({"log_level": "info"})", wss::kDefaultLocalHostName},
        {R"({"local_host_name": null})", wss::kDefaultLocalHostName},
        {R"({"local_host_name": ""})", wss::kDefaultLocalHostName},
        {R"({"local_host_name": "a b"})", wss::kDefaultLocalHostName},
        {R"({"local_host_name": "*.example"})", wss::kDefaultLocalHostName},
        {R"({"local_host_name": "localhost"})", wss::kDefaultLocalHostName},
        {R"({"local_host_name": 5})", wss::kDefaultLocalHostName},
        {"not json", wss::kDefaultLocalHostName},
    };
    for (const auto& [text, host] : cases) {
        std::ofstream(settings) << text;
        EXPECT_EQ(wss::localHostName(dir.path), host) << text;
    }
    // The endpoint's certificate then names that host, and its authority admits it.
    std::ofstream(settings) << R"({"local_host_name": "tel.localhost"})";
    ::setenv("KORVEL_SYSTEM_DIR", dir.path.c_str(), 1);
    const wss::TlsSettings tls = wss::TlsSettings::defaults();
    ::unsetenv("KORVEL_SYSTEM_DIR");
    EXPECT_EQ(tls.hostName, "tel.localhost");
    ASSERT_TRUE(wss::ensureLocalCredentials(tls));
    const std::string authority = wss::readAuthorityCertificate(dir.path);
    EXPECT_TRUE(wss::isLoopbackAuthority(authority, "tel.localhost"));
    EXPECT_FALSE(wss::isLoopbackAuthority(authority, wss::kDefaultLocalHostName));
    TempDir work{"kvl_wss_test_"};
    std::string output;
    EXPECT_EQ(
        openssl({"x509", "-in", wss::certificatePath(dir.path), "-noout", "-ext", "subjectAltName"},
                work, &output),
        0);
    EXPECT_NE(output.find("DNS:tel.localhost"), std::string::npos) << output;
    // Settings the caller may not read (here: no file to read at all) give the name the endpoint's
    // certificate was made for.
    std::remove(settings.c_str());
    ASSERT_EQ(::mkdir(settings.c_str(), 0700), 0);
    EXPECT_EQ(wss::localHostName(dir.path), "tel.localhost");
}

TEST(WssTlsMaterial, OnlyAnAuthorityLimitedToLoopbackNamesIsTrustable) {
    TempDir dir{"kvl_wss_test_"};
    TempDir work{"kvl_wss_test_"};
    ASSERT_TRUE(wss::ensureLocalCredentials({dir.path, "desk.localhost"}));
    const std::string ours = readText(wss::authorityCertificatePath(dir.path));
    EXPECT_TRUE(wss::isLoopbackAuthority(ours, "desk.localhost"));
    EXPECT_FALSE(wss::isLoopbackAuthority(ours, "other.localhost"))
        << "the host name is one of the permitted names";
    EXPECT_FALSE(
        wss::isLoopbackAuthority(readText(wss::certificatePath(dir.path)), "desk.localhost"))
        << "not an authority";
    EXPECT_FALSE(wss::isLoopbackAuthority("junk", "desk.localhost"));
    struct Case {
        const char* what;
        std::vector<std::string> extensions;
    };
    const std::vector<Case> cases = {
        {"no name constraints", {"basicConstraints=critical,CA:TRUE,pathlen:0"}},
        {"a private network permitted",
         {"basicConstraints=critical,CA:TRUE,pathlen:0",
          "nameConstraints=critical,permitted;IP:127.0.0.0/255.0.0.0,permitted;IP:10.0.0.0/"
          "255.0.0.0"}},
        {"another domain permitted",
         {"basicConstraints=critical,CA:TRUE,pathlen:0",
          "nameConstraints=critical,permitted;DNS:localhost,permitted;DNS:example.com"}},
        {"constraints not critical",
         {"basicConstraints=critical,CA:TRUE,pathlen:0",
          "nameConstraints=permitted;DNS:localhost"}},
        {"sub-authorities allowed",
         {"basicConstraints=critical,CA:TRUE", "nameConstraints=critical,permitted;DNS:localhost"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"req",
                                         "-x509",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:P-256",
                                         "-nodes",
                                         "-keyout",
                                         work.file("ca.key"),
                                         "-out",
                                         work.file("ca.pem"),
                                         "-days",
                                         "30",
                                         "-subj",
                                         "/CN=other CA"};
        for (const std::string& e : c.extensions) {
            args.push_back("-addext");
            args.push_back(e);
        }
        std::string output;
        ASSERT_EQ(openssl(args, work, &output), 0) << c.what << "\n" << output;
        EXPECT_FALSE(wss::isLoopbackAuthority(readText(work.file("ca.pem")), "desk.localhost"))
            << c.what;
    }
}

TEST(WssTlsMaterial, DamagedForeignOrEndingCredentialsAreReplaced) {
    struct Case {
        const char* what;
        std::function<void(const std::string& folder, const TempDir& work)> damage;
        wss::TlsSettings settings;
        bool newAuthority;
    };
    const wss::TlsSettings plain{"", wss::kDefaultLocalHostName};
    wss::TlsSettings ending = plain;
    ending.renewBeforeSeconds = 398 * wss::kDaySeconds;  // the certificate ends within that
    wss::TlsSettings renamed = plain;
    renamed.hostName = "renamed.localhost";
    auto none = [](const std::string&, const TempDir&) {};
    const std::vector<Case> cases = {
        {"garbage certificate",
         [](const std::string& f, const TempDir&) {
             std::ofstream(wss::certificatePath(f)) << "junk";
         },
         plain, false},
        {"missing key",
         [](const std::string& f, const TempDir&) {
             std::remove(fileIn(f, wss::kPrivateKeyFileName).c_str());
         },
         plain, false},
        {"the self-signed pair of earlier versions",
         [](const std::string& f, const TempDir& work) {
             ASSERT_EQ(
                 openssl(
                     {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", fileIn(f, wss::kPrivateKeyFileName), "-out",
                      wss::certificatePath(f), "-days", "800", "-subj", "/CN=korvel.localhost",
                      "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:korvel.localhost"},
                     work),
                 0);
         },
         plain, false},
        {"certificate ends soon", none, ending, false},
        {"damaged authority",
         [](const std::string& f, const TempDir&) {
             std::ofstream(wss::authorityCertificatePath(f)) << "junk";
         },
         plain, true},
        {"host name changed", none, renamed, true},
    };
    for (const Case& c : cases) {
        TempDir dir{"kvl_wss_test_"};
        TempDir work{"kvl_wss_test_"};
        ASSERT_TRUE(wss::ensureLocalCredentials({dir.path, wss::kDefaultLocalHostName}));
        const std::string before = readText(wss::certificatePath(dir.path));
        const std::string caBefore = readText(wss::authorityCertificatePath(dir.path));
        c.damage(dir.path, work);
        wss::TlsSettings settings = c.settings;
        settings.folder = dir.path;
        EXPECT_TRUE(wss::ensureLocalCredentials(settings)) << c.what;
        const std::string after = readText(wss::certificatePath(dir.path));
        const std::string caAfter = readText(wss::authorityCertificatePath(dir.path));
        EXPECT_NE(after, before) << c.what;
        EXPECT_EQ(caAfter != caBefore, c.newAuthority) << c.what;
        EXPECT_EQ(openssl({"verify", "-CAfile", wss::authorityCertificatePath(dir.path),
                           wss::certificatePath(dir.path)},
                          work),
                  0)
            << c.what;
        if (c.settings.renewBeforeSeconds == plain.renewBeforeSeconds) {
            EXPECT_TRUE(wss::ensureLocalCredentials(settings)) << c.what;
            EXPECT_EQ(readText(wss::certificatePath(dir.path)), after)
                << c.what << ": replaced once";
        }
    }
}

TEST(WssTlsMaterial, UnwritableFolderLeavesCertificateAndKeyEmpty) {
    TempDir dir{"kvl_wss_test_"};
    std::string blocker = dir.file("a_file");
    std::ofstream(blocker) << "x";
    wss::ServerCredentials credentials({blocker + "/below", "korvel.localhost"});
    EXPECT_TRUE(credentials.current()->certificate.empty());
    EXPECT_FALSE(credentials.current()->privateKey);
}

TEST(WssTlsMaterial, ServerCredentialsFollowARenewal) {
    TempDir dir{"kvl_wss_test_"};
    wss::TlsSettings settings{dir.path, wss::kDefaultLocalHostName};
    wss::ServerCredentials credentials(settings);
    auto first = credentials.current();
    ASSERT_FALSE(first->certificate.empty());
    EXPECT_EQ(credentials.current(), first) << "unchanged files are not read again";
    settings.renewBeforeSeconds = 398 * wss::kDaySeconds;
    ASSERT_TRUE(wss::ensureLocalCredentials(settings));
    auto renewed = credentials.current();
    EXPECT_NE(renewed->certificate, first->certificate);
    EXPECT_EQ(std::string(renewed->certificate.begin(), renewed->certificate.end()),
              readText(wss::certificatePath(dir.path)));
    // A certificate whose key is not there (yet) keeps the pair that was presented.
    std::remove(fileIn(dir.path, wss::kPrivateKeyFileName).c_str());
    std::ofstream(wss::certificatePath(dir.path), std::ios::app) << "\n";
    EXPECT_EQ(credentials.current(), renewed);
}

TEST(WssTlsMaterial, DhParametersAreA2048BitGroupWithGenerator2) {
    const std::string& pem = wss::dhParametersPem();
    EXPECT_EQ(pem.size(), 432u);
    EXPECT_EQ(pem.rfind("-----BEGIN DH PARAMETERS-----\r\n", 0), 0u);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < pem.size(); ++i) {
        if (pem[i] == '\n') {
            ++lines;
            EXPECT_EQ(pem[i - 1], '\r');
        }
    }
    EXPECT_EQ(lines, 8u);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* params = PEM_read_bio_Parameters(bio, nullptr);
    BIO_free(bio);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(params), 2048);
    BIGNUM* g = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_G, &g), 1);
    EXPECT_TRUE(BN_is_word(g, 2));
    BN_free(g);
    EVP_PKEY_free(params);
}

// openssl s_client against the server: which protocol versions and ciphers get through.
class WssTlsProfile : public ::testing::Test {
  protected:
    void SetUp() override {
        tls.folder = creds.path;
        server = std::make_unique<wss::Server>(
            port, [this](const std::string&, const std::string&, int) { return ++validated, true; },
            nullptr, nullptr, nullptr, tls);
        ASSERT_TRUE(server->open());
    }

    // Runs s_client with the arguments; true when the handshake completed.
    bool handshake(std::vector<std::string> args, std::string* output = nullptr) {
        std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        Process client(argv, work.file("s_client.out"));
        int status = client.wait();
        if (output != nullptr) {
            *output = client.output();
        }
        return status == 0 && client.outputContains("Cipher is") &&
               !client.outputContains("Cipher is (NONE)");
    }

    TempDir creds{"kvl_wss_test_"};
    TempDir work{"kvl_wss_test_"};
    wss::TlsSettings tls;
    int port = freePort();
    std::atomic<int> validated{0};
    std::unique_ptr<wss::Server> server;
};

TEST_F(WssTlsProfile, Tls12And13SucceedOlderVersionsAndWeakCiphersAreRefused) {
    struct Case {
        std::vector<std::string> args;
        bool succeeds;
    };
    // SECLEVEL=0 lets the test client offer what it would not by default, so that a refusal comes
    // from the server.
    const std::vector<Case> cases = {
        {{"-tls1_3"}, true},
        {{"-tls1_2"}, true},
        {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, true},
        {{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false},
        {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false},
        {{"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"}, false},
        {{"-tls1_2", "-cipher", "AES256-GCM-SHA384:@SECLEVEL=0"}, false},
        {{"-tls1_2", "-cipher", "CAMELLIA128-SHA:@SECLEVEL=0"}, false},
        {{"-tls1_2", "-cipher", "ECDHE-ECDSA-NULL-SHA:@SECLEVEL=0"}, false},
    };
    for (const Case& c : cases) {
        std::string output;
        std::string name;
        for (const std::string& a : c.args) {
            name += a + " ";
        }
        EXPECT_EQ(handshake(c.args, &output), c.succeeds) << name << "\n" << output;
        EXPECT_EQ(output.find("no cipher match"), std::string::npos)
            << name << ": the client must really offer it\n"
            << output;
    }
    EXPECT_EQ(validated.load(), 0) << "s_client sends no upgrade request";
}

TEST_F(WssTlsProfile, CertificateVerifiesForEveryLocalName) {
    for (const std::vector<std::string>& check :
         {std::vector<std::string>{"-verify_ip", "127.0.0.1"},
          std::vector<std::string>{"-verify_ip", "::1"},
          std::vector<std::string>{"-verify_hostname", "localhost"},
          std::vector<std::string>{"-verify_hostname", wss::kDefaultLocalHostName}}) {
        std::vector<std::string> args = {"-CAfile", wss::authorityCertificatePath(creds.path),
                                         "-verify_return_error"};
        args.insert(args.end(), check.begin(), check.end());
        std::string output;
        EXPECT_TRUE(handshake(args, &output)) << check[1] << "\n" << output;
        EXPECT_NE(output.find("Verification: OK"), std::string::npos) << output;
    }
}

TEST(WssTlsBroken, ServerWithoutCredentialsKeepsListeningAndFailsEveryHandshake) {
    TempDir dir{"kvl_wss_test_"};
    std::string blocker = dir.file("a_file");
    std::ofstream(blocker) << "x";
    std::atomic<int> callbacks{0};
    int port = freePort();
    wss::Server server(
        port, [&](const std::string&, const std::string&, int) { return ++callbacks, true; },
        [&](const std::string&) { ++callbacks; }, nullptr, nullptr,
        {blocker + "/below", "korvel.localhost"});
    ASSERT_TRUE(server.open());
    for (int i = 0; i < 2; ++i) {
        Process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)},
                       dir.file("s_client.out"));
        EXPECT_NE(client.wait(), 0) << client.output();
    }
    EXPECT_TRUE(server.isListening());
    EXPECT_EQ(callbacks.load(), 0);
}

}  // namespace
