#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "communication/wss/Server.h"
#include "communication/wss/TlsMaterial.h"
#include "communication/wss_support/WssTestSupport.h"

using namespace wsstest;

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

TEST(WssTlsMaterial, FirstUseMakesAPerInstallationPairThatLaterUsesKeep) {
    TempDir dir;
    std::string folder = dir.path() + "/nested/korvel";
    wss::TlsSettings settings{folder, "desk.localhost"};
    ASSERT_TRUE(wss::ensureLocalCredentials(settings));
    std::string certPath = wss::certificatePath(folder);
    std::string keyPath = folder + "/" + wss::kPrivateKeyFileName;
    EXPECT_EQ(modeOf(keyPath), 0600);
    EXPECT_EQ(modeOf(certPath), 0644);

    std::string pem = readText(certPath);
    auto cert = loadCertificate(pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "desk.localhost", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_host(cert.get(), "other.example", 0, 0, nullptr), 1);

    ASSERT_TRUE(wss::ensureLocalCredentials(settings));
    EXPECT_EQ(readText(certPath), pem) << "a usable pair is kept";
    EXPECT_EQ(wss::readPinnedCertificate(folder), pem);

    // Another installation gets another key.
    TempDir other;
    ASSERT_TRUE(wss::ensureLocalCredentials({other.path(), "desk.localhost"}));
    EXPECT_NE(readText(wss::certificatePath(other.path())), pem);
}

TEST(WssTlsMaterial, DamagedOrForeignPairsAreReplaced) {
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> damage;
        std::string hostName;
    };
    const std::vector<Case> cases = {
        {"garbage certificate",
         [](const std::string& f) { std::ofstream(wss::certificatePath(f)) << "junk"; },
         wss::kDefaultLocalHostName},
        {"missing key",
         [](const std::string& f) { std::remove((f + "/" + wss::kPrivateKeyFileName).c_str()); },
         wss::kDefaultLocalHostName},
        {"host name changed", [](const std::string&) {}, "renamed.localhost"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_TRUE(wss::ensureLocalCredentials({dir.path(), wss::kDefaultLocalHostName}));
        std::string before = readText(wss::certificatePath(dir.path()));
        c.damage(dir.path());
        std::vector<char> cert, key, dh;
        EXPECT_TRUE(wss::loadTlsMaterial({dir.path(), c.hostName}, cert, key, dh)) << c.what;
        std::string after(cert.begin(), cert.end());
        EXPECT_NE(after, before) << c.what;
        EXPECT_EQ(after, readText(wss::certificatePath(dir.path()))) << c.what;
        EXPECT_FALSE(key.empty()) << c.what;
    }
}

TEST(WssTlsMaterial, UnwritableFolderLeavesCertificateAndKeyEmpty) {
    TempDir dir;
    std::string blocker = dir.file("a_file");
    std::ofstream(blocker) << "x";
    std::vector<char> cert{'x'}, key{'y'}, dh;
    EXPECT_FALSE(wss::loadTlsMaterial({blocker + "/below", "korvel.localhost"}, cert, key, dh));
    EXPECT_TRUE(cert.empty());
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(dh.size(), 432u);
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
        tls.folder = creds.path();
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

    TempDir creds;
    TempDir work;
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
          std::vector<std::string>{"-verify_hostname", "localhost"},
          std::vector<std::string>{"-verify_hostname", wss::kDefaultLocalHostName}}) {
        std::vector<std::string> args = {"-CAfile", wss::certificatePath(creds.path()),
                                         "-verify_return_error"};
        args.insert(args.end(), check.begin(), check.end());
        std::string output;
        EXPECT_TRUE(handshake(args, &output)) << check[1] << "\n" << output;
        EXPECT_NE(output.find("Verification: OK"), std::string::npos) << output;
    }
}

TEST(WssTlsBroken, ServerWithoutCredentialsKeepsListeningAndFailsEveryHandshake) {
    TempDir dir;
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
