#include "communication/wss/TlsMaterial.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include "config/LiveConfig.h"
#include "ext/Exception.h"
#include "ext/file/FileContent.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace wss {

namespace {

constexpr std::int64_t kAuthorityValiditySeconds = 3652 * kDaySeconds;  // ten years
constexpr std::int64_t kBackdateSeconds = 3600;  // clocks of the peers may lag a little
constexpr const char* kLockFileName = "wss_tls.lock";

template <typename T, void (*Free)(T*)>
struct OsslDeleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OsslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_free>>;
using ConstraintsPtr =
    std::unique_ptr<NAME_CONSTRAINTS, OsslDeleter<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>>;

// Private keys are kept out of core dumps (the crash handler's dumps go to the maker's server):
// every byte of key material this program handles lives in OpenSSL's secure heap, which the system
// leaves out of dumps (MADV_DONTDUMP) and, where it may, out of swap. Once the heap is set up,
// OpenSSL keeps its own private numbers there too; the key files are read into it directly and
// decoded there, and PEM texts of new keys are written there.
// Handshakes take their secrets from it too: room for many thousands of them at once.
constexpr std::size_t kSecureHeapBytes = 4 << 20;
constexpr std::size_t kSecureHeapMinimum = 16;
constexpr std::size_t kKeyFileLimit = 64 * 1024;  // a PEM key of this program has some 250 bytes

// OpenSSL's encoders and decoders pass a key through heap buffers of their own (the DER of the
// key, the octet string of an EC key's private number) and free some of them without wiping, so
// that a freed block of the ordinary heap would still hold a key made or read minutes ago. Every
// block OpenSSL frees or moves is wiped first. The functions must be in place before OpenSSL's
// first allocation: they are set by a constructor that runs before the program's static objects
// (whose TLS libraries may start OpenSSL); where that came too late, OpenSSL keeps its own and
// useSecureHeap says so.
void* allocateForOpenSsl(std::size_t size, const char*, int) {
    return std::malloc(size);
}

void freeForOpenSsl(void* block, const char*, int) {
    if (block != nullptr) {
        OPENSSL_cleanse(block, malloc_usable_size(block));
        std::free(block);
    }
}

void* reallocateForOpenSsl(void* block, std::size_t size, const char* file, int line) {
    if (block == nullptr) {
        return allocateForOpenSsl(size, file, line);
    }
    if (size == 0) {
        freeForOpenSsl(block, file, line);
        return nullptr;
    }
    void* moved = std::malloc(size);
    if (moved != nullptr) {
        std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
        freeForOpenSsl(block, file, line);
    }
    return moved;
}

bool openSslFreesAreWiped = false;

__attribute__((constructor(101))) void wipeWhatOpenSslFrees() {
    openSslFreesAreWiped =
        CRYPTO_set_mem_functions(&allocateForOpenSsl, &reallocateForOpenSsl, &freeForOpenSsl) == 1;
}

void useSecureHeap() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (CRYPTO_secure_malloc_initialized() == 0 &&
            CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinimum) == 0) {
            KLOG_WARN("no secure heap for the TLS keys: a crash dump may hold them");
        }
        if (!openSslFreesAreWiped) {
            KLOG_WARN("OpenSSL's freed memory is not wiped: a crash dump may hold TLS keys");
        }
    });
}

