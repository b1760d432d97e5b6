// Header verification, header search across feeds, frame assembly and resynchronisation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "stream_fixture.h"

using namespace stream_test;

namespace {

// Joins the parts so that one feed call can carry junk and headers together, which keeps a feed
// boundary from falling between them and changing the path under test.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Turns a bare 36-byte header into a vector, so that it can be joined with junk or damaged before
// it is fed.
std::vector<uint8_t> to_vec(const std::array<uint8_t, 36> &a) {
    return std::vector<uint8_t>(a.begin(), a.end());
}

}  // namespace

// Takes a header that is zero apart from its sync bytes, pins the checksum of its first 34 bytes,
// then varies only the two stored checksum bytes. Since those lie outside the summed range, the
// same buffer serves each case.
TEST(StreamHeader, ChecksumOfSyncAndZerosDecidesValidity) {
    std::vector<uint8_t> hdr(36, 0);
    hdr[0] = 0xFB;
    hdr[1] = 0x98;
    EXPECT_EQ(yv_stream_cksum(hdr.data(), 34), 0x2394);

    struct Case {
        uint8_t b34, b35;
        bool valid;
    };
    // The checksum 0x2394 is stored low byte first, so 0x94 then 0x23 is the one valid pair. The
    // others are off by one in either byte, swapped, or zero; the swapped pair would pass if the
    // parser read the bytes in the wrong order.
    const Case cases[] = {
        {0x94, 0x23, true},  {0x95, 0x23, false}, {0x94, 0x24, false},
        {0x23, 0x94, false}, {0x00, 0x00, false},
    };
    // Five junk bytes come before the header so that the discard count tells the outcomes apart: 5
    // once a header is found behind them, still 0 when the header is refused and no other follows.
    const std::vector<uint8_t> lead(5, 0x11);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.b34) << " " << int(c.b35));
        LogCapture log(0);
        auto s = make_stream();
        hdr[34] = c.b34;
        hdr[35] = c.b35;
        feed(s.get(), concat({lead, hdr}));
        EXPECT_EQ(log.has("TRC", "stream hdr found: idx = 0 (dlen=0,fridx=0)"), c.valid);
        EXPECT_EQ(state_of(s.get()).bytes_discarded, c.valid ? 5u : 0u);
        EXPECT_EQ(log.has("DBG", "discard frame: stream hdr verify failed"), !c.valid);
    }
}

// Tests each limit with the largest accepted value and the one just above it while the other
// fields stay valid, so a refusal can only come from the field named. The last two cases show that
// a frame size of 0 is refused only when a payload comes with it.
TEST(StreamHeader, FieldLimits) {
    struct Case {
        const char *name;
        uint32_t len, frame_size;
        uint16_t fmt;
        bool valid;
    };
    const Case cases[] = {
        {"largest len", 0xFFFFF, 16, 0, true},
        {"len too large", 0x100000, 16, 0, false},
        {"largest frame_size", 16, 0x7FFFFFF, 0, true},
        {"frame_size too large", 16, 0x8000000, 0, false},
        {"largest format", 16, 16, 1023, true},
        {"format too large", 16, 16, 1024, false},
        {"empty header", 0, 0, 0, true},
        {"payload without frame size", 16, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(0);
        auto s = make_stream();
        Header h;
        h.idx = 7;
        h.len = c.len;
        h.frame_size = c.frame_size;
        h.frame_fmt = c.fmt;
        // With the start flag set, a header cannot be turned away for continuing a frame that was
        // never begun.
        h.flags = YV_STREAM_FLAG_FRAME_START;
        // Only the header is fed: a valid one is found, its payload is still awaited.
        feed(s.get(), concat({std::vector<uint8_t>(3, 0x22), to_vec(header_bytes(h))}));
        EXPECT_EQ(log.has("TRC", "stream hdr found: idx = 7"), c.valid);
        EXPECT_EQ(state_of(s.get()).bytes_discarded, c.valid ? 3u : 0u);
    }
}

// The two frames make 200 bytes, so the cut moves from 1 to 199 and neither feed is empty. It
// passes through both headers, both payloads and the borders between them, and must never cost a
// byte or a frame.
TEST(StreamHeader, SplitAcrossTwoFeedsAtEveryPosition) {
    constexpr uint32_t fs = 64;
    const auto bytes = StreamBuilder(fs).frame(5).frame(6).bytes();
    // Offset of the second header, 36 + 64 = 100, just behind the first frame's header and
    // payload.
    const size_t second_hdr = 36 + fs;
    for (size_t split = 1; split < bytes.size(); ++split) {
        SCOPED_TRACE(testing::Message() << "split at " << split);
        LogCapture log(0);
        auto s = make_stream();
        ASSERT_EQ(yv_stream_feed_input(s.get(), bytes.data(), static_cast<int32_t>(split)), 1);
        ASSERT_EQ(yv_stream_feed_input(s.get(), bytes.data() + split,
                                       static_cast<int32_t>(bytes.size() - split)),
                  1);
        EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), (std::vector<uint16_t>{5, 6}));
        const auto st = state_of(s.get());
        EXPECT_EQ(st.frames_discarded, 0u);
        EXPECT_EQ(st.bytes_discarded, 0u);
        // At these two cuts, 1 and 101, the first feed ends after exactly one header byte, the
        // least that can be kept for the next feed. At 101 a whole frame has gone before it, so
        // waiting for a header is tested both at the start and in mid-stream.
        if (split == 1 || split == second_hdr + 1) {
            EXPECT_TRUE(log.has("TRC", "partial stream hdr found: 1 bytes, need more bytes."));
        }
    }
}

