#include "utils/rpc/Message.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/rpc/JsonText.h"

namespace rpc {

std::string newUuidText() {
    static std::mutex mutex;
    static boost::uuids::random_generator generator;
    boost::uuids::uuid id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = generator();
    }
    return boost::uuids::to_string(id);
}

namespace {

constexpr const char* kChunkType = "C_KORVEL";

bool isAsciiByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x01 && b <= 0x7F;
}

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A text held as two parts that follow each other, read as one.
struct TwoParts {
    std::string_view head;
    std::string_view tail;

    std::size_t size() const { return head.size() + tail.size(); }
    char operator[](std::size_t at) const {
        return at < head.size() ? head[at] : tail[at - head.size()];
    }
};

// End of the piece that starts at `start`. The cut goes to the last place in the window with an
// ASCII byte on both sides; a window without one (text of mostly non-ASCII characters) is cut at
// its last UTF-8 character boundary, so no piece ever splits a character and pieces stay near the
// window size.
template <class Text>
std::size_t pieceEnd(const Text& text, std::size_t start) {
    const std::size_t windowEnd = start + std::min(kChunkWindow, text.size() - start);
    if (windowEnd == text.size()) {
        return windowEnd;
    }
    for (std::size_t end = windowEnd; end > start; --end) {
        if (isAsciiByte(text[end - 1]) && isAsciiByte(text[end])) {
            return end;
        }
    }
    // A UTF-8 character has at most three continuation bytes; text that is not UTF-8 at all is
    // cut at the window's end.
    for (std::size_t end = windowEnd; end > start && end + 4 > windowEnd; --end) {
        if (!isContinuationByte(text[end])) {
            return end;
        }
    }
    return windowEnd;
}

// Runs the writer of a message's text; a failure empties the text and is stored into result.
template <class Write>
void dumpCatching(std::string& text, Result& result, Write&& write) {
    try {
        write();
        return;
    } catch (const std::exception& e) {
        result.setError(std::string("json message dumping failed, exception: ") + e.what());
    } catch (...) {
        result.setError("json message dumping failed, UNKNOWN EXCEPTION!");
    }
    text.clear();
}

}  // namespace

Message::Message() : value_(json::object()) {}

Message::Message(std::string_view text, Result& result) : value_(json::object()) {
    result = parse(text);
    normalizeType("message");
}

Message::Message(const std::string& text, Result& result)
    : Message(std::string_view(text), result) {}

Message::Message(const char* text, Result& result)
    : Message(std::string_view(text == nullptr ? "" : text), result) {}

Message::Message(std::string_view text) : value_(json::object()) {
    parse(text);
    normalizeType("message");
}

Message::Message(const std::string& text) : Message(std::string_view(text)) {}

Message::Message(const char* text) : Message(std::string_view(text == nullptr ? "" : text)) {}

Message::Message(const json& value) : value_(asObject(value)) {
    normalizeType("message");
}

Message::Message(json&& value) : value_(value.is_object() ? std::move(value) : json::object()) {
    normalizeType("message");
}

Result Message::parse(std::string_view text) {
    if (text.empty()) {
        return Result::error("json message is empty");
    }
    json parsed;
    Result parsing;
    try {
        parsing = parseJson(text, parsed);
    } catch (const std::exception& e) {
        parsing = Result::error(e.what());
    } catch (...) {
        return Result::error("json message parsing failed, UNKNOWN EXCEPTION!");
    }
    if (!parsing) {
        return Result::error("json message parsing failed, exception: " + parsing.text);
    }
    value_ = std::move(parsed);
    msgDataText_.reset();
    if (!value_.is_object()) {
        return Result::error("json must be an object");
    }
    return Result::success();
}

std::string Message::dump(Result& result) const {
    std::string text;
    dump(text, result);
    return text;
}

void Message::dump(std::string& text, Result& result) const {
    dumpCatching(text, result, [&] {
        if (const auto payload = msgDataText()) {
            dumpJsonWithMember(value_, "msgdata", *payload, text);
        } else {
            dumpJson(value_, text);
        }
    });
}

std::string Message::dump() const {
    std::string text;
    dump(text);
    return text;
}

void Message::dump(std::string& text) const {
    Result result;
    dump(text, result);
    if (!result) {
        KLOG_ERROR("{}", result.text);
    }
}

