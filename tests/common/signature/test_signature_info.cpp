// Signatures are made by the openssl command-line tool in a private folder: a test CA, a publisher
// certificate issued by it for code signing, and the keys and certificates of the attacks.
#include <openssl/pem.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/ShaUtils.h"
#include "common/SignatureInfo.h"
#include "support/Folders.h"
#include "support/TestShell.h"

using kvlt::quoted;
using kvlt::readFile;
using kvlt::runCommand;
using kvlt::ShellDir;
using kvlt::writeFile;

namespace {

const char kPublisher[] = "Tävrin Test Publisher";
const char kIssuer[] = "Korvel Test CA";

class SignatureInfoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new ShellDir;
        writeFile(path("ca.ext"),
                  "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
        writeFile(path("codesign.ext"),
                  "keyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n");
        writeFile(path("server.ext"), "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
        makeCa("ca", kIssuer);
        makeCert("signer", kPublisher, "ca", "codesign.ext", "0x0A00FF");
        makeCert("server", kPublisher, "ca", "server.ext", "0x0B");
        // The attacker's CA bears the real CA's name and issues a certificate that bears the real
        // publisher's name and serial, so the signer's issuer and serial match the real one's.
        makeCa("evilca", kIssuer);
        makeCert("evil", kPublisher, "evilca", "codesign.ext", "0x0A00FF");
        // A self-signed publisher certificate that no trust store holds.
        openssl(
            "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -utf8 -days 30"
            " -subj " +
            quoted(std::string("/CN=") + kPublisher) + " -keyout " +
            quoted(path("selfsigned.key")) + " -out " + quoted(path("selfsigned.pem")));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    static std::string path(const std::string& name) { return dir->path(name); }

    static void openssl(const std::string& args) {
        const auto result = runCommand("openssl " + args);
        if (result.status != 0)
            throw std::runtime_error("openssl " + args + " failed: " + result.output);
    }

    static void makeCa(const std::string& name, const std::string& cn) {
        openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj " +
                quoted("/CN=" + cn + "/O=Korvel Tests") +
                " -addext basicConstraints=critical,CA:TRUE" +
                " -addext keyUsage=keyCertSign,cRLSign -keyout " + quoted(path(name + ".key")) +
                " -out " + quoted(path(name + ".pem")));
    }

    static void makeCert(const std::string& name, const std::string& cn, const std::string& ca,
                         const std::string& ext, const std::string& serial) {
        openssl("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -utf8 -subj " +
                quoted("/CN=" + cn + "/O=Korvel Tests") + " -keyout " +
                quoted(path(name + ".key")) + " -out " + quoted(path(name + ".csr")));
        openssl("x509 -req -days 30 -in " + quoted(path(name + ".csr")) + " -CA " +
                quoted(path(ca + ".pem")) + " -CAkey " + quoted(path(ca + ".key")) +
                " -set_serial " + serial + " -extfile " + quoted(path(ext)) + " -out " +
                quoted(path(name + ".pem")));
    }

    // Writes a package and signs it with the named key pair; extra options go to "openssl cms".
    static std::string signedPackage(const std::string& name, const std::string& signer,
                                     const std::string& options = "-outform DER") {
        const std::string package = path(name);
        writeFile(package, "package " + name + "\n" + std::string(100000, 'p') + "\r\n\x01\x02");
        openssl("cms -sign -binary " + options + " -in " + quoted(package) + " -signer " +
                quoted(path(signer + ".pem")) + " -inkey " + quoted(path(signer + ".key")) +
                " -out " + quoted(kvl::signatureFileFor(package)));
        return package;
    }

    // The trusted certificates as the updater holds them: PEM text in memory.
    static std::string trustStore() { return readFile(path("ca.pem")); }

    static ShellDir* dir;
};

ShellDir* SignatureInfoTest::dir = nullptr;

void expectRejected(const kvl::SignatureInfo& info) {
    EXPECT_FALSE(info.isValid());
    EXPECT_FALSE(info.isSignedBy(info.getCertId()));
    EXPECT_EQ(info.getPublisher(), "");
    EXPECT_EQ(info.getIssuer(), "");
    EXPECT_EQ(info.getSerial(), "");
    EXPECT_EQ(info.getErrorMessage(), "");
}

// Adds a certificate to a DER signature file.
void addCertificate(const std::string& signatureFile, const std::string& certFile) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(signatureFile.c_str(), "rb"),
                                                 &BIO_free);
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_bio(in.get(), nullptr), &CMS_ContentInfo_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> certIn(BIO_new_file(certFile.c_str(), "rb"),
                                                     &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_TRUE(cms && cert);
    ASSERT_EQ(CMS_add1_cert(cms.get(), cert.get()), 1);
    in.reset();
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(signatureFile.c_str(), "wb"),
                                                  &BIO_free);
    ASSERT_EQ(i2d_CMS_bio(out.get(), cms.get()), 1);
}

}  // namespace

