// The parser's messages that come with every frame are rate-limited: a frame buffer that is
// always full (an application that fetches nothing, a camera at full speed) or a link that
// keeps losing data must not write a log record per frame.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "log_capture.h"
#include "stream_fixture.h"

namespace stream_test {
namespace {

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST(StreamLog, DropsOfOneSecondMakeOneRecordAndACount) {
    constexpr uint32_t fs = 32;
    LogCapture log(1);
    auto s = make_stream(1);
    StreamBuilder b(fs);
    for (uint16_t f = 0; f < 50; ++f) b.frame(f);
    feed(s.get(), b.bytes());
    ASSERT_EQ(state_of(s.get()).frames_dropped, 49u);
    EXPECT_EQ(count_of(log.text(), "discard frame: idx = "), 1u);
    EXPECT_EQ(count_of(log.text(), "discard frames: frame buffer is full"), 1u);

    // The next drop after the second writes how many were held back, then its own record.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    StreamBuilder more(fs, 150);
    more.frame(50);
    feed(s.get(), more.bytes());
    EXPECT_EQ(count_of(log.text(), "discard frame: idx = "), 2u);
    EXPECT_TRUE(log.has("DBG", "discard frame: idx = 49"));
    EXPECT_EQ(count_of(log.text(),
                       "[_fr_list_check_capacity] 48 more records like the last one in a second"),
              2u);
}

TEST(StreamLog, NothingIsFormattedWhenNoTargetTakesTheLevel) {
    // With the file at WRN, a full buffer writes nothing at all.
    LogCapture log(3);
    auto s = make_stream(1);
    StreamBuilder b(16);
    for (uint16_t f = 0; f < 5; ++f) b.frame(f);
    feed(s.get(), b.bytes());
    s.reset();
    EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace stream_test