// Bytes in the secure heap, wiped when they go. A size the heap has no room for gives no bytes
// (allocated() false).
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : capacity_(size > 0 ? size : 1) {
        useSecureHeap();
        data_ = static_cast<char*>(OPENSSL_secure_malloc(capacity_));
        if (data_ == nullptr) {
            capacity_ = 0;
            KLOG_ERROR("no room for key material in the secure heap");
        }
        size_ = data_ != nullptr ? size : 0;
    }
    ~SecretBytes() { release(); }
    SecretBytes(SecretBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool allocated() const { return data_ != nullptr; }
    // Keeps the first size bytes (no more than there are).
    void shrink(std::size_t size) { size_ = std::min(size, size_); }

  private:
    void release() {
        if (data_ != nullptr) {
            OPENSSL_secure_clear_free(data_, capacity_);
        }
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A certificate or key with its PEM text.
struct Credential {
    std::string certificatePem;
    SecretBytes keyPem;
    X509Ptr certificate;
    PkeyPtr key;
};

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

std::string readText(const std::string& path) {
    return ext::read_file(path).value_or(std::string());
}

// Replaces the file whole with the given mode (a key never readable by others, not even for a
// moment), so that a reader sees either the old or the new file.
bool writeFileAtomically(const std::string& path, std::string_view text, mode_t mode) {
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

// A key file's whole content, read straight into the secure heap; empty when it is missing, cannot
// be read or is larger than any key of this program. False when the file is there but the heap has
// no room for it now: a key that cannot be looked at is not a damaged one.
bool readSecret(const std::string& path, SecretBytes& bytes) {
    bytes = SecretBytes();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::size_t>(info.st_size) <= kKeyFileLimit) {
        bytes = SecretBytes(static_cast<std::size_t>(info.st_size));
        if (!bytes.allocated()) {
            ::close(fd);
            return false;
        }
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.shrink(done);
    return true;
}

// The first private key of a PEM text, decoded in the secure heap (OpenSSL's own PEM reader for
// keys decodes a copy outside it); null when there is none.
PkeyPtr parsePrivateKey(const SecretBytes& pem) {
    if (pem.empty()) {
        return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    while (bio && !key &&
           PEM_read_bio_ex(bio.get(), &name, &header, &der, &length,
                           PEM_FLAG_SECURE | PEM_FLAG_ONLY_B64) == 1) {
        if (kvl::endsWith(name, "PRIVATE KEY")) {
            const unsigned char* at = der;
            key.reset(d2i_AutoPrivateKey(nullptr, &at, length));
        }
        OPENSSL_secure_free(name);
        OPENSSL_secure_free(header);
        OPENSSL_secure_clear_free(der, static_cast<std::size_t>(length));
        name = header = nullptr;
        der = nullptr;
    }
    ERR_clear_error();
    return key;
}

// The pair stored under the two file names, parsed; members stay empty for what is missing. False
// (logged) when the key cannot be held in memory now.
bool readCredential(const std::string& folder, const char* certificateName, const char* keyName,
                    Credential& credential) {
    credential = Credential();
    if (!readSecret(joinFolder(folder, keyName), credential.keyPem)) {
        KLOG_ERROR("the TLS key {} cannot be read now", joinFolder(folder, keyName));
        return false;
    }
    credential.certificatePem = readText(joinFolder(folder, certificateName));
    credential.certificate = parseCertificate(credential.certificatePem);
    credential.key = parsePrivateKey(credential.keyPem);
    ERR_clear_error();
    return true;
}

// Host names go into extension texts: letters, digits, '-' and inner dots only.
bool isPlainHostName(const std::string& host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') {
        return false;
    }
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
    });
}

bool sameHost(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Valid now and still for more than the given seconds.
bool lastsLongerThan(X509* cert, std::int64_t seconds) {
    time_t renewAt = time(nullptr) + static_cast<time_t>(seconds);
    return X509_cmp_time(X509_get0_notAfter(cert), &renewAt) > 0 &&
           X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
}

bool keyMatches(const Credential& credential) {
    bool matches = credential.certificate && credential.key &&
                   X509_check_private_key(credential.certificate.get(), credential.key.get()) == 1;
    ERR_clear_error();
    return matches;
}

bool authorityUsable(const Credential& authority, const TlsSettings& settings) {
    return keyMatches(authority) &&
           lastsLongerThan(authority.certificate.get(), settings.renewBeforeSeconds) &&
           isLoopbackAuthority(authority.certificatePem, settings.hostName);
}

bool certificateUsable(const Credential& leaf, const Credential& authority,
                       const TlsSettings& settings) {
    if (!keyMatches(leaf) ||
        !lastsLongerThan(leaf.certificate.get(), settings.renewBeforeSeconds)) {
        return false;
    }
    X509* cert = leaf.certificate.get();
    bool usable =
        X509_check_issued(authority.certificate.get(), cert) == X509_V_OK &&
        X509_verify(cert, authority.key.get()) == 1 &&
        X509_check_ip_asc(cert, "127.0.0.1", 0) == 1 &&
        X509_check_host(cert, "localhost", 0, 0, nullptr) == 1 &&
        X509_check_host(cert, settings.hostName.c_str(), settings.hostName.size(), 0, nullptr) == 1;
    ERR_clear_error();
    return usable;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::string certificateToPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return {};
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

SecretBytes keyToPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    SecretBytes pem(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (pem.size() != static_cast<std::size_t>(size)) {
        return {};
    }
    std::memcpy(pem.data(), data, pem.size());
    return pem;
}

bool addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
}

// A new certificate for a new P-256 key with a random positive serial, valid from a little before
// now to notAfter, with the subject's common name; signed by the issuer, or by its own key when
// issuer is null. The extensions are added by the caller through addExtension before signing.
bool startCertificate(Credential& made, const std::string& commonName, time_t notAfter) {
    useSecureHeap();  // before the key is made, so that its private number is made there
    made.key.reset(EVP_EC_gen("P-256"));
    made.certificate.reset(X509_new());
    X509* cert = made.certificate.get();
    if (!made.key || !cert) {
        return false;
    }
    unsigned char serial[16];
    bool ok = RAND_bytes(serial, sizeof(serial)) == 1;
    serial[0] &= 0x7f;
    BnPtr bn(BN_bin2bn(serial, sizeof(serial), nullptr));
    ok = ok && bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
    ok = ok && X509_set_version(cert, 2) == 1;
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -kBackdateSeconds) != nullptr;
    ok = ok && ASN1_TIME_set(X509_getm_notAfter(cert), notAfter) != nullptr;
    X509_NAME* name = X509_get_subject_name(cert);
    ok = ok && addNameEntry(name, "O", "Tavrin") && addNameEntry(name, "OU", "Korvel") &&
         addNameEntry(name, "CN", commonName);
    return ok && X509_set_pubkey(cert, made.key.get()) == 1;
}

bool finishCertificate(Credential& made, EVP_PKEY* signingKey) {
    if (X509_sign(made.certificate.get(), signingKey, EVP_sha256()) <= 0) {
        return false;
    }
    made.certificatePem = certificateToPem(made.certificate.get());
    made.keyPem = keyToPem(made.key.get());
    return !made.certificatePem.empty() && !made.keyPem.empty();
}

bool makeAuthority(const TlsSettings& settings, Credential& authority) {
    const std::string& host = settings.hostName;
    std::string permitted =
        "critical,permitted;IP:127.0.0.0/255.0.0.0,"
        "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,permitted;DNS:localhost";
    if (!sameHost(host, "localhost")) {
        permitted += ",permitted;DNS:" + host;
    }
    bool ok = startCertificate(authority, "Korvel local endpoint CA",
                               time(nullptr) + static_cast<time_t>(kAuthorityValiditySeconds));
    X509* cert = authority.certificate.get();
    ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1;
    ok = ok && addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    ok = ok && addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && addExtension(cert, cert, NID_subject_key_identifier, "hash");
    ok = ok && addExtension(cert, cert, NID_name_constraints, permitted);
    return ok && finishCertificate(authority, authority.key.get());
}

bool makeCertificate(const TlsSettings& settings, const Credential& authority, Credential& leaf) {
    const std::string& host = settings.hostName;
    // Never beyond the authority's own end.
    time_t notAfter = time(nullptr) + static_cast<time_t>(settings.certificateValiditySeconds);
    struct tm authorityEnd {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(authority.certificate.get()), &authorityEnd) == 1) {
        notAfter = std::min(notAfter, timegm(&authorityEnd));
    }
    std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
    if (!sameHost(host, "localhost")) {
        names += ",DNS:" + host;
    }
    bool ok = startCertificate(leaf, host, notAfter);
    X509* cert = leaf.certificate.get();
    X509* issuer = authority.certificate.get();
    ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1;
    ok = ok && addExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExtension(cert, issuer, NID_key_usage, "critical,digitalSignature");
    ok = ok && addExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
    ok = ok && addExtension(cert, issuer, NID_subject_key_identifier, "hash");
    ok = ok && addExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
    ok = ok && addExtension(cert, issuer, NID_subject_alt_name, names);
    return ok && finishCertificate(leaf, authority.key.get());
}