TEST_F(SignatureInfoTest, VerifiedSignatureGivesTheSigner) {
    for (const std::string form : {"DER", "PEM"}) {
        SCOPED_TRACE(form);
        const std::string package =
            signedPackage("good-" + form + ".deb", "signer", "-outform " + form);
        const kvl::SignatureInfo info(package, trustStore());
        EXPECT_TRUE(info.isValid());
        EXPECT_EQ(info.getPublisher(), kPublisher);
        EXPECT_EQ(info.getIssuer(), kIssuer);
        EXPECT_EQ(info.getSerial(), "0a00ff");
        EXPECT_EQ(info.getErrorMessage(), "");
        EXPECT_EQ(info.getCertId(),
                  kvl::sha256Hex(std::string(kPublisher) + kvl::kSignerIdSeparator + "0a00ff" +
                                 kvl::kSignerIdSeparator + kIssuer));
        EXPECT_TRUE(info.isSignedBy(info.getCertId()));
        std::string upper = info.getCertId();
        for (auto& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_FALSE(info.isSignedBy(upper));
    }
}

TEST_F(SignatureInfoTest, PinnedPublisherCertificateIsATrustStore) {
    const std::string package = signedPackage("pinned.deb", "signer");
    EXPECT_TRUE(kvl::SignatureInfo(package, readFile(path("signer.pem"))).isValid());
    EXPECT_FALSE(kvl::SignatureInfo(package, readFile(path("evilca.pem"))).isValid());
    // Any of several trusted certificates will do.
    EXPECT_TRUE(kvl::SignatureInfo(package, readFile(path("evilca.pem")) + readFile(path("ca.pem")))
                    .isValid());
}

TEST_F(SignatureInfoTest, TamperedPackagesAreRejected) {
    struct Case {
        const char* what;
        void (*tamper)(const std::string& package);
    };
    const Case cases[] = {
        {"byte flipped after signing",
         [](const std::string& p) {
             std::string bytes = readFile(p);
             bytes[bytes.size() / 2] ^= 0x01;
             writeFile(p, bytes);
         }},
        {"byte appended", [](const std::string& p) { writeFile(p, readFile(p) + "x"); }},
        {"truncated",
         [](const std::string& p) {
             const std::string bytes = readFile(p);
             writeFile(p, bytes.substr(0, bytes.size() - 1));
         }},
        {"signature of another package",
         [](const std::string& p) {
             const std::string other = signedPackage("other.deb", "signer");
             writeFile(kvl::signatureFileFor(p), readFile(kvl::signatureFileFor(other)));
         }},
        {"signature damaged",
         [](const std::string& p) {
             std::string sig = readFile(kvl::signatureFileFor(p));
             sig[sig.size() - 10] ^= 0x40;
             writeFile(kvl::signatureFileFor(p), sig);
         }},
        {"signature is no signature",
         [](const std::string& p) { writeFile(kvl::signatureFileFor(p), "not a signature"); }},
        {"signature file empty",
         [](const std::string& p) { writeFile(kvl::signatureFileFor(p), ""); }},
        {"unsigned", [](const std::string& p) { std::remove(kvl::signatureFileFor(p).c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string package = signedPackage("tampered.deb", "signer");
        ASSERT_TRUE(kvl::SignatureInfo(package, trustStore()).isValid());
        c.tamper(package);
        expectRejected(kvl::SignatureInfo(package, trustStore()));
    }
}

TEST_F(SignatureInfoTest, UnsignedPackageHasTheIdOfEmptyFields) {
    const std::string package = path("unsigned.deb");
    writeFile(package, "no signature beside me");
    const kvl::SignatureInfo info(package, trustStore());
    expectRejected(info);
    EXPECT_EQ(info.getCertId(),
              kvl::sha256Hex(std::string(kvl::kSignerIdSeparator) + kvl::kSignerIdSeparator));
    // A manifest that lists the id of the empty fields still accepts no unsigned package.
    EXPECT_FALSE(info.isSignedBy(info.getCertId()));
}

TEST_F(SignatureInfoTest, UntrustedOrUnfitSignersAreRejected) {
    // The attacker signs with a key of his own and ships the real publisher's certificate, which
    // names the same issuer and serial as his signer information.
    const std::string transplanted =
        signedPackage("transplanted.deb", "evil", "-outform DER -nocerts");
    addCertificate(kvl::signatureFileFor(transplanted), path("signer.pem"));
    expectRejected(kvl::SignatureInfo(transplanted, trustStore()));
    // With the attacker's own certificate the chain leads to a CA nobody trusts.
    expectRejected(kvl::SignatureInfo(signedPackage("evil.deb", "evil"), trustStore()));
    expectRejected(kvl::SignatureInfo(signedPackage("self.deb", "selfsigned"), trustStore()));
    // A certificate for TLS servers does not sign packages.
    expectRejected(kvl::SignatureInfo(signedPackage("server.deb", "server"), trustStore()));
    // The content travels inside the signature instead of being the package beside it.
    expectRejected(kvl::SignatureInfo(
        signedPackage("embedded.deb", "signer", "-outform DER -nodetach"), trustStore()));
    // Trust that holds no certificate trusts nothing.
    const std::string good = signedPackage("good.deb", "signer");
    expectRejected(kvl::SignatureInfo(good, ""));
    expectRejected(kvl::SignatureInfo(good, "-----BEGIN CERTIFICATE-----\nAA==\n"));
    expectRejected(kvl::SignatureInfo(path("no-such-package.deb"), trustStore()));
}

// The system's certificate stores vouch for nothing here: a package signed under a CA that the
// system store holds (OpenSSL's default paths, whose file SSL_CERT_FILE points at the test's other
// CA) is refused, with trust that holds no certificate as with trust in another CA, and the
// pinned signer still passes.
TEST_F(SignatureInfoTest, SystemStoreIsNeverTrusted) {
    const kvlt::ScopedEnv file("SSL_CERT_FILE", path("evilca.pem"));
    const std::string evil = signedPackage("public.deb", "evil");
    expectRejected(kvl::SignatureInfo(evil, ""));
    expectRejected(kvl::SignatureInfo(evil, trustStore()));
    EXPECT_TRUE(kvl::SignatureInfo(signedPackage("real.deb", "signer"), trustStore()).isValid());
}

TEST(SignerId, EveryFieldCounts) {
    // The id depends on each field and on their order; it is lower-case hexadecimal.
    auto id = [](const std::string& p, const std::string& s, const std::string& i) {
        return kvl::sha256Hex(p + kvl::kSignerIdSeparator + s + kvl::kSignerIdSeparator + i);
    };
    const std::string base = id("Publisher", "0a00ff", "Issuer");
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(base, id("Publishe", "0a00ff", "Issuer"));
    EXPECT_NE(base, id("Publisher", "0a00fe", "Issuer"));
    EXPECT_NE(base, id("Publisher", "0a00ff", "Issuer."));
    EXPECT_NE(base, id("Issuer", "0a00ff", "Publisher"));
    std::string upper = base;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(base, upper);
    EXPECT_EQ(std::string(kvl::kSignerIdSeparator).size(), 11u);
}
