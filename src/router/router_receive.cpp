// What one datagram from the board does to the router state.
#include "kellib/log.hpp"
#include "router/codec.hpp"
#include "router/router.hpp"

namespace router {

// Applies one datagram from the board to the state, packet by packet, through router_parse_packet.
// Anything from another host is ignored.
void router_receive(RouterState& st, double t, const Received& datagram, const SocketAddress& board) {
    if (!datagram.sender.same_host(board)) return;  // not the board
    auto data = datagram.bytes;
    const auto insize = static_cast<std::size_t>(*st.insize);
    static const kel::Key relay_get = kel::Key("IORSH_IORGetOutputRelay");
    while (data.size() >= insize) {
        // A packet counts as contact even when it is rejected.
        st.last_recv_t = t;
        auto [values, error] = router_parse_packet(st, data.first(insize));
        data = data.subspan(insize);
        st.errors_in += error;
        if (!values.empty()) {
            if (st.connected == 0) kel::log::info("new connection {}", datagram.sender.to_text());
            // The relay read-back is the relay value last sent, or 0 before the first send.
            values.put(relay_get, st.set_output_relay_last_sent.value_or(kel::Value(0)));
            st.connected = 1;
            st.last_data_t = t;
            st.int_mem = kel::Value(std::move(values));
            ++st.inputs_version;
        }
    }
}

}  // namespace router