TEST(StreamHeader, PartialHeaderThatTurnsOutBrokenIsRescanned) {
    // The first feed ends in what looks like a header start; the next feed does not complete
    // it but holds a real header of its own at its beginning.
    constexpr uint32_t fs = 32;
    const auto good = StreamBuilder(fs).frame(9).bytes();
    // The lone 0xFB is refuted by the very next byte, which is 0xFB again and not 0x98. The
    // four-byte tail has a correct sync pair, so it would need 32 bytes of the next feed to make
    // up a header. Those bytes hold most of the real header and must be searched again, or frame 9
    // is lost.
    for (const std::vector<uint8_t> &tail :
         {std::vector<uint8_t>{0xFB}, std::vector<uint8_t>{0xFB, 0x98, 0x00, 0x01}}) {
        SCOPED_TRACE(tail.size());
        auto s = make_stream();
        feed(s.get(), tail);
        feed(s.get(), good);
        EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), (std::vector<uint16_t>{9}));
        // Only the false start counts as discarded; bytes of the second feed that were looked at
        // along with it must not be counted.
        EXPECT_EQ(state_of(s.get()).bytes_discarded, tail.size());
    }
}

// A chunk may hold several whole frames under one header that gives the index of the first. The
// parser has to number the rest itself and work out which index should come next.
TEST(StreamFrames, SeveralFramesInOneChunk) {
    constexpr uint32_t fs = 40;
    struct Case {
        uint16_t first;
        uint32_t count;
        uint16_t next;
        const char *missing;  // expected message, or nullptr
    };
    // In the expected message prev is the index that was due, not the last one seen: frames 10, 11
    // and 12 make 13 due, so 14 is reported as a jump from 13. In the third case the indices run
    // 65534, 65535, 0, and 1 follows without a gap because they wrap at 16 bits.
    const Case cases[] = {
        {10, 3, 13, nullptr},
        {10, 3, 14, "missing frame: jumpping frame idx (prev=13, cur=14)"},
        {65534, 3, 1, nullptr},
        {10, 1, 11, nullptr},
        {10, 1, 20, "missing frame: jumpping frame idx (prev=11, cur=20)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " x" << c.count << " then " << c.next);
        LogCapture log(0);
        auto s = make_stream();
        feed(s.get(),
             StreamBuilder(fs).frames_in_one_chunk(c.first, c.count).frame(c.next).bytes());
        std::vector<uint16_t> want;
        for (uint32_t k = 0; k < c.count; ++k) want.push_back(static_cast<uint16_t>(c.first + k));
        want.push_back(c.next);
        EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), want);
        // A jump in the frame index is only logged. Frames that were never seen do not add to the
        // discard count.
        EXPECT_EQ(state_of(s.get()).frames_discarded, 0u);
        EXPECT_EQ(log.has("DBG", "missing frame"), c.missing != nullptr);
        if (c.missing) {
            EXPECT_TRUE(log.has("DBG", c.missing));
        }
    }
}

