#include "integrations/screen-sharing/TavrinServer.h"

#include <sys/utsname.h>

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/screen-sharing/ext-vnc/VncServer.h"
#include "integrations/screen-sharing/ext/SystemArchitecture.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/LogRedaction.h"
#include "utils/rpc/Message.h"

namespace ss {

namespace {

// The program's version without its build number (3.17.8).
constexpr const char* kProgramVersion = KORVEL_SHORT_VERSION_TEXT;
constexpr int kHeaderTimeoutMs = 1000;
constexpr int kBodyTimeoutMs = 2000;
constexpr std::size_t kMaxAccountBytes = 511;

TavrinServer* self(VncExtension* ext) {
    return static_cast<TavrinServer*>(ext);
}

// Whether the text holds the word as a JSON string (between two double quotes).
bool holdsJsonString(const std::string& text, const char* word) {
    return text.find(std::string("\"") + word + "\"") != std::string::npos;
}

void writeFrame(VncStream* stream, std::uint8_t type, const void* body, std::size_t size) {
    const std::uint8_t header[5] = {type, std::uint8_t(kTavrinMagic >> 8),
                                    std::uint8_t(kTavrinMagic & 0xFF), std::uint8_t(size >> 8),
                                    std::uint8_t(size & 0xFF)};
    stream->write(stream, header, sizeof header, nullptr);
    if (size > 0)
        stream->write(stream, body, size, nullptr);
}

void writeShortFrame(VncStream* stream, std::uint8_t type, std::initializer_list<std::uint8_t> b) {
    const std::vector<std::uint8_t> body(b);
    writeFrame(stream, type, body.data(), body.size());
}

void writeTextFrame(VncStream* stream, std::uint8_t type, const std::string& text) {
    const std::string body = kvl::base64Encode(text.data(), text.size());
    writeFrame(stream, type, body.data(), body.size());
}

void destroyLink(VncExtension* ext) {
    delete self(ext);
}

int initLink(VncExtension* ext) {
    TavrinServer* link = self(ext);
    std::string info = tavrinSystemInfo();
    std::lock_guard<std::mutex> lock(link->linkMutex);
    link->outgoingInfo.push_back(std::move(info));
    ++link->sessions;
    return 1;
}

int deinitLink(VncExtension*) {
    return 1;
}

int listLinkMessages(VncExtension*, VncStream* stream) {
    const std::uint8_t types[] = {kTavrinPrivateData, kTavrinPing, kTavrinJson,
                                  kTavrinShutdownReason};
    return stream->write(stream, types, sizeof types, nullptr);
}

int handleLinkMessage(VncExtension* ext, std::uint8_t type, ExtSocket* socket, VncStream*) {
    kvl::LogScopeGuard scope("tavrin");
    TavrinServer* link = self(ext);
    std::uint8_t header[4];
    if (socket->read(header, sizeof header, kHeaderTimeoutMs) != 1) {
        KLOG_ERROR("couldn't read message {} header", type);
        return 0;
    }
    const std::uint16_t magic = std::uint16_t((header[0] << 8) | header[1]);
    if (magic != kTavrinMagic) {
        KLOG_ERROR("invalid 'magic' field: {:#x}", magic);
        return 0;
    }
    const std::size_t length = std::size_t((header[2] << 8) | header[3]);
    std::vector<std::uint8_t> body(length);
    if (length > 0 && socket->read(body.data(), length, kBodyTimeoutMs) != 1) {
        KLOG_ERROR("couldn't read message {} body", type);
        return 0;
    }
    switch (type) {
        case kTavrinPrivateData:
            KLOG_INFO("recv PRIVATE_DATA message: {}",
                      kvl::truncateMiddle(tavrinBase64Decode(body.data(), body.size())));
            return 1;
        case kTavrinPing: {
            if (length != 3) {
                KLOG_ERROR("recv PING message with invalid body length = {}", length);
                return 0;
            }
            const std::uint16_t sequence = std::uint16_t((body[1] << 8) | body[2]);
            std::lock_guard<std::mutex> lock(link->linkMutex);
            if (body[0] != 0) {
                KLOG_TRACE("recv PONG message: seqid:{:#x}", sequence);
                link->receivedPong.push_back(sequence);
            } else {
                KLOG_TRACE("recv PING message: seqid:{:#x}", sequence);
                link->receivedPing.push_back(sequence);
            }
            return 1;
        }
        case kTavrinJson: {
            std::string text = tavrinBase64Decode(body.data(), body.size());
            if (!holdsJsonString(text, "ping"))
                KLOG_INFO("recv JSON message: {}", kvl::redactedLogText(text));
            std::lock_guard<std::mutex> lock(link->linkMutex);
            link->receivedJson.push_back(std::move(text));
            return 1;
        }
        default:
            KLOG_WARN("unprocessed message {}", type);
            return 1;
    }
}

int produceLinkOutput(VncExtension* ext, VncStream* stream) {
    kvl::LogScopeGuard scope("tavrin");
    TavrinServer* link = self(ext);
    std::lock_guard<std::mutex> lock(link->linkMutex);
    bool wrote = false;
    for (std::uint16_t sequence : link->outgoingPing) {
        KLOG_TRACE("send PING message: seqid:{:#x}", sequence);
        writeShortFrame(stream, kTavrinPing,
                        {0, std::uint8_t(sequence >> 8), std::uint8_t(sequence & 0xFF)});
        wrote = true;
    }
    link->outgoingPing.clear();
    for (std::uint16_t sequence : link->receivedPing) {
        KLOG_TRACE("send PONG message: seqid:{:#x}", sequence);
        writeShortFrame(stream, kTavrinPing,
                        {1, std::uint8_t(sequence >> 8), std::uint8_t(sequence & 0xFF)});
        wrote = true;
    }
    link->receivedPing.clear();
    for (const std::string& text : link->outgoingInfo) {
        KLOG_INFO("send PRIVATE_INFO message: {}", text);
        writeTextFrame(stream, kTavrinPrivateInfo, text);
        wrote = true;
    }
    link->outgoingInfo.clear();
    for (const std::string& text : link->outgoingJson) {
        if (!holdsJsonString(text, "pong"))
            KLOG_INFO("send JSON message: {}", kvl::redactedLogText(text));
        writeTextFrame(stream, kTavrinJson, text);
        wrote = true;
    }
    link->outgoingJson.clear();
    for (std::uint16_t code : link->outgoingShutdown) {
        KLOG_INFO("send SHUTDOWN_REASON message: reason:{:#x}", code);
        writeShortFrame(stream, kTavrinShutdownReason,
                        {std::uint8_t(code >> 8), std::uint8_t(code & 0xFF)});
        wrote = true;
    }
    link->outgoingShutdown.clear();
    return wrote ? 1 : 0;
}

int alphabetValue(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

void TavrinServer::sendPing(std::uint16_t sequence) {
    std::lock_guard<std::mutex> lock(linkMutex);
    outgoingPing.push_back(sequence);
}

bool TavrinServer::sendJson(const std::string& text) {
    if (text.size() > kTavrinMaxJsonBytes) {
        KLOG_ERROR("JSON message of {} bytes is too long for the relay link, not sent",
                   text.size());
        return false;
    }
    std::lock_guard<std::mutex> lock(linkMutex);
    outgoingJson.push_back(text);
    return true;
}

void TavrinServer::sendShutdownReason(std::uint16_t code) {
    std::lock_guard<std::mutex> lock(linkMutex);
    outgoingShutdown.push_back(code);
}

bool TavrinServer::takePong(std::uint16_t& sequence) {
    std::lock_guard<std::mutex> lock(linkMutex);
    if (receivedPong.empty())
        return false;
    sequence = receivedPong.front();
    receivedPong.pop_front();
    return true;
}

bool TavrinServer::takeJson(std::string& text) {
    std::lock_guard<std::mutex> lock(linkMutex);
    if (receivedJson.empty())
        return false;
    text = std::move(receivedJson.front());
    receivedJson.pop_front();
    return true;
}

std::uint64_t TavrinServer::sessionCount() {
    std::lock_guard<std::mutex> lock(linkMutex);
    return sessions;
}

TavrinServer* tavrinServerCreate() {
    auto* link = new TavrinServer();
    link->destroy = destroyLink;
    link->init = initLink;
    link->deinit = deinitLink;
    link->listMessages = listLinkMessages;
    link->produceOutput = produceLinkOutput;
    link->handleMessage = handleLinkMessage;
    return link;
}

std::string tavrinSystemInfo() {
    utsname names{};
    const std::string release = ::uname(&names) == 0 ? names.release : "";
    char architecture[kSystemArchitectureBufferSize] = {};
    systemArchitecture(architecture);
    std::string account = VncServer::accountName();
    if (account.size() > kMaxAccountBytes)
        account.resize(kMaxAccountBytes);
    const nlohmann::json message = {{"message", "M_SCREEN_SHARING"},
                                    {"id", rpc::newUuidText()},
                                    {"msgdata",
                                     {{"version", kProgramVersion},
                                      {"os_type", "linux"},
                                      {"os_version", release},
                                      {"os_arch", architecture},
                                      {"username", account}}}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string tavrinBase64Decode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size / 4 * 3 + 2);
    std::uint32_t group = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const int value = alphabetValue(data[i]);
        if (value < 0)
            break;
        group = (group << 6) | std::uint32_t(value);
        if (++count == 4) {
            out.push_back(char(group >> 16));
            out.push_back(char((group >> 8) & 0xFF));
            out.push_back(char(group & 0xFF));
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out.push_back(char(group >> 4));
    } else if (count == 3) {
        out.push_back(char(group >> 10));
        out.push_back(char((group >> 2) & 0xFF));
    }
    return out;
}

}  // namespace ss
