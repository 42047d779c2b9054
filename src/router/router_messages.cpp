// Command messages: "set_override" and "quit". Overrides are checked at the door, so that a value
// given as text cannot invert an output and a value that its variable cannot take cannot end the loop.
#include <cctype>
#include <unordered_set>

#include "kellib/image_types.hpp"
#include "kellib/log.hpp"
#include "kellib/text_number.hpp"
#include "router/router.hpp"
#include "router/signal_names.hpp"

namespace router {
namespace {

// A text that spells one literal: integer, real, true/false, none (any case).
std::optional<kel::Value> literal(const std::string& text) {
    if (auto i = kel::parse_int(text)) return kel::Value(*i);
    if (auto r = kel::parse_real(text)) return kel::Value(*r);
    std::string_view t = kel::trim(text);
    if (kel::iequals(t, "true")) return kel::Value(true);
    if (kel::iequals(t, "false")) return kel::Value(false);
    if (kel::iequals(t, "none")) return kel::Value();
    return std::nullopt;
}

// Whether the variable takes only whole numbers: by the image's type code where it has one, else
// by the signal families, which are whole numbers on every board.
bool takes_integers_only(const RouterState& st, const kel::Key& name) {
    if (st.mem)
        if (auto code = st.mem->type_code(name)) {
            auto type = kel::image_type_of(*code);
            return type && kel::holds_whole_numbers(*type);
        }
    for (const auto* list : {&di_names(), &ai_names(), &do_names(), &ao_names()})
        for (const auto& k : *list)
            if (k == name) return true;
    return false;
}

bool is_input_name(const kel::Key& name) {
    for (const auto* list : {&di_names(), &ai_names()})
        for (const auto& k : *list)
            if (k == name) return true;
    return false;
}

// The symbols of the 384 names that an override can force: digital and analog inputs and outputs.
const std::unordered_set<std::uint32_t>& forceable_ids() {
    static const std::unordered_set<std::uint32_t> ids = [] {
        std::unordered_set<std::uint32_t> out;
        for (const auto* list : {&di_names(), &ai_names(), &do_names(), &ao_names()})
            for (const auto& k : *list) out.insert(k.as_symbol().id());
        return out;
    }();
    return ids;
}

std::size_t names_outside_forceable(const kel::Map& overrides) {
    std::size_t n = 0;
    for (const auto& [k, v] : overrides)
        if (!k.is_text() || !forceable_ids().contains(k.as_symbol().id())) ++n;
    return n;
}

// The inputs that a turn forces, in the order it forces them.
std::shared_ptr<const std::vector<std::pair<kel::Key, kel::Value>>> collect_forced_inputs(const RouterState& st) {
    auto out = std::make_shared<std::vector<std::pair<kel::Key, kel::Value>>>();
    const kel::Map& ov = st.overrides.as_map();
    auto take = [&](const kel::Key& name) {
        if (const kel::Value* v = ov.find(name); v && !v->is_none()) out->emplace_back(name, *v);
    };
    for (const auto& name : di_names()) take(name);
    for (std::int64_t i = 0; i < st.analog_count && i < analogs; ++i) take(ai_names()[static_cast<std::size_t>(i)]);
    if (out->empty()) return nullptr;
    return out;
}

}  // namespace

void router_quit(RouterState& st) {
    kel::log::debug("router_quit");
    st.run = 0;
}

void set_override_helper(RouterState& st, const kel::Value& name, const kel::Value& value) {
    if (!name.is_text()) {
        kel::log::warn("override refused: variable name {} is not a text", name.repr());
        return;
    }
    // A new name outside the forceable ones is kept (with no effect) only up to a cap, so that a
    // client repeating URLs with made-up names cannot grow the state and the symbol table.
    const std::string& text = name.as_text();
    if (!st.overrides.as_map().find_text(text)) {
        auto sym = kel::Symbol::find(text);
        bool forceable = sym && forceable_ids().contains(sym->id());
        if (!forceable && names_outside_forceable(st.overrides.as_map()) >= max_other_override_names) {
            kel::log::warn("override of {} refused: overrides already hold {} names that force nothing", text,
                           max_other_override_names);
            return;
        }
    }
    kel::Value v = value;
    if (v.is_text()) {
        auto lit = literal(v.as_text());
        if (!lit) {
            kel::log::warn("override of {} refused: {} is not a value the variable can take", name.as_text(),
                           value.repr());
            return;
        }
        v = *lit;
    }
    // Interned only now: a value refused above leaves no trace of its name. Past this point a
    // new name is either kept (within the cap) or a whole-number variable of the image.
    kel::Key key(text);
    bool fits = v.is_none() || v.is_integral() || (v.is_real() && !takes_integers_only(st, key));
    if (!fits) {
        kel::log::warn("override of {} refused: {} is not a value the variable can take", name.as_text(),
                       value.repr());
        return;
    }
    const kel::Value* cur = st.overrides.as_map().find(key);
    if (cur && cur->same(v)) return;
    st.overrides.mut_map().put(key, std::move(v));
    if (is_input_name(key)) st.forced_inputs = collect_forced_inputs(st);
}

void msg(RouterState& st, const kel::Value& name, std::span<const kel::Value> args) {
    if (name.is_text() && name.as_text() == "set_override") {
        if (args.empty() || args.size() > 2) {
            kel::log::warn("set_override takes a variable name and an optional value, got {} arguments",
                           args.size());
            return;
        }
        set_override_helper(st, args[0], args.size() == 2 ? args[1] : kel::Value());
    } else if (name.is_text() && name.as_text() == "quit") {
        if (!args.empty()) kel::log::warn("quit takes no arguments, {} ignored", args.size());
        router_quit(st);
    } else {
        kel::log::warn("unknown message {} ignored", name.repr());
    }
}

void router_process_msgs(RouterState& st, MessageQueue& msgs) {
    while (auto m = msgs.try_pop()) {
        if (m->size() < 2) {
            kel::log::warn("message without a name ignored");
            continue;
        }
        msg(st, (*m)[1], std::span<const kel::Value>(m->data() + 2, m->size() - 2));
    }
}

}  // namespace router