// Each chunk is 136 bytes and the stream 816. Pieces of 136 match the chunks, 7 and 1 cut through
// headers and payloads, and 1000 is more than the whole stream, so it must act like the uncut feed
// of piece 0.
TEST(StreamFrames, FrameOverThreeChunksInAnyPieces) {
    constexpr uint32_t fs = 300;
    const auto bytes = StreamBuilder(fs).frame(42, 100).frame(43, 100).bytes();
    for (size_t piece : {size_t(0), size_t(136), size_t(7), size_t(1), size_t(1000)}) {
        SCOPED_TRACE(piece);
        auto s = make_stream();
        feed(s.get(), bytes, piece);
        // The counters are read before the fetch, because fetching takes the frames out and would
        // lower frames_buffered.
        const auto st = state_of(s.get());
        EXPECT_EQ(st.frames_done, 2u);
        EXPECT_EQ(st.frames_listed, 2u);
        EXPECT_EQ(st.frames_buffered, 2u);
        EXPECT_EQ(st.frames_discarded, 0u);
        EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), (std::vector<uint16_t>{42, 43}));
    }
}

// Gives the header fields distinct values, so that a mix-up between two of them shows in the frame
// info. The temperatures are not set here; 20 and 23 are the values the fixture puts into its
// headers.
TEST(StreamFrames, FrameInfoComesFromTheHeader) {
    constexpr uint32_t fs = 16;
    Header h;
    h.len = fs;
    h.frame_size = fs;
    h.frame_idx = 321;
    h.frame_fmt = 7;
    h.width = 4;
    h.height = 2;
    h.flags = YV_STREAM_FLAG_FRAME_START;
    const auto data = pattern_frame(321, fs);
    auto s = make_stream();
    feed(s.get(), StreamBuilder(fs).chunk(h, data.data(), fs).bytes());
    const auto frames = fetch_all(s.get(), fs);
    ASSERT_EQ(frames.size(), 1u);
    const yv_stream_finfo_t &fi = frames[0].finfo;
    EXPECT_EQ(fi.frame_size, fs);
    EXPECT_EQ(fi.frame_idx, 321);
    EXPECT_EQ(fi.frame_fmt, 7);
    EXPECT_EQ(fi.width, 4);
    EXPECT_EQ(fi.height, 2);
    EXPECT_EQ(fi.temps[0], 20);
    EXPECT_EQ(fi.temps[3], 23);
    EXPECT_EQ(frames[0].data, data);
}

// Frame B of A, B, C (three chunks each) has one damaged header: B is lost, A and C arrive,
// and B's bytes (its payload and the damaged header) are counted as discarded.
TEST(StreamResync, BadChecksumInsideGoodData) {
    constexpr uint32_t fs = 300;
    struct Case {
        int bad_chunk;          // chunk of B with the bad header
        const char *whole_msg;  // message when the stream comes in one piece
    };
    // With the start chunk damaged, frame 2 is never begun, and its second chunk is refused
    // because frame 1 was the last one known. With a later chunk damaged, frame 2 is already
    // partly filled and is given up when the parser finds the next good header.
    const Case cases[] = {
        {0, "discard frame: frame idx not consist (prev=1, cur=2)"},
        // The bytes of the bad header had to be skipped: whatever follows, the half-built frame
        // cannot be trusted.
        {1, "discard frame: stream resynchronised, prev not complete"},
        {2, "discard frame: stream resynchronised, prev not complete"},
    };
    for (const Case &c : cases) {
        for (size_t piece : {size_t(0), size_t(136), size_t(1000), size_t(13)}) {
            SCOPED_TRACE(testing::Message() << "bad chunk " << c.bad_chunk << ", piece " << piece);
            StreamBuilder b(fs);
            b.frame(1, 100);
            const auto payload = pattern_frame(2, fs);
            for (int k = 0; k < 3; ++k) {
                Header h;
                h.len = 100;
                h.frame_size = fs;
                h.frame_idx = 2;
                h.flags = k == 0 ? YV_STREAM_FLAG_FRAME_START : 0;
                // The fault applies to the next chunk added, so it has to be set before the chunk
                // call.
                if (k == c.bad_chunk) b.bad_checksum();
                b.chunk(h, payload.data() + 100 * k, 100);
            }
            b.frame(3, 100);
            LogCapture log(0);
            auto s = make_stream();
            feed(s.get(), b.bytes(), piece);
            EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), (std::vector<uint16_t>{1, 3}));
            const auto st = state_of(s.get());
            EXPECT_EQ(st.frames_done, 2u);
            // The sum is the same whichever chunk is hit. With chunk 1 damaged, 100 bytes were
            // already filled, 36 + 100 are skipped as junk and the last 100 are ignored, which
            // gives 336. The headers of the good chunks are not counted.
            EXPECT_EQ(st.bytes_discarded, 36u + fs);
            EXPECT_EQ(st.frames_discarded, 1u);
            // How the stream is cut can change which check gives up the frame first, so the reason
            // is compared only for the uncut feed. The frames and counters above must agree for
            // all cuts.
            if (piece == 0) {
                EXPECT_TRUE(log.has("DBG", c.whole_msg));
            }
        }
    }
}

