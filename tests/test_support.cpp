#include "test_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace testing_support {
namespace {
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    return std::to_string(::getpid()) + "_" + std::to_string(counter++);
}
}  // namespace

ScopedImage::ScopedImage() : name_("/vazud_test_" + unique_suffix()) {
    if (const char* old = std::getenv("VAZUD_SHM")) {
        previous_ = old;
        had_previous_ = true;
    }
    ::shm_unlink(name_.c_str());
    ::setenv("VAZUD_SHM", name_.c_str(), 1);
}

ScopedImage::~ScopedImage() {
    ::shm_unlink(name_.c_str());
    if (had_previous_)
        ::setenv("VAZUD_SHM", previous_.c_str(), 1);
    else
        ::unsetenv("VAZUD_SHM");
}

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("router_test_" + unique_suffix() + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support
