// `cmake --install` into a fresh prefix, then the installed router against the simulated board:
// what a plant gets from an installation, run the way the service runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "boardsim/board_simulator.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::read_lines;
using testing_support::wait_for;

namespace {

bool executable(const fs::path& p) { return fs::is_regular_file(p) && ::access(p.c_str(), X_OK) == 0; }

}  // namespace

TEST(InstalledRouter, ProgramsAndWebFilesLandInBinAndTheRouterRunsThere) {
    testing_support::TempDir tmp;
    testing_support::ScopedImage image;
    const fs::path prefix = tmp.path() / "prefix";
    const std::string install = std::string("'") + INSTALL_TEST_CMAKE + "' --install '" +
                                INSTALL_TEST_BUILD_DIR + "' --prefix '" + prefix.string() + "' >'" +
                                (tmp.path() / "install.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << read_file(tmp.path() / "install.log");

    const fs::path bin = prefix / "bin";
    for (const char* program : {"router", "vazud-ctl", "boardsim"})
        EXPECT_TRUE(executable(bin / program)) << program;
    EXPECT_EQ(executable(bin / "kel"), fs::exists(fs::path(TEST_BIN_DIR) / "kel"));
    // The web service looks for its page and files beside the program.
    for (const char* folder : {"templates", "static"})
        EXPECT_EQ(fs::is_directory(bin / folder), fs::is_directory(fs::path(TEST_SOURCE_DIR) / folder))
            << folder;
    // A plant brings its own vazud.so; the stand-in comes only when asked for.
    EXPECT_EQ(fs::exists(prefix / "lib" / "vazud.so"), INSTALL_TEST_STAND_IN != 0);
    // The unit and its environment file belong to the package, not to a plain install.
    EXPECT_FALSE(fs::exists(prefix / "etc"));

    // The installed router, from a working directory of its own, links up and ends in order when the
    // board falls silent (the stand-in image comes from the build through LD_LIBRARY_PATH).
    boardsim::BoardSimulator board(boardsim::Device::nif);
    board.start();
    const fs::path root = tmp.path() / "kel500", work = tmp.path() / "work";
    fs::create_directories(work);
    ::setenv("KEL500_ROOT", (root.string() + "/").c_str(), 1);
    const fs::path log = root / "log" / "router.log";
    ChildProcess router({(bin / "router").string(), "--device", "nif", "--address",
                         "127.0.0.1:" + std::to_string(board.port())},
                        work, tmp.path() / "out.txt", tmp.path() / "err.txt");
    EXPECT_TRUE(
        wait_for([&] { return read_file(log).find("INFO: new connection") != std::string::npos; }, 10s))
        << read_file(log) << read_file(tmp.path() / "err.txt");
    board.go_silent();
    EXPECT_EQ(router.wait_exit(10s), std::optional<int>(0));
    auto lines = read_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(read_file(log).find("ERROR: connection timed out"), std::string::npos);
    EXPECT_TRUE(lines.back().ends_with(": INFO: exit")) << lines.back();
    board.stop();
}
