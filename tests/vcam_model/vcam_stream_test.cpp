// The bulk stream of the camera model: headers, framing by chunk size, short-packet ends,
// count-limited captures, pacing by frame rate, frame content and its signature.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "vcam_host.h"

namespace vcam_test {
namespace {

// Two 16-bit words for each pixel, amplitude then phase: 307200 bytes.
constexpr uint32_t kT0Frame = 320 * 240 * 4;

struct Chunk {
    yv_stream_hdr_t hdr;
    // Points past the header, so frames_of can copy the payload from the stream without parsing it
    // again.
    size_t payload_off;  // in the stream
};

// Walks the stream from a header at offset 0, header by header.
std::vector<Chunk> split(const Bytes &s) {
    std::vector<Chunk> chunks;
    size_t off = 0;
    while (off < s.size()) {
        EXPECT_TRUE(header_valid(s, off)) << "no valid header at " << off;
        // EXPECT_TRUE only records the failure, so the loop has to end here: the length of an
        // invalid header cannot be used to find the next one.
        if (!header_valid(s, off)) break;
        const yv_stream_hdr_t h = header_at(s, off);
        chunks.push_back({h, off + YV_STREAM_HDR_SIZE});
        off += YV_STREAM_HDR_SIZE + h.len;
    }
    // If the last chunk is cut short, its announced length carries the offset past the end of the
    // data, and this comparison catches it.
    EXPECT_EQ(off, s.size()) << "stream ends inside a chunk";
    return chunks;
}

// The frames of a well-formed stream, in order.
std::vector<Bytes> frames_of(const Bytes &s) {
    std::vector<Bytes> frames;
    Bytes cur;
    for (const Chunk &c : split(s)) {
        const uint32_t fs = c.hdr.finfo.frame_size;
        if (c.hdr.flags & YV_STREAM_FLAG_FRAME_START) {
            EXPECT_TRUE(cur.empty()) << "frame start inside a frame";
            // The failed expectation does not stop the test, so the partial frame is dropped and
            // collection goes on from the new start.
            cur.clear();
        }
        for (uint32_t at = 0; at < c.hdr.len;) {
            // Frames are cut by size, since a chunk holding several whole frames has the start
            // flag only once, in its header. With a length of 614400 and frames of 307200 the loop
            // takes 307200 twice. The current frame is always shorter than the frame size here,
            // because a full one is moved out at once.
            const uint32_t take = std::min<uint32_t>(c.hdr.len - at, fs - cur.size());
            cur.insert(cur.end(), s.begin() + c.payload_off + at,
                       s.begin() + c.payload_off + at + take);
            at += take;
            if (cur.size() == fs) {
                frames.push_back(std::move(cur));
                // A moved-from vector has no guaranteed content; clearing it makes the size count
                // from zero again for the next frame.
                cur.clear();
            }
        }
    }
    EXPECT_TRUE(cur.empty()) << "stream ends inside a frame";
    return frames;
}

Host streaming_host(const std::string &desc) {
    Host h(desc.c_str());
    // A count of 0 starts a capture that runs until it is stopped.
    EXPECT_EQ(h.command(0xC2, 4, le32(0)).code, 0x00);
    return h;
}

TEST(VcamStream, HeadersCarryFrameInformationAndAnUnbrokenIndex) {
    Host h = streaming_host("YV-T0-320,fps=0");
    Bytes s;
    // Each request is larger than a chunk with its header (65536 + 36), so 12 requests bring 12
    // chunks.
    h.drain(&s, 131072, 12);  // two frames and a bit: 5 chunks per frame
    const std::vector<Chunk> chunks = split(s);
    ASSERT_EQ(chunks.size(), 12u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        const yv_stream_hdr_t &hd = chunks[i].hdr;
        SCOPED_TRACE(i);
        // Compared with the first header seen, so the test demands an index without gaps but no
        // particular starting value.
        EXPECT_EQ(hd.idx, chunks[0].hdr.idx + i);
        EXPECT_EQ(hd.finfo.frame_size, kT0Frame);
        EXPECT_EQ(hd.finfo.frame_idx, i / 5);
        EXPECT_EQ(hd.finfo.frame_fmt, 0);
        EXPECT_EQ(hd.finfo.width, 320);
        EXPECT_EQ(hd.finfo.height, 240);
        EXPECT_EQ(hd.finfo.temps[0], 30);
        EXPECT_EQ(hd.finfo.temps[3], 33);
        EXPECT_EQ(hd.flags & YV_STREAM_FLAG_FRAME_START, i % 5 == 0 ? 1 : 0);
        // Four chunks carry 65536 bytes each and the fifth the remaining 307200 - 262144 = 45056;
        // a chunk never mixes the end of one frame with the start of the next.
        EXPECT_EQ(hd.len, i % 5 == 4 ? kT0Frame - 4 * 65536 : 65536u);
    }
}

TEST(VcamStream, ChunkSizeDecidesTheFraming) {
    struct Case {
        const char *desc;
        uint32_t frame_size;
        uint32_t chunks_per_frame;  // when a frame spans chunks
        uint32_t frames_per_chunk;  // when a chunk carries whole frames
    };
    // A chunk smaller than a frame splits it, rounding up: 307200 / 1000 gives 308 chunks. A chunk
    // at least as large as a frame carries only whole frames, rounding down: 614399 is one byte
    // short of two frames and holds one, 614400 holds two, and 1000000 / 76800 gives 13.
    const Case cases[] = {
        {"YV-T0-320,fps=0,chunk=65536", kT0Frame, 5, 0},
        {"YV-T0-320,fps=0,chunk=1000", kT0Frame, 308, 0},
        {"YV-T0-320,fps=0,chunk=307200", kT0Frame, 0, 1},
        {"YV-T0-320,fps=0,chunk=614399", kT0Frame, 0, 1},
        {"YV-T0-320,fps=0,chunk=614400", kT0Frame, 0, 2},
        {"YV-T0-320,fps=0,chunk=1048575", kT0Frame, 0, 3},
        {"YV-E1-635,fps=0,chunk=65536", 160 * 60 * 8, 2, 0},
        {"YV-E2-660,fps=0,chunk=65536", 320 * 240 * 8, 10, 0},
        {"YV-E1-635,fps=0,chunk=1000000", 160 * 60 * 8, 0, 13},
        {"YV-T0-320,fps=0,width=16,height=8,chunk=512", 16 * 8 * 4, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.desc);
        Host h = streaming_host(c.desc);
        Bytes s;
        // Enough for two full frames when frames are split, or two chunks otherwise, so that the
        // step to the next frame index is seen in both cases.
        const uint32_t chunks = c.chunks_per_frame ? 2 * c.chunks_per_frame : 2;
        h.drain(&s, 1 << 20, static_cast<int>(chunks));
        const std::vector<Chunk> got = split(s);
        ASSERT_EQ(got.size(), chunks);
        for (size_t i = 0; i < got.size(); ++i) {
            const yv_stream_hdr_t &hd = got[i].hdr;
            ASSERT_EQ(hd.finfo.frame_size, c.frame_size);
            if (c.chunks_per_frame) {
                const bool first = i % c.chunks_per_frame == 0;
                EXPECT_EQ(hd.flags & YV_STREAM_FLAG_FRAME_START, first ? 1 : 0) << i;
                EXPECT_EQ(hd.finfo.frame_idx, i / c.chunks_per_frame) << i;
            } else {
                EXPECT_EQ(hd.flags & YV_STREAM_FLAG_FRAME_START, 1);
                EXPECT_EQ(hd.len, c.frames_per_chunk * c.frame_size);
                // The header names the first frame of its chunk, so with three frames in each
                // chunk the second header says 3.
                EXPECT_EQ(hd.finfo.frame_idx, i * c.frames_per_chunk);
            }
        }
        const std::vector<Bytes> frames = frames_of(s);
        EXPECT_EQ(frames.size(), c.chunks_per_frame ? 2u : 2u * c.frames_per_chunk);
        for (size_t i = 0; i < frames.size(); ++i) {
            uint32_t counter = 99;
            EXPECT_TRUE(vcam::Camera::frame_check(frames[i].data(), frames[i].size(), &counter));
            // The signature's counter has four bits. The row with 13 frames per chunk yields 26
            // frames and so runs past the wrap from 15 to 0.
            EXPECT_EQ(counter, i % 16);
        }
    }
}

TEST(VcamStream, ABulkRequestGetsAtMostTheRestOfOneChunk) {
    Host h = streaming_host("YV-T0-320,fps=0,chunk=1000");
    Bytes got;
    // Requests larger than a chunk end at the chunk: header + 1000 bytes.
    ASSERT_EQ(h.bulk(4096, &got).actual, 1036u);
    ASSERT_TRUE(header_valid(got, 0));
    // Smaller requests cut the chunk; the next request continues it and stops at its end.
    ASSERT_EQ(h.bulk(100, &got).actual, 100u);
    ASSERT_TRUE(header_valid(got, 0));
    // 1036 - 100 = 936 bytes are left of the chunk. The request has room for more, but the
    // transfer ends there and the next chunk waits for the next request.
    ASSERT_EQ(h.bulk(2000, &got).actual, 936u);
    ASSERT_EQ(h.bulk(10, &got).actual, 10u);
    EXPECT_EQ(yv_get_le16(got.data()), YV_STREAM_SYNC);
}

TEST(VcamStream, CountLimitedCaptureSendsExactlyThatManyFrames) {
    struct Case {
        const char *desc;
        uint32_t count;
    };
    // The count takes precedence over the chunk size: three frames in chunks of two go out as
    // 614400 and then 307200 bytes, and a single frame goes out alone although the chunk has room
    // for three.
    const Case cases[] = {
        {"YV-T0-320,fps=0", 3},
        {"YV-T0-320,fps=0,chunk=614400", 3},  // two frames, then the last alone
        {"YV-T0-320,fps=0,chunk=1048575", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.desc);
        Host h(c.desc);
        h.command(0xC2, 4, le32(c.count));
        Bytes s;
        h.drain(&s);
        EXPECT_EQ(frames_of(s).size(), c.count);
        // The capture ends by itself once the last frame is out; no stop command is sent here.
        EXPECT_FALSE(h.cam->is_streaming());
        EXPECT_EQ(h.cam->frames_sent(), c.count);
        Bytes got;
        const vcam::BulkResult r = h.bulk(4096, &got);
        EXPECT_EQ(r.outcome, vcam::BulkOutcome::NoData);
        // The largest time point means that no frame will fall due however long the host waits,
        // unlike the pacing tests, where NoData comes with a real time.
        EXPECT_EQ(r.next_due, Clock::time_point::max());
    }
}

TEST(VcamStream, NothingFlowsBeforeCaptureStartOrAfterStop) {
    Host h("YV-T0-320,fps=0");
    Bytes got;
    vcam::BulkResult r = h.bulk(4096, &got);
    EXPECT_EQ(r.outcome, vcam::BulkOutcome::NoData);
    EXPECT_EQ(r.next_due, Clock::time_point::max());

    h.command(0xC2, 4, le32(0));
    ASSERT_EQ(h.bulk(100, &got).actual, 100u);  // a chunk half sent ...
    h.command(0xC2, 5, {0xC2});
    r = h.bulk(4096, &got);
    EXPECT_EQ(r.outcome, vcam::BulkOutcome::NoData);
    // ... is abandoned: the next capture starts with a new frame.
    h.command(0xC2, 4, le32(0));
    ASSERT_EQ(h.bulk(1 << 20, &got).actual, 36u + 65536u);
    ASSERT_TRUE(header_valid(got, 0));
    const yv_stream_hdr_t hd = header_at(got, 0);
    EXPECT_EQ(hd.flags & YV_STREAM_FLAG_FRAME_START, 1);
    // Frame 0 was begun and then abandoned, yet it has used up its index.
    EXPECT_EQ(hd.finfo.frame_idx, 1);  // the camera's frame counter moves on
}

TEST(VcamStream, FramesAreDueAtTheFrameRate) {
    Host h("YV-T0-320,fps=10,chunk=307200");
    // Time is whatever the test puts in h.now, so due times can be compared exactly and nothing
    // sleeps.
    const Clock::time_point start = h.now;
    h.command(0xC2, 4, le32(0));
    Bytes got;
    ASSERT_EQ(h.bulk(1 << 20, &got).actual, 36u + kT0Frame);  // frame 0 at once
    vcam::BulkResult r = h.bulk(1 << 20, &got);
    ASSERT_EQ(r.outcome, vcam::BulkOutcome::NoData);
    EXPECT_EQ(r.next_due, start + 100ms);

    h.now = start + 99ms;
    EXPECT_EQ(h.bulk(1 << 20, &got).outcome, vcam::BulkOutcome::NoData);
    h.now = start + 100ms;
    EXPECT_EQ(h.bulk(1 << 20, &got).actual, 36u + kT0Frame);
    // A host that falls behind gets the frames due meanwhile, back to back.
    h.now = start + 350ms;
    // At 350 ms the frames due at 200 and 300 ms are both outstanding. The next is due at 400 ms:
    // the schedule counts from the start of the capture, not from when the host fetched.
    EXPECT_EQ(h.bulk(1 << 20, &got).actual, 36u + kT0Frame);
    EXPECT_EQ(h.bulk(1 << 20, &got).actual, 36u + kT0Frame);
    r = h.bulk(1 << 20, &got);
    EXPECT_EQ(r.outcome, vcam::BulkOutcome::NoData);
    EXPECT_EQ(r.next_due, start + 400ms);
}

TEST(VcamStream, AChunkOfSeveralFramesWaitsForItsLastFrame) {
    Host h("YV-T0-320,fps=20,chunk=614400");
    const Clock::time_point start = h.now;
    h.command(0xC2, 4, le32(0));
    Bytes got;
    const vcam::BulkResult r = h.bulk(1 << 20, &got);
    ASSERT_EQ(r.outcome, vcam::BulkOutcome::NoData);
    // At 20 frames per second frame 0 is due at once and frame 1 after 50 ms. Both share one
    // chunk, so the chunk cannot begin before the later one is due.
    EXPECT_EQ(r.next_due, start + 50ms);
    h.now = start + 50ms;
    EXPECT_EQ(h.bulk(1 << 20, &got).actual, 36u + 2 * kT0Frame);
}

TEST(VcamStream, ChangedFrameRateCountsFromTheNextRequest) {
    Host h("YV-T0-320,fps=1,chunk=307200");
    h.command(0xC2, 4, le32(0));
    Bytes got;
    ASSERT_EQ(h.bulk(1 << 20, &got).actual, 36u + kT0Frame);
    // At the old rate frame 1 would be due one second after the start. The request 5 ms in applies
    // the new rate, gets frame 1 at once, and the 10 ms interval counts from there.
    h.cam->set_fps(100);
    h.now += 5ms;
    vcam::BulkResult r = h.bulk(1 << 20, &got);  // frame 1 now, frame 2 10 ms later
    EXPECT_EQ(r.actual, 36u + kT0Frame);
    r = h.bulk(1 << 20, &got);
    ASSERT_EQ(r.outcome, vcam::BulkOutcome::NoData);
    EXPECT_EQ(r.next_due, h.now + 10ms);
    // fps 0: whatever the host takes.
    h.cam->set_fps(0);
    // The time stands still during these 20 requests, so all of them can deliver only if the rate
    // no longer holds frames back.
    EXPECT_EQ(h.drain(&got, 1 << 20, 20), 20);
}

TEST(VcamStream, WordsCarryTheSceneCodesUnderTheSignature) {
    Host h("YV-T0-320,fps=0,chunk=307200,distance=1.2,amplitude=0.25,tiltx=0.001,tilty=0.002");
    h.command(0xC2, 4, le32(0));
    Bytes s;
    h.drain(&s, 1 << 20, 1);
    const std::vector<Bytes> frames = frames_of(s);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes &f = frames[0];
    // The four corners and one inner point: a mistake in the tilt or in the row offset shows at
    // the corners first.
    const int pts[][2] = {{0, 0}, {319, 0}, {0, 239}, {319, 239}, {100, 50}};
    for (const auto &pt : pts) {
        const int x = pt[0], y = pt[1];
        uint16_t amp = 0, phase = 0;
        ASSERT_TRUE(h.cam->expected_codes(x, y, &amp, &phase));
        const size_t p = (static_cast<size_t>(y) * 320 + x) * 4;
        // Only the low 12 bits of a word are pixel data; the upper four belong to the signature
        // and have to be masked off before comparing.
        EXPECT_EQ(yv_get_le16(&f[p]) & 0xFFF, amp) << x << "," << y;
        EXPECT_EQ(yv_get_le16(&f[p + 2]) & 0xFFF, phase) << x << "," << y;
        EXPECT_EQ(amp, 1024);
        const double d = 1.2 + 0.001 * x + 0.002 * y;
        // Distance maps to 4096 steps over 3.122838. At pixel 0,0 that is 1.2 / 3.122838 * 4096,
        // rounded to 1574; at 319,239 the tilt makes the distance 1.997 and the code 2619. The
        // amplitude is 0.25 * 4096 = 1024 everywhere.
        EXPECT_EQ(phase, static_cast<uint16_t>(std::lround(d / 3.122838 * 4096)) % 4096);
    }
    EXPECT_FALSE(h.cam->expected_codes(320, 0, nullptr, nullptr));
    EXPECT_FALSE(h.cam->expected_codes(0, -1, nullptr, nullptr));
}

TEST(VcamStream, SceneCodesClampAndWrap) {
    struct Case {
        double distance, amplitude;
        uint16_t amp, phase;
    };
    // Phase wraps and amplitude clamps. A distance of 4.0 gives 5247, less 4096 leaves 1151; an
    // amplitude of 0.9999 rounds to 4096 and is held at 4095.
    const Case cases[] = {
        {0.0, 0.0, 0, 0},
        {3.122838, 0.9999, 4095, 0},      // full scale wraps to 0, amplitude clamps
        {3.122838 / 2, 0.5, 2048, 2048},  // half scale
        {4.0, 1.5, 4095, 1151},           // beyond full scale wraps
    };
    for (const Case &c : cases) {
        Host h;
        h.cam->set_scene(c.distance, c.amplitude, 0, 0);
        uint16_t amp = 0, phase = 0;
        ASSERT_TRUE(h.cam->expected_codes(5, 5, &amp, &phase));
        EXPECT_EQ(amp, c.amp) << c.distance;
        EXPECT_EQ(phase, c.phase) << c.distance;
    }
}

TEST(VcamStream, UncodableScenesAreRefused) {
    yvtof_vcam_config_t cfg;
    vcam::config_default(&cfg, nullptr);
    cfg.distance = NAN;  // straight through the C structure
    Host h(cfg);
    uint16_t amp = 0, phase = 0, phase_before = 0;
    ASSERT_TRUE(h.cam->expected_codes(0, 0, &amp, &phase_before));
    EXPECT_EQ(phase_before, std::lround(1.5 / 3.122838 * 4096));  // the default distance
    h.cam->set_scene(INFINITY, 0.5, 0, 0);
    h.cam->set_scene(1.0, NAN, 0, 0);
    // The tilt is finite but far too large to code. It does not affect pixel 0,0, but the distance
    // of 1.0 passed with it would give phase 1312 there instead of 1967, so a scene applied in
    // part would show.
    h.cam->set_scene(1.0, 0.5, 0, 1e300);
    ASSERT_TRUE(h.cam->expected_codes(0, 0, &amp, &phase));
    EXPECT_EQ(phase, phase_before);
}

TEST(VcamStream, SceneChangesApplyFromTheNextFrame) {
    Host h = streaming_host("YV-T0-320,fps=0,distance=1.0");
    Bytes s, got;
    h.bulk(1 << 20, &got);  // first chunk of frame 0 is out
    s = got;
    h.cam->set_scene(2.0, 0.5, 0, 0);
    // One chunk is already in s and nine more are appended, which makes the ten chunks of two
    // frames.
    h.drain(&s, 1 << 20, 9);
    const std::vector<Bytes> frames = frames_of(s);
    ASSERT_EQ(frames.size(), 2u);
    const uint16_t old_phase = static_cast<uint16_t>(std::lround(1.0 / 3.122838 * 4096));
    uint16_t amp = 0, new_phase = 0;
    h.cam->expected_codes(0, 0, &amp, &new_phase);
    // If both scenes gave the same code, the two comparisons below could not tell them apart. Here
    // they are 1312 and 2623.
    ASSERT_NE(old_phase, new_phase);
    // The last pixel of frame 0 still shows the old scene; frame 1 the new one.
    EXPECT_EQ(yv_get_le16(&frames[0][kT0Frame - 2]) & 0xFFF, old_phase);
    EXPECT_EQ(yv_get_le16(&frames[1][2]) & 0xFFF, new_phase);
    EXPECT_TRUE(vcam::Camera::frame_check(frames[0].data(), kT0Frame, nullptr));
}

TEST(VcamSignature, TellsWhetherAFrameIsOneTheCameraSent) {
    Host h = streaming_host("YV-T0-320,fps=0,chunk=307200");
    Bytes s;
    // Eighteen frames, one per request, so that the four-bit counter wraps and frames 16 and 17
    // repeat the values 0 and 1.
    h.drain(&s, 1 << 20, 18);
    const std::vector<Bytes> frames = frames_of(s);
    ASSERT_EQ(frames.size(), 18u);
    for (size_t i = 0; i < frames.size(); ++i) {
        uint32_t counter = 99;
        ASSERT_TRUE(vcam::Camera::frame_check(frames[i].data(), kT0Frame, &counter));
        EXPECT_EQ(counter, i % 16);
    }
    // Frames 0 and 16 carry the same signature; frames of the same scene differ in it.
    EXPECT_EQ(frames[0], frames[16]);
    EXPECT_NE(frames[0], frames[1]);

    struct Case {
        const char *name;
        std::function<Bytes()> make;
    };
    const Case bad[] = {
        {"halves of two frames",
         [&] {
             // Both halves come from frames the camera did send, but their counters are 3 and 4;
             // the check must notice that they do not belong together.
             Bytes f = frames[3];
             std::copy(frames[4].begin() + kT0Frame / 2, frames[4].end(), f.begin() + kT0Frame / 2);
             return f;
         }},
        {"one word of another frame",
         [&] {
             // Byte 1001 is the high byte of word 500 and holds that word's signature bits, so a
             // single word from another frame is enough to fail the check.
             Bytes f = frames[5];
             f[1001] = frames[6][1001];
             return f;
         }},
        {"all zero", [] { return Bytes(kT0Frame, 0); }},
        {"odd length", [&] { return Bytes(frames[0].begin(), frames[0].begin() + 101); }},
        {"empty", [] { return Bytes(); }},
    };
    for (const Case &c : bad) {
        const Bytes f = c.make();
        EXPECT_FALSE(vcam::Camera::frame_check(f.data(), f.size(), nullptr)) << c.name;
    }
    // Pixel data alone (the driver's 12 bits) does not change the verdict.
    Bytes f = frames[7];
    // Byte 0 is the low byte of word 0. Flipping its low four bits changes the amplitude only and
    // leaves the signature bits 12 to 15 as they were.
    f[0] ^= 0x0F;
    EXPECT_TRUE(vcam::Camera::frame_check(f.data(), f.size(), nullptr));
}

TEST(VcamStream, EpcFramesHaveTheirFormatSizeAndSignature) {
    struct Case {
        const char *desc;
        uint16_t fmt, width, height;
        uint32_t pixel_bytes;  // four DCS samples of 16 bits, two for the gray format 0
    };
    const Case cases[] = {
        {"YV-E1-660,fps=0", 2, 320, 240, 8},
        {"YV-E2-635,fps=0", 2, 160, 60, 8},
        {"YV-E1-660,fps=0,format=0,width=64,height=32", 0, 64, 32, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.desc);
        Host h = streaming_host(c.desc);
        Bytes s;
        const uint32_t fs = uint32_t{c.width} * c.height * c.pixel_bytes;
        // Rounds up to the chunks that one frame needs at 65536 bytes each: 614400 gives 10 and
        // 76800 gives 2. The 8192-byte frame needs one, and that chunk carries eight whole frames.
        h.drain(&s, 1 << 20, static_cast<int>((fs + 65535) / 65536));
        const std::vector<Chunk> chunks = split(s);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks[0].hdr.finfo.frame_fmt, c.fmt);
        EXPECT_EQ(chunks[0].hdr.finfo.width, c.width);
        EXPECT_EQ(chunks[0].hdr.finfo.height, c.height);
        const std::vector<Bytes> frames = frames_of(s);
        // Without a frame the loop below would check nothing and the test would pass.
        ASSERT_FALSE(frames.empty());
        for (const Bytes &f : frames) {
            EXPECT_EQ(f.size(), fs);
            EXPECT_TRUE(vcam::Camera::frame_check(f.data(), f.size(), nullptr));
        }
        // There are no amplitude and phase codes to expect for these formats, so the call refuses
        // even a pixel that lies inside the image.
        EXPECT_FALSE(h.cam->expected_codes(0, 0, nullptr, nullptr));
    }
}

}  // namespace
}  // namespace vcam_test
