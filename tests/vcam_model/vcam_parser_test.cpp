// The camera's stream through the library's stream parser: frames come out whole, with the
// camera's indices and content, and each stream fault costs what it should.
#include <gtest/gtest.h>

#include <memory>

#include "vcam_host.h"

namespace vcam_test {
namespace {

// Runs the camera's bulk output through a yv_stream parser and checks the frames that come out
// against what the camera says it sent. The usual path is a start command with a frame count, then
// receive, which feeds and fetches in turn, then check_frames on the result. The fault table has
// its own feeding loop, because the fault must be injected between two chunks while the same
// parser goes on. Parsers are held in unique_ptr with the deleter below, so a test that returns
// early still destroys its parser.
struct ParserDeleter {
    void operator()(yv_stream_t *s) const { yv_stream_destroy(s); }
};

// Entries with the same position in frames and infos belong together. The state stays zeroed if no
// parser could be created.
struct Received {
    std::vector<Bytes> frames;
    std::vector<yv_stream_finfo_t> infos;
    yv_stream_state_t state{};
};

// Feeds every bulk result of the camera to a parser, pulling frames out as they complete,
// until `requests` bulk requests delivered data or the camera has nothing more.
Received receive(Host &h, int requests, size_t len = 131072) {
    yv_stream_cfg_t cfg{10};
    std::unique_ptr<yv_stream_t, ParserDeleter> parser(yv_stream_create(&cfg));
    Received got;
    if (!parser) {
        ADD_FAILURE() << "yv_stream_create failed";
        return got;
    }
    Bytes buf(len);
    auto fetch = [&] {
        for (;;) {
            yv_stream_finfo_t fi{};
            uint8_t first_byte = 0;  // a peek with a destination reports the frame information
            if (yv_stream_fetch_frames(parser.get(), &first_byte, 1, 1, &fi, 1) == 0) return;
            Bytes frame(fi.frame_size);
            yv_stream_fetch_frames(parser.get(), frame.data(), static_cast<int32_t>(frame.size()),
                                   1, &fi, 0);
            got.frames.push_back(std::move(frame));
            got.infos.push_back(fi);
        }
    };
    for (int i = 0; i < requests; ++i) {
        const vcam::BulkResult r = h.cam->bulk_in(buf.data(), buf.size(), h.now);
        if (r.outcome != vcam::BulkOutcome::Data || r.actual == 0) break;
        yv_stream_feed_input(parser.get(), buf.data(), static_cast<int32_t>(r.actual));
        fetch();
    }
    yv_stream_get_state(parser.get(), &got.state);
    return got;
}

// Checks that every frame is one the camera sent, under its own index; returns the indices.
std::vector<uint32_t> check_frames(const Received &got, uint32_t frame_size) {
    std::vector<uint32_t> idx;
    for (size_t i = 0; i < got.frames.size(); ++i) {
        // The value 99 lies outside 0 to 15, so a counter that frame_check left unset cannot pass
        // for a match.
        uint32_t counter = 99;
        EXPECT_EQ(got.frames[i].size(), frame_size);
        EXPECT_TRUE(vcam::Camera::frame_check(got.frames[i].data(), got.frames[i].size(), &counter))
            << "frame " << i;
        // The counter in the frame wraps at 16: frame 17 must carry 1.
        EXPECT_EQ(counter, got.infos[i].frame_idx % 16u) << "frame " << i;
        idx.push_back(got.infos[i].frame_idx);
    }
    return idx;
}

TEST(VcamParser, FramesOfEveryFramingComeOutWhole) {
    struct Case {
        const char *desc;
        uint32_t frame_size;
        int frames;
        size_t request;  // bulk request size
    };
    // In the third row a chunk of 4000 is 4036 bytes on the wire, so requests of 1000 cut it into
    // five pieces, the last of 36 bytes. The parser must join them without losing its place.
    const Case cases[] = {
        {"YV-T0-320,fps=0", 307200, 4, 131072},
        {"YV-T0-320,fps=0,chunk=4000", 307200, 3, 131072},
        {"YV-T0-320,fps=0,chunk=4000", 307200, 2, 1000},  // requests cutting chunks
        {"YV-T0-320,fps=0,chunk=307200", 307200, 4, 131072},
        {"YV-T0-320,fps=0,chunk=1048575", 307200, 9, 1 << 20},
        {"YV-E1-660,fps=0", 614400, 3, 131072},
        {"YV-E2-635,fps=0,chunk=200000", 76800, 8, 1 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.desc);
        Host h(c.desc);
        // The camera stops after this many frames, so receive ends because data runs out, well
        // before its limit of 100000 requests.
        h.command(0xC2, 4, le32(static_cast<uint32_t>(c.frames)));
        const Received got = receive(h, 100000, c.request);
        ASSERT_EQ(got.frames.size(), static_cast<size_t>(c.frames));
        const std::vector<uint32_t> idx = check_frames(got, c.frame_size);
        // Indices start at 0 with the stream and have no gaps, so position and index agree.
        for (size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(idx[i], i);
        EXPECT_EQ(got.state.frames_discarded, 0u);
        EXPECT_EQ(got.state.bytes_discarded, 0u);
        EXPECT_EQ(h.cam->frames_sent(), static_cast<uint32_t>(c.frames));
    }
}

TEST(VcamParser, DecodedCodesMatchTheScene) {
    Host h("YV-T0-320,fps=0,distance=2.2,amplitude=0.7,tiltx=0.002,tilty=-0.001");
    h.command(0xC2, 4, le32(1));
    const Received got = receive(h, 100);
    ASSERT_EQ(got.frames.size(), 1u);
    const Bytes &f = got.frames[0];
    size_t mismatches = 0;
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
            uint16_t amp = 0, phase = 0;
            ASSERT_TRUE(h.cam->expected_codes(x, y, &amp, &phase));
            const size_t p = (static_cast<size_t>(y) * 320 + x) * 4;
            if ((yv_get_le16(&f[p]) & 0xFFF) != amp || (yv_get_le16(&f[p + 2]) & 0xFFF) != phase)
                ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(VcamParser, EachStreamFaultCostsTheFrameItHits) {
    struct Case {
        const char *name;
        yvtof_vcam_fault_t fault;
        int arg;
        int before;  // chunks through the parser before the fault (five per frame)
        std::vector<uint32_t> frames;
    };
    // After 6 chunks the parser holds all of frame 0 and the first chunk of frame 1, so the fault
    // strikes inside frame 1. After 5 it strikes on the frame boundary, where garbage costs
    // nothing but a missing first chunk still costs frame 1. Corrupt offset 10 lies in the 36-byte
    // header, and 101 lies in the payload.
    const Case cases[] = {
        {"dropped chunk", YVTOF_VCAM_FAULT_DROP_CHUNK, 0, 6, {0, 2, 3}},
        {"dropped first chunk of a frame", YVTOF_VCAM_FAULT_DROP_CHUNK, 0, 5, {0, 2, 3}},
        {"bad checksum", YVTOF_VCAM_FAULT_BAD_CHECKSUM, 0, 6, {0, 2, 3}},
        {"skipped header index", YVTOF_VCAM_FAULT_SKIP_HEADER_INDEX, 0, 6, {0, 2, 3}},
        {"corrupt header byte", YVTOF_VCAM_FAULT_CORRUPT_BYTE, 10, 6, {0, 2, 3}},
        {"garbage inside a frame", YVTOF_VCAM_FAULT_GARBAGE, 500, 6, {0, 2, 3}},
        {"garbage between frames", YVTOF_VCAM_FAULT_GARBAGE, 500, 5, {0, 1, 2, 3}},
        {"corrupt payload byte", YVTOF_VCAM_FAULT_CORRUPT_BYTE, 101, 6, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host h("YV-T0-320,fps=0");
        h.command(0xC2, 4, le32(4));
        yv_stream_cfg_t cfg{10};
        std::unique_ptr<yv_stream_t, ParserDeleter> parser(yv_stream_create(&cfg));
        ASSERT_TRUE(parser);
        Bytes buf(131072);
        // A default chunk with its header is 65536 + 36 bytes and fits in one request, so counting
        // requests counts chunks.
        for (int i = 0; i < c.before; ++i) {
            const vcam::BulkResult r = h.cam->bulk_in(buf.data(), buf.size(), h.now);
            ASSERT_EQ(r.outcome, vcam::BulkOutcome::Data);
            yv_stream_feed_input(parser.get(), buf.data(), static_cast<int32_t>(r.actual));
        }
        ASSERT_TRUE(h.cam->inject(c.fault, c.arg, nullptr));
        for (;;) {
            const vcam::BulkResult r = h.cam->bulk_in(buf.data(), buf.size(), h.now);
            if (r.outcome != vcam::BulkOutcome::Data) break;
            yv_stream_feed_input(parser.get(), buf.data(), static_cast<int32_t>(r.actual));
        }
        std::vector<uint32_t> idx;
        size_t spoiled = 0;
        Bytes frame(307200);
        yv_stream_finfo_t fi{};
        // Frames are collected only after the stream has ended, which leaves at most four waiting
        // in the parser.
        while (yv_stream_fetch_frames(parser.get(), frame.data(), 307200, 1, &fi, 0) == 1) {
            uint32_t counter = 99;
            if (!vcam::Camera::frame_check(frame.data(), frame.size(), &counter) ||
                counter != fi.frame_idx % 16u)
                ++spoiled;
            idx.push_back(fi.frame_idx);
        }
        EXPECT_EQ(idx, c.frames);
        yv_stream_state_t st{};
        yv_stream_get_state(parser.get(), &st);
        // Four expected frames mean that none was lost; a shorter list means that exactly frame 1
        // was discarded.
        EXPECT_EQ(st.frames_discarded, c.frames.size() == 4 ? 0u : 1u);
        // Only a damaged payload byte gets through, and the signature shows it.
        const bool payload_hit = c.fault == YVTOF_VCAM_FAULT_CORRUPT_BYTE && c.arg >= 36;
        EXPECT_EQ(spoiled, payload_hit ? 1u : 0u);
        EXPECT_EQ(h.cam->frames_sent(), 4u);
    }
}

TEST(VcamParser, CorruptPayloadByteReachesTheHostAndSpoilsTheSignature) {
    // One chunk per frame puts a single header before frame 0, so stream offset 36 + n is byte n
    // of that frame. Byte 1001 is 2 * 500 + 1, the upper half of word 500 in little-endian order.
    Host h("YV-T0-320,fps=0,chunk=307200");
    h.command(0xC2, 4, le32(3));
    // Offset 36 + 1001: the high byte of word 500 of frame 0.
    ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_CORRUPT_BYTE, 36 + 1001, nullptr));
    const Received got = receive(h, 100, 1 << 20);
    // All three frames arrive because the header checksum covers only the header. Finding the
    // damage is left to frame_check, and the later frames must still pass it.
    ASSERT_EQ(got.frames.size(), 3u);
    EXPECT_FALSE(vcam::Camera::frame_check(got.frames[0].data(), 307200, nullptr));
    EXPECT_TRUE(vcam::Camera::frame_check(got.frames[1].data(), 307200, nullptr));
    EXPECT_TRUE(vcam::Camera::frame_check(got.frames[2].data(), 307200, nullptr));
}

// Byte 21 of a header is the high byte of the first temperature (30 degrees): 0x00. Inverted
// it is 0xFF, the same value modulo 255, so the checksum passes and a wrong temperature
// reaches the host; the corruption the checksum sees costs the frame instead.
TEST(VcamParser, HeaderChecksumSeesOneCorruptionOfAZeroByteButNotTheOther) {
    struct Case {
        yvtof_vcam_fault_t fault;
        std::vector<uint16_t> frames;
        uint32_t discarded;
        int16_t temp_of_frame_1;
    } cases[] = {
        {YVTOF_VCAM_FAULT_CORRUPT_BYTE, {0, 2}, 1, 0},
        {YVTOF_VCAM_FAULT_INVERT_BYTE, {0, 1, 2}, 0, static_cast<int16_t>(0xFF1E)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        Host h("YV-T0-320,fps=0,chunk=65536");
        h.command(0xC2, 4, le32(3));
        // Frame 1 starts after frame 0's five headers and 307200 payload bytes.
        ASSERT_TRUE(h.cam->inject(c.fault, 5 * 36 + 307200 + 21, nullptr));
        const Received got = receive(h, 100);
        std::vector<uint16_t> idx;
        for (const auto &fi : got.infos) idx.push_back(fi.frame_idx);
        EXPECT_EQ(idx, c.frames);
        EXPECT_EQ(got.state.frames_discarded, c.discarded);
        for (size_t k = 0; k < got.infos.size(); ++k) {
            const int16_t want = got.infos[k].frame_idx == 1 ? c.temp_of_frame_1 : 30;
            EXPECT_EQ(got.infos[k].temps[0], want) << "frame " << got.infos[k].frame_idx;
        }
    }
}

}  // namespace
}  // namespace vcam_test
