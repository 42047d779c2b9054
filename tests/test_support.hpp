#pragma once
// Helpers shared by the test binaries: a private process image and installation root per test.
#include <filesystem>
#include <string>

namespace testing_support {

// Gives the calling process its own shared-memory image name (VAZUD_SHM) for the life of the
// object and removes the image afterwards, so tests never see each other's variables.
class ScopedImage {
public:
    ScopedImage();
    ~ScopedImage();
    ScopedImage(const ScopedImage&) = delete;
    ScopedImage& operator=(const ScopedImage&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::string previous_;
    bool had_previous_ = false;
};

// A fresh empty directory under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace testing_support
