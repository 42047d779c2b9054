#pragma once
// A published router state for the web tests: a small process image (IORSH_X = 7, IORSH_TXT a
// byte string), board 127.0.0.1:2000, analog channels 0 and 3 calibrated.
#include <netinet/in.h>

#include "router/published_state.hpp"
#include "router/router.hpp"

namespace web_test {

class SmallImage : public kel::ProcessImage {
public:
    SmallImage() {
        kel::Symbol::intern("IORSH_X");
        kel::Symbol::intern("IORSH_TXT");
    }
    kel::Map get_many(std::span<const kel::Key>) const override { return {}; }
    void update(const kel::Map&) override {}
    kel::Value read(const kel::Key& k) const override {
        if (k.as_text() == "IORSH_X") return x;
        return kel::Value::bytes("ab\x01");
    }
    bool contains(const kel::Key& k) const override { return k.as_text() == "IORSH_X" || k.as_text() == "IORSH_TXT"; }
    std::string describe() const override { return "<KelVazUd>"; }
    kel::Value x = 7;
};

inline router::RouterState test_state(std::shared_ptr<SmallImage> image = std::make_shared<SmallImage>()) {
    return router::router_init(image, "nif", 0.014, 0.05, 1.0, 0, 1, AF_INET, kel::Value::seq({"127.0.0.1", 2000}),
                               kel::Map{{kel::Key(0), 1.0}, {kel::Key(3), 0.5}}, kel::Map{{kel::Key(0), 0}, {kel::Key(3), -10}});
}

inline void publish(router::PublishedState& stru, const router::RouterState& st) {
    stru.publish_router(std::make_shared<const router::RouterState>(st));
}

}  // namespace web_test
