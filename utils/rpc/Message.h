#pragma once

// rpc::Message: the one message type every part of the program passes around. It is a thin value
// wrapper over a single JSON document value (normally an object) with typed access to the
// well-known members "id", "message" (the type, upper case), "msgdata" (the payload), "source",
// "target", "origin", "timestamp" and "required", serialisation to compact text, and the split of
// a long serialised message into "C_KORVEL" chunk messages.
//
// A message is a value: no locks, no state beyond its JSON value (and the text form of its payload,
// below); copy and move copy or move the value unchanged. It must not be modified by two threads at
// once.
//
// A long payload built straight as text (the rows of a call-record query) travels as that text:
// setMsgDataText. Such a message has no "msgdata" in value(); dump writes the text in its place,
// getMsgData parses it, and setMsgData or setJson("msgdata") replace it. The queues and the
// outgoing form share the text instead of copying it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/rpc/JsonFields.h"
#include "utils/rpc/Result.h"

namespace rpc {

// A new random version-4 UUID text (36 characters, lower case) from the system's cryptographic
// random source; any thread may call it.
std::string newUuidText();

class Message {
  public:
    // An empty object.
    Message();
    // Parses the text (see parse) and stores the outcome in `result`; a message whose text did
    // not parse is an empty object. The "message" member is upper-cased.
    Message(std::string_view text, Result& result);
    Message(const std::string& text, Result& result);
    Message(const char* text, Result& result);
    // The same, the outcome dropped.
    explicit Message(std::string_view text);
    explicit Message(const std::string& text);
    explicit Message(const char* text);
    // A copy of (or the moved-in) value; a value that is not an object becomes an empty object.
    // The "message" member is upper-cased.
    explicit Message(const json& value);
    explicit Message(json&& value);

    // Raw access to the JSON value, for field helpers and queues.
    json& value() noexcept { return value_; }
    const json& value() const noexcept { return value_; }
    // True for an empty object (and for any other empty value).
    bool empty() const noexcept { return value_.empty() && !msgDataText_; }

    // Parsing and serialising ------------------------------------------------------------------

    // Replaces the value by the parsed text. Errors (value untouched): "json message is empty";
    // "json message parsing failed, exception: " and the parser's text (malformed JSON, invalid
    // UTF-8, nesting deeper than kMaxJsonDepth). A text that parses to something other than an
    // object is kept as parsed and reported as "json must be an object". A NUL byte ends the text.
    Result parse(std::string_view text);

    // Compact JSON text. Invalid UTF-8 in strings is written as U+FFFD rather than failing; on
    // any other failure the text is empty and `result` receives "json message dumping failed,
    // exception: ..."; on success `result` is left as passed.
    std::string dump(Result& result) const;
    // The same; a failure is logged as an error.
    std::string dump() const;
    // The forms above writing into `text`, which is emptied first and keeps its capacity (and is
    // left empty on failure): a long text written into a buffer used before needs no new memory.
    void dump(std::string& text, Result& result) const;
    void dump(std::string& text) const;
    // The same; a failure gives the empty text silently.
    std::string toString() const;
    // The text of the message reduced to the named members it has (the payload's text form
    // among them), exactly as dump writes a message of just those members, written straight from
    // this one without a reduced copy (the outgoing form of a message). The names come in the
    // order dump writes members: ascending bytes. Failures as for dump.
    void dumpMembers(std::initializer_list<std::string_view> names, std::string& text,
                     Result& result) const;

    // Upper-cases (ASCII letters) the string member `name` in place; anything else is left alone.
    void normalizeType(std::string_view name);

    // Setters: each first turns a value that is not an object into an empty object, then
    // replaces the member ------------------------------------------------------------------------

    void setString(std::string_view name, std::string text);
    void setJson(std::string_view name, json value);
    void setInt64(std::string_view name, std::int64_t number);
    // "message" = type, stored as given (not upper-cased).
    void setMessage(std::string type);
    void setSource(std::string id);
    void setTarget(std::string id);
    void setMsgData(json value);
    // "msgdata" given as its compact JSON text, exactly as dump writes the value it stands for
    // (the caller vouches for that; the text is not checked). Removes a "msgdata" member.
    void setMsgDataText(std::string text);
    void setMsgDataText(std::shared_ptr<const std::string> text);
    // That text; null when the payload, if any, is a member of value() (also one put there through
    // value() after the text, which is then the later payload).
    std::shared_ptr<const std::string> msgDataText() const;
    // "timestamp" = the steady clock now, in whole milliseconds.
    void setTimestamp();
    // "required" = [kind] or the kinds in order, stored as given.
    void setRequired(std::string kind);
    void setRequiredList(const std::vector<std::string>& kinds);
    // "mic" = "mute" or "unmute"; used on payload objects.
    void setMic(bool muted);
    // Member `name` of the object member `section` = text; a missing section is created as
    // {name: text}, a section that is not an object is replaced by one.
    void setNestedString(std::string_view section, std::string_view name, std::string text);
    // Copies member `name` of `other` when `other` is an object that has it. Does not convert
    // the message first: on a value that is neither object nor null the library's type error is
    // raised.
    void copyField(const json& other, std::string_view name);