void Message::dumpMembers(std::initializer_list<std::string_view> names, std::string& text,
                          Result& result) const {
    dumpCatching(text, result, [&] {
        text.clear();
        const std::shared_ptr<const std::string> payload = msgDataText();
        if (payload) {
            text.reserve(payload->size() + kMembersBesideTextValue);
        }
        bool valid = true;
        text += '{';
        for (const std::string_view name : names) {
            const bool isPayload = payload && name == "msgdata";
            const auto found = value_.is_object() ? value_.find(name) : value_.end();
            if (!isPayload && found == value_.end()) {
                continue;
            }
            if (text.size() > 1) {
                text += ',';
            }
            valid = appendJsonString(name, text) && valid;
            text += ':';
            if (isPayload) {
                text += *payload;
            } else {
                valid = appendJson(*found, text) && valid;
            }
        }
        text += '}';
        if (!valid) {
            warnReplacedUtf8();
        }
    });
}

std::string Message::toString() const {
    Result result;
    return dump(result);
}

void Message::normalizeType(std::string_view name) {
    // In place: every message read or made passes here.
    if (!value_.is_object()) {
        return;
    }
    const auto member = value_.find(name);
    if (member == value_.end() || !member->is_string()) {
        return;
    }
    for (char& c : member->get_ref<std::string&>()) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
}

json& Message::object() {
    if (!value_.is_object()) {
        value_ = json::object();
    }
    return value_;
}

json& Message::member(std::string_view name) {
    if (name == "msgdata") {
        msgDataText_.reset();
    }
    return object()[std::string(name)];
}

void Message::setString(std::string_view name, std::string text) {
    member(name) = std::move(text);
}

void Message::setJson(std::string_view name, json value) {
    member(name) = std::move(value);
}

void Message::setInt64(std::string_view name, std::int64_t number) {
    member(name) = number;
}

void Message::setMessage(std::string type) {
    setString("message", std::move(type));
}

void Message::setSource(std::string id) {
    setString("source", std::move(id));
}

void Message::setTarget(std::string id) {
    setString("target", std::move(id));
}

void Message::setMsgData(json value) {
    setJson("msgdata", std::move(value));
}

void Message::setMsgDataText(std::string text) {
    setMsgDataText(std::make_shared<const std::string>(std::move(text)));
}

void Message::setMsgDataText(std::shared_ptr<const std::string> text) {
    object().erase("msgdata");
    msgDataText_ = std::move(text);
}

std::shared_ptr<const std::string> Message::msgDataText() const {
    if (!msgDataText_ || !value_.is_object() || value_.contains("msgdata")) {
        return nullptr;
    }
    return msgDataText_;
}

