#pragma once

// The credentials of the local secure WebSocket endpoint. No key is built into the program: each
// installation gets its own certificate authority, made on first use and kept in a folder of the
// machine with its key readable by its owner only. The authority may vouch only for loopback
// names (name constraints: 127.0.0.0/8, ::1, "localhost" and the local integration host name), so
// even a stolen authority key can vouch for no other site. It signs the endpoint's certificate,
// which is renewed well before it ends. The server presents that certificate; the program's own
// clients, and the browsers' trust stores, trust exactly the authority. The private keys, read,
// made and used here, live in OpenSSL's secure heap, which crash dumps leave out, and every block
// of the ordinary heap that OpenSSL passes them through is wiped when it frees it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ext/file/FileContent.h"

struct ssl_ctx_st;
struct evp_pkey_st;

namespace wss {

// The local integration host name by which web applications reach the endpoint.
constexpr const char* kDefaultLocalHostName = "korvel.localhost";
constexpr const char* kCertificateFileName = "wss_certificate.pem";
constexpr const char* kPrivateKeyFileName = "wss_private_key.pem";
constexpr const char* kAuthorityCertificateFileName = "wss_ca_certificate.pem";
constexpr const char* kAuthorityKeyFileName = "wss_ca_private_key.pem";

constexpr std::int64_t kDaySeconds = 24 * 3600;

// The machine-wide setting of the local integration host name, in the dispatcher's settings file
// of the machine-wide folder: one value for the certificates, the name constraints, the hosts
// file entry and the address by which the per-session instances reach the endpoint.
constexpr const char* kLocalHostNameSetting = "local_host_name";
constexpr const char* kMachineSettingsFileName = "dissettings.json";

// Where the credentials live, which name they are made for and how long they last.
struct TlsSettings {
    std::string folder;
    std::string hostName = kDefaultLocalHostName;
    // The endpoint's certificate lasts this long and is replaced this long before its end (tests
    // shorten both); the authority lasts ten years and is replaced as long before its end.
    std::int64_t certificateValiditySeconds = 397 * kDaySeconds;
    std::int64_t renewBeforeSeconds = 30 * kDaySeconds;

    // The machine-wide folder ($KORVEL_SYSTEM_DIR, else /var/lib/tavrin/korvel) and the host
    // name of its settings (localHostName).
    static TlsSettings defaults();
};

// The "local_host_name" of the settings file in the folder, lower-cased; kDefaultLocalHostName
// when the file or the setting is missing, and (logged) when the value is not a plain host name
// other than "localhost". A settings file the caller may not read (the root dispatcher's) gives
// the name the endpoint's certificate in the folder was made for. Only reads.
std::string localHostName(const std::string& folder);

// The machine-wide data folder: $KORVEL_SYSTEM_DIR when set and not empty, else
// /var/lib/tavrin/korvel.
std::string defaultCredentialsFolder();

// Paths of the endpoint's certificate and of the authority's certificate in a credentials folder.
std::string certificatePath(const std::string& folder);
std::string authorityCertificatePath(const std::string& folder);

// The public Diffie-Hellman group of the endpoint (RFC 7919 ffdhe2048, generator 2) as a PEM
// "DH PARAMETERS" block with CRLF line ends (432 characters).
const std::string& dhParametersPem();

// Makes sure the folder holds a usable authority and endpoint certificate, making what is missing,
// damaged, ending within renewBeforeSeconds or made for another host name: a P-256 authority
// (basicConstraints CA with path length 0, the loopback name constraints, ten years) and a P-256
// endpoint certificate that it signs (127.0.0.1, ::1, localhost and the host name, serverAuth,
// certificateValiditySeconds). A new authority always brings a new endpoint certificate, and so
// does an endpoint certificate that this authority did not sign (the self-signed pair of earlier
// versions). Keys are written 0600, certificates 0644 since the program's clients of every user
// read the authority. Processes that call this at the same time agree on one set (a lock file in
// the folder). Returns false with a logged error when the folder cannot be created or written.
bool ensureLocalCredentials(const TlsSettings& settings);

// The authority's certificate text of a folder, for the program's clients and the trust stores;
// empty when missing.
std::string readAuthorityCertificate(const std::string& folder);

// True when the PEM text is an authority that may go into a trust store: a CA certificate with
// path length 0 whose critical name constraints permit nothing but addresses in 127.0.0.0/8, ::1,
// "localhost" and the host name.
bool isLoopbackAuthority(const std::string& pem, const std::string& hostName);

// The endpoint's certificate and key as the server presents them. Each handshake asks for the
// current pair: after the certificate file was replaced (a renewal) the next handshake reads the
// folder again, while the connections made before keep theirs.
class ServerCredentials {
  public:
    struct Pair {
        std::vector<char> certificate;
        // Decoded, with its private number in OpenSSL's secure heap (kept out of crash dumps);
        // null while no usable pair was loaded.
        std::shared_ptr<evp_pkey_st> privateKey;
    };

    // Makes sure the folder holds usable credentials (ensureLocalCredentials) and loads them; on
    // failure the pair is empty, so that every TLS handshake fails and the server keeps running.
    explicit ServerCredentials(const TlsSettings& settings);

    // The pair for the next handshake. A replaced certificate whose key is missing or does not
    // match keeps the previous pair until the folder is whole again. Any thread.
    std::shared_ptr<const Pair> current();

  private:
    void reloadWhenReplaced();

    const std::string folder_;
    std::mutex mutex_;
    ext::FileIdentity loaded_;
    std::shared_ptr<const Pair> pair_;
};

// Loads the current pair into the context and makes each handshake of the context present the
// pair that is current when the handshake runs: the library prepares the context of a connection
// before that connection arrives, so a renewal between the two reaches the handshake only this
// way. Throws std::runtime_error when the current pair does not load.
void useServerCredentials(ssl_ctx_st* context, ServerCredentials& credentials);

// Makes the TLS connections of the context send their close_notify at shutdown without waiting for
// the peer's: after the WebSocket closing handshake each side waits for the other to drop the
// connection, and a two-way TLS shutdown would hold every close for the library's 5 s limit.
void setOneWayShutdown(ssl_ctx_st* context);

}  // namespace wss