// Key first: a reader that sees the new certificate then finds its key on disk already.
bool store(const std::string& folder, const Credential& made, const char* certificateName,
           const char* keyName) {
    return writeFileAtomically(joinFolder(folder, keyName),
                               std::string_view(made.keyPem.data(), made.keyPem.size()), 0600) &&
           writeFileAtomically(joinFolder(folder, certificateName), made.certificatePem, 0644);
}

std::string endOf(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert)) != 1) {
        return "?";
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

bool isLoopbackSubtree(const GENERAL_NAME* base, const std::string& hostName) {
    if (base->type == GEN_DNS) {
        const ASN1_IA5STRING* dns = base->d.dNSName;
        std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
        return sameHost(name, "localhost") || sameHost(name, hostName);
    }
    if (base->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* ip = base->d.iPAddress;
        const unsigned char* bytes = ASN1_STRING_get0_data(ip);
        int length = ASN1_STRING_length(ip);
        if (length == 8) {  // IPv4 address and mask: within 127.0.0.0/8
            return bytes[0] == 127 && bytes[4] == 0xff;
        }
        if (length == 32) {  // IPv6 address and mask: ::1 alone
            static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
            return std::memcmp(bytes, loopback, 16) == 0 &&
                   std::all_of(bytes + 16, bytes + 32, [](unsigned char b) { return b == 0xff; });
        }
    }
    return false;
}

// Under the folder lock: the usable endpoint credentials of the folder, made first when needed.
bool loadOrCreate(const TlsSettings& settings, Credential& leaf) {
    if (settings.folder.empty() || !makeFolder(settings.folder)) {
        KLOG_ERROR("no folder for the TLS credentials: '{}'", settings.folder);
        return false;
    }
    if (!isPlainHostName(settings.hostName)) {
        KLOG_ERROR("'{}' cannot be the local integration host name", settings.hostName);
        return false;
    }
    FolderLock lock(settings.folder);
    Credential authority;
    if (!readCredential(settings.folder, kAuthorityCertificateFileName, kAuthorityKeyFileName,
                        authority)) {
        return false;
    }
    bool newAuthority = false;
    if (!authorityUsable(authority, settings)) {
        if (!makeAuthority(settings, authority)) {
            KLOG_ERROR("TLS certificate authority generation failed: {}", opensslError());
            return false;
        }
        if (!store(settings.folder, authority, kAuthorityCertificateFileName,
                   kAuthorityKeyFileName)) {
            return false;
        }
        newAuthority = true;
        KLOG_INFO("generated a new certificate authority for the local endpoint ({}) in {}",
                  settings.hostName, settings.folder);
    }
    if (!readCredential(settings.folder, kCertificateFileName, kPrivateKeyFileName, leaf)) {
        return false;
    }
    if (!newAuthority && certificateUsable(leaf, authority, settings)) {
        return true;
    }
    if (!makeCertificate(settings, authority, leaf)) {
        KLOG_ERROR("TLS certificate generation failed: {}", opensslError());
        return false;
    }
    if (!store(settings.folder, leaf, kCertificateFileName, kPrivateKeyFileName)) {
        return false;
    }
    KLOG_INFO("issued a new TLS certificate for the local endpoint ({}) in {}, valid until {}",
              settings.hostName, settings.folder, endOf(leaf.certificate.get()));
    return true;
}

// Marks the peer's close_notify as received the moment ours goes out, so SSL_shutdown completes.
void onAlertWritten(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_WRITE_ALERT) != 0 && (ret & 0xff) == SSL_AD_CLOSE_NOTIFY) {
        SSL* connection = const_cast<SSL*>(ssl);
        SSL_set_shutdown(connection, SSL_get_shutdown(connection) | SSL_RECEIVED_SHUTDOWN);
    }
}