// Here the headers themselves are intact and only their running index has a gap, as when a chunk
// went missing. The gap matters only while a frame is being filled, since its bytes can then no
// longer be known to be complete.
TEST(StreamResync, SkippedHeaderIndex) {
    constexpr uint32_t fs = 300;
    struct Case {
        int skip_before;  // chunk of frame 2 whose header index jumps by one
        std::vector<uint16_t> frames;
        uint32_t discarded;
        uint32_t bytes_discarded;
    };
    // A lost frame 2 costs its 300 payload bytes: for a gap before chunk 1, the 100 already filled
    // and two ignored payloads of 100; before chunk 2, 200 filled and 100 ignored. No header bytes
    // are added, because each header was valid.
    const Case cases[] = {
        {0, {1, 2, 3}, 0, 0},  // a frame start does not need the previous index
        {1, {1, 3}, 1, fs},
        {2, {1, 3}, 1, fs},
    };
    for (const Case &c : cases) {
        for (size_t piece : {size_t(0), size_t(136), size_t(50)}) {
            SCOPED_TRACE(testing::Message() << "skip " << c.skip_before << ", piece " << piece);
            StreamBuilder b(fs, 500);
            b.frame(1, 100);
            const auto payload = pattern_frame(2, fs);
            for (int k = 0; k < 3; ++k) {
                Header h;
                h.len = 100;
                h.frame_size = fs;
                h.frame_idx = 2;
                h.flags = k == 0 ? YV_STREAM_FLAG_FRAME_START : 0;
                if (k == c.skip_before) b.skip_index();
                b.chunk(h, payload.data() + 100 * k, 100);
            }
            b.frame(3, 100);
            LogCapture log(0);
            auto s = make_stream();
            feed(s.get(), b.bytes(), piece);
            EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), c.frames);
            const auto st = state_of(s.get());
            EXPECT_EQ(st.frames_discarded, c.discarded);
            EXPECT_EQ(st.bytes_discarded, c.bytes_discarded);
            // Frame 1 uses indices 500 to 502 and the first chunk of frame 2 has 503. The skip
            // passes over 504, so the next header shows 505.
            if (c.skip_before == 1) {
                EXPECT_TRUE(log.has("DBG", "stream hdr idx not correct (prev=503, cur=505)"));
            }
        }
    }
}

