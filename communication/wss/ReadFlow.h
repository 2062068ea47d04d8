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

#include <cstddef>

#include <websocketpp/connection.hpp>

namespace wss::flow {

// The connection base of the server's and the client's configurations. Touched on the
// connection's strand only.
struct ReadState {
    bool readInFlight = false;
};

}  // namespace wss::flow

// Puts the guarded read step in place of the library's for one configuration, whose
// connection_base is wss::flow::ReadState. Use once per configuration, at namespace scope, before
// the first use of the library's server or client template with it.
#define KVL_WSS_GUARDED_READS(Config)                                           \
    template <>                                                                 \
    inline void websocketpp::connection<Config>::read_frame() {                 \
        if (!m_read_flag || this->readInFlight) {                               \
            return;                                                             \
        }                                                                       \
        this->readInFlight = true;                                              \
        transport_con_type::async_read_at_least(                                \
            1, m_buf, Config::connection_read_buffer_size,                      \
            [this](const websocketpp::lib::error_code& ec, std::size_t bytes) { \
                this->readInFlight = false;                                     \
                handle_read_frame(ec, bytes);                                   \
            });                                                                 \
    }