using PairPtr = std::shared_ptr<const ServerCredentials::Pair>;

// The pair a context was loaded with, kept with the context.
int loadedPairIndex() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<PairPtr*>(pointer);
        });
    return index;
}

// Parses the pair and makes it the one the connection or context presents.
template <typename Target>
bool usePair(Target* target, const ServerCredentials::Pair& pair,
             int (*useCertificate)(Target*, X509*), int (*useKey)(Target*, EVP_PKEY*)) {
    X509Ptr cert(parseCertificate(std::string(pair.certificate.begin(), pair.certificate.end())));
    return cert && pair.privateKey && useCertificate(target, cert.get()) == 1 &&
           useKey(target, pair.privateKey.get()) == 1;
}

// Runs in every handshake: a pair renewed since the context was made replaces the context's.
int presentCurrentPair(SSL* ssl, void* argument) {
    auto* credentials = static_cast<ServerCredentials*>(argument);
    PairPtr current = credentials->current();
    auto* loaded =
        static_cast<PairPtr*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), loadedPairIndex()));
    if (loaded != nullptr && *loaded != current && !current->certificate.empty() &&
        !usePair<SSL>(ssl, *current, &SSL_use_certificate, &SSL_use_PrivateKey)) {
        KLOG_ERROR("the renewed TLS certificate cannot be presented: {}", opensslError());
    }
    ERR_clear_error();
    return 1;
}

}  // namespace

void useServerCredentials(SSL_CTX* context, ServerCredentials& credentials) {
    PairPtr pair = credentials.current();
    if (!usePair<SSL_CTX>(context, *pair, &SSL_CTX_use_certificate, &SSL_CTX_use_PrivateKey)) {
        throw std::runtime_error("use_certificate: " + opensslError());
    }
    SSL_CTX_set_ex_data(context, loadedPairIndex(), new PairPtr(std::move(pair)));
    SSL_CTX_set_cert_cb(context, &presentCurrentPair, &credentials);
}

