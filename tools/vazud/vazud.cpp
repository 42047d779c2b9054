// The process image stand-in: an item array in POSIX shared memory, built once per machine (per
// VAZUD_SHM name) and shared by every process that opens it.
//
// Layout of the shared object: a 64-byte header (magic, record size, record count), then the
// records back to back. A new image is built under a private name and then published with a hard
// link to the public name, which fails when another process published first; the loser drops its
// copy and attaches to the winner's. So an image is never seen half-built, and a builder that
// dies leaves at worst a stray private object, never a broken public one.
#include "vazud.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kellib/image_types.hpp"
#include "variable_table.hpp"

namespace {

constexpr char image_magic[8] = {'V', 'A', 'Z', 'U', 'D', 'I', 'M', '1'};

struct Header {
    char magic[8];
    std::uint32_t item_size;
    std::uint32_t count;
    char reserved[48];
};
static_assert(sizeof(Header) == 64, "header keeps the records 64-byte aligned");
#if defined(__linux__) && defined(__x86_64__)
static_assert(sizeof(VazUdItem) == 336, "record layout of Linux x64");
#endif

// The process's view of the image. Opens are counted so that several users in one process
// (and a by-name user beside an item-array user) share one mapping.
struct Image {
    std::mutex lock;
    int opens = 0;
    void* base = nullptr;
    std::size_t size = 0;
    VazUdItem* items = nullptr;
    int count = 0;
    std::unordered_map<std::string, VazUdItem*> by_name;  // a name met twice reaches the later item
};

Image& image() {
    static Image g;
    return g;
}

void complain(const std::string& what) { std::fprintf(stderr, "vazud: %s\n", what.c_str()); }

std::string errno_text(int err) { return std::strerror(err); }

std::string image_name() {
    const char* env = std::getenv("VAZUD_SHM");
    std::string name = env && *env ? env : "/vazud";
    if (name[0] != '/') name.insert(0, "/");
    return name;
}

// Where tmpfs shows a POSIX shared-memory object as a file (needed for the publishing link).
std::string object_path(const std::string& name) { return "/dev/shm" + name; }

// Maps an existing image; false (with the reason on stderr) when it is not a usable image.
bool attach(Image& img, int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        complain("cannot inspect " + name + ": " + errno_text(errno));
        return false;
    }
    auto size = static_cast<std::size_t>(st.st_size);
    auto not_image = [&](const std::string& why) {
        complain(name + " is not a usable process image (" + why +
                 "); remove it with \"vazud-ctl remove\"");
        return false;
    };
    if (size < sizeof(Header)) return not_image("too small");
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        complain("cannot map " + name + ": " + errno_text(errno));
        return false;
    }
    const auto* h = static_cast<const Header*>(base);
    std::string why;
    if (std::memcmp(h->magic, image_magic, sizeof image_magic) != 0)
        why = "wrong magic";
    else if (h->item_size != sizeof(VazUdItem))
        why = "record size " + std::to_string(h->item_size) + ", expected " + std::to_string(sizeof(VazUdItem));
    else if (h->count > 0x7fffffffu || size < sizeof(Header) + std::size_t{h->count} * sizeof(VazUdItem))
        why = "truncated";
    if (!why.empty()) {
        ::munmap(base, size);
        return not_image(why);
    }
    img.base = base;
    img.size = size;
    img.items = reinterpret_cast<VazUdItem*>(static_cast<char*>(base) + sizeof(Header));
    img.count = static_cast<int>(h->count);
    return true;
}

enum class Built { published, lost_race, failed };

// Builds a new image under a private name and links it to `name`. On `published`, `fd` is open on
// the new public object.
Built build(const std::string& name, int& fd) {
    std::vector<vazud::Variable> table;
    try {
        const char* path = std::getenv("VAZUD_TABLE");
        table = path && *path ? vazud::read_table_file(path) : vazud::builtin_table();
    } catch (const std::exception& e) {
        complain(e.what());
        return Built::failed;
    }
    static std::atomic<unsigned> sequence{0};
    std::string draft = name + ".new." + std::to_string(::getpid()) + "." + std::to_string(sequence++);
    int dfd = ::shm_open(draft.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (dfd < 0) {
        complain("cannot create " + draft + ": " + errno_text(errno));
        return Built::failed;
    }
    std::size_t size = sizeof(Header) + table.size() * sizeof(VazUdItem);
    void* base = MAP_FAILED;
    if (::ftruncate(dfd, static_cast<off_t>(size)) == 0)
        base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, dfd, 0);
    if (base == MAP_FAILED) {
        complain("cannot size or map " + draft + ": " + errno_text(errno));
        ::close(dfd);
        ::shm_unlink(draft.c_str());
        return Built::failed;
    }
    auto* h = static_cast<Header*>(base);  // a fresh object reads as zero bytes
    std::memcpy(h->magic, image_magic, sizeof image_magic);
    h->item_size = sizeof(VazUdItem);
    h->count = static_cast<std::uint32_t>(table.size());
    auto* items = reinterpret_cast<VazUdItem*>(static_cast<char*>(base) + sizeof(Header));
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::memcpy(items[i].name, table[i].name.data(), table[i].name.size());  // at most 256
        items[i].type = table[i].type;
        items[i].length = vazud::data_length(table[i].type);
    }
    ::munmap(base, size);

    int rc = ::link(object_path(draft).c_str(), object_path(name).c_str());
    int err = errno;
    ::shm_unlink(draft.c_str());
    if (rc == 0) {
        fd = dfd;
        return Built::published;
    }
    ::close(dfd);
    if (err == EEXIST) return Built::lost_race;
    complain("cannot publish " + name + ": " + errno_text(err));
    return Built::failed;
}