    // Identity and well-known members -----------------------------------------------------------

    // "id" as text; empty when missing or not a string.
    std::string getId() const;
    // A new random version-4 UUID text (36 characters, lower case), stored as "id" and returned.
    // Lets the random source's exception pass when the system cannot deliver random bytes.
    std::string newId();
    // "id" when it is a non-empty string; else newId().
    std::string ensureId();
    std::string getOrigin() const;
    // A copy of the "msgdata" object (parsed from its text form); an empty object when missing or
    // not an object.
    json getMsgData() const;
    // The "required" array's non-empty string elements, lower-cased, in order.
    std::vector<std::string> getRequired() const;

    // Field getters: each in a static form reading the object given first (a message's value or
    // a payload taken from it) and a member form reading this message ----------------------------

    static std::string getString(const json& object, std::string_view name);
    std::string getString(std::string_view name) const;
    // The member's text when it is a string; else the default.
    static std::string getStringOr(const json& object, std::string_view name,
                                   const std::string& fallback);
    std::string getStringOr(std::string_view name, const std::string& fallback) const;
    // jsonToInt / jsonToBool of the member (0 / false when missing).
    static std::int32_t getInt(const json& object, std::string_view name);
    std::int32_t getInt(std::string_view name) const;
    static bool getBool(const json& object, std::string_view name);
    bool getBool(std::string_view name) const;
    // The elements of an array member, whatever their kind; empty when it is not an array.
    static JsonList getStringList(const json& object, std::string_view name);
    JsonList getStringList(std::string_view name) const;
    static JsonMap getObject(const json& object, std::string_view name);
    JsonMap getObject(std::string_view name) const;
    // The payload's "command", lower-cased; the member form reads this message's "msgdata".
    static std::string getCommand(const json& payload);
    std::string getCommand() const;

    // Reporting getters: the outcome goes to `result` (see JsonFields.h for its texts).
    static std::string getStringChecked(const json& object, std::string_view name, Result& result);
    std::string getStringChecked(std::string_view name, Result& result) const;
    // The payload's "app"; the member form reads this message's "msgdata".
    static std::string getApp(const json& payload, Result& result);
    std::string getApp(Result& result) const;
    // The "msgdata" object of the message; an empty object on failure.
    static json getMsgDataChecked(const json& message, Result& result);
    json getMsgDataChecked(Result& result) const;
    // jsonToBool of the member; false, with the error, when the member is missing or the value
    // is not an object.
    static bool getBoolChecked(const json& object, std::string_view name, Result& result);
    bool getBoolChecked(std::string_view name, Result& result) const;

  private:
    json& object();
    // The member, made when missing; a "msgdata" member replaces the payload's text form.
    json& member(std::string_view name);

    json value_;
    std::shared_ptr<const std::string> msgDataText_;
};

// A message built as an event ("E_" type, target "wss:*", a new id).
using Event = Message;

// Largest number of bytes of the long message's text that one chunk carries.
constexpr std::size_t kChunkWindow = 98304;

// The "C_KORVEL" chunk messages of one serialised message, in order: each holds exactly
// "message" = "C_KORVEL", "id" = id, "chunksTotal" = N, "chunkNum" = k (from 1) and "chunk" = the
// k-th piece. The pieces hold the whole text in order, each at most kChunkWindow bytes, and never
// cut a UTF-8 character: a cut goes between two ASCII bytes where the window has such a place,
// else at the last character boundary of the window. An empty text gives no chunks.
std::vector<Message> splitIntoChunks(std::string_view text, const std::string& id);

// The same cut made one piece at a time, for a sender that makes each chunk only when it sends it
// (a long text then costs no second copy of itself in chunks). The text is given as two parts that
// follow each other, head and tail, so that a text and the few bytes a connection adds to it are
// cut without being joined first.
// The end of each piece, in order, counted in head and tail together.
std::vector<std::size_t> chunkEnds(std::string_view head, std::string_view tail);
// The chunk message of the piece from start to end (number of total pieces) serialised, byte for
// byte the text that dump writes for that chunk of splitIntoChunks.
std::string chunkText(std::string_view head, std::string_view tail, std::size_t start,
                      std::size_t end, std::size_t number, std::size_t total,
                      const std::string& id);

}  // namespace rpc
