// Scripted faults of the camera model: control-channel faults, bulk endpoint faults, and
// stream damage measured against a healthy twin camera fed the same requests.
#include <gtest/gtest.h>

#include <atomic>

#include "vcam_host.h"
#include "yvtof.h"

namespace vcam_test {
namespace {

// Arms one fault at a time with inject and observes its effect on the control and bulk requests
// that follow. The single-camera tests talk to a Host, whose clock stands still unless a test
// moves it; the stream tests compare two cameras that get identical requests, so a difference can
// be pinned on the fault. Bulk data needs the start command (request 0xC2, value 4) first, and the
// point of injection matters because offsets and frame counts run from there. Cameras are built
// afresh in the tests, so an armed fault does not leak from one to the next.
TEST(VcamFaults, StatusBusyForTheNextQueries) {
    Host h;
    // The argument is the number of status replies to answer with busy; those replies still name
    // the request but give value 0.
    ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_STATUS_BUSY, 2, nullptr));
    h.out(0xC2, 0, reg_block(1, 0x10, {5}));
    for (int i = 0; i < 2; ++i) {
        const Status s = h.status();
        EXPECT_EQ(s.code, 0xFE);
        EXPECT_EQ(s.request, 0xC2);
        EXPECT_EQ(s.value, 0);
    }
    // The third query gets the real result, and asking again without a new command repeats it.
    EXPECT_EQ(h.status().code, 0x00);
    EXPECT_EQ(h.status().code, 0x00);
}

TEST(VcamFaults, NextCommandFailsWithTheGivenTextAndIsNotExecuted) {
    Host h;
    ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_CMD_FAIL, 0, "imager not responding"));
    Status s = h.command(0xC2, 0, reg_block(1, 0x10, {5}));
    EXPECT_EQ(s.code, 0xFF);
    EXPECT_EQ(s.text, "imager not responding");
    EXPECT_EQ(s.request, 0xC2);
    uint32_t v = 0;
    ASSERT_TRUE(h.cam->get_reg(1, 0x10, &v));
    EXPECT_EQ(v, 0u);
    // The refused write is counted although the register keeps 0, so the counter shows commands
    // received, not commands that worked.
    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_REG_WRITE), 1u);
    // Once only.
    s = h.command(0xC2, 0, reg_block(1, 0x10, {5}));
    EXPECT_EQ(s.code, 0x00);
    ASSERT_TRUE(h.cam->get_reg(1, 0x10, &v));
    EXPECT_EQ(v, 5u);
}

TEST(VcamFaults, FailedReadPhaseDeliversZerosAndReportsTheText) {
    Host h;
    // The write phase must succeed before the fault is armed; otherwise the failure would hit it
    // and not the read phase under test.
    h.command(0xC0, 4, param_ids({PARAM_INFO_PRODUCT}));
    ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_CMD_FAIL, 0, nullptr));
    Bytes got;
    EXPECT_EQ(h.in(0xC0, 4, 20, &got).actual, 20u);
    // Host::in fills its buffer with 0xEE beforehand, so zeros here were really delivered by the
    // camera.
    EXPECT_EQ(got, Bytes(20, 0));
    const Status s = h.status();
    EXPECT_EQ(s.code, 0xFF);
    EXPECT_FALSE(s.text.empty());
}

TEST(VcamFaults, LongErrorTextIsCutAndTerminated) {
    Host h;
    const std::string text(100, 'x');
    ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_CMD_FAIL, 0, text.c_str()));
    h.out(0xC2, 5, {0xC2});
    Bytes got;
    // Reads the raw reply because Host::status stops at the NUL and would hide where it lies. Of
    // 63 bytes, 3 are the code, request and value, which leaves 60: 59 characters and the NUL at
    // index 62.
    ASSERT_EQ(h.in(0xB0, 0, 63, &got).actual, 63u);
    EXPECT_EQ(got[0], 0xFF);
    EXPECT_EQ(got[62], 0);  // NUL inside the reply
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&got[3])), std::string(59, 'x'));
}