// Puts junk of several kinds, each chosen to mislead the search for the sync bytes 0xFB 0x98,
// between two frames or into the middle of one, and checks that exactly the junk is skipped.
TEST(StreamResync, GarbageIsSkippedAndCounted) {
    constexpr uint32_t fs = 300;
    std::vector<uint8_t> fake_hdr = to_vec(header_bytes(Header{}));
    // Flipping one bit of the stored checksum leaves the sync bytes and fields as they were, so
    // the search stops here and only the checksum gives it away.
    fake_hdr[35] ^= 0x40;
    struct Kind {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    // The last two kinds end in what could be a header. Followed directly by the real one, they
    // form a false start that runs into it; as a feed of their own, they leave a partial header
    // waiting for the next feed.
    const Kind kinds[] = {
        {"plain", std::vector<uint8_t>(50, 0x11)},
        {"lone sync bytes", {0xFB, 0x00, 0xFB, 0x97, 0x98, 0xFB, 0xFB, 0x01}},
        {"sync pair and junk", concat({{0xFB, 0x98}, std::vector<uint8_t>(20, 0x33)})},
        {"header with bad checksum", fake_hdr},
        {"ends in a lone 0xFB", {0x01, 0x02, 0x03, 0xFB}},
        {"ends in a header start", {0x01, 0xFB, 0x98, 0x00, 0x00}},
    };
    for (const Kind &k : kinds) {
        // Between two frames the garbage costs nothing, however the stream is cut. Inside a
        // frame it costs that frame: bytes had to be skipped, so the frame is not known to be
        // whole, even when the next header carries on its sequence.
        for (bool inside_frame : {false, true}) {
            for (bool own_piece : {false, true}) {
                // A feed of nothing but junk inside a frame loses the frame in another way, which
                // FeedWithoutHeaderInsideFrameLosesTheFrame covers.
                if (inside_frame && own_piece) continue;
                SCOPED_TRACE(testing::Message() << k.name << (inside_frame ? ", inside" : "")
                                                << (own_piece ? ", own piece" : ""));
                StreamBuilder before(fs);
                before.frame(1, 100);
                if (inside_frame) {
                    // Frame 2: first chunk, garbage, then the rest (indices go on).
                    const auto payload = pattern_frame(2, fs);
                    Header h;
                    h.len = 100;
                    h.frame_size = fs;
                    h.frame_idx = 2;
                    h.flags = YV_STREAM_FLAG_FRAME_START;
                    before.chunk(h, payload.data(), 100);
                }
                // Carries on the header index where the first builder stopped: frame 1 used 100 to
                // 102, and the first chunk of frame 2 used 103 if it was sent. Without this the
                // index would jump, and the frame could be lost for that reason and not for the
                // junk.
                StreamBuilder after(fs, inside_frame ? 104 : 103);
                if (inside_frame) {
                    const auto payload = pattern_frame(2, fs);
                    for (int c = 1; c < 3; ++c) {
                        Header h;
                        h.len = 100;
                        h.frame_size = fs;
                        h.frame_idx = 2;
                        after.chunk(h, payload.data() + 100 * c, 100);
                    }
                } else {
                    after.frame(2, 100);
                }
                after.frame(3, 100);
                LogCapture log(0);
                auto s = make_stream();
                if (own_piece) {
                    feed(s.get(), before.bytes());
                    feed(s.get(), k.bytes);
                    feed(s.get(), after.bytes());
                } else {
                    feed(s.get(), concat({before.bytes(), k.bytes, after.bytes()}));
                }
                const std::vector<uint16_t> want =
                    inside_frame ? std::vector<uint16_t>{1, 3} : std::vector<uint16_t>{1, 2, 3};
                EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), want);
                const auto st = state_of(s.get());
                EXPECT_EQ(st.frames_discarded, inside_frame ? 1u : 0u);
                // Inside a frame: also its filled part and the two payloads ignored after it.
                EXPECT_EQ(st.bytes_discarded, k.bytes.size() + (inside_frame ? fs : 0u));
                // The message gives the whole length of the junk even when it came as a separate
                // feed, so the parser has to carry the count of skipped bytes from one feed to the
                // next.
                EXPECT_TRUE(
                    log.has("DBG", "sync hdr: skip " + std::to_string(k.bytes.size()) + " bytes"));
            }
        }
    }
}

TEST(StreamResync, FeedWithoutHeaderInsideFrameLosesTheFrame) {
    // A whole feed without a header where one was due: the frame being filled is thrown
    // away and nothing is taken until the next frame start.
    constexpr uint32_t fs = 300;
    StreamBuilder before(fs);
    before.frame(1, 100);
    const auto payload = pattern_frame(2, fs);
    Header h;
    h.len = 100;
    h.frame_size = fs;
    h.frame_idx = 2;
    h.flags = YV_STREAM_FLAG_FRAME_START;
    before.chunk(h, payload.data(), 100);
    StreamBuilder after(fs, 104);
    // Only the start flag changes, so the two chunks fit the frame begun before the junk and would
    // complete it if the parser had kept it. The indices go on from 104, so no gap in them can
    // explain the loss.
    h.flags = 0;
    after.chunk(h, payload.data() + 100, 100).chunk(h, payload.data() + 200, 100).frame(3);

    LogCapture log(0);
    auto s = make_stream();
    // At 64 bytes this is longer than a header and holds no 0xFB, so nothing in it can be kept as
    // a partial header.
    const std::vector<uint8_t> garbage(64, 0x5A);
    feed(s.get(), before.bytes());
    feed(s.get(), garbage);
    feed(s.get(), after.bytes());
    EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), (std::vector<uint16_t>{1, 3}));
    const auto st = state_of(s.get());
    EXPECT_EQ(st.frames_discarded, 1u);
    // Garbage, the filled part and the two ignored payloads.
    EXPECT_EQ(st.bytes_discarded, 64u + fs);
    EXPECT_TRUE(log.has("DBG", "discard frame: stream hdr verify failed"));
    EXPECT_TRUE(log.has("DBG", "discard frame: idx = 2"));
}

