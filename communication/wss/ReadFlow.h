#pragma once

// Pausing and resuming the reads of one connection, for an owner that slows a peer which sends
// faster than the owner can pass its texts on: a paused connection's socket is not read, so the
// peer's own sending stalls once the kernel's buffers are full.
//
// The library's pause_reading lets the read in flight complete (its texts are still delivered)
// and issues no further read; its resume_reading issues a read at once. Resumed before the read in
// flight completed, a connection would have two reads in flight on its one buffer. The
// configurations' connection base therefore records a read in flight, and the read step put in
// place of the library's issues none while one is.
//
// Include only from the translation units that instantiate the library.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include <websocketpp/connection.hpp>

namespace wss::flow {

// The connection base of the server's and the client's configurations. Touched on the
// connection's strand only, but for sentCloseCode.
struct ReadState {
    bool readInFlight = false;
    // The close code this end sent first (KVL_WSS_CLOSE_HANDSHAKE), 0 while it sent none; set by
    // the thread that closes.
    std::atomic<int> sentCloseCode{0};
    // What the peer sends after this end's close frame is read and dropped, until the peer ends
    // its side or the close handshake's time is up: the library reads no more once a frame of the
    // peer broke its bounds, and a socket closed over unread bytes is reset, which can take the
    // close frame from the peer before the peer read it. Dropped as it comes from the socket, not
    // decrypted: the stream's TLS is not read again (its shutdown fails at the reading, and the
    // socket goes all the same).
    bool discarding = false;
    // What the library read after this end's close frame while it looked for the peer's; past
    // kReadAfterCloseBytes the rest is dropped so (a peer that went on sending as it was closed,
    // a flood, is not decrypted and parsed whole before its close frame).
    std::size_t readAfterClose = 0;
};

constexpr std::size_t kReadAfterCloseBytes = std::size_t(64) << 10;

}  // namespace wss::flow

// Puts the guarded read step in place of the library's for one configuration, whose
// connection_base is wss::flow::ReadState. After this end's own close frame (sentCloseCode), a
// read step that left the connection closing with no read in flight (the library stopped at a
// frame it refused), or that took the bytes read since the close frame past kReadAfterCloseBytes,
// goes on reading the socket, and drops what it reads until the peer ends its side. Use once per
// configuration, at namespace scope, before the first use of the library's server or client
// template with it.
#define KVL_WSS_GUARDED_READS(Config)                                                              \
    template <>                                                                                    \
    inline void websocketpp::connection<Config>::read_frame() {                                    \
        if ((!m_read_flag && !this->discarding) || this->readInFlight) {                           \
            return;                                                                                \
        }                                                                                          \
        this->readInFlight = true;                                                                 \
        const auto stateNow = [this] {                                                             \
            scoped_lock_type lock(m_connection_state_lock);                                        \
            return m_state;                                                                        \
        };                                                                                         \
        /* A read that drops what it read: the next one, or the end at the peer's end. */          \
        const auto dropped = [this, stateNow](bool failed) {                                       \
            this->readInFlight = false;                                                            \
            if (!failed) {                                                                         \
                read_frame();                                                                      \
            } else if (stateNow() != websocketpp::session::state::closed) {                        \
                terminate(websocketpp::lib::error_code());                                         \
            }                                                                                      \
        };                                                                                         \
        if (this->discarding) {                                                                    \
            this->get_socket().next_layer().async_read_some(                                       \
                boost::asio::buffer(m_buf, Config::connection_read_buffer_size),                   \
                this->get_strand()->wrap([self = type::get_shared(), dropped](                     \
                                             const boost::system::error_code& ec, std::size_t) {   \
                    dropped(static_cast<bool>(ec));                                                \
                }));                                                                               \
            return;                                                                                \
        }                                                                                          \
        transport_con_type::async_read_at_least(                                                   \
            1, m_buf, Config::connection_read_buffer_size,                                         \
            [this, stateNow, dropped](const websocketpp::lib::error_code& ec, std::size_t bytes) { \
                if (this->discarding) {                                                            \
                    dropped(static_cast<bool>(ec));                                                \
                    return;                                                                        \
                }                                                                                  \
                this->readInFlight = false;                                                        \
                const bool closedFirst = this->sentCloseCode != 0;                                 \
                handle_read_frame(ec, bytes);                                                      \
                if (closedFirst) {                                                                 \
                    this->readAfterClose += bytes;                                                 \
                }                                                                                  \
                if (this->sentCloseCode != 0 &&                                                    \
                    (!this->readInFlight ||                                                        \
                     this->readAfterClose >= wss::flow::kReadAfterCloseBytes) &&                   \
                    stateNow() == websocketpp::session::state::closing) {                          \
                    this->discarding = true;                                                       \
                    read_frame();                                                                  \
                }                                                                                  \
            });                                                                                    \
    }

