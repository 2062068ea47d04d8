#pragma once

#include <optional>
#include <string>

namespace kvl {

// Joins publisher, serial and issuer in a signer id. The signer ids published in the update
// manifests are computed with this very text; changing it invalidates all of them.
inline constexpr char kSignerIdSeparator[] = "|signer-id|";

// A package is signed by a detached CMS (PKCS#7) signature in DER or PEM form in the file beside it
// whose name is the package's name followed by this suffix: "Korvel-3.17.9.deb.p7s". The signature
// must carry the signer's certificate (and any intermediate certificates).
inline constexpr char kSignatureFileSuffix[] = ".p7s";

// The signature file that belongs to a package.
std::string signatureFileFor(const std::string& packagePath);

// The signer of a verified signature, as names in UTF-8 and the serial in lower-case hexadecimal.
struct SignerRecord {
    std::string publisher;
    std::string issuer;
    std::string serial;
};

// Verifies the package's detached signature and returns its first signer; nothing (logged at
// error level) when the signature file is missing or damaged, when the package's bytes do not
// match it, when the signer's certificate is not usable for signing, or when the certificate does
// not chain to the trusted certificates. `trustedPem` is the PEM text of those certificates and
// the only thing trusted: the system's certificate stores never are, and a text that holds no
// certificate trusts nothing. Certificates in it are trusted as they stand, so a publisher's own
// certificate may be pinned there.
std::optional<SignerRecord> readSignerInfo(const std::string& packagePath,
                                           const std::string& trustedPem);

// Who signed a downloaded package. Only a signature that verifies fills the names; everything else
// leaves them empty, so isValid() is false. Never throws.
class SignatureInfo {
  public:
    SignatureInfo(const std::string& packagePath, const std::string& trustedPem);

    // Publisher, serial and issuer are all known: the signature verified.
    bool isValid() const;
    std::string getErrorMessage() const { return errorMessage; }
    std::string getPublisher() const { return publisher; }
    std::string getSerial() const { return serial; }
    std::string getIssuer() const { return issuer; }
    // The signer id: SHA-256 in lower-case hexadecimal of publisher, separator, serial,
    // separator, issuer. Compare it with an expected id only together with isValid(), as
    // isSignedBy does: an unsigned package has an id too (that of the empty fields).
    std::string getCertId() const;
    // The signature verified and its signer id equals `certId` exactly (case-sensitive). The one
    // check to make before a downloaded package is run.
    bool isSignedBy(const std::string& certId) const;

  private:
    std::string errorMessage;  // the text of an exception that ended the reading
    std::string publisher;
    std::string serial;
    std::string issuer;
};

}  // namespace kvl
