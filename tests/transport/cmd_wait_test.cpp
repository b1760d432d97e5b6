// Completion record of a control command: a caller frees it as soon as it reads the command
// as finished, while the event thread that reported the completion may still be on its way
// out of the report. The thread sanitizer build sees a free racing the report otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "yvtof_cmd_wait.h"

namespace {

using namespace std::chrono_literals;

// The caller's three ways of learning of the completion, each followed by the free.
TEST(CommandWaitTest, RecordMayBeFreedOnceTheCallerSeesItFinished) {
    enum class Seen { polled, waited, polled_after_wait };
    for (Seen how : {Seen::polled, Seen::waited, Seen::polled_after_wait}) {
        SCOPED_TRACE(static_cast<int>(how));
        for (int round = 0; round < 50; ++round) {
            auto *wait = new yvtof_cmd_wait;
            std::thread reporter([wait] { wait->finish(); });
            switch (how) {
                case Seen::polled:  // a cancelled command's wait
                    while (!wait->finished()) std::this_thread::yield();
                    break;
                case Seen::waited:
                    while (!wait->wait_done(10ms)) {
                    }
                    break;
                case Seen::polled_after_wait:  // the wait ended by a close, then one look
                    wait->wait_done(0ms);
                    while (!wait->finished()) std::this_thread::yield();
                    break;
            }
            delete wait;
            reporter.join();
        }
    }
}

TEST(CommandWaitTest, WaitEndsAtItsLimitWithoutAReport) {
    yvtof_cmd_wait wait;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait.wait_done(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_FALSE(wait.finished());
    wait.finish();
    EXPECT_TRUE(wait.wait_done(0ms));
    EXPECT_TRUE(wait.finished());
}

}  // namespace