bool open_image(Image& img) {
    const std::string name = image_name();
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0) {
            if (errno != ENOENT) {
                complain("cannot open " + name + ": " + errno_text(errno));
                return false;
            }
            Built b = build(name, fd);
            if (b == Built::failed) return false;
            if (b == Built::lost_race) continue;  // attach to the winner's image
        }
        bool ok = attach(img, fd, name);
        ::close(fd);
        return ok;
    }
    complain("cannot open " + name + ": it keeps appearing and vanishing");
    return false;
}

VazUdItem* find(Image& img, const char* name) {
    if (!name || img.opens == 0) return nullptr;
    auto it = img.by_name.find(name);
    return it == img.by_name.end() ? nullptr : it->second;
}

bool has_type(const VazUdItem* item, kel::ImageType t) { return item && kel::image_type_of(item->type) == t; }

}  // namespace

extern "C" {

int VazUdGetItemSize(void) { return static_cast<int>(sizeof(VazUdItem)); }

int VazUdOpen(void) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    if (img.opens > 0) {
        ++img.opens;
        return 0;
    }
    if (!open_image(img)) return -1;
    img.by_name.clear();
    img.by_name.reserve(static_cast<std::size_t>(img.count));
    for (int i = 0; i < img.count; ++i)
        img.by_name[std::string(img.items[i].name, ::strnlen(img.items[i].name, VAZUD_NAME_SIZE))] = &img.items[i];
    img.opens = 1;
    return 0;
}

VazUdItem* VazUdGetPointer(void) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    return img.opens > 0 ? img.items : nullptr;
}

int VazUdGetNumberOfItems(void) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    return img.opens > 0 ? img.count : 0;
}

int VazUdClose(void) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    if (img.opens == 0 || --img.opens > 0) return 0;
    ::munmap(img.base, img.size);
    img.base = nullptr;
    img.size = 0;
    img.items = nullptr;
    img.count = 0;
    img.by_name.clear();
    return 0;
}

char VazUdGetTypeVarName(const char* name) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    VazUdItem* item = find(img, name);
    return item ? item->type : '\0';
}

unsigned char VazUdReadByte(const char* name) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    VazUdItem* item = find(img, name);
    return has_type(item, kel::ImageType::U8) ? static_cast<unsigned char>(item->data[0]) : 0;
}

long VazUdReadInt32(const char* name) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    VazUdItem* item = find(img, name);
    long v = 0;
    if (has_type(item, kel::ImageType::Long)) std::memcpy(&v, item->data, sizeof v);
    return v;
}

double VazUdReadDouble(const char* name) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    VazUdItem* item = find(img, name);
    double v = 0;
    if (has_type(item, kel::ImageType::Double)) std::memcpy(&v, item->data, sizeof v);
    return v;
}

int VazUdReadString(const char* name, char* buffer) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    VazUdItem* item = find(img, name);
    if (!has_type(item, kel::ImageType::Text) || !buffer) return -1;
    auto* data = reinterpret_cast<const char*>(item->data);
    std::size_t n = ::strnlen(data, VAZUD_DATA_SIZE);
    std::memcpy(buffer, data, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int VazUdWriteByte(const char* name, unsigned char value) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    VazUdItem* item = find(img, name);
    if (!has_type(item, kel::ImageType::U8)) return -1;
    item->data[0] = static_cast<signed char>(value);
    return 0;
}

int VazUdWriteInt32(const char* name, long value) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    VazUdItem* item = find(img, name);
    if (!has_type(item, kel::ImageType::Long)) return -1;
    std::memcpy(item->data, &value, sizeof value);
    return 0;
}

int VazUdWriteDouble(const char* name, double value) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    VazUdItem* item = find(img, name);
    if (!has_type(item, kel::ImageType::Double)) return -1;
    std::memcpy(item->data, &value, sizeof value);
    return 0;
}

int VazUdWriteString(const char* name, const char* value) {
    Image& img = image();
    std::lock_guard<std::mutex> guard(img.lock);
    VazUdItem* item = find(img, name);
    if (!has_type(item, kel::ImageType::Text) || !value) return -1;
    std::size_t n = ::strnlen(value, VAZUD_DATA_SIZE + 1);
    if (n > VAZUD_DATA_SIZE) return -1;
    std::memcpy(item->data, value, n < VAZUD_DATA_SIZE ? n + 1 : n);
    return 0;
}

}  // extern "C"
