// vazud-ctl: looks at and changes the process image from the command line.
//
//   vazud-ctl list                 every variable: name, type code, value
//   vazud-ctl get NAME...          NAME=VALUE per line
//   vazud-ctl set NAME=VALUE...    integers, reals, or text for "$" variables; all or nothing
//   vazud-ctl watch [NAME...]      each change with a time stamp, until interrupted
//   vazud-ctl remove               removes the shared-memory object (VAZUD_SHM, default /vazud)
//
// It loads vazud.so by bare name through the loader's search path, as the router does.
#include <sys/mman.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kellib/errors.hpp"
#include "kellib/vazud.hpp"

namespace {

// The signal handler sets this and cmd_watch's loop polls it.
volatile std::sig_atomic_t stop_requested = 0;
void on_stop_signal(int) { stop_requested = 1; }

// Thrown for errors a user caused; main prints the message and exits with 1.
struct Failure {
    std::string message;
};

void usage(std::FILE* out) {
    std::fputs(
        "usage: vazud-ctl list\n"
        "       vazud-ctl get NAME...\n"
        "       vazud-ctl set NAME=VALUE...\n"
        "       vazud-ctl watch [NAME...]\n"
        "       vazud-ctl remove\n"
        "The image is the shared-memory object named by VAZUD_SHM (default /vazud).\n",
        out);
}

// A value as a person reads it: integers and reals as numbers, text as its bytes with anything
// unprintable escaped.
std::string show(const kel::Value& v) {
    // Integral values are tested first, then reals, then bytes; any other value falls back to
    // repr.
    if (v.is_integral()) return std::to_string(v.to_int());
    if (v.is_real()) return kel::format_real(v.as_real());
    if (v.is_bytes()) {
        std::string out;
        for (unsigned char c : v.as_bytes()) {
            // Backslash is doubled so that a literal "\x0a" in text cannot be mistaken for the
            // escaped byte 0x0a.
            if (c == '\\')
                out += "\\\\";
            else if (c >= 0x20 && c < 0x7f)
                out += static_cast<char>(c);
            else
                out += kel::format("\\x%02x", c);
        }
        return out;
    }
    return v.repr();
}

// Takes the first character of the text stored for the name in image.types(). It gives '?' when
// the entry is missing, not text or empty, and parse_for's default case then asks for an integer.
char type_of(const kel::KelVazUd& image, const kel::Key& name) {
    const kel::Value* t = image.types().find(name);
    return t && t->is_text() && !t->as_text().empty() ? t->as_text()[0] : '?';
}

kel::Key known_name(const kel::KelVazUd& image, const std::string& name) {
    auto sym = kel::Symbol::find(name);
    // Either an unfound symbol or a name the image lacks gives the same message.
    if (!sym || !image.contains(*sym)) throw Failure{"no variable named " + name};
    return *sym;
}

bool parse_integer(const std::string& s, std::int64_t& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts "0x1f" (31) and "017" (octal 15). errno catches out-of-range values, *end
    // catches trailing text, and a leading blank is refused because strtoll would skip it.
    long long x = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    out = x;
    return true;
}

bool parse_real(const std::string& s, double& out) {
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    char* end = nullptr;
    // Accepts whatever strtod consumes up to the end of the string.
    out = std::strtod(s.c_str(), &end);
    return *end == '\0';
}

// The value that `text` means for a variable of type `code`, or a failure saying why not.
kel::Value parse_for(char code, const std::string& name, const std::string& text) {
    switch (code) {
    // The integer parse is tried first, so "5" becomes an integral value and "2.5" a real.
    case 'D': {
        std::int64_t i;
        if (parse_integer(text, i)) return kel::Value(i);
        double d;
        if (parse_real(text, d)) return kel::Value(d);
        throw Failure{name + " (type D) takes a number, not \"" + text + "\""};
    }
    case '$':
        // The length is counted in bytes; exactly 64 is accepted.
        if (text.size() > 64)
            throw Failure{name + " (type $) takes at most 64 bytes, not " + std::to_string(text.size())};
        return kel::Value::bytes(text);
    // This covers every other code, including '?' from type_of.
    default: {
        std::int64_t i;
        if (parse_integer(text, i)) return kel::Value(i);
        throw Failure{name + " (type " + std::string(1, code) + ") takes an integer, not \"" + text + "\""};
    }
    }
}

int cmd_list(const kel::KelVazUd& image) {
    for (const auto& [name, value] : image)
        std::printf("%-32s %c %s\n", name.as_text().c_str(), type_of(image, name), show(value).c_str());
    return 0;
}

int cmd_get(const kel::KelVazUd& image, const std::vector<std::string>& args) {
    if (args.empty()) throw Failure{"get needs at least one NAME"};
    std::vector<kel::Key> names;
    for (const auto& a : args) names.push_back(known_name(image, a));
    kel::Map values = image.get_many(names);
    // find is dereferenced without a check because known_name already confirmed every name is in
    // the image.
    for (const auto& k : names) std::printf("%s=%s\n", k.as_text().c_str(), show(*values.find(k)).c_str());
    return 0;
}

int cmd_set(kel::KelVazUd& image, const std::vector<std::string>& args) {
    if (args.empty()) throw Failure{"set needs at least one NAME=VALUE"};
    kel::Map values;  // everything is checked before anything is written
    for (const auto& a : args) {
        auto eq = a.find('=');
        if (eq == std::string::npos) throw Failure{"expected NAME=VALUE, not \"" + a + "\""};
        std::string name = a.substr(0, eq);
        kel::Key key = known_name(image, name);
        values.put(key, parse_for(type_of(image, key), name, a.substr(eq + 1)));
    }
    // A single update runs only after every argument has parsed, so a Failure above leaves the
    // image untouched.
    image.update(values);
    return 0;
}

std::string timestamp() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    ::localtime_r(&tv.tv_sec, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // %06ld zero-pads the microseconds, e.g. 42 µs prints as ".000042".
    return kel::format("%s.%06ld", buf, static_cast<long>(tv.tv_usec));
}

int cmd_watch(const kel::KelVazUd& image, const std::vector<std::string>& args) {
    std::vector<kel::Key> names;
    // With no names given, every key of the image is watched.
    if (args.empty())
        names = image.keys();
    else
        for (const auto& a : args) names.push_back(known_name(image, a));

    // Installed only for watch, so Ctrl-C or SIGTERM ends the loop and the command returns 0
    // instead of the process being killed.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    // Keeps the displayed text per name; a change is any change in that printed form.
    std::vector<std::string> last;
    {
        kel::Map now = image.get_many(names);
        for (const auto& k : names) last.push_back(show(*now.find(k)));
    }
    std::printf("watching %zu variables\n", names.size());
    std::fflush(stdout);
    while (!stop_requested) {
        // Polls every 10 ms, so a value that changes and changes back between two polls goes
        // unseen.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kel::Map now = image.get_many(names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string text = show(*now.find(names[i]));
            if (text == last[i]) continue;
            std::printf("%s %s=%s\n", timestamp().c_str(), names[i].as_text().c_str(), text.c_str());
            last[i] = std::move(text);
        }
        std::fflush(stdout);
    }
    return 0;
}

