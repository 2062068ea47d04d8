// Feeds arbitrary texts to what a web application's message meets first: parsing into an
// rpc::Message, the "C_KORVEL" chunking of a long text and its join on the far side, and the
// parser's routing on a session core with fake workers and hand-made connection records. A crash,
// a sanitizer report or a broken round trip (abort) is a finding; texts that are refused are not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakes/FakeSession.h"
#include "fakes/FakeWorker.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "utils/rpc/Message.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

// Valid UTF-8 without NUL bytes (the program's check stops at the first NUL).
bool isUtf8(const std::string& text) {
    return text.find('\0') == std::string::npos && kvl::isValidUtf8(text);
}

// A parsed message survives its own text: dumping and parsing again gives the same value.
void checkParse(std::string_view text, rpc::Message& message) {
    rpc::Result result;
    message = rpc::Message(text, result);
    if (result.code != 0) {
        // Refused: an empty object, or JSON that is not an object, kept as parsed.
        require(message.empty() || !message.value().is_object());
        return;
    }
    rpc::Result dumped;
    const std::string once = message.dump(dumped);
    require(dumped.code == 0);
    rpc::Result again;
    const rpc::Message reparsed(once, again);
    require(again.code == 0 && reparsed.value() == message.value());
    // The getters of the well-known members accept any value.
    (void)message.getId();
    (void)message.getOrigin();
    (void)message.getMsgData();
    (void)message.getRequired();
    (void)message.getCommand();
    (void)message.getApp(again);
    (void)message.getStringList("chunk");
    (void)message.getInt("chunkNum");
}

// The pieces of a text, joined in order from their serialised chunk messages, give the text back;
// each piece stays in the window and a valid text is never cut inside a character. With `wire`
// every chunk also goes through its text and back, as the web application receives it.
void checkChunks(const std::string& text, bool wire) {
    const auto chunks = rpc::splitIntoChunks(text, "fuzz-id");
    require(chunks.empty() == text.empty());
    const bool valid = isUtf8(text);
    std::string joined;
    std::int64_t number = 0;
    for (const rpc::Message& chunk : chunks) {
        ++number;
        const nlohmann::json& value = chunk.value();
        require(value.at("message") == "C_KORVEL" && value.at("id") == "fuzz-id");
        require(value.at("chunkNum") == number && value.at("chunksTotal") == chunks.size());
        const std::string piece = value.at("chunk").get<std::string>();
        require(!piece.empty() && piece.size() <= rpc::kChunkWindow);
        if (valid) {
            require(isUtf8(piece));
        }
        if (valid && wire) {
            // What the web application receives and parses.
            rpc::Result result;
            const rpc::Message received(chunk.dump(), result);
            require(result.code == 0 && received.getString("chunk") == piece);
        }
        joined += piece;
    }
    require(joined == text);
}

// A text longer than the window, made of the input repeated; the first byte moves the window's
// edge over different places of the input.
std::string longText(std::string_view text) {
    std::string out;
    if (text.empty())
        return out;
    const std::size_t wanted = rpc::kChunkWindow + static_cast<unsigned char>(text[0]) * 61 % 4096;
    out.reserve(wanted + text.size());
    while (out.size() < wanted)
        out.append(text);
    return out;
}

struct Session {
    Session() {
        core.workers.add(std::make_shared<kvlt::FakeWorker>(
            "headset", std::set<std::string>{"M_HEADSET", "M_SCREEN_SHARING"}));
        core.workers.add(
            std::make_shared<kvlt::FakeWorker>("korvel", std::set<std::string>{"M_KORVEL"}));
        core.connect("wss:1", kvlt::kWeb);
        core.connect("wss:2", kvlt::kPorva);
        core.connect("wss:3", kvlt::kExtension, false);
        core.route(kvlt::FakeSession::command("wss:2", "authorize", {{"msgdata", core.palvane()}}));
    }
    void drain() {
        for (const char* id : {"wss:1", "wss:2", "wss:3"})
            core.taken(id);
        core.deliver();
        rpc::Message dropped;
        while (core.workers.takeMessage(dropped)) {
        }
        core.usage.take();
    }
    kvlt::FakeSession core;
};

// Commands that start programs, reach out over the network or grab keys of the desktop are not
// run on made-up input.
bool hasOutsideEffects(const rpc::Message& message) {
    const std::string command = message.getCommand();
    return command == "execute" || command == "httprequest" || command == "sethotkey";
}

void checkRoute(rpc::Message message, unsigned char selector) {
    static Session* session = new Session();  // lives for the fuzzing process
    if (!message.value().is_object() || hasOutsideEffects(message))
        return;
    // The source and origin the loop thread would give, unless the text names its own source.
    static const char* const sources[] = {"wss:1", "wss:2", "wss:3", "pipe:1"};
    if (selector % 2 == 0 || !message.value().contains("source"))
        message.setSource(sources[(selector / 2) % 4]);
    message.value().erase("origin");
    session->core.route(message.value());
    session->drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvl::setLogLevel(kvl::severityLevel::fatal);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    rpc::Message message;
    checkParse(text, message);
    checkChunks(std::string(text), true);
    checkChunks(longText(text), false);
    checkRoute(std::move(message), size > 0 ? data[size - 1] : 0);
    return 0;
}
