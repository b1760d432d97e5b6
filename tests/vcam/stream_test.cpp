// The camera's bulk stream through the virtual bus, checked by the library's stream parser
// and by a header walk of its own: framing by chunk size, counted captures, content
// signatures, and the stream faults.
#include <atomic>
#include <memory>

#include "vcam_host.h"
#include "yv_stream.h"

namespace vcamtest {
namespace {

// Shorter than a frame, so frames cross transfer boundaries: 307200 bytes of kT0Frame fill two
// transfers of 131072 and 45056 bytes of a third.
constexpr int kXferLen = 131072;
constexpr size_t kT0Frame = 320 * 240 * 4;

// A capture ring like the library's: bulk transfers resubmitted from their callback on the
// event thread, every byte fed to the stream parser and kept for inspection.
class Capture {
  public:
    // The host must already be open, because its handle is stored in each transfer here. Nothing
    // is submitted until start().
    Capture(Host &host, int transfers, uint32_t max_frames = 64) : host_(host) {
        yv_stream_cfg_t cfg{max_frames};
        parser_ = yv_stream_create(&cfg);
        for (int i = 0; i < transfers; ++i) {
            // Slots live on the heap because libusb keeps the address of the Slot as user_data and
            // of its buffer as the target. Growing slots_ moves the unique_ptrs but not the Slots.
            slots_.push_back(std::make_unique<Slot>());
            Slot &s = *slots_.back();
            s.owner = this;
            s.buf.resize(kXferLen);
            s.t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(s.t, host.handle, kBulkEp, s.buf.data(), kXferLen,
                                      &Capture::on_done, &s, 2000);
        }
    }
    // The order matters: a transfer may be freed once libusb no longer owns it, which finish()
    // waits for, and the parser has to outlive the last callback that feeds it.
    ~Capture() {
        finish();
        for (auto &s : slots_) libusb_free_transfer(s->t);
        yv_stream_destroy(parser_);
    }
    // Queues the buffers before asking for the stream, so the first bytes find a transfer waiting;
    // eight slots give 8 * 131072 = 1 MiB of room. If a submission fails, the earlier ones stay in
    // flight until finish() cancels them.
    bool start(uint32_t frames = 0) {
        for (auto &s : slots_) {
            if (libusb_submit_transfer(s->t) != 0) return false;
            ++in_flight_;
        }
        return host_.cap_start(frames);
    }
    // Waits until the parser listed n frames (or the limit passes).
    bool wait_frames(uint32_t n, std::chrono::milliseconds limit = 5000ms) {
        const auto end = SteadyClock::now() + limit;
        while (SteadyClock::now() < end) {
            if (state().frames_listed >= n) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Stops resubmitting, cancels what is in flight and waits for every callback.
    void finish() {
        // The flag goes up first so that callbacks stop resubmitting before the cancels are
        // issued. The exchange also makes a second call, such as the destructor's after an
        // explicit finish(), return at once.
        if (stopped_.exchange(true)) return;
        // This is a control transfer completed by the event thread, as are the cancellations
        // below, so finish() has to run while that thread is still alive.
        host_.cap_stop();
        for (auto &s : slots_) libusb_cancel_transfer(s->t);
        // A callback that passed its stopped_ check just before the flag rose may resubmit after
        // the cancel loop. That transfer still ends by its own 2000 ms timeout, inside these 5 s.
        const auto end = SteadyClock::now() + 5s;
        while (in_flight_ > 0 && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(in_flight_.load(), 0);
    }
    yv_stream_state_t state() {
        yv_stream_state_t st;
        yv_stream_get_state(parser_, &st);
        return st;
    }
    // Frames out of the parser, each checked by its content signature.
    std::vector<uint32_t> frame_counters(size_t frame_size, int *bad) {
        std::vector<uint8_t> frame(frame_size);
        std::vector<uint32_t> counters;
        *bad = 0;
        yv_stream_finfo_t fi;
        while (yv_stream_fetch_frames(parser_, frame.data(), static_cast<int32_t>(frame.size()), 1,
                                      &fi, 0) == 1) {
            uint32_t c = 0;
            if (fi.frame_size == frame_size &&
                yvtof_vcam_frame_check(frame.data(), frame.size(), &c))
                counters.push_back(c);
            else
                ++*bad;
        }
        return counters;
    }
    // Returns a copy taken under the lock, so a Walk over it is unaffected by callbacks that
    // append later.
    std::vector<uint8_t> bytes() {
        std::lock_guard<std::mutex> lk(mu_);
        return bytes_;
    }
    // Completions tallied by libusb_transfer_status value.
    std::atomic<int> statuses[8] = {};

  private:
    struct Slot {
        Capture *owner = nullptr;
        std::vector<uint8_t> buf;
        libusb_transfer *t = nullptr;
    };
    // Runs on the event thread. Bytes reach the parser and bytes_ in the order in which transfers
    // complete, so both checkers see the same stream.
    static void LIBUSB_CALL on_done(libusb_transfer *t) {
        auto *s = static_cast<Slot *>(t->user_data);
        Capture *c = s->owner;
        if (const int st = static_cast<int>(t->status); st >= 0 && st < 8) ++c->statuses[st];
        if (t->status == LIBUSB_TRANSFER_COMPLETED) {
            yv_stream_feed_input(c->parser_, t->buffer, t->actual_length);
            std::lock_guard<std::mutex> lk(c->mu_);
            c->bytes_.insert(c->bytes_.end(), t->buffer, t->buffer + t->actual_length);
        }
        // A timeout is treated as an idle camera and the slot goes back in the queue; other
        // failures and cancellation retire it. stopped_ is tested before the submission, so the
        // short circuit keeps a stopped ring from growing again.
        const bool again =
            (t->status == LIBUSB_TRANSFER_COMPLETED || t->status == LIBUSB_TRANSFER_TIMED_OUT) &&
            !c->stopped_ && libusb_submit_transfer(t) == 0;
        // A resubmitted slot keeps its count, so in_flight_ is the number of slots still in use,
        // not the number of submissions.
        if (!again) --c->in_flight_;
    }

    Host &host_;
    yv_stream_t *parser_ = nullptr;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<int> in_flight_{0};
    std::atomic<bool> stopped_{false};
    // Guards bytes_, which the event thread appends to and the test thread copies.
    std::mutex mu_;
    std::vector<uint8_t> bytes_;
};

// Walks the raw stream header by header.
struct Walk {
    std::vector<yv_stream_hdr_t> headers;
    int bad_checksums = 0;
    int idx_gaps = 0;
    size_t skipped = 0;  // bytes where no header was
    int start_flag_errors = 0;
    size_t payload = 0;

    explicit Walk(const std::vector<uint8_t> &s) {
        size_t pos = 0;
        uint64_t frame_left = 0;  // payload bytes still owed to the current frame
        while (pos + YV_STREAM_HDR_SIZE <= s.size()) {
            yv_stream_hdr_t h;
            memcpy(&h, s.data() + pos, sizeof h);
            // A sync match with a length above 1048575 is taken for chance bytes. The walk then
            // moves on by one byte, so it finds the next header at any alignment.
            if (h.sync != YV_STREAM_SYNC || h.len > 0xFFFFF) {
                ++skipped;
                ++pos;
                continue;
            }
            // A header that fails its checksum is still followed by its length, so this fault
            // alone leaves skipped and idx_gaps at 0.
            if (yv_stream_cksum(s.data() + pos, 34) != h.cksum) ++bad_checksums;
            // The index is 16 bits wide and wraps: after 65535 the next one is 0, which the cast
            // makes equal. The first header has no predecessor and is accepted with any index.
            if (!headers.empty() && static_cast<uint16_t>(headers.back().idx + 1) != h.idx)
                ++idx_gaps;
            // The start flag belongs on a chunk that begins with a new frame, which is the case
            // when the previous chunks left nothing owed.
            const bool starts = frame_left == 0;
            if (starts != ((h.flags & YV_STREAM_FLAG_FRAME_START) != 0)) ++start_flag_errors;
            uint64_t rest = h.len;
            const uint64_t take = std::min<uint64_t>(rest, frame_left);
            frame_left -= take;
            rest -= take;
            // What remains after the current frame starts new ones. With frames of 307200 and a
            // chunk of 400000 at a boundary, 400000 % 307200 = 92800 belongs to the second frame,
            // which is then owed 214400. A chunk of 614400 leaves a remainder of 0 and so owes
            // nothing.
            if (rest && h.finfo.frame_size) {
                const uint64_t part = rest % h.finfo.frame_size;
                frame_left = part ? h.finfo.frame_size - part : 0;
            }
            headers.push_back(h);
            // Adds the length the header announces, even if the capture ended before the whole
            // payload arrived.
            payload += h.len;
            pos += YV_STREAM_HDR_SIZE + h.len;
        }
    }
};

class Stream : public BusTest {
  protected:
    void open(const char *desc) {
        cam = plug(desc);
        ASSERT_NE(cam, nullptr);
        ASSERT_TRUE(host.open(1, 1));
        host.start_events();
    }
    // The capture goes first because its finish() needs the event thread and the open handle. The
    // thread is stopped next, then the handle closed, and the base class cleans up the bus last.
    void TearDown() override {
        capture.reset();
        host.stop_events();
        host.close();
        BusTest::TearDown();
    }
    yvtof_vcam_t *cam = nullptr;
    Host host;
    std::unique_ptr<Capture> capture;
};

TEST_F(Stream, FramesArriveWholeAndInOrder) {
    struct Case {
        const char *desc;
        const char *framing;
    };
    const Case cases[] = {
        {"YV-T0-320,bus=1,port=1,fps=0", "a frame spans five chunks"},
        {"YV-T0-320,bus=1,port=1,fps=0,chunk=307200", "one frame per chunk"},
        {"YV-T0-320,bus=1,port=1,fps=0,chunk=614400", "two frames per chunk, over transfers"},
        {"YV-T0-320,bus=1,port=1,fps=0,chunk=1000", "many small chunks"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.framing);
        // Clears the previous case so that the same bus and port can be used again. In the first
        // round there is no capture, thread or handle yet, and those steps do nothing.
        TearDown();
        open(c.desc);
        capture = std::make_unique<Capture>(host, 8);
        ASSERT_TRUE(capture->start());
        ASSERT_TRUE(capture->wait_frames(6));
        capture->finish();
        const Walk walk(capture->bytes());
        ASSERT_FALSE(walk.headers.empty());
        EXPECT_EQ(walk.bad_checksums, 0);
        EXPECT_EQ(walk.idx_gaps, 0);
        EXPECT_EQ(walk.skipped, 0u);
        EXPECT_EQ(walk.start_flag_errors, 0);
        const yv_stream_finfo_t &fi = walk.headers.front().finfo;
        EXPECT_EQ(fi.frame_size, kT0Frame);
        EXPECT_EQ(fi.width, 320);
        EXPECT_EQ(fi.height, 240);
        const yv_stream_state_t st = capture->state();
        EXPECT_EQ(st.frames_discarded, 0u);
        EXPECT_EQ(st.bytes_discarded, 0u);
        int bad = 0;
        const std::vector<uint32_t> counters = capture->frame_counters(kT0Frame, &bad);
        EXPECT_EQ(bad, 0);
        ASSERT_GE(counters.size(), 6u);
        // The counter in the signature wraps at 16, so 15 must be followed by 0. Its starting
        // value is not pinned; a lost or repeated frame would break the step of one.
        for (size_t i = 1; i < counters.size(); ++i)
            EXPECT_EQ(counters[i], (counters[i - 1] + 1) % 16) << i;
    }
}

TEST_F(Stream, EpcFramesHaveTheirFormatsSize) {
    open("YV-E1-660,bus=1,port=1,fps=0");
    capture = std::make_unique<Capture>(host, 8);
    ASSERT_TRUE(capture->start());
    ASSERT_TRUE(capture->wait_frames(3));
    capture->finish();
    const Walk walk(capture->bytes());
    ASSERT_FALSE(walk.headers.empty());
    // 320 * 240 * 2 * 4 = 614400 bytes, twice a T0 frame of the same width and height.
    EXPECT_EQ(walk.headers.front().finfo.frame_size, 320u * 240 * 2 * 4) << "four DCS of 16 bits";
    EXPECT_EQ(walk.bad_checksums + walk.idx_gaps + walk.start_flag_errors, 0);
}

TEST_F(Stream, CountedCaptureSendsThatManyFrames) {
    open("YV-T0-320,bus=1,port=1,fps=0");
    capture = std::make_unique<Capture>(host, 8);
    ASSERT_TRUE(capture->start(3));
    ASSERT_TRUE(capture->wait_frames(3));
    // Leaves time for a fourth frame to show up, which the exact comparisons below would then
    // catch.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(capture->state().frames_listed, 3u);
    EXPECT_EQ(yvtof_vcam_frames_sent(cam), 3u);
    EXPECT_FALSE(yvtof_vcam_is_streaming(cam));
    capture->finish();
    EXPECT_EQ(Walk(capture->bytes()).payload, 3 * kT0Frame);
}

TEST_F(Stream, FrameRateIsKept) {
    open("YV-T0-320,bus=1,port=1,fps=50");
    capture = std::make_unique<Capture>(host, 8);
    const auto t0 = SteadyClock::now();
    ASSERT_TRUE(capture->start());
    // The eleventh frame has k = 10 and is due at 200 ms; the lower bound of 190 leaves 10 ms of
    // slack, and the upper one is wide to tolerate a loaded machine.
    ASSERT_TRUE(capture->wait_frames(11));
    const long long took = ms_since(t0);
    capture->finish();
    // Frame k is due 20 ms * k after the start.
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 1000);
}

TEST_F(Stream, CaptureStopEndsTheStreamAtOnce) {
    open("YV-T0-320,bus=1,port=1,fps=0");
    capture = std::make_unique<Capture>(host, 8);
    ASSERT_TRUE(capture->start());
    ASSERT_TRUE(capture->wait_frames(2));
    ASSERT_TRUE(host.cap_stop());
    const uint32_t sent = yvtof_vcam_frames_sent(cam);
    // The capture's own transfers are still queued here. A further one that times out shows that
    // the endpoint has gone quiet, and the unchanged frame count shows the same from the camera's
    // side.
    EXPECT_EQ(host.bulk(kXferLen, 200).status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(yvtof_vcam_frames_sent(cam), sent);
}

// Stream faults as the host receives them.
TEST_F(Stream, DamagedStreamIsSeenByHeaderWalkAndParser) {
    struct Case {
        const char *what;
        yvtof_vcam_fault_t fault;
        int arg;
        // Exact counts expected from the Walk; for garbage the test compares just whether bytes
        // were skipped, not how many.
        int bad_checksums, idx_gaps;
        bool skipped;
        bool loses_data;  // the parser must throw bytes away
    };
    const Case cases[] = {
        {"bad header checksum", YVTOF_VCAM_FAULT_BAD_CHECKSUM, 0, 1, 0, false, true},
        // At a frame boundary a skipped index costs nothing.
        {"skipped header index", YVTOF_VCAM_FAULT_SKIP_HEADER_INDEX, 0, 0, 1, false, false},
        {"garbage between chunks", YVTOF_VCAM_FAULT_GARBAGE, 50, 0, 0, true, true},
        {"dropped chunk", YVTOF_VCAM_FAULT_DROP_CHUNK, 0, 0, 1, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        open("YV-T0-320,bus=1,port=1,fps=0");
        capture = std::make_unique<Capture>(host, 8);
        ASSERT_TRUE(capture->start());
        // One listed frame proves the stream is running, so the fault lands in the middle of it.
        ASSERT_TRUE(capture->wait_frames(1));
        ASSERT_TRUE(yvtof_vcam_inject(cam, c.fault, c.arg, nullptr));
        // The target is relative to what is listed now: with 3 frames listed it waits for 7, which
        // requires the parser to recover and go on listing frames after the fault.
        ASSERT_TRUE(capture->wait_frames(capture->state().frames_listed + 4));
        capture->finish();
        const Walk walk(capture->bytes());
        EXPECT_EQ(walk.bad_checksums, c.bad_checksums);
        EXPECT_EQ(walk.idx_gaps, c.idx_gaps);
        EXPECT_EQ(walk.skipped > 0, c.skipped);
        const yv_stream_state_t st = capture->state();
        if (c.loses_data) {
            EXPECT_GT(st.bytes_discarded, 0u) << "the parser noticed";
        }
        int bad = 0;
        capture->frame_counters(kT0Frame, &bad);
        EXPECT_EQ(bad, 0) << "what the parser delivers is whole frames only";
    }
}

TEST_F(Stream, CorruptedByteSpoilsExactlyOneFrame) {
    open("YV-T0-320,bus=1,port=1,fps=0");
    capture = std::make_unique<Capture>(host, 8);
    ASSERT_TRUE(capture->start());
    ASSERT_TRUE(capture->wait_frames(1));
    // Well inside a payload, the high byte of a pixel word, where the signature is.
    ASSERT_TRUE(yvtof_vcam_inject(cam, YVTOF_VCAM_FAULT_CORRUPT_BYTE, 1001, nullptr));
    ASSERT_TRUE(capture->wait_frames(capture->state().frames_listed + 4));
    capture->finish();
    const Walk walk(capture->bytes());
    // The damage is in the payload, so the framing stays flawless and the parser delivers the
    // frame at full size; the content signature is what exposes it.
    EXPECT_EQ(walk.bad_checksums + walk.idx_gaps + walk.start_flag_errors, 0);
    int bad = 0;
    capture->frame_counters(kT0Frame, &bad);
    EXPECT_EQ(bad, 1);
}

}  // namespace
}  // namespace vcamtest
