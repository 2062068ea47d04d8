// Signer information on Linux: a detached CMS signature beside the package, verified with OpenSSL
// against the certificates the caller trusts, given in memory.
#include <sys/stat.h>

#include <climits>
#include <iterator>
#include <memory>
#include <string>

// pem.h comes first: cms.h declares its PEM functions only when pem.h is known.
#include <openssl/pem.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/SignatureInfo.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {

namespace {

// A signature file is a few kilobytes; anything much larger is not one.
constexpr long kMaxSignatureFileSize = 1024 * 1024;

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct StoreFree {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct CertStackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// The first OpenSSL error queued on this thread with its details, and the queue cleared.
std::string openSslError() {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    std::string text = "no details";
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
        if (data && *data && (flags & ERR_TXT_STRING))
            text = text + " (" + data + ")";
    }
    ERR_clear_error();
    return text;
}

CmsPtr readSignature(const std::string& signaturePath) {
    struct stat st {};
    if (::stat(signaturePath.c_str(), &st) != 0) {
        KLOG_ERROR("No signature file '{}'", signaturePath);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxSignatureFileSize) {
        KLOG_ERROR("'{}' is not a signature file", signaturePath);
        return nullptr;
    }
    BioPtr in(BIO_new_file(signaturePath.c_str(), "rb"));
    if (!in) {
        KLOG_ERROR("Failed to open the signature file '{}': {}", signaturePath, openSslError());
        return nullptr;
    }
    CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
    if (!cms) {
        // Not DER: try PEM, as written by "openssl cms -sign -outform PEM".
        ERR_clear_error();
        BIO_reset(in.get());
        cms.reset(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
    }
    if (!cms) {
        KLOG_ERROR("Failed to parse the signature '{}': {}", signaturePath, openSslError());
        return nullptr;
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        KLOG_ERROR("'{}' holds no signed data", signaturePath);
        return nullptr;
    }
    // An embedded signature covers its own copy of the content, not the package beside it.
    if (CMS_is_detached(cms.get()) != 1) {
        KLOG_ERROR("The signature '{}' is not detached", signaturePath);
        return nullptr;
    }
    return cms;
}

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A store of exactly the certificates of the PEM text; nothing when the text holds none. The
// store has no lookup of its own (no default paths, no folders), so a chain can end only at one of
// them.
StorePtr loadTrustStore(const std::string& trustedPem) {
    if (trustedPem.size() > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    StorePtr store(X509_STORE_new());
    BioPtr in(BIO_new_mem_buf(trustedPem.data(), static_cast<int>(trustedPem.size())));
    if (!store || !in)
        return nullptr;
    int count = 0;
    while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
            KLOG_ERROR("Failed to trust a certificate: {}", openSslError());
            return nullptr;
        }
        ++count;
    }
    // The end of the text ends the loop with a "no start line" error.
    ERR_clear_error();
    if (count == 0) {
        KLOG_ERROR("No trusted certificate: every signature is refused");
        return nullptr;
    }
    // Whatever the caller put in the store is an anchor, also a publisher's own certificate.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // Code-signing certificates do not carry the S/MIME purpose that CMS checks by default; the
    // signer's key usage is checked by signerMaySign instead.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

// The certificate is meant for signatures: where it restricts its key usage it allows digital
// signatures, and where it restricts its extended key usage it allows code or e-mail signing.
bool signerMaySign(X509* cert) {
    const uint32_t keyUsage = X509_get_key_usage(cert);
    if (keyUsage != UINT32_MAX && !(keyUsage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)))
        return false;
    const uint32_t extendedKeyUsage = X509_get_extended_key_usage(cert);
    return extendedKeyUsage == UINT32_MAX ||
           (extendedKeyUsage & (XKU_CODE_SIGN | XKU_SMIME | XKU_ANYEKU)) != 0;
}

// The "simple display name" of a distinguished name: its common name, else its organisational
// unit, organisation or e-mail address, else its first attribute.
std::string simpleDisplayName(const X509_NAME* name) {
    if (!name)
        return {};
    int index = -1;
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
        index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index >= 0)
            break;
    }
    if (index < 0 && X509_NAME_entry_count(name) > 0)
        index = 0;
    if (index < 0)
        return {};
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
        KLOG_ERROR("Failed to convert a certificate name: {}", openSslError());
        return {};
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// The serial number's bytes, most significant first, two lower-case digits each.
std::string serialHex(const X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (!serial)
        return {};
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    return kvl::hexText(bytes, static_cast<std::size_t>(ASN1_STRING_length(serial)));
}

}  // namespace

std::optional<SignerRecord> readSignerInfo(const std::string& packagePath,
                                           const std::string& trustedPem) {
    ERR_clear_error();
    const std::string signaturePath = signatureFileFor(packagePath);
    CmsPtr cms = readSignature(signaturePath);
    if (!cms)
        return std::nullopt;
    StorePtr store = loadTrustStore(trustedPem);
    if (!store)
        return std::nullopt;
    BioPtr content(BIO_new_file(packagePath.c_str(), "rb"));
    if (!content) {
        KLOG_ERROR("Failed to open the package '{}': {}", packagePath, openSslError());
        return std::nullopt;
    }
    // Checks every signer's signature over the package's bytes (read in chunks) and every signer's
    // certificate chain; the content is compared byte for byte, without line-end translation.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        KLOG_ERROR("The signature of '{}' does not verify: {}", packagePath, openSslError());
        return std::nullopt;
    }
    CertStackPtr signers(CMS_get0_signers(cms.get()));
    X509* signer =
        signers && sk_X509_num(signers.get()) > 0 ? sk_X509_value(signers.get(), 0) : nullptr;
    if (!signer) {
        KLOG_ERROR("The signature of '{}' names no signer", packagePath);
        return std::nullopt;
    }
    if (!signerMaySign(signer)) {
        KLOG_ERROR("The signer's certificate of '{}' is not meant for signing", packagePath);
        return std::nullopt;
    }
    SignerRecord record;
    record.publisher = simpleDisplayName(X509_get_subject_name(signer));
    record.issuer = simpleDisplayName(X509_get_issuer_name(signer));
    record.serial = serialHex(signer);
    if (record.publisher.empty())
        KLOG_ERROR("Failed to retrieve the publisher name");
    if (record.issuer.empty())
        KLOG_ERROR("Failed to retrieve the issuer name");
    return record;
}

}  // namespace kvl