TEST(VcamFaults, StatusNamesAnotherCommandOnce) {
    struct Case {
        int arg;
        uint8_t request, value;
    };
    // A nonzero argument packs the request in the high byte and the value in the low byte: 0xC003
    // reads back as request 0xC0, value 3. With 0 the camera picks the answer itself, 0xC2 with
    // value 5 for the 0xC2 with value 4 that was sent.
    const Case cases[] = {{0, 0xC2, 5}, {0xC200, 0xC2, 0}, {0xC003, 0xC0, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        Host h;
        ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_STATUS_OTHER_CMD, c.arg, nullptr));
        h.out(0xC2, 4, le32(0));
        Status s = h.status();
        EXPECT_EQ(s.request, c.request);
        EXPECT_EQ(s.value, c.value);
        s = h.status();
        EXPECT_EQ(s.request, 0xC2);
        EXPECT_EQ(s.value, 4);
    }
}

TEST(VcamFaults, ShortReadPhase) {
    struct Case {
        int arg;
        size_t param_bytes;  // of a 20-byte parameter reply
    };
    // The argument is the number of bytes to hold back: 20 - 7 = 13. Zero counts as 1, and more
    // than the whole reply leaves nothing instead of wrapping around.
    const Case cases[] = {{0, 19}, {1, 19}, {7, 13}, {40, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        Host h;
        h.command(0xC0, 4, param_ids({PARAM_INFO_PRODUCT}));
        ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_SHORT_READ, c.arg, nullptr));
        // Not the status query: only a read phase is cut.
        EXPECT_EQ(h.status().size, 63u);
        Bytes got;
        EXPECT_EQ(h.in(0xC0, 4, 20, &got).actual, c.param_bytes);
        // The repeated read is complete, so the fault acts once and the short reply did not use up
        // the prepared parameters.
        EXPECT_EQ(h.in(0xC0, 4, 20, &got).actual, 20u);
    }
    // Register reads are cut in the same way: 4 registers are 16 bytes, less 4 leaves 12.
    Host h;
    h.command(0xC2, 1, reg_request(1, 0x80, 4));
    ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_SHORT_READ, 4, nullptr));
    Bytes got;
    EXPECT_EQ(h.in(0xC2, 1, 16, &got).actual, 12u);
}

TEST(VcamFaults, HungTransferIsNeitherExecutedNorAnswered) {
    Host h;
    ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_CTRL_HANG, 0, nullptr));
    EXPECT_EQ(h.out(0xC2, 4, le32(0)).outcome, vcam::CtrlOutcome::Hang);
    EXPECT_FALSE(h.cam->is_streaming());
    // Unlike a command that fails, a hung one does not even reach the counter. Sending it again
    // works, as the fault is spent.
    EXPECT_EQ(h.cam->cmd_count(YVTOF_VCAM_CMD_CAP_START), 0u);
    EXPECT_EQ(h.out(0xC2, 4, le32(0)).outcome, vcam::CtrlOutcome::Ok);
    EXPECT_TRUE(h.cam->is_streaming());
}

TEST(VcamFaults, BulkStallHoldsUntilClearHaltOfTheBulkEndpoint) {
    Host h("YV-T0-320,fps=0,chunk=1000");
    h.command(0xC2, 4, le32(0));
    Bytes got;
    ASSERT_EQ(h.bulk(500, &got).actual, 500u);
    ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_BULK_STALL, 0, nullptr));
    EXPECT_EQ(h.bulk(500, &got).outcome, vcam::BulkOutcome::Stall);
    // 0x01 is the OUT direction of the same endpoint number; bit 7 marks the IN endpoint 0x81 that
    // carries the stream, and only clearing that one lifts the stall.
    h.cam->clear_halt(0x01);
    EXPECT_EQ(h.bulk(500, &got).outcome, vcam::BulkOutcome::Stall);
    h.cam->clear_halt(0x81);
    // The stream goes on where it stopped: the rest of the first chunk.
    EXPECT_EQ(h.bulk(4096, &got).actual, 536u);
}

