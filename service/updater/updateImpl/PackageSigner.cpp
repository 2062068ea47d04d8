#include "service/updater/updateImpl/UpdateContext.h"

namespace kvl {

// The maker's package-signing certificate (its key is kept by the maker, never here).
const char kBuiltInPackageSigner[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIB8zCCAZigAwIBAgIUffVLvjAiQ6s2+ZWwSPx2SkIBPm4wCgYIKoZIzj0EAwIw\n"
    "PDEUMBIGA1UECgwLVGF2cmluIEx0ZC4xJDAiBgNVBAMMG1RhdnJpbiBMdGQuIFBh\n"
    "Y2thZ2UgU2lnbmluZzAeFw0yNjEyMTUxOTE3MTBaFw0zNjEyMTIxOTE3MTBaMDwx\n"
    "FDASBgNVBAoMC1RhdnJpbiBMdGQuMSQwIgYDVQQDDBtUYXZyaW4gTHRkLiBQYWNr\n"
    "YWdlIFNpZ25pbmcwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQgqjRaYZyrb5RA\n"
    "owPkac6hXdZpHM3TOQow/DymLaeMzjfe+HcXQDsIVXjXtl4gkT6RPVXoPv1DHaS6\n"
    "iL0TwQ24o3gwdjAdBgNVHQ4EFgQUAuEypnT9hQeQ4DFYiw1n8G9ayGwwHwYDVR0j\n"
    "BBgwFoAUAuEypnT9hQeQ4DFYiw1n8G9ayGwwDwYDVR0TAQH/BAUwAwEB/zAOBgNV\n"
    "HQ8BAf8EBAMCB4AwEwYDVR0lBAwwCgYIKwYBBQUHAwMwCgYIKoZIzj0EAwIDSQAw\n"
    "RgIhALwszy+H7xk2YIMALkOp8QMfn2KFuQ/4wixMfqpi3J5iAiEAk76naHh86Wcu\n"
    "J/DAXdaJ0R6LwIz0YePKWcYdfCSxvUg=\n"
    "-----END CERTIFICATE-----\n";

}  // namespace kvl