// Chunks of 150 cut frame 2 in two, and the lost first one carried the start flag. The half that
// arrives meets a parser that is not filling any frame.
TEST(StreamResync, NewFrameStartDropsUnfinishedFrame) {
    constexpr uint32_t fs = 300;
    StreamBuilder b(fs);
    // Frame 2's first chunk is lost: its second half arrives without a start; nothing of it
    // is taken (it would make a frame of its second half), and frame 2 counts as lost.
    b.frame(1, 100).drop_chunk().frame(2, 150).frame(3, 100);
    LogCapture log(0);
    auto s = make_stream();
    feed(s.get(), b.bytes());
    EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), (std::vector<uint16_t>{1, 3}));
    EXPECT_EQ(state_of(s.get()).frames_discarded, 1u);
    EXPECT_TRUE(log.has("DBG", "discard frame: frame idx not consist (prev=1, cur=2)"));
    EXPECT_TRUE(log.has("DBG", "discard frame: idx = 2"));
    // As no part of frame 2 was stored, frame 3 finds nothing unfinished to throw away, and the
    // message for that case must not appear.
    EXPECT_FALSE(log.has("DBG", "discard frame: frame bound met, prev not complete"));
}

// Sends 12 frames to a list with room for 10, which pushes out frames 0 and 1. One by one, each
// drop is an event of its own and the first logs 1/1; in a single chunk both go at once and the
// log says 2/2.
TEST(StreamCapacity, OldestFramesDropWhenListIsFull) {
    constexpr uint32_t fs = 50;
    struct Case {
        const char *name;
        bool one_chunk;
        std::vector<std::string> msgs;
    };
    // Drops within a second are logged once, the rest counted (see StreamLog).
    const Case cases[] = {
        {"chunk per frame", false, {"discard frames: frame buffer is full (1/1)"}},
        {"all in one chunk", true, {"discard frames: frame buffer is full (2/2)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder b(fs);
        if (c.one_chunk) {
            b.frames_in_one_chunk(0, 12);
        } else {
            for (uint16_t f = 0; f < 12; ++f) b.frame(f);
        }
        LogCapture log(0);
        auto s = make_stream(10);
        feed(s.get(), b.bytes());
        const auto st = state_of(s.get());
        EXPECT_EQ(st.frames_done, 12u);
        // Done and listed are running totals that a drop does not lower, so 12 listed less 2
        // dropped leaves the 10 buffered.
        EXPECT_EQ(st.frames_listed, 12u);
        EXPECT_EQ(st.frames_dropped, 2u);
        EXPECT_EQ(st.frames_buffered, 10u);
        // Pushed-out frames were complete, so they count as dropped and not as discarded, but
        // their payload still goes into the discarded bytes: 2 * 50 = 100.
        EXPECT_EQ(st.bytes_discarded, 2u * fs);
        for (const auto &m : c.msgs) EXPECT_TRUE(log.has("DBG", m)) << m;
        EXPECT_TRUE(log.has("DBG", "discard frame: idx = 0"));
        // Frame 1 was dropped too; its message is missing only because it falls within the same
        // second as that of frame 0.
        EXPECT_FALSE(log.has("DBG", "discard frame: idx = 1"));
        EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs),
                  (std::vector<uint16_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    }
}

// Changes the capacity of a parser that was created with room for 10. The new limit must apply to
// the frames fed afterwards: of five, the oldest two go and 2, 3 and 4 stay.
TEST(StreamCapacity, ConfigurationSetsCapacity) {
    constexpr uint32_t fs = 20;
    auto s = make_stream(10);
    yv_stream_cfg_t cfg{3};
    yv_stream_set_cfg(s.get(), &cfg);
    // Starts at 0, so the 3 read below can only have come from the parser. The getter returns the
    // pointer it was given, which lets callers read a field straight from the call.
    yv_stream_cfg_t got{0};
    EXPECT_EQ(yv_stream_get_cfg(s.get(), &got), &got);
    EXPECT_EQ(got.max_frames, 3u);
    StreamBuilder b(fs);
    for (uint16_t f = 0; f < 5; ++f) b.frame(f);
    feed(s.get(), b.bytes());
    EXPECT_EQ(state_of(s.get()).frames_dropped, 2u);
    EXPECT_EQ(checked_indices(fetch_all(s.get(), fs), fs), (std::vector<uint16_t>{2, 3, 4}));
}
