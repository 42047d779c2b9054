/*
 * Checks router_state_view, the map of a RouterState's fields, and the snapshots PublishedState
 * keeps. The view lists its keys in a fixed order, leaves the process image and packets as objects
 * that describe themselves, and gains keys for optional fields once they are set; a published
 * snapshot keeps its values after the live state changes.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "kellib/packet.hpp"
#include "router/router.hpp"
#include "test_support.hpp"
#include "web/state_view.hpp"

using namespace router;

namespace {
// An image holding one variable, IORSH_X = 7, that describes itself as the real one.
std::shared_ptr<testing_support::MemoryImage> one_variable_image() {
    auto image = std::make_shared<testing_support::MemoryImage>("<KelVazUd>");
    image->put("IORSH_X", 7);
    return image;
}
}  // namespace

TEST(StateView, KeysInTheirOrderAndObjectsAsObjects) {
    RouterState st = router_init(one_variable_image(), "nif", 0.014, 0.05, 1.0, 0, 1, AF_INET,
                                 kel::Value::seq({"127.0.0.1", 2000}), kel::Map{{kel::Key(3), 0.5}}, kel::Map{});
    kel::Value v = router_state_view(st);
    std::string keys;
    for (const auto& [k, _] : v.as_map()) keys += k.as_text() + " ";
    // The 29 keys present right after router_init, in view order.
    EXPECT_EQ(keys,
              "mem device interval pretimeout timeout persistent_mode counters_offset af sockaddr analog_coeffs "
              "analog_offsets connected indicator overrides actions verify_checksum packet_in packet_out analog_count "
              "analog_out_count seq sequence_last errors_in errors_out errors_out_last int_mem last_recv_t "
              "last_data_t last_sent_t ");
    const kel::Map& m = v.as_map();
    EXPECT_EQ(m.at("mem").kind(), kel::Value::Kind::Object);
    EXPECT_EQ(m.at("packet_in").describe(), "<InPacket2>");
    EXPECT_EQ(m.at("packet_out").describe(), "<OutPacket2>");
    // A step into the image reads the variable; an unknown name finds nothing.
    EXPECT_EQ(m.at("mem").as_object().step("IORSH_X"), std::optional<kel::Value>(7));
    EXPECT_FALSE(m.at("mem").as_object().step("IORSH_NONE_SUCH_NAME").has_value());

    // Setting these five fields adds five keys after the 29 above, 34 in all, with "_run" at index
    // 30.
    st.insize = 166;
    st.run = 1;
    st.last_contact = 0;
    st.last_data = 0;
    st.set_output_relay_last_sent = kel::Value(0);
    kel::Value later = router_state_view(st);
    EXPECT_EQ(later.as_map().size(), 34u);
    EXPECT_EQ(later.as_map().entry(30).first.as_text(), "_run");
}

TEST(StateView, PublishedSnapshotsStayAsTheyWere) {
    RouterState st = router_init(one_variable_image(), "net", 0.014, 0.05, 1.0, 0, 1, AF_INET,
                                 kel::Value::seq({"127.0.0.1", 2000}), kel::Map{}, kel::Map{});
    PublishedState stru;
    // The snapshot is a const copy of st made here; the writes below go to st through mut_map and
    // must not show in it.
    stru.publish_router(std::make_shared<const RouterState>(st));
    auto snapshot = stru.router();
    st.overrides.mut_map().put("IORSH_DO_001", 1);
    st.int_mem.mut_map().put("IORSH_DI_000", 1);
    EXPECT_TRUE(snapshot->overrides.as_map().at("IORSH_DO_001").is_none());
    EXPECT_TRUE(snapshot->int_mem.as_map().empty());
    // A PublishedState holding only the router snapshot gives a view with one key.
    EXPECT_EQ(published_view(stru).as_map().size(), 1u);
}
