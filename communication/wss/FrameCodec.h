#pragma once

// The payload steps of the WebSocket library's frame processor, done a machine word at a time.
// The library masks and unmasks byte by byte and checks every byte of a text through its UTF-8
// state machine, which made those loops most of the CPU time of a large message. The server and
// the client put these steps in place of the library's own for their configurations (explicit
// specializations of the processor's members, in ServerImpl.cpp and ClientImpl.cpp); framing,
// limits and the errors a peer sees stay the library's.
//
// Include only from the translation units that instantiate the library.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <websocketpp/error.hpp>
#include <websocketpp/frame.hpp>
#include <websocketpp/processors/base.hpp>
#include <websocketpp/utf8_validator.hpp>

namespace wss::frames {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "a prepared masking key fills a word");

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t loadWord(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Advances the streaming validator over the bytes; false at the first byte that cannot continue
// valid UTF-8. Runs of ASCII between characters are checked 32 bytes at a time; every other byte
// goes through the library's validator, so its state carries across calls exactly as before.
inline bool validateUtf8(websocketpp::utf8_validator::validator& validator, const void* data,
                         std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* end = p + size;
    while (p != end) {
        if (validator.complete()) {
            while (end - p >= 32 &&
                   ((loadWord(p) | loadWord(p + 8) | loadWord(p + 16) | loadWord(p + 24)) &
                    kHighBits) == 0) {
                p += 32;
            }
            while (p != end && *p < 0x80) {
                ++p;
            }
            if (p == end) {
                break;
            }
        }
        if (!validator.consume(*p)) {
            return false;
        }
        ++p;
    }
    return true;
}

// True when the whole text is valid UTF-8.
inline bool isValidUtf8(const std::string& text) {
    websocketpp::utf8_validator::validator validator;
    return validateUtf8(validator, text.data(), text.size()) && validator.complete();
}

// XORs size bytes of in with the library's prepared masking key (the 4-byte key twice in a word,
// rotated to the current position) into out, which may be in itself. Returns the key rotated past
// the bytes, for the next piece of the same frame.
inline std::size_t maskCopy(const unsigned char* in, unsigned char* out, std::size_t size,
                            std::size_t preparedKey) {
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= size; i += sizeof(std::uint64_t)) {
        std::uint64_t word = loadWord(in + i) ^ preparedKey;
        std::memcpy(out + i, &word, sizeof word);
    }
    unsigned char key[sizeof(std::size_t)];
    std::memcpy(key, &preparedKey, sizeof key);
    std::size_t rest = size - i;
    for (std::size_t j = 0; j < rest; ++j) {
        out[i + j] = static_cast<unsigned char>(in[i + j] ^ key[j]);
    }
    return websocketpp::frame::circshift_prepared_key(preparedKey, rest);
}

// The processor's process_payload_bytes: unmask the received piece of a frame's payload, append
// it to the message and check the text so far. Metadata is the processor's per-message record.
template <typename Metadata, typename Deflate>
std::size_t processPayloadBytes(const websocketpp::frame::basic_header& header, Metadata& message,
                                Deflate& deflate, std::size_t& bytesNeeded, std::uint8_t* buffer,
                                std::size_t size, websocketpp::lib::error_code& ec) {
    if (websocketpp::frame::get_masked(header)) {
        message.prepared_key = maskCopy(buffer, buffer, size, message.prepared_key);
    }
    std::string& out = message.msg_ptr->get_raw_payload();
    std::size_t offset = out.size();
    if (deflate.is_enabled() && message.msg_ptr->get_compressed()) {
        ec = deflate.decompress(buffer, size, out);
        if (ec) {
            return 0;
        }
    } else {
        out.append(reinterpret_cast<const char*>(buffer), size);
    }
    if (message.msg_ptr->get_opcode() == websocketpp::frame::opcode::TEXT &&
        !validateUtf8(message.validator, out.data() + offset, out.size() - offset)) {
        ec = websocketpp::processor::error::make_error_code(
            websocketpp::processor::error::invalid_utf8);
        return 0;
    }
    bytesNeeded -= size;
    return size;
}