int cmd_remove() {
    // Uses the same naming rule as the library's image_name, so "vazud" resolves to "/vazud".
    const char* env = std::getenv("VAZUD_SHM");
    std::string name = env && *env ? env : "/vazud";
    if (name[0] != '/') name.insert(0, "/");
    if (::shm_unlink(name.c_str()) != 0) throw Failure{"cannot remove " + name + ": " + std::strerror(errno)};
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A missing command exits with 2, matching the wrong-command-line status.
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "-h" || command == "--help" || command == "help") {
        usage(stdout);
        return 0;
    }
    try {
        // Handled before any image object is made, so it works even on an image that cannot be
        // attached.
        if (command == "remove") return cmd_remove();
        if (command != "list" && command != "get" && command != "set" && command != "watch") {
            std::fprintf(stderr, "vazud-ctl: unknown command %s\n", command.c_str());
            usage(stderr);
            return 2;
        }
        // Created only after the command name is checked; anything it throws is caught below.
        kel::KelVazUd image;
        if (command == "list") return cmd_list(image);
        if (command == "get") return cmd_get(image, args);
        if (command == "set") return cmd_set(image, args);
        return cmd_watch(image, args);
    } catch (const Failure& f) {
        std::fprintf(stderr, "vazud-ctl: %s\n", f.message.c_str());
    } catch (const std::exception& e) {
        // Exceptions other than Failure also end with status 1.
        std::fprintf(stderr, "vazud-ctl: %s\n", kel::describe_exception(e).c_str());
    }
    return 1;
}