void setOneWayShutdown(SSL_CTX* context) {
    SSL_CTX_set_info_callback(context, &onAlertWritten);
}

TlsSettings TlsSettings::defaults() {
    TlsSettings settings;
    settings.folder = defaultCredentialsFolder();
    settings.hostName = localHostName(settings.folder);
    return settings;
}

namespace {

// The host name the endpoint's certificate in the folder was made for: its DNS name other than
// "localhost"; empty without one.
std::string certifiedHostName(const std::string& folder) {
    const std::optional<std::string> pem = ext::read_file(certificatePath(folder));
    X509Ptr certificate = pem ? parseCertificate(*pem) : X509Ptr();
    if (!certificate) {
        return {};
    }
    std::string host;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && host.empty(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS) {
            continue;
        }
        const ASN1_IA5STRING* dns = name->d.dNSName;
        std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
        if (!sameHost(text, "localhost") && isPlainHostName(text)) {
            host = text;
        }
    }
    GENERAL_NAMES_free(names);
    return host;
}

}  // namespace

std::string localHostName(const std::string& folder) {
    const std::string path = joinFolder(folder, kMachineSettingsFileName);
    const std::optional<nlohmann::json> settings = cfg::readSettingsFile(path);
    if (!settings) {
        // The settings of a dispatcher of another user (root's) are its own to read; the name
        // its certificate was made for is the one it took from them.
        const std::string certified =
            ::access(path.c_str(), F_OK) == 0 ? certifiedHostName(folder) : std::string();
        return certified.empty() ? std::string(kDefaultLocalHostName) : certified;
    }
    const auto found = settings->find(kLocalHostNameSetting);
    if (found == settings->end() || found->is_null()) {
        return kDefaultLocalHostName;
    }
    const nlohmann::json& value = *found;
    std::string host = value.is_string() ? value.get<std::string>() : std::string();
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!isPlainHostName(host) || host == "localhost") {
        KLOG_WARN("ignoring setting '{}' ({}): not a plain host name; using {}",
                  kLocalHostNameSetting, value.dump(), kDefaultLocalHostName);
        return kDefaultLocalHostName;
    }
    return host;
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

std::string authorityCertificatePath(const std::string& folder) {
    return joinFolder(folder, kAuthorityCertificateFileName);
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
    Credential leaf;
    return loadOrCreate(settings, leaf);
}

std::string readAuthorityCertificate(const std::string& folder) {
    return readText(authorityCertificatePath(folder));
}

bool isLoopbackAuthority(const std::string& pem, const std::string& hostName) {
    X509Ptr cert = parseCertificate(pem);
    if (!cert || X509_check_ca(cert.get()) != 1 || X509_get_pathlen(cert.get()) != 0) {
        ERR_clear_error();
        return false;
    }
    int critical = 0;
    ConstraintsPtr constraints(static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(cert.get(), NID_name_constraints, &critical, nullptr)));
    ERR_clear_error();
    if (!constraints || critical != 1 || !constraints->permittedSubtrees ||
        sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees) == 0) {
        return false;
    }
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
        const GENERAL_SUBTREE* subtree =
            sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i);
        if (!isLoopbackSubtree(subtree->base, hostName)) {
            return false;
        }
    }
    return true;
}

ServerCredentials::ServerCredentials(const TlsSettings& settings)
    : folder_(settings.folder), pair_(std::make_shared<Pair>()) {
    if (ensureLocalCredentials(settings)) {
        reloadWhenReplaced();
    }
}

std::shared_ptr<const ServerCredentials::Pair> ServerCredentials::current() {
    std::lock_guard<std::mutex> lock(mutex_);
    reloadWhenReplaced();
    return pair_;
}

void ServerCredentials::reloadWhenReplaced() {
    std::optional<ext::FileIdentity> identity = ext::file_identity(certificatePath(folder_));
    if (!identity || *identity == loaded_) {
        return;
    }
    Credential leaf;
    if (readCredential(folder_, kCertificateFileName, kPrivateKeyFileName, leaf) &&
        keyMatches(leaf)) {
        auto pair = std::make_shared<Pair>();
        pair->certificate.assign(leaf.certificatePem.begin(), leaf.certificatePem.end());
        pair->privateKey.reset(leaf.key.release(), EVP_PKEY_free);
        pair_ = std::move(pair);
        loaded_ = *identity;
    }
}

}  // namespace wss
