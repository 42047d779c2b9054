/*
 * Checks that kel::logging_setup sends spdlog records to a file as one timestamped line each, with
 * the level name spelled out. It must create missing directories, append on a second set-up and
 * refuse an unknown level name.
 */
#include <gtest/gtest.h>

#include <regex>

#include <spdlog/spdlog.h>

#include "kellib/errors.hpp"
#include "kellib/logging.hpp"
#include "test_support.hpp"

TEST(Logging, RecordLinesInEveryLevelAppendedToTheFile) {
    testing_support::TempDir dir;
    auto fn = dir.path() / "deep" / "log" / "router.log";  // the directories do not exist yet
    auto previous = spdlog::default_logger();
    kel::logging_setup("DEBUG", fn.string(), false);
    spdlog::debug("d {}", 1);
    spdlog::info("i");
    spdlog::warn("w");
    spdlog::error("unexpected exception\n{}", kel::failure_lines(kel::ValueError("bad value")));
    spdlog::critical("c");
    kel::logging_setup("INFO", fn.string(), false);  // a second set-up appends, and filters by level
    spdlog::debug("hidden");
    spdlog::info("again");
    // The previous default logger is put back so that later tests do not log into this file.
    spdlog::set_default_logger(previous);

    auto lines = testing_support::read_lines(fn);
    // Seven lines: five records, the failure text on its own line after the ERROR record, and
    // "again". The DEBUG record written after the INFO set-up is filtered out.
    ASSERT_EQ(lines.size(), 7u);
    const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: [A-Z]+: .*)");
    const char* expected[] = {"DEBUG: d 1", "INFO: i", "WARNING: w", "ERROR: unexpected exception", nullptr,
                              "CRITICAL: c", "INFO: again"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        if (!expected[i]) {
            EXPECT_EQ(lines[i], "ValueError: bad value");  // the failure's kind and message follow its record
            continue;
        }
        EXPECT_TRUE(std::regex_match(lines[i], record));
        // substr(28) skips the fixed-width stamp: 10 characters of date, a space, 8 of time, 7 of
        // fraction and ": " make 28.
        EXPECT_EQ(lines[i].substr(28), expected[i]);
    }
}

TEST(Logging, UnknownLevelIsRefused) { EXPECT_THROW(kel::logging_setup("LOUD", std::nullopt, false), kel::ValueError); }
