/*
 * Checks the logging calls from outside: which records reach the file and the console at a given
 * threshold, how the log file is opened, kept and switched, which stream the console uses, and
 * what yvtof_last_error remembers. A typical test has a LogCapture direct the file target, logs
 * through yv_log and searches the captured text. Levels run from 1 (DBG) to 4 (ERR), so threshold
 * 5 silences a target. Thresholds and the console stream outlive a single test, so tests that
 * change them directly set them back before they end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "yv_log.h"
#include "yv_log_env.h"
#include "yvtof.h"

namespace {

// A file that cannot be opened gives an empty string, so a search for an expected record then
// fails.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Log, RecordHasStampThreadTagAndMessage) {
    LogCapture log(0);
    yv_log(YV_WRN, "[%s] value=%d\n", "my_func", 42);
    // regex_match has to cover the whole capture, so a second record or stray text fails the test
    // as well.
    const std::regex line(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\[\d+\]\[WRN\] \[my_func\] value=42\n$)");
    EXPECT_TRUE(std::regex_match(log.text(), line)) << log.text();
}

TEST(Log, ThresholdsSelectTargets) {
    // With threshold 2, DBG (1) is dropped, while INF (2) and ERR (4) pass: a record at the
    // threshold itself is written.
    LogCapture log(2);
    yv_log(YV_DBG, "[%s] below\n", "f");
    yv_log(YV_INF, "[%s] at\n", "f");
    yv_log(YV_ERR, "[%s] above\n", "f");
    EXPECT_FALSE(log.contains("below"));
    EXPECT_TRUE(log.has("INF", "at"));
    EXPECT_TRUE(log.has("ERR", "above"));
    // Threshold 5 lies above ERR, so even errors no longer reach the file.
    yv_log_enable(YV_LOG_FILE, 5, nullptr);
    yv_log(YV_ERR, "[%s] silenced\n", "f");
    EXPECT_FALSE(log.contains("silenced"));
}

TEST(Log, EnableRejectsUnknownTarget) {
    LogCapture log(1);
    // The refused call must leave the thresholds alone: the file target keeps the 1 given to
    // LogCapture, the third target stays off at 5.
    EXPECT_EQ(yv_log_enable(3, 0, nullptr), 0);
    EXPECT_EQ(yv_log_threshold(YV_LOG_FILE), 1u);
    EXPECT_EQ(yv_log_threshold(YV_LOG_THIRD), 5u);
}

TEST(Log, FileTargetKeepsSameNameAndSwitchesOnOther) {
    ::unlink("a.log");
    ::unlink("b.log");
    {
        // The capture uses its own file name, so that a.log and b.log hold nothing but this test's
        // records.
        LogCapture quiet(5, "quiet.log");
        ASSERT_EQ(yv_log_enable(YV_LOG_FILE, 0, "a.log"), 1);
        yv_log(YV_INF, "[%s] one\n", "f");
        // Naming the file that is already open succeeds again and must not empty it: "one" and
        // "two" both have to be in a.log afterwards.
        ASSERT_EQ(yv_log_enable(YV_LOG_FILE, 0, "a.log"), 1);
        yv_log(YV_INF, "[%s] two\n", "f");
        ASSERT_EQ(yv_log_enable(YV_LOG_FILE, 0, "b.log"), 1);
        yv_log(YV_INF, "[%s] three\n", "f");
        // NULL keeps the open file.
        ASSERT_EQ(yv_log_enable(YV_LOG_FILE, 0, nullptr), 1);
        yv_log(YV_INF, "[%s] four\n", "f");
    }
    const std::string a = slurp("a.log"), b = slurp("b.log");
    EXPECT_NE(a.find("one"), std::string::npos);
    EXPECT_NE(a.find("two"), std::string::npos);
    // "three" was logged after the switch to b.log and must not reach the old file as well.
    EXPECT_EQ(a.find("three"), std::string::npos);
    EXPECT_NE(b.find("three"), std::string::npos);
    EXPECT_NE(b.find("four"), std::string::npos);
    // Appending: a second session adds to the same file.
    {
        LogCapture quiet(5, "quiet.log");
        ASSERT_EQ(yv_log_enable(YV_LOG_FILE, 0, "a.log"), 1);
        yv_log(YV_INF, "[%s] five\n", "f");
    }
    const std::string a2 = slurp("a.log");
    // "one" comes from the first session; it would be gone if opening truncated the file.
    EXPECT_NE(a2.find("one"), std::string::npos);
    EXPECT_NE(a2.find("five"), std::string::npos);
}

TEST(Log, NullPathWithoutOpenFileOpensYvLog) {
    ::unlink("yv.log");
    // Closes whatever an earlier test left open; otherwise the null path would keep that file
    // instead of opening yv.log.
    yv_log_disable();
    ASSERT_EQ(yv_log_enable(YV_LOG_FILE, 2, nullptr), 1);
    yv_log(YV_INF, "[%s] default file\n", "f");
    yv_log_disable();
    // yv_log_disable also took the console away from later tests, so it is turned on again.
    yv_log_enable(YV_LOG_CONSOLE, 3, nullptr);
    EXPECT_NE(slurp("yv.log").find("default file"), std::string::npos);
    ::unlink("yv.log");
}

TEST(Log, UnopenableFileFailsAndReportsOnStderr) {
    ::mkdir("a_directory.log", 0755);
    // A directory cannot be opened for writing even by root, which makes the failure independent
    // of who runs the test.
    testing::internal::CaptureStderr();
    EXPECT_EQ(yv_log_enable(YV_LOG_FILE, 1, "a_directory.log"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open file a_directory.log for write"), std::string::npos);
    // The threshold is expected to hold the requested 1 although the call returned 0.
    EXPECT_EQ(yv_log_threshold(YV_LOG_FILE), 1u);
    yv_log_disable();
    yv_log_enable(YV_LOG_CONSOLE, 3, nullptr);
    ::rmdir("a_directory.log");
}

TEST(Log, ConsoleGetsRecordsAtOrAboveItsThreshold) {
    LogCapture quiet(5, "quiet.log");
    yv_log_enable(YV_LOG_CONSOLE, 3, nullptr);
    testing::internal::CaptureStdout();
    yv_log(YV_INF, "[%s] not shown\n", "f");
    yv_log(YV_WRN, "[%s] shown\n", "f");
    const std::string out = testing::internal::GetCapturedStdout();
    // "shown" is also part of "not shown", so one check looks for the longer phrase and the other
    // for the complete record.
    EXPECT_EQ(out.find("not shown"), std::string::npos);
    EXPECT_NE(out.find("[WRN] [f] shown"), std::string::npos);
}

// What reached standard output and standard error while one record was logged.
struct ConsoleStreams {
    std::string out, err;
};
ConsoleStreams log_one_record(const char *text) {
    // Google Test allows one capture per stream at a time, so both must be fetched before the next
    // call, even if one is empty.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    yv_log(YV_WRN, "[%s] %s\n", "f", text);
    ConsoleStreams s;
    s.err = testing::internal::GetCapturedStderr();
    s.out = testing::internal::GetCapturedStdout();
    return s;
}

// The console stream is chosen by the library's internal call, the public call or the
// environment read by yvtof_init; a wrong choice changes nothing.
TEST(Log, ConsoleStreamIsChosenByCallOrEnvironment) {
    struct Case {
        const char *what;
        const char *env;    // YVTOF_LOG_CONSOLE at yvtof_init; nullptr: no yvtof_init
        int public_stream;  // yvtof_log_console argument, 0: not called
        int accepted;       // its result
        bool to_stderr;
    };
    const Case cases[] = {
        {"default", nullptr, 0, 1, false},
        {"public stderr", nullptr, YVTOF_LOG_STDERR, 1, true},
        {"public stdout", nullptr, YVTOF_LOG_STDOUT, 1, false},
        {"public unknown keeps stdout", nullptr, 7, 0, false},
        {"env stderr", "stderr", 0, 1, true},
        {"env any case", "StdErr", 0, 1, true},
        {"env stdout", "stdout", 0, 1, false},
        {"env wins over the earlier call", "stdout", YVTOF_LOG_STDERR, 1, false},
        {"env unparsable keeps the call", "tty", YVTOF_LOG_STDERR, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the case from stdout, so that it does not inherit the stream chosen by the one
        // before.
        yv_log_set_console(STDOUT_FILENO);
        if (c.public_stream != 0) {
            EXPECT_EQ(yvtof_log_console(c.public_stream), c.accepted);
        }
        // yvtof_init reads the variables, so they are set before it and removed afterwards, or
        // later cases would see them.
        if (c.env != nullptr) {
            ::setenv("YVTOF_LOG_CONSOLE", c.env, 1);
            ::setenv("YVTOF_LOG_FILE", "none", 1);
            testing::internal::CaptureStderr();  // the note about an unparsable value
            yvtof_init(nullptr);
            const std::string note = testing::internal::GetCapturedStderr();
            // Of the values in the table only "tty" cannot be parsed, so only that case may
            // produce the note.
            EXPECT_EQ(note.find("ignored") != std::string::npos, std::string(c.env) == "tty")
                << note;
            ::unsetenv("YVTOF_LOG_CONSOLE");
            ::unsetenv("YVTOF_LOG_FILE");
        }
        // Sets the console threshold after yvtof_init, so that the WRN record passes whatever the
        // initialisation chose.
        yv_log_enable(YV_LOG_CONSOLE, 3, nullptr);
        const ConsoleStreams s = log_one_record("console record");
        const std::string &hit = c.to_stderr ? s.err : s.out;
        const std::string &miss = c.to_stderr ? s.out : s.err;
        EXPECT_NE(hit.find("[WRN] [f] console record"), std::string::npos) << hit;
        EXPECT_EQ(miss.find("console record"), std::string::npos) << miss;
        if (c.env != nullptr) yvtof_uninit();
    }
    yv_log_set_console(STDOUT_FILENO);
    yv_log_enable(YV_LOG_CONSOLE, 3, nullptr);
}

TEST(Log, ConsoleStreamParsing) {
    EXPECT_EQ(yv_log_env_parse_console("stdout"), STDOUT_FILENO);
    EXPECT_EQ(yv_log_env_parse_console("STDERR"), STDERR_FILENO);
    // The whole word must match, with case ignored: numbers, a short form, a trailing space and a
    // device path all give -1.
    for (const char *bad : {"", "1", "2", "err", "stderr ", "/dev/stderr"})
        EXPECT_EQ(yv_log_env_parse_console(bad), -1) << bad;
    EXPECT_EQ(yv_log_env_parse_console(nullptr), -1);
    EXPECT_EQ(yv_log_set_console(5), 0);
    // Relies on stdout being the stream on entry; the refused 5 must not have replaced it.
    EXPECT_EQ(yv_log_console(), STDOUT_FILENO);
}

TEST(Log, LinesOfTwoThreadsNeverInterleave) {
    LogCapture log(0);
    const std::string a(300, 'a'), b(300, 'b');
    auto writer = [](const std::string &payload) {
        for (int i = 0; i < 500; ++i) yv_log(YV_INF, "[%s] %s\n", "w", payload.c_str());
    };
    std::thread t1(writer, a), t2(writer, b);
    t1.join();
    t2.join();
    std::istringstream lines(log.text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // The stamp, the INF tag and "[w]" contain neither a nor b, so the counts come from the
        // payload alone and a mixed or torn line shows up.
        const auto na = std::count(line.begin(), line.end(), 'a');
        const auto nb = std::count(line.begin(), line.end(), 'b');
        const bool whole_a = na == 300 && nb == 0;
        const bool whole_b = nb == 300 && na == 0;
        EXPECT_TRUE(whole_a || whole_b) << line;
    }
    // Two threads with 500 records each; a lost or split line changes the count.
    EXPECT_EQ(count, 1000);
}

TEST(Log, LongMessagesAreWrittenWhole) {
    LogCapture log(0);
    const std::string big(5000, 'x');
    // The mark behind the 5000 letters shows that the tail and the newline survive too.
    yv_log(YV_INF, "[%s] %s|end\n", "f", big.c_str());
    EXPECT_NE(log.text().find(big + "|end\n"), std::string::npos);
}

// What yvtof_last_error gives after a sequence of records of one thread, at any threshold.
TEST(Log, LastErrorIsTheThreadsFirstErrorSinceItAsked) {
    // All targets are off, so the remembered error cannot depend on a record having been written
    // anywhere.
    yvtof_log_cfg(YVTOF_LOG_NONE, YVTOF_LOG_NONE, YVTOF_LOG_NONE);
    char buf[128];
    struct Case {
        const char *what;
        std::vector<std::pair<unsigned, const char *>> records;
        const char *reason;
    } cases[] = {
        {"none", {}, ""},
        {"below WRN", {{1, "dbg"}, {2, "inf"}}, ""},
        {"the first ERR, not the last",
         {{3, "retrying"}, {4, "no permission (ACCESS)"}, {4, "open failed"}},
         "no permission (ACCESS)"},
        {"the first WRN without ERR", {{3, "slow"}, {3, "slower"}}, "slow"},
        {"ERR after WRN wins", {{3, "slow"}, {4, "gone"}, {3, "later"}}, "gone"},
    };
    for (const Case &c : cases) {
        // Asking with no buffer also forgets, which clears what the previous case left behind.
        yvtof_last_error(nullptr, 0);
        for (const auto &[level, text] : c.records)
            yv_log(level,
                   level == 4   ? "ERR"
                   : level == 3 ? "WRN"
                                : "INF",
                   "[%s]  %s\r\n", "f", text);
        // The call must write the terminator itself, even for an empty reason; without it the x
        // filling would show.
        std::memset(buf, 'x', sizeof buf);
        const int n = yvtof_last_error(buf, int(sizeof buf));
        EXPECT_STREQ(buf, c.reason) << c.what;
        EXPECT_EQ(n, int(std::strlen(c.reason))) << c.what;
        EXPECT_EQ(yvtof_last_error(buf, int(sizeof buf)), 0) << c.what << ": asking forgets";
    }

    // A short buffer gets the start, terminated; the length is the whole text's.
    yv_log(YV_ERR, "[%s] %s\n", "f", "abcdefgh");
    char small[4];
    // Four bytes take "abc" and the terminator, while the result 8 tells the caller how long the
    // full text is.
    EXPECT_EQ(yvtof_last_error(small, int(sizeof small)), 8);
    EXPECT_STREQ(small, "abc");

    // Each thread has its own.
    yv_log(YV_ERR, "[%s] mine\n", "f");
    // The new thread first sees nothing, although this one has already logged "mine"; its own
    // error must not replace that either.
    std::thread other([] {
        char b[32];
        EXPECT_EQ(yvtof_last_error(b, int(sizeof b)), 0);
        yv_log(YV_ERR, "[%s] theirs\n", "f");
        EXPECT_EQ(yvtof_last_error(b, int(sizeof b)), 6);
    });
    other.join();
    EXPECT_EQ(yvtof_last_error(buf, int(sizeof buf)), 4);
    EXPECT_STREQ(buf, "mine");
    yvtof_log_cfg(YVTOF_LOG_WRN, YVTOF_LOG_DBG, YVTOF_LOG_NONE);
}

TEST(Log, TimeOfDayIsLocalSecondsWithMilliseconds) {
    yv_timeval a{}, b{};
    yv_gettimeofday(&a);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    yv_gettimeofday(&b);
    // The clock is cut to whole milliseconds, so the microseconds are a multiple of 1000.
    EXPECT_EQ(a.tv_usec % 1000, 0);
    const int64_t diff_us = (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
    // The lower bound stays under the 20 ms sleep because the cut can take up to a millisecond off
    // the second reading; the upper one leaves time for a busy machine.
    EXPECT_GE(diff_us, 15000);
    EXPECT_LT(diff_us, 2000000);
}

}  // namespace
