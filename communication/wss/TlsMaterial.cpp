#include "communication/wss/TlsMaterial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ext/Exception.h"
#include "ext/file/FileContent.h"
#include "logging/Log.h"

namespace wss {

namespace {

constexpr long kValidityDays = 825;
constexpr long kRenewBeforeDays = 30;
constexpr const char* kLockFileName = "wss_tls.lock";

template <typename T, void (*Free)(T*)>
struct OsslDeleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OsslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::string opensslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown OpenSSL error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

std::string joinFolder(const std::string& folder, const char* name) {
    if (!folder.empty() && folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return !in.bad();
}

// Replaces the file whole with the given mode (the key never readable by others, not even for a
// moment), so that a reader sees either the old or the new file.
bool writeFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
    try {
        ext::write_file_atomic(path, text, static_cast<int>(mode), ext::FileModeRule::Always);
        return true;
    } catch (const ext::Exception&) {
        KLOG_ERROR("cannot write {}: {}", path, std::strerror(errno));
        return false;
    }
}

bool makeFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        KLOG_ERROR("cannot create folder {}: {}", folder, ec.message());
        return false;
    }
    return true;
}

// Holds an exclusive lock on the folder's lock file for its lifetime.
class FolderLock {
  public:
    explicit FolderLock(const std::string& folder) {
        std::string path = joinFolder(folder, kLockFileName);
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_ = -1;
};

X509Ptr parseCertificate(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr parsePrivateKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// True when the pair is one we can keep serving: parses, matches, lasts, names our hosts.
bool isUsable(const std::string& certificatePem, const std::string& keyPem,
              const std::string& hostName) {
    X509Ptr cert = parseCertificate(certificatePem);
    PkeyPtr key = parsePrivateKey(keyPem);
    bool usable = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    if (usable) {
        time_t renewAt = time(nullptr) + kRenewBeforeDays * 24 * 3600;
        usable = X509_cmp_time(X509_get0_notAfter(cert.get()), &renewAt) > 0 &&
                 X509_cmp_current_time(X509_get0_notBefore(cert.get())) < 0;
    }
    usable = usable && X509_check_ip_asc(cert.get(), "127.0.0.1", 0) == 1 &&
             X509_check_host(cert.get(), "localhost", 0, 0, nullptr) == 1 &&
             X509_check_host(cert.get(), hostName.c_str(), hostName.size(), 0, nullptr) == 1;
    ERR_clear_error();
    return usable;
}

bool addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::string toPem(int (*write)(BIO*, const X509*), X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get(), cert) != 1) {
        return {};
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string keyToPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A new P-256 key and a self-signed certificate for 127.0.0.1, localhost and the host name.
bool generate(const std::string& hostName, std::string& certificatePem, std::string& keyPem) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        KLOG_ERROR("TLS key generation failed: {}", opensslError());
        return false;
    }
    unsigned char serial[16];
    bool ok = RAND_bytes(serial, sizeof(serial)) == 1;
    serial[0] &= 0x7f;  // a positive serial number
    std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_free>> bn(
        BN_bin2bn(serial, sizeof(serial), nullptr));
    ok = ok && bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr;
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
    ok =
        ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidityDays * 24 * 3600) != nullptr;
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("Korvel"), -1, -1,
                                    0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(hostName.c_str()), -1,
                                    -1, 0) == 1;
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
    ok = ok && addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
    ok = ok && addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    ok = ok && addExtension(cert.get(), NID_subject_key_identifier, "hash");
    ok = ok && addExtension(cert.get(), NID_subject_alt_name,
                            "IP:127.0.0.1,DNS:localhost,DNS:" + hostName);
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        KLOG_ERROR("TLS certificate generation failed: {}", opensslError());
        return false;
    }
    certificatePem = toPem(PEM_write_bio_X509, cert.get());
    keyPem = keyToPem(key.get());
    return !certificatePem.empty() && !keyPem.empty();
}

// Under the folder lock: the usable pair of the folder, generated first when needed.
bool loadOrCreate(const TlsSettings& settings, std::string& certificatePem, std::string& keyPem) {
    if (settings.folder.empty() || !makeFolder(settings.folder)) {
        KLOG_ERROR("no folder for the TLS credentials: '{}'", settings.folder);
        return false;
    }
    FolderLock lock(settings.folder);
    std::string certPath = certificatePath(settings.folder);
    std::string keyPath = joinFolder(settings.folder, kPrivateKeyFileName);
    if (readFile(certPath, certificatePem) && readFile(keyPath, keyPem) &&
        isUsable(certificatePem, keyPem, settings.hostName)) {
        return true;
    }
    if (!generate(settings.hostName, certificatePem, keyPem)) {
        return false;
    }
    // The key goes first: a reader that pins the certificate then never sees a certificate whose
    // key is not on disk yet.
    if (!writeFileAtomically(keyPath, keyPem, 0600) ||
        !writeFileAtomically(certPath, certificatePem, 0644)) {
        return false;
    }
    KLOG_INFO("generated a new TLS certificate for the local endpoint ({}) in {}",
              settings.hostName, settings.folder);
    return true;
}

// Marks the peer's close_notify as received the moment ours goes out, so SSL_shutdown completes.
void onAlertWritten(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_WRITE_ALERT) != 0 && (ret & 0xff) == SSL_AD_CLOSE_NOTIFY) {
        SSL* connection = const_cast<SSL*>(ssl);
        SSL_set_shutdown(connection, SSL_get_shutdown(connection) | SSL_RECEIVED_SHUTDOWN);
    }
}

}  // namespace

void setOneWayShutdown(SSL_CTX* context) {
    SSL_CTX_set_info_callback(context, &onAlertWritten);
}

TlsSettings TlsSettings::defaults() {
    TlsSettings settings;
    settings.folder = defaultCredentialsFolder();
    return settings;
}

std::string defaultCredentialsFolder() {
    const char* dir = std::getenv("KORVEL_SYSTEM_DIR");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    return "/var/lib/tavrin/korvel";
}

std::string certificatePath(const std::string& folder) {
    return joinFolder(folder, kCertificateFileName);
}

const std::string& dhParametersPem() {
    static const std::string pem =
        "-----BEGIN DH PARAMETERS-----\r\n"
        "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\r\n"
        "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\r\n"
        "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\r\n"
        "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\r\n"
        "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\r\n"
        "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\r\n"
        "-----END DH PARAMETERS-----\r\n";
    return pem;
}

bool ensureLocalCredentials(const TlsSettings& settings) {
    std::string certificatePem;
    std::string keyPem;
    return loadOrCreate(settings, certificatePem, keyPem);
}

bool loadTlsMaterial(const TlsSettings& settings, std::vector<char>& certificate,
                     std::vector<char>& privateKey, std::vector<char>& dhParameters) {
    const std::string& dh = dhParametersPem();
    dhParameters.assign(dh.begin(), dh.end());
    certificate.clear();
    privateKey.clear();
    std::string certificatePem;
    std::string keyPem;
    if (!loadOrCreate(settings, certificatePem, keyPem)) {
        return false;
    }
    certificate.assign(certificatePem.begin(), certificatePem.end());
    privateKey.assign(keyPem.begin(), keyPem.end());
    // The key text is a secret: wipe the temporary copy before its memory is handed back.
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    return true;
}

std::string readPinnedCertificate(const std::string& folder) {
    std::string pem;
    if (!readFile(certificatePath(folder), pem)) {
        return {};
    }
    return pem;
}

}  // namespace wss