// The processor's prepare_data_frame: check and frame one outgoing data message. An unmasked,
// uncompressed payload moves into the frame instead of being copied: the library's send builds
// the input message for this one call and drops it afterwards.
template <typename MessagePtr, typename Deflate, typename Rng>
websocketpp::lib::error_code prepareDataFrame(bool server, Deflate& deflate, Rng& rng,
                                              MessagePtr in, MessagePtr out) {
    namespace frame = websocketpp::frame;
    using websocketpp::processor::error::make_error_code;
    namespace error = websocketpp::processor::error;
    if (!in || !out) {
        return make_error_code(error::invalid_arguments);
    }
    frame::opcode::value op = in->get_opcode();
    if (frame::opcode::is_control(op)) {
        return make_error_code(error::invalid_opcode);
    }
    std::string& i = in->get_raw_payload();
    std::string& o = out->get_raw_payload();
    if (op == frame::opcode::TEXT && !isValidUtf8(i)) {
        return make_error_code(error::invalid_payload);
    }
    bool masked = !server;
    bool compressed = deflate.is_enabled() && in->get_compressed();
    frame::masking_key_type key;
    key.i = masked ? rng() : 0;
    if (compressed) {
        deflate.compress(i, o);
        if (o.size() < 4) {
            return make_error_code(error::general);
        }
        // The trailing 0x00 0x00 0xff 0xff of the deflate block does not go on the wire.
        o.resize(o.size() - 4);
        if (masked) {
            auto* bytes = reinterpret_cast<unsigned char*>(&o[0]);
            maskCopy(bytes, bytes, o.size(), frame::prepare_masking_key(key));
        }
    } else if (masked) {
        o.resize(i.size());
        maskCopy(reinterpret_cast<const unsigned char*>(i.data()),
                 reinterpret_cast<unsigned char*>(&o[0]), i.size(),
                 frame::prepare_masking_key(key));
    } else {
        o.swap(i);
    }
    frame::basic_header h(op, o.size(), in->get_fin(), masked, compressed);
    frame::extended_header e =
        masked ? frame::extended_header(o.size(), key.i) : frame::extended_header(o.size());
    out->set_header(frame::prepare_header(h, e));
    out->set_prepared(true);
    out->set_opcode(op);
    return websocketpp::lib::error_code();
}

// One whole text frame ready for the wire, so that the library queues this one buffer and sends
// it as it is: masked with the key when masked (a client's frames), else the text as it is.
// released(size of the text) runs once the library lets go of the frame, when it is on the socket
// or its connection has ended; the caller counts the bytes up before it sends the frame.
template <typename Frame, typename Released>
std::shared_ptr<Frame> preparedTextFrame(const std::string& text, bool masked, std::uint32_t key,
                                         Released released) {
    namespace frame = websocketpp::frame;
    const std::size_t size = text.size();
    std::shared_ptr<Frame> out(new Frame(typename Frame::con_msg_man_ptr(), frame::opcode::text, 0),
                               [released = std::move(released), size](Frame* done) {
                                   released(size);
                                   delete done;
                               });
    frame::basic_header header(frame::opcode::text, size, true, masked);
    if (masked) {
        frame::masking_key_type mask;
        mask.i = key;
        std::string& payload = out->get_raw_payload();
        payload.resize(size);
        maskCopy(reinterpret_cast<const unsigned char*>(text.data()),
                 reinterpret_cast<unsigned char*>(&payload[0]), size,
                 frame::prepare_masking_key(mask));
        out->set_header(frame::prepare_header(header, frame::extended_header(size, mask.i)));
    } else {
        out->set_payload(text);
        out->set_header(frame::prepare_header(header, frame::extended_header(size)));
    }
    out->set_prepared(true);
    return out;
}

}  // namespace wss::frames

// Puts the word-wise payload steps in place of the library's for one configuration. Use once per
// configuration, at namespace scope, before the first use of the library's server or client
// template with it.
#define KVL_WSS_FAST_FRAMES(Config)                                                               \
    template <>                                                                                   \
    inline std::size_t websocketpp::processor::hybi13<Config>::process_payload_bytes(             \
        std::uint8_t* buf, std::size_t len, websocketpp::lib::error_code& ec) {                   \
        return wss::frames::processPayloadBytes(                                                  \
            m_basic_header, *m_current_msg, m_permessage_deflate, m_bytes_needed, buf, len, ec);  \
    }                                                                                             \
    template <>                                                                                   \
    inline websocketpp::lib::error_code                                                           \
    websocketpp::processor::hybi13<Config>::prepare_data_frame(message_ptr in, message_ptr out) { \
        return wss::frames::prepareDataFrame(base::m_server, m_permessage_deflate, m_rng,         \
                                             std::move(in), std::move(out));                      \
    }
