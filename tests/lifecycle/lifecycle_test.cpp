/*
 * Runs the library's start, logging setup and shutdown for real and judges them by what they leave
 * behind: thresholds, log file text, the colour map, the libusb debug level and directories on
 * disk. All of this is state of the process or the working directory, so tests delete old files
 * before a start, and fixtures shut the library down and clear the environment between tests.
 * Environment variables are set before yvtof_init, which reads them, while yvtof_log_cfg changes
 * the settings afterwards. The directory tests need no start and work on a device record of their
 * own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "log_capture.h"
#include "yv_cmap.h"
#include "yv_log.h"
#include "yvtof.h"
#include "yvtof_ll.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string. Searches for expected text then fail as they
// should, but a check that text is absent proves something only next to one that finds text.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Uses local time, as the name must match the file the library opens for the current day.
std::string day_file_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::snprintf(name, sizeof name, "yvtof_%04d%02d%02d.log", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday);
    return name;
}

// "Mmm dd yyyy hh:mm:ss" (the day padded with a blank), as the compiler writes build stamps.
bool is_build_stamp(const std::string &s) {
    // 'A' stands for a capital, 'a' for a small letter, '9' for a digit, and other characters for
    // themselves. Index 4 is the first digit of the day, the one place where a blank may replace a
    // digit, as in "Jan  5 2020 01:02:03".
    const std::string shape = "Aaa 99 9999 99:99:99";
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = shape[i] == 'A'   ? (c >= 'A' && c <= 'Z')
                        : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
                        : shape[i] == '9' ? ((c >= '0' && c <= '9') || (i == 4 && c == ' '))
                                          : c == shape[i];
        if (!ok) return false;
    }
    return true;
}

bool is_dir(const std::string &path) {
    return fs::is_directory(path);
}

class Lifecycle : public ::testing::Test {
  protected:
    // Runs even when an ASSERT ends a test early, so no open log or colour map reaches the next
    // test. After tests that shut down themselves this is a second yvtof_uninit in a row, which
    // must do no harm.
    void TearDown() override { yvtof_uninit(); }
};

TEST_F(Lifecycle, InitWithoutNameAppendsToTheDayFile) {
    std::string day = day_file_name();
    ::unlink(day.c_str());
    yvtof_init(nullptr);
    yvtof_uninit();
    yvtof_init(nullptr);
    yvtof_uninit();
    // Around midnight the second init may have opened the next day's file.
    if (day != day_file_name()) GTEST_SKIP() << "the date changed during the test";

    const std::string text = slurp(day);
    const std::string head = "[INF] [yvtof_init]  --- YVTOF v2.100(compile at ";
    const std::string tail = ") log start -----\n";
    int banners = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        // The stamp is exactly 20 characters long, so the tail must start 20 characters after the
        // head.
        const std::string stamp = text.substr(at + head.size(), 20);
        EXPECT_TRUE(is_build_stamp(stamp)) << stamp;
        EXPECT_EQ(text.compare(at + head.size() + 20, tail.size(), tail), 0);
        ++banners;
    }
    // Two banners in one file show that the second start appended; truncating would have left one.
    EXPECT_EQ(banners, 2) << text;
    EXPECT_EQ(count_of(text, "[DBG] [yvtof_uninit] ----- AL log END ----\n\n"), 2) << text;
    EXPECT_LT(text.find("log start"), text.find("AL log END"));
}

TEST_F(Lifecycle, InitSetsThresholdsAndUninitSilencesEverything) {
    ::unlink("named.log");
    yvtof_init("named.log");
    // Levels run from 0 (TRC) to 5 (none), and a message passes when its level is at least the
    // threshold. With the file at 1, DBG (1) is written and TRC (0) is dropped.
    EXPECT_EQ(yv_log_threshold(YV_LOG_CONSOLE), 3u);
    EXPECT_EQ(yv_log_threshold(YV_LOG_FILE), 1u);
    yv_log(YV_DBG, "[%s] debug reaches the file\n", "t");
    yv_log(YV_TRC, "[%s] trace does not\n", "t");
    yvtof_uninit();
    for (unsigned target : {YV_LOG_CONSOLE, YV_LOG_FILE, YV_LOG_THIRD}) {
        // 5 lies above ERR (4), so not even errors get through after shutdown.
        EXPECT_EQ(yv_log_threshold(target), 5u) << target;
    }
    yv_log(YV_ERR, "[%s] after uninit\n", "t");

    const std::string text = slurp("named.log");
    EXPECT_NE(text.find("log start"), std::string::npos);
    EXPECT_NE(text.find("debug reaches the file"), std::string::npos);
    EXPECT_EQ(text.find("trace does not"), std::string::npos);
    EXPECT_EQ(text.find("after uninit"), std::string::npos);
}

TEST_F(Lifecycle, InitBuildsTheColourMapAndUninitReleasesIt) {
    yvtof_init("named.log");
    EXPECT_EQ(g_yv_cmap.color_num, 30000);
    ASSERT_NE(g_yv_cmap.rgb_map, nullptr);
    EXPECT_EQ(g_yv_cmap.rgb_map[0], 0x7F0000u);
    // 29999 is color_num - 1, the last entry of the table.
    EXPECT_EQ(g_yv_cmap.rgb_map[29999], 0x0000BFu);
    // A second init rebuilds the map instead of piling up tables.
    yvtof_init("named.log");
    ASSERT_NE(g_yv_cmap.rgb_map, nullptr);
    EXPECT_EQ(g_yv_cmap.range_min, 0);
    EXPECT_EQ(g_yv_cmap.range_max, 256);
    yvtof_uninit();
    EXPECT_EQ(g_yv_cmap.rgb_map, nullptr);
}

TEST_F(Lifecycle, LogCfgMapsTheUsbLevel) {
    // The two scales run in opposite directions: here a low number means more output, in libusb a
    // high one. From 1 to 5 the result is 5 - usb_level, so 2 gives 3; 0 is held at libusb's top
    // level 4, and values outside the range, negative ones included, switch output off.
    const std::pair<int, int> cases[] = {{0, 4}, {1, 4}, {2, 3}, {3, 2},  {4, 1},
                                         {5, 0}, {6, 0}, {7, 0}, {-1, 0}, {INT_MAX, 0}};
    yvtof_init("named.log");
    for (const auto &[usb_level, libusb_level] : cases) {
        // 99 is not a result in the table, so an expected 0 must come from the call and cannot be
        // left over from the previous round.
        yvtof_ll_set_debug(99);
        yvtof_log_cfg(3, 1, usb_level);
        EXPECT_EQ(yvtof_ll_get_debug(), libusb_level) << "usb_level " << usb_level;
    }
}

TEST_F(Lifecycle, LogCfgSetsThresholdsAndKeepsTheOpenFile) {
    ::unlink("kept.log");
    ::unlink("yv.log");
    yvtof_init("kept.log");
    yvtof_log_cfg(4, 0, 5);
    EXPECT_EQ(yv_log_threshold(YV_LOG_CONSOLE), 4u);
    EXPECT_EQ(yv_log_threshold(YV_LOG_FILE), 0u);
    yv_log(YV_TRC, "[%s] trace now reaches the file\n", "t");
    // The log is read while still open, so the message must have reached the file by the time
    // yv_log returns.
    EXPECT_NE(slurp("kept.log").find("trace now reaches the file"), std::string::npos);
    EXPECT_FALSE(fs::exists("yv.log"));
}

TEST_F(Lifecycle, LogCfgWithoutOpenFileOpensYvLog) {
    ::unlink("yv.log");
    // The fixture does not start the library, but an open file would be kept and yv.log would not
    // appear.
    yvtof_uninit();  // no file open
    // Console at 5 is silent; file at 2 lets INF (2) through and stops DBG (1).
    yvtof_log_cfg(5, 2, 0);
    yv_log(YV_INF, "[%s] into yv.log\n", "t");
    yv_log(YV_DBG, "[%s] below the threshold\n", "t");
    const std::string text = slurp("yv.log");
    EXPECT_NE(text.find("into yv.log"), std::string::npos);
    EXPECT_EQ(text.find("below the threshold"), std::string::npos);
    yvtof_uninit();
    ::unlink("yv.log");
}

TEST(ErrorName, NamesEveryCodeAndNothingElse) {
    // The known codes have gaps, such as -9 and -6, and each neighbour is tried so that a lookup
    // shifted by one shows. The two int limits catch a code used as an index without a range
    // check.
    const std::pair<int, const char *> cases[] = {
        {-10, "YVTOF_ERR_CAP_UNKNOWN"},
        {-8, "YVTOF_ERR_CAP_ERROR"},
        {-7, "YVTOF_ERR_CAP_STALL"},
        {-5, "YVTOF_ERR_CAP_TIMEOUT"},
        {0, "OK"},
        {3, "YVTOF_ERR_CAP_FRAME_DISCARD"},
        {-11, "**UNKNOWN**"},
        {-9, "**UNKNOWN**"},
        {-6, "**UNKNOWN**"},
        {-4, "**UNKNOWN**"},
        {-3, "**UNKNOWN**"},
        {-2, "**UNKNOWN**"},
        {-1, "**UNKNOWN**"},
        {1, "**UNKNOWN**"},
        {2, "**UNKNOWN**"},
        {4, "**UNKNOWN**"},
        {INT_MIN, "**UNKNOWN**"},
        {INT_MAX, "**UNKNOWN**"},
    };
    for (const auto &[code, name] : cases) {
        const char *got = yvtof_error_name(code);
        // Unknown codes get a text too, so callers can print the result without a null check.
        ASSERT_NE(got, nullptr) << code;
        EXPECT_STREQ(got, name) << code;
    }
}

// ---- configuration directory ----

class PathCfg : public ::testing::Test {
  protected:
    void SetUp() override {
        // Filling the buffer with non-zero bytes means a copy without its terminator shows up as
        // trailing junk in the string comparisons.
        std::memset(buf_, 0x5A, sizeof buf_);
        buf_[0] = '\0';
        dev_.cfg_path = buf_;
    }
    // Starts from a clean tree under root.
    static void fresh(const std::string &root) { fs::remove_all(root); }

    // Room for 255 characters and the terminator; the length tests below depend on this size.
    char buf_[256];
    yvtof_dev_t dev_{};
};

TEST_F(PathCfg, CreatesEveryLevelAndKeepsTheTextAsGiven) {
    fresh("pw");
    LogCapture log(0);
    EXPECT_EQ(yvtof_path_cfg(&dev_, "pw/b/c/"), 0);
    EXPECT_TRUE(is_dir("pw"));
    EXPECT_TRUE(is_dir("pw/b"));
    EXPECT_TRUE(is_dir("pw/b/c"));
    EXPECT_STREQ(dev_.cfg_path, "pw/b/c/");
    EXPECT_TRUE(log.has("INF", "[yvtof_path_cfg] CFG_PATH:pw/b/c/"));
    // The busy mark must be clear again once the call has returned.
    EXPECT_EQ(dev_.api_busy, 0);

    // Again: everything exists, nothing changes.
    const auto before = fs::last_write_time("pw/b");
    EXPECT_EQ(yvtof_path_cfg(&dev_, "pw/b/c/"), 0);
    // A directory's write time moves when an entry is added or removed, so an unchanged time
    // speaks for "c" having been left in place.
    EXPECT_EQ(fs::last_write_time("pw/b"), before);
    EXPECT_TRUE(fs::is_empty("pw/b/c"));
}

TEST_F(PathCfg, AcceptsBackslashSeparators) {
    fresh("pb");
    EXPECT_EQ(yvtof_path_cfg(&dev_, "pb\\x\\y"), 0);
    EXPECT_TRUE(is_dir("pb"));
    EXPECT_TRUE(is_dir("pb/x"));
    EXPECT_TRUE(is_dir("pb/x/y"));
    // The separators are translated for creating the directories, while the record keeps the
    // caller's backslashes.
    EXPECT_STREQ(dev_.cfg_path, "pb\\x\\y");
    // A trailing backslash is dropped for the walk only.
    EXPECT_EQ(yvtof_path_cfg(&dev_, "pb\\z\\"), 0);
    EXPECT_TRUE(is_dir("pb/z"));
    EXPECT_STREQ(dev_.cfg_path, "pb\\z\\");
}

TEST_F(PathCfg, ExistingDirectoriesSucceed) {
    const std::string absolute = fs::current_path().string();
    for (const std::string &path :
         {std::string("."), std::string("./"), absolute, absolute + "/", std::string("/")}) {
        // "/" is the edge case: dropping its trailing separator would leave an empty name, yet the
        // root has to count as existing.
        EXPECT_EQ(yvtof_path_cfg(&dev_, path.c_str()), 0) << path;
        EXPECT_EQ(std::string(dev_.cfg_path), path);
    }
}

TEST_F(PathCfg, LongestPathThatFitsIsCreated) {
    fresh("pf");
    // 3 + 252 = 255 characters, which with the terminator fill the buffer exactly. The long name
    // also stays within the usual limit of 255 bytes for one path component.
    const std::string path = "pf/" + std::string(252, 'd');  // 255 characters
    ASSERT_EQ(path.size(), 255u);
    EXPECT_EQ(yvtof_path_cfg(&dev_, path.c_str()), 0);
    EXPECT_TRUE(is_dir(path));
    EXPECT_EQ(std::string(dev_.cfg_path), path);
}

TEST_F(PathCfg, TooLongPathIsCutInTheRecordAndNotCreated) {
    fresh("pl");
    const std::string path = "pl/" + std::string(297, 'x');  // 300 characters
    EXPECT_EQ(yvtof_path_cfg(&dev_, path.c_str()), -1);
    // The record changes although the call fails: it holds the first 255 characters.
    EXPECT_EQ(std::string(dev_.cfg_path), path.substr(0, 255));
    // "pl" itself would be easy to create, so its absence shows that the length is refused before
    // the first directory is made.
    EXPECT_FALSE(fs::exists("pl"));

    // The first length that does not fit, since 256 characters need 257 bytes. An off-by-one in
    // the limit would show here but not with 300.
    const std::string exactly256 = "pl/" + std::string(253, 'x');
    EXPECT_EQ(yvtof_path_cfg(&dev_, exactly256.c_str()), -1);
    EXPECT_EQ(std::string(dev_.cfg_path), exactly256.substr(0, 255));
    EXPECT_FALSE(fs::exists("pl"));
}

TEST_F(PathCfg, MissingBufferOrDeviceIsRefused) {
    fresh("pn");
    LogCapture log(0);
    dev_.cfg_path = nullptr;
    EXPECT_EQ(yvtof_path_cfg(&dev_, "pn/a"), -1);
    EXPECT_EQ(yvtof_path_cfg(nullptr, "pn/a"), -1);
    EXPECT_FALSE(fs::exists("pn"));
    EXPECT_TRUE(log.has("ERR", "[yvtof_path_cfg]"));
}

TEST_F(PathCfg, EmptyOrMissingPathCreatesNothing) {
    std::strcpy(buf_, "previous/");
    EXPECT_EQ(yvtof_path_cfg(&dev_, ""), -1);
    EXPECT_EQ(yvtof_path_cfg(&dev_, nullptr), -1);
    // Unlike a path that is too long, an empty or null one leaves the earlier record untouched.
    EXPECT_STREQ(dev_.cfg_path, "previous/");
}

TEST_F(PathCfg, FileInTheWayFails) {
    fresh("pfile");
    fs::create_directory("pfile");
    std::ofstream("pfile/plain").put('x');
    EXPECT_EQ(yvtof_path_cfg(&dev_, "pfile/plain"), -1);      // exists, but not a directory
    EXPECT_EQ(yvtof_path_cfg(&dev_, "pfile/plain/sub"), -1);  // parent cannot be created
    EXPECT_TRUE(fs::is_regular_file("pfile/plain"));
}

}  // namespace

// Log settings from the environment, read by yvtof_init.
class LogEnv : public ::testing::Test {
  protected:
    // Variables set in the shell that runs the tests would otherwise change the results.
    void SetUp() override { clear(); }
    void TearDown() override {
        yvtof_uninit();
        clear();
        // The debug level is set to odd values such as 99 by these tests, so it is put back to 0
        // for whatever runs next.
        yvtof_ll_set_debug(0);
    }
    static void clear() {
        for (const char *name : {"YVTOF_LOG_LEVEL", "YVTOF_LOG_FILE", "YVTOF_LIBUSB_DEBUG"})
            ::unsetenv(name);
    }
};

TEST_F(LogEnv, LevelSetsTheConsoleThreshold) {
    // "10" checks that the whole text is read: taking just its first character would give level 1.
    // "debug" is a name on libusb's scale but not on this one.
    const std::pair<const char *, unsigned> cases[] = {
        // names, in any case
        {"trc", 0},
        {"dbg", 1},
        {"INF", 2},
        {"Wrn", 3},
        {"err", 4},
        {"none", 5},
        // numbers
        {"0", 0},
        {"2", 2},
        {"4", 4},
        {"5", 5},
        // empty or bad: the default WRN
        {"", 3},
        {"7", 3},
        {"debug", 3},
        {"-1", 3},
        {"10", 3},
    };
    for (const auto &[text, level] : cases) {
        ::setenv("YVTOF_LOG_LEVEL", text, 1);
        yvtof_init("env.log");
        // Read before yvtof_uninit, which raises both thresholds to 5.
        EXPECT_EQ(yv_log_threshold(YV_LOG_CONSOLE), level) << "YVTOF_LOG_LEVEL=" << text;
        EXPECT_EQ(yv_log_threshold(YV_LOG_FILE), 1u) << "YVTOF_LOG_LEVEL=" << text;
        yvtof_uninit();
    }
}

TEST_F(LogEnv, FileNameWinsOverTheProgramsName) {
    ::unlink("from_env.log");
    ::unlink("from_program.log");
    ::setenv("YVTOF_LOG_FILE", "from_env.log", 1);
    yvtof_init("from_program.log");
    yv_log(YV_DBG, "[%s] into the named file\n", "t");
    yvtof_uninit();
    EXPECT_NE(slurp("from_env.log").find("into the named file"), std::string::npos);
    // The program's own file must not even be created empty.
    EXPECT_FALSE(fs::exists("from_program.log"));
}

TEST_F(LogEnv, FileNoneWritesNoFileEvenAfterLogCfg) {
    const std::string day = day_file_name();
    // A file left open by an earlier start is closed too.
    yvtof_init("earlier.log");
    ::unlink("earlier.log");
    ::unlink(day.c_str());
    ::unlink("yv.log");
    ::setenv("YVTOF_LOG_FILE", "none", 1);
    // Without a name this start would normally open the day's file, so "none" has to win over that
    // default too.
    yvtof_init(nullptr);
    yv_log(YV_ERR, "[%s] console only\n", "t");
    // With no file open this call would otherwise open yv.log, so the choice of "none" must
    // outlast yvtof_init.
    yvtof_log_cfg(5, 0, 5);  // thresholds change, still no file
    EXPECT_EQ(yv_log_threshold(YV_LOG_CONSOLE), 5u);
    yv_log(YV_ERR, "[%s] still no file\n", "t");
    yvtof_uninit();
    EXPECT_FALSE(fs::exists(day));
    EXPECT_FALSE(fs::exists("yv.log"));
    EXPECT_FALSE(fs::exists("earlier.log"));
    // After the variable is gone the next start writes its file as before.
    ::unsetenv("YVTOF_LOG_FILE");
    yvtof_init("after.log");
    yv_log(YV_DBG, "[%s] file again\n", "t");
    yvtof_uninit();
    EXPECT_NE(slurp("after.log").find("file again"), std::string::npos);
}

TEST_F(LogEnv, LibusbDebugSetsTheLevelInLibusbsScale) {
    const std::pair<const char *, int> cases[] = {
        // numbers and names of libusb's scale
        {"0", 0},
        {"1", 1},
        {"3", 3},
        {"4", 4},
        {"none", 0},
        {"ERROR", 1},
        {"warning", 2},
        {"info", 3},
        {"debug", 4},
        // bad or empty: the level stays as it was
        {"5", 99},
        {"loud", 99},
        {"", 99},
    };
    for (const auto &[text, level] : cases) {
        // 99 tells a level left alone from one set to 0, which "0" and "none" ask for.
        yvtof_ll_set_debug(99);
        ::setenv("YVTOF_LIBUSB_DEBUG", text, 1);
        yvtof_init("env.log");
        EXPECT_EQ(yvtof_ll_get_debug(), level) << "YVTOF_LIBUSB_DEBUG=" << text;
        yvtof_uninit();
    }
}

TEST_F(LogEnv, LogCfgOverridesTheEnvironment) {
    ::setenv("YVTOF_LOG_LEVEL", "trc", 1);
    ::setenv("YVTOF_LIBUSB_DEBUG", "4", 1);
    yvtof_init("env.log");
    // These checks show that the environment took effect first, so the later values really are
    // overrides.
    ASSERT_EQ(yv_log_threshold(YV_LOG_CONSOLE), 0u);
    ASSERT_EQ(yvtof_ll_get_debug(), 4);
    yvtof_log_cfg(4, 2, 4);
    EXPECT_EQ(yv_log_threshold(YV_LOG_CONSOLE), 4u);
    EXPECT_EQ(yv_log_threshold(YV_LOG_FILE), 2u);
    // The same number means different things: 4 in the variable is libusb's own level 4, while
    // usb_level 4 is converted to 1.
    EXPECT_EQ(yvtof_ll_get_debug(), 1);
}
