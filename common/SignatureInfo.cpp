#include "common/SignatureInfo.h"

#include <exception>

#include "common/ShaUtils.h"
#include "logging/Log.h"

namespace kvl {

std::string signatureFileFor(const std::string& packagePath) {
    return packagePath + kSignatureFileSuffix;
}

SignatureInfo::SignatureInfo(const std::string& packagePath, const std::string& trustedPem) {
    try {
        if (std::optional<SignerRecord> record = readSignerInfo(packagePath, trustedPem)) {
            publisher = record->publisher;
            issuer = record->issuer;
            serial = record->serial;
        }
    } catch (const std::exception& e) {
        errorMessage = e.what();
        KLOG_ERROR("SignatureInfo exception: {}", errorMessage);
    } catch (...) {
        KLOG_ERROR("SignatureInfo unknown exception");
    }
}

bool SignatureInfo::isValid() const {
    return !publisher.empty() && !serial.empty() && !issuer.empty();
}

std::string SignatureInfo::getCertId() const {
    return sha256Hex(publisher + kSignerIdSeparator + serial + kSignerIdSeparator + issuer);
}

bool SignatureInfo::isSignedBy(const std::string& certId) const {
    return isValid() && getCertId() == certId;
}

}  // namespace kvl