// Puts the usual closing handshake in place of the library's for one configuration: a close frame
// this end sends first is never "terminal" (the library drops the TCP connection right after a
// frame with a code of a fault, 1002, 1007, 1008, 1009, 1011, while the peer may still be sending;
// the reset then often takes the close frame from the peer unread, which sees 1006). The
// connection stays until the peer's answering close frame, its end of the stream, or the close
// handshake's time-out of the configuration. Records the code in sentCloseCode. The library's
// terminate, put in place as well, changes the connection's state under the state lock, which
// send and close read it under, and get_state reads it under that lock too: the library changes
// and reads it unlocked, on the I/O thread, while another thread sends, closes or looks at it.
// Use before KVL_WSS_GUARDED_READS, whose read step uses both.
#define KVL_WSS_CLOSE_HANDSHAKE(Config)                                                            \
    template <>                                                                                    \
    inline void websocketpp::connection<Config>::terminate(                                        \
        websocketpp::lib::error_code const& ec) {                                                  \
        if (m_handshake_timer) {                                                                   \
            m_handshake_timer->cancel();                                                           \
            m_handshake_timer.reset();                                                             \
        }                                                                                          \
        if (ec) {                                                                                  \
            m_ec = ec;                                                                             \
            m_local_close_code = websocketpp::close::status::abnormal_close;                       \
            m_local_close_reason = ec.message();                                                   \
        }                                                                                          \
        if (m_is_http) {                                                                           \
            m_http_state = websocketpp::session::http_state::closed;                               \
        }                                                                                          \
        terminate_status tstat = unknown;                                                          \
        {                                                                                          \
            scoped_lock_type lock(m_connection_state_lock);                                        \
            if (m_state == websocketpp::session::state::closed) {                                  \
                return;                                                                            \
            }                                                                                      \
            tstat = m_state == websocketpp::session::state::connecting ? failed : closed;          \
            m_state = websocketpp::session::state::closed;                                         \
        }                                                                                          \
        if (tstat == failed && m_ec != websocketpp::error::http_connection_ended) {                \
            log_fail_result();                                                                     \
        }                                                                                          \
        transport_con_type::async_shutdown(                                                        \
            websocketpp::lib::bind(&type::handle_terminate, type::get_shared(), tstat,             \
                                   websocketpp::lib::placeholders::_1));                           \
    }                                                                                              \
    template <>                                                                                    \
    inline websocketpp::session::state::value websocketpp::connection<Config>::get_state() const { \
        scoped_lock_type lock(m_connection_state_lock);                                            \
        return m_state;                                                                            \
    }                                                                                              \
    template <>                                                                                    \
    inline void websocketpp::connection<Config>::close(                                            \
        websocketpp::close::status::value const code, std::string const& reason,                   \
        websocketpp::lib::error_code& ec) {                                                        \
        const std::string cut(                                                                     \
            reason, 0,                                                                             \
            std::min<std::size_t>(reason.size(), websocketpp::frame::limits::close_reason_size));  \
        scoped_lock_type lock(m_connection_state_lock);                                            \
        if (m_state != websocketpp::session::state::open) {                                        \
            ec = websocketpp::error::make_error_code(websocketpp::error::invalid_state);           \
            return;                                                                                \
        }                                                                                          \
        this->sentCloseCode = code;                                                                \
        ec = this->send_close_frame(code, cut, false, false);                                      \
    }