TEST(VcamFaults, BulkErrorFailsOneTransfer) {
    Host h("YV-T0-320,fps=0");
    h.command(0xC2, 4, le32(0));
    ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_BULK_ERROR, 0, nullptr));
    Bytes got;
    EXPECT_EQ(h.bulk(4096, &got).outcome, vcam::BulkOutcome::Error);
    const vcam::BulkResult r = h.bulk(4096, &got);
    EXPECT_EQ(r.outcome, vcam::BulkOutcome::Data);
    // A valid header at offset 0 shows that the failed transfer consumed nothing from the start of
    // the chunk. No clear_halt is needed, unlike after a stall.
    EXPECT_TRUE(header_valid(got, 0));
}

TEST(VcamFaults, UnplugAfterFrames) {
    // With a chunk as large as a frame, each 1 MiB request takes one whole frame, so requests can
    // be counted as frames.
    Host h("YV-T0-320,fps=0,chunk=307200");
    h.command(0xC2, 4, le32(0));
    Bytes got;
    h.bulk(1 << 20, &got);
    ASSERT_TRUE(h.cam->inject(YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES, 2, nullptr));
    h.bulk(1 << 20, &got);
    EXPECT_EQ(h.cam->take_bus_event().kind, vcam::BusEvent::Kind::None);
    h.bulk(1 << 20, &got);
    const vcam::BusEvent e = h.cam->take_bus_event();
    EXPECT_EQ(e.kind, vcam::BusEvent::Kind::Unplug);
    EXPECT_EQ(e.detach_after, Clock::duration::zero());
    // The count of 2 starts at the injection, so the frame sent before it makes the total 3.
    EXPECT_EQ(h.cam->frames_sent(), 3u);
    EXPECT_EQ(h.bulk(1 << 20, &got).outcome, vcam::BulkOutcome::NoData);

    // A count of 0 unplugs at once, even when no stream was started.
    Host now;
    ASSERT_TRUE(now.cam->inject(YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES, 0, nullptr));
    EXPECT_EQ(now.cam->take_bus_event().kind, vcam::BusEvent::Kind::Unplug);
}

TEST(VcamFaults, SilenceWithholdsBulkData) {
    Host h("YV-T0-320,fps=0");
    h.command(0xC2, 4, le32(0));
    h.cam->set_silent(true);
    Bytes got;
    const vcam::BulkResult r = h.bulk(4096, &got);
    EXPECT_EQ(r.outcome, vcam::BulkOutcome::NoData);
    // The latest possible time point means no data is due at any time, so only a change of state,
    // such as ending the silence, can help a waiting host.
    EXPECT_EQ(r.next_due, Clock::time_point::max());
    h.cam->set_silent(false);
    EXPECT_EQ(h.bulk(4096, &got).outcome, vcam::BulkOutcome::Data);
}

TEST(VcamFaults, BadArgumentsAreRefused) {
    Host h;
    EXPECT_FALSE(h.cam->inject(YVTOF_VCAM_FAULT_CORRUPT_BYTE, -1, nullptr));
    EXPECT_FALSE(h.cam->inject(YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES, -3, nullptr));
    // The argument holds two bytes, request and value, so 0x10000 does not fit.
    EXPECT_FALSE(h.cam->inject(YVTOF_VCAM_FAULT_STATUS_OTHER_CMD, 0x10000, nullptr));
    EXPECT_FALSE(h.cam->inject(static_cast<yvtof_vcam_fault_t>(99), 0, nullptr));
}

