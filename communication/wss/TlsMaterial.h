#pragma once

// The credentials of the local secure WebSocket endpoint. No key is built into the program: each
// installation gets its own private key and self-signed certificate, generated on first use and
// kept in a folder of the machine (the key readable by its owner only). The server presents them;
// the program's own clients trust exactly that certificate.

#include <string>
#include <vector>

struct ssl_ctx_st;

namespace wss {

// The local integration host name by which web applications reach the endpoint.
constexpr const char* kDefaultLocalHostName = "korvel.localhost";
constexpr const char* kCertificateFileName = "wss_certificate.pem";
constexpr const char* kPrivateKeyFileName = "wss_private_key.pem";

// Where the credentials live and which name the certificate is made for.
struct TlsSettings {
    std::string folder;
    std::string hostName = kDefaultLocalHostName;

    // The machine-wide folder ($KORVEL_SYSTEM_DIR, else /var/lib/tavrin/korvel) and the default
    // host.
    static TlsSettings defaults();
};

// The machine-wide data folder: $KORVEL_SYSTEM_DIR when set and not empty, else
// /var/lib/tavrin/korvel.
std::string defaultCredentialsFolder();

// Path of the certificate file in a credentials folder.
std::string certificatePath(const std::string& folder);

// The public Diffie-Hellman group of the endpoint (RFC 7919 ffdhe2048, generator 2) as a PEM
// "DH PARAMETERS" block with CRLF line ends (432 characters).
const std::string& dhParametersPem();

// Makes sure the folder holds a usable key and certificate: one that parses, whose key matches,
// which is valid for at least another 30 days and which names 127.0.0.1, localhost and the host
// name. Otherwise a new P-256 key and a self-signed certificate are generated and stored (key 0600,
// certificate 0644 since the program's clients of every user read it). Processes that call this at
// the same time agree on one pair (a lock file in the folder). Returns false with a logged error
// when the folder cannot be created or written.
bool ensureLocalCredentials(const TlsSettings& settings);

// Fills the three PEM buffers of the server: certificate, private key and DH parameters, after
// ensureLocalCredentials. On failure the certificate and key buffers stay empty (the DH buffer is
// always filled), so that every TLS handshake fails and the server keeps running.
bool loadTlsMaterial(const TlsSettings& settings, std::vector<char>& certificate,
                     std::vector<char>& privateKey, std::vector<char>& dhParameters);

// The certificate text of a folder, for the program's clients to pin; empty when missing.
std::string readPinnedCertificate(const std::string& folder);

// Makes the TLS connections of the context send their close_notify at shutdown without waiting for
// the peer's: after the WebSocket closing handshake each side waits for the other to drop the
// connection, and a two-way TLS shutdown would hold every close for the library's 5 s limit.
void setOneWayShutdown(ssl_ctx_st* context);

}  // namespace wss
