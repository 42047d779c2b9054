#pragma once
// A published router state for the web tests: a small process image (IORSH_X = 7, IORSH_TXT a
// byte string), board 127.0.0.1:2000, analog channels 0 and 3 calibrated.
#include <netinet/in.h>

#include "router/published_state.hpp"
#include "router/router.hpp"
#include "test_support.hpp"

namespace web_test {

// IORSH_X = 7 and IORSH_TXT, a byte string, in an image that describes itself as the real one.
inline std::shared_ptr<testing_support::MemoryImage> small_image() {
    auto image = std::make_shared<testing_support::MemoryImage>("<KelVazUd>");
    image->put("IORSH_X", 7);
    image->put("IORSH_TXT", kel::Value::bytes("ab\x01"));
    return image;
}

inline router::RouterState test_state(std::shared_ptr<kel::ProcessImage> image = small_image()) {
    return router::router_init(image, "nif", 0.014, 0.05, 1.0, 0, 1, AF_INET, kel::Value::seq({"127.0.0.1", 2000}),
                               kel::Map{{kel::Key(0), 1.0}, {kel::Key(3), 0.5}}, kel::Map{{kel::Key(0), 0}, {kel::Key(3), -10}});
}

inline void publish(router::PublishedState& stru, const router::RouterState& st) {
    stru.publish_router(std::make_shared<const router::RouterState>(st));
}

}  // namespace web_test