// Two cameras of one description, pulled by the same requests at the same times: the
// faulty one's stream differs from the healthy one's only by the fault.
struct Twins {
    explicit Twins(const char *desc) : good(desc), bad(desc) {
        // The payload is a frame count, but 0 does not mean none: the stream runs without the
        // small limit that le32(4) would set.
        good.command(0xC2, 4, le32(0));
        bad.command(0xC2, 4, le32(0));
    }
    // Pulls n bulk requests of len bytes from each.
    void pull(int n, size_t len, std::vector<Bytes> *g, std::vector<Bytes> *b) {
        // Results are appended, so a caller either clears the vectors after a warm-up pull or
        // indexes past it. Both hosts keep the same fixed time, which keeps the streams
        // comparable.
        for (int i = 0; i < n; ++i) {
            Bytes x, y;
            good.bulk(len, &x);
            bad.bulk(len, &y);
            g->push_back(x);
            b->push_back(y);
        }
    }
    Host good, bad;
};

// Removes the request boundaries, so that an index into the result is an offset in the stream.
Bytes joined(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(VcamStreamFaults, CorruptByteFlipsExactlyTheByteAtTheOffset) {
    for (int offset : {0, 35, 36, 5000}) {
        SCOPED_TRACE(offset);
        Twins t("YV-T0-320,fps=0,chunk=1000");
        std::vector<Bytes> g, b;
        t.pull(1, 700, &g, &b);  // the offset counts from the injection on
        ASSERT_TRUE(t.bad.cam->inject(YVTOF_VCAM_FAULT_CORRUPT_BYTE, offset, nullptr));
        g.clear();
        b.clear();
        // Requests stop at chunk ends, so ten of 700 bytes give less than 7000: first 336 bytes
        // left of the open chunk, then four chunks of 700 + 336, then 700, in all 5180. That still
        // covers offset 5000; fewer pulls might not.
        t.pull(10, 700, &g, &b);
        const Bytes x = joined(g), y = joined(b);
        ASSERT_EQ(x.size(), y.size());
        // where keeps the last differing index, which identifies the damaged byte only because
        // diffs must be 1.
        size_t diffs = 0, where = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            if (x[i] != y[i]) {
                ++diffs;
                where = i;
            }
        }
        EXPECT_EQ(diffs, 1u);
        EXPECT_EQ(where, static_cast<size_t>(offset));
    }
}

TEST(VcamStreamFaults, DroppedChunkIsMissingAndItsIndexIsUsedUp) {
    Twins t("YV-T0-320,fps=0");
    std::vector<Bytes> g, b;
    t.pull(1, 1 << 20, &g, &b);
    ASSERT_TRUE(t.bad.cam->inject(YVTOF_VCAM_FAULT_DROP_CHUNK, 0, nullptr));
    g.clear();
    b.clear();
    // Here g[0] is the chunk that the faulty camera dropped. Its b[2] has no partner in g and is
    // left unchecked.
    t.pull(3, 1 << 20, &g, &b);
    // The faulty camera is one chunk ahead: its chunks 0 and 1 are the healthy 1 and 2.
    EXPECT_EQ(b[0], g[1]);
    EXPECT_EQ(b[1], g[2]);
    // The lost chunk used up its index, so a receiver can notice the gap.
    EXPECT_EQ(header_at(b[0], 0).idx, header_at(g[0], 0).idx + 1);
}

TEST(VcamStreamFaults, BadChecksumSpoilsOneHeaderOnly) {
    Twins t("YV-T0-320,fps=0");
    ASSERT_TRUE(t.bad.cam->inject(YVTOF_VCAM_FAULT_BAD_CHECKSUM, 0, nullptr));
    std::vector<Bytes> g, b;
    t.pull(3, 1 << 20, &g, &b);
    EXPECT_FALSE(header_valid(b[0], 0));
    // Bytes 34 and 35 hold the checksum of the 34 bytes before them. Comparing both sides of that
    // pair proves that nothing else in the chunk changed.
    EXPECT_EQ(Bytes(b[0].begin(), b[0].begin() + 34), Bytes(g[0].begin(), g[0].begin() + 34));
    EXPECT_EQ(Bytes(b[0].begin() + 36, b[0].end()), Bytes(g[0].begin() + 36, g[0].end()));
    EXPECT_EQ(b[1], g[1]);
    EXPECT_EQ(b[2], g[2]);
}

