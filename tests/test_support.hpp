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

#include <mutex>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace testing_support {

// Collects the records of the default logger while it lives: level name and message.
class LogCapture {
public:
    struct Record {
        std::string level;  // "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"
        std::string message;
    };
    LogCapture();
    ~LogCapture();
    std::vector<Record> records() const;
    // Messages of one level, in order.
    std::vector<std::string> messages(const std::string& level) const;
    bool contains(const std::string& level, const std::string& message) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testing_support

#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace testing_support {

// A program started by a test, in a working directory of the test's choice, with its standard
// output and error streams in files. Killed when the object goes, if it still runs.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const std::filesystem::path& out_file, const std::filesystem::path& err_file);
    // The same with the standard error stream on `err_fd` (the write end of a pipe, say).
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const std::filesystem::path& out_file, int err_fd);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // The exit status (or 128 + signal number) once it has ended, nothing on a deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds deadline);

private:
    void spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               const std::filesystem::path& out_file, const std::filesystem::path* err_file, int err_fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls `cond` until it holds or the deadline passes.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline);

std::string read_file(const std::filesystem::path& p);
std::vector<std::string> read_lines(const std::filesystem::path& p);

}  // namespace testing_support
