#include "common/ShaUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext newSha256Context() {
    DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return DigestContext(nullptr, &EVP_MD_CTX_free);
    return ctx;
}

std::string finishHex(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1)
        return {};
    return kvl::hexText(digest, length);
}

}  // namespace

std::string sha256Hex(const std::string& data) noexcept {
    try {
        DigestContext ctx = newSha256Context();
        if (!ctx || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) {
            KLOG_ERROR("Unknown exception");
            return {};
        }
        std::string hex = finishHex(ctx.get());
        if (hex.empty())
            KLOG_ERROR("Unknown exception");
        return hex;
    } catch (...) {
        KLOG_ERROR("Unknown exception");
        return {};
    }
}

std::string sha256FileHex(const std::string& path) noexcept {
    try {
        std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rbe"),
                                                                &std::fclose);
        if (!file) {
            KLOG_ERROR("SHA-256: cannot open '{}': {}", path, std::strerror(errno));
            return {};
        }
        DigestContext ctx = newSha256Context();
        if (!ctx)
            return {};
        std::vector<unsigned char> buffer(64 * 1024);
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
            if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1)
                return {};
        }
        if (std::ferror(file.get())) {
            KLOG_ERROR("SHA-256: cannot read '{}': {}", path, std::strerror(errno));
            return {};
        }
        return finishHex(ctx.get());
    } catch (...) {
        KLOG_ERROR("Unknown exception");
        return {};
    }
}

}  // namespace kvl