void Message::setTimestamp() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    setInt64("timestamp", std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void Message::setRequired(std::string kind) {
    setJson("required", json::array({std::move(kind)}));
}

void Message::setRequiredList(const std::vector<std::string>& kinds) {
    setJson("required", json(kinds));
}

void Message::setMic(bool muted) {
    setString("mic", muted ? "mute" : "unmute");
}

void Message::setNestedString(std::string_view section, std::string_view name, std::string text) {
    Result found;
    readField(value_, section, found);
    if (found) {
        json& member = value_[std::string(section)];
        if (!member.is_object()) {
            member = json::object();
        }
        member[std::string(name)] = std::move(text);
        return;
    }
    setJson(section, json{{std::string(name), std::move(text)}});
}

void Message::copyField(const json& other, std::string_view name) {
    if (!other.is_object()) {
        return;
    }
    const auto it = other.find(name);
    if (it != other.end()) {
        // Not converted first (see the header): value_ itself raises the type error.
        value_[std::string(name)] = *it;
        if (name == "msgdata") {
            msgDataText_.reset();
        }
    }
}

std::string Message::getId() const {
    return getStringValue(value_, "id");
}

std::string Message::newId() {
    std::string id = newUuidText();
    setString("id", id);
    return id;
}

std::string Message::ensureId() {
    std::string id = getId();
    return id.empty() ? newId() : id;
}

std::string Message::getOrigin() const {
    return getStringValue(value_, "origin");
}

json Message::getMsgData() const {
    if (const auto text = msgDataText()) {
        json parsed;
        return parseJson(*text, parsed) ? asObject(parsed) : json::object();
    }
    return asObject(fieldOrNull(value_, "msgdata"));
}

std::vector<std::string> Message::getRequired() const {
    std::vector<std::string> kinds;
    const json& required = fieldOrNull(value_, "required");
    if (!required.is_array()) {
        return kinds;
    }
    for (const json& kind : required) {
        if (kind.is_string() && !kind.get_ref<const std::string&>().empty()) {
            kinds.push_back(kvl::toLower(kind.get_ref<const std::string&>()));
        }
    }
    return kinds;
}

std::string Message::getString(const json& object, std::string_view name) {
    return getStringValue(object, name);
}

std::string Message::getString(std::string_view name) const {
    return getString(value_, name);
}

std::string Message::getStringOr(const json& object, std::string_view name,
                                 const std::string& fallback) {
    std::string text;
    return readString(object, name, text).ok() ? text : fallback;
}

std::string Message::getStringOr(std::string_view name, const std::string& fallback) const {
    return getStringOr(value_, name, fallback);
}

std::int32_t Message::getInt(const json& object, std::string_view name) {
    return jsonToInt(fieldOrNull(object, name));
}

std::int32_t Message::getInt(std::string_view name) const {
    return getInt(value_, name);
}

bool Message::getBool(const json& object, std::string_view name) {
    return jsonToBool(fieldOrNull(object, name));
}

bool Message::getBool(std::string_view name) const {
    return getBool(value_, name);
}

JsonList Message::getStringList(const json& object, std::string_view name) {
    return getStringListValue(object, name);
}

JsonList Message::getStringList(std::string_view name) const {
    return getStringList(value_, name);
}

JsonMap Message::getObject(const json& object, std::string_view name) {
    return getObjectValue(object, name);
}

JsonMap Message::getObject(std::string_view name) const {
    return getObject(value_, name);
}

std::string Message::getCommand(const json& payload) {
    return kvl::toLower(getStringValue(payload, "command"));
}

std::string Message::getCommand() const {
    return getCommand(fieldOrNull(value_, "msgdata"));
}

std::string Message::getStringChecked(const json& object, std::string_view name, Result& result) {
    return readString(object, name, result);
}

std::string Message::getStringChecked(std::string_view name, Result& result) const {
    return getStringChecked(value_, name, result);
}

std::string Message::getApp(const json& payload, Result& result) {
    return readString(payload, "app", result);
}

std::string Message::getApp(Result& result) const {
    return getApp(fieldOrNull(value_, "msgdata"), result);
}

json Message::getMsgDataChecked(const json& message, Result& result) {
    const json& member = readField(message, "msgdata", result);
    if (!result) {
        return json::object();
    }
    if (member.is_object()) {
        return member;
    }
    // Not an object: let the object reader word the type error.
    JsonMap unused;
    result = readObject(message, "msgdata", unused);
    return json::object();
}

json Message::getMsgDataChecked(Result& result) const {
    return getMsgDataChecked(value_, result);
}

bool Message::getBoolChecked(const json& object, std::string_view name, Result& result) {
    const json& member = readField(object, name, result);
    return result ? jsonToBool(member) : false;
}

bool Message::getBoolChecked(std::string_view name, Result& result) const {
    return getBoolChecked(value_, name, result);
}

std::vector<std::size_t> chunkEnds(std::string_view head, std::string_view tail) {
    const TwoParts text{head, tail};
    std::vector<std::size_t> ends;
    for (std::size_t start = 0; start < text.size(); start = ends.back()) {
        ends.push_back(pieceEnd(text, start));
    }
    return ends;
}

std::string chunkText(std::string_view head, std::string_view tail, std::size_t start,
                      std::size_t end, std::size_t number, std::size_t total,
                      const std::string& id) {
    // The piece's bytes as one view: a piece that reaches into the tail is joined (it is at most
    // one window long).
    std::string joined;
    std::string_view piece;
    if (end <= head.size()) {
        piece = head.substr(start, end - start);
    } else if (start >= head.size()) {
        piece = tail.substr(start - head.size(), end - start);
    } else {
        joined.reserve(end - start);
        joined.append(head.substr(start));
        joined.append(tail.substr(0, end - head.size()));
        piece = joined;
    }
    // The members in the order dump writes them: chunk, chunkNum, chunksTotal, id, message.
    std::string text;
    text.reserve(piece.size() + piece.size() / 4 + id.size() + 96);
    text += "{\"chunk\":";
    bool valid = appendJsonString(piece, text);
    text += ",\"chunkNum\":";
    appendJson(json(number), text);
    text += ",\"chunksTotal\":";
    appendJson(json(total), text);
    text += ",\"id\":";
    valid = appendJsonString(id, text) && valid;
    text += ",\"message\":\"";
    text += kChunkType;
    text += "\"}";
    if (!valid) {
        warnReplacedUtf8();
    }
    return text;
}

std::vector<Message> splitIntoChunks(std::string_view text, const std::string& id) {
    const std::vector<std::size_t> ends = chunkEnds(text, {});

    Message working;
    working.setMessage(kChunkType);
    working.setString("id", id);
    working.setJson("chunksTotal", ends.size());

    std::vector<Message> chunks;
    chunks.reserve(ends.size());
    std::size_t start = 0;
    for (std::size_t k = 0; k < ends.size(); ++k) {
        Message chunk = working;
        chunk.setJson("chunkNum", k + 1);
        chunk.setString("chunk", std::string(text.substr(start, ends[k] - start)));
        chunks.push_back(std::move(chunk));
        start = ends[k];
    }
    return chunks;
}

}  // namespace rpc