TEST(VcamStreamFaults, SkippedHeaderIndexMovesTheSequenceOnByOne) {
    Twins t("YV-T0-320,fps=0");
    std::vector<Bytes> g, b;
    t.pull(1, 1 << 20, &g, &b);
    ASSERT_TRUE(t.bad.cam->inject(YVTOF_VCAM_FAULT_SKIP_HEADER_INDEX, 0, nullptr));
    // The vectors are not cleared, so entry 0 is the chunk from before the fault and entries 1 and
    // 2 come after it.
    t.pull(2, 1 << 20, &g, &b);
    // The checksum is made over the moved index, so the header stays valid and only the sequence
    // gives the fault away. The payload is still the twin's, unlike with a dropped chunk.
    EXPECT_TRUE(header_valid(b[1], 0));
    EXPECT_EQ(header_at(b[1], 0).idx, header_at(g[1], 0).idx + 1);
    EXPECT_EQ(header_at(b[2], 0).idx, header_at(g[2], 0).idx + 1);
    EXPECT_EQ(Bytes(b[1].begin() + 36, b[1].end()), Bytes(g[1].begin() + 36, g[1].end()));
}

TEST(VcamStreamFaults, GarbageGoesOutBetweenChunks) {
    Twins t("YV-T0-320,fps=0,chunk=1000");
    std::vector<Bytes> g, b;
    t.pull(1, 500, &g, &b);  // inside the first chunk
    ASSERT_TRUE(t.bad.cam->inject(YVTOF_VCAM_FAULT_GARBAGE, 300, nullptr));
    Bytes rest_g, rest_b;
    t.good.bulk(4096, &rest_g);
    t.bad.bulk(4096, &rest_b);
    EXPECT_EQ(rest_b, rest_g);  // the chunk in progress is finished first
    Bytes junk;
    ASSERT_EQ(t.bad.bulk(200, &junk).actual, 200u);  // garbage, in requests of its own
    // The request has room for 4096 bytes but gets the last 100 of the 300: garbage does not share
    // a transfer with the chunk behind it.
    ASSERT_EQ(t.bad.bulk(4096, &junk).actual, 100u);
    Bytes next_g, next_b;
    t.good.bulk(4096, &next_g);
    t.bad.bulk(4096, &next_b);
    // Equality includes the header, so garbage uses up no chunk index.
    EXPECT_EQ(next_b, next_g);
    EXPECT_TRUE(header_valid(next_b, 0));
}

TEST(VcamFaults, WakeupRunsOutsideTheLockWhenWaitingMayEnd) {
    Host h("YV-T0-320,fps=0");
    std::atomic<int> wakes{0};
    vcam::Camera *cam = h.cam.get();
    // Calling back into the camera would deadlock if the lock were held.
    h.cam->set_wakeup([&wakes, cam] {
        (void)cam->is_streaming();
        ++wakes;
    });
    h.command(0xC2, 4, le32(0));
    EXPECT_EQ(wakes.load(), 1);
    h.cam->set_silent(true);
    // Going silent can only prolong a wait, so there is no call; ending the silence makes one.
    EXPECT_EQ(wakes.load(), 1);
    h.cam->set_silent(false);
    EXPECT_EQ(wakes.load(), 2);
    h.cam->set_fps(60);
    EXPECT_EQ(wakes.load(), 3);
    h.cam->inject(YVTOF_VCAM_FAULT_GARBAGE, 10, nullptr);
    EXPECT_EQ(wakes.load(), 4);
    h.cam->inject(YVTOF_VCAM_FAULT_BULK_STALL, 0, nullptr);
    h.cam->clear_halt(0x81);
    // The stall and the clear_halt add one call each: a waiting host must learn of the stall, and
    // later that data can flow again.
    EXPECT_EQ(wakes.load(), 6);
    h.command(0xC2, 1, reg_request(1, 0, 1));  // an ordinary command wakes nobody
    EXPECT_EQ(wakes.load(), 6);
}

}  // namespace
}  // namespace vcam_test
