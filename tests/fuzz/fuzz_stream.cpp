// Fuzz target: the stream parser, fed in pieces the input chooses, between fetches, peeks and
// resets.
//
// Two kinds of input. Raw: the input bytes are the stream (any header, any size). Camera: the
// input drives a camera that chunks frames of a known pattern and damages the stream (lost
// chunks, bad checksums, skipped header indices, foreign bytes, header bytes changed so the
// checksum sees it, jumps of its own frame numbers). Always: no crash, the ready list never
// holds more than its capacity, frames_buffered is its length, the books of frames listed
// match, and no fetch writes past what it was given. Camera inputs also: every frame handed
// out is exactly a frame the camera sent, and at the end every frame sent since the last
// reset is delivered, dropped for room or counted as discarded, once.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "yv_le.h"
#include "yv_log.h"
#include "yv_stream.h"

namespace {

using fuzz::Input;

constexpr uint8_t kCanary = 0xA5;

struct Parser {
    explicit Parser(uint32_t max_frames) {
        const yv_stream_cfg_t cfg{max_frames};
        s = yv_stream_create(&cfg);
        FUZZ_CHECK(s != nullptr);
    }
    ~Parser() { yv_stream_destroy(s); }
    yv_stream_state_t state() const {
        yv_stream_state_t st{};
        yv_stream_get_state(s, &st);
        return st;
    }
    yv_stream_t *s;
};

// What every input must keep, whatever it holds. delivered: frames taken since the reset.
void check_books(const Parser &p, uint32_t max_frames, uint64_t delivered) {
    const yv_stream_state_t st = p.state();
    const int listed = yv_stream_fetch_frames(p.s, nullptr, 0, 1 << 30, nullptr, 1);
    FUZZ_CHECK(listed >= 0 && static_cast<uint32_t>(listed) == st.frames_buffered);
    FUZZ_CHECK(st.frames_buffered <= max_frames);
    FUZZ_CHECK(st.frames_listed == st.frames_done);
    FUZZ_CHECK(uint64_t{st.frames_listed} == delivered + st.frames_dropped + st.frames_buffered);
    FUZZ_CHECK(st.reserved0 == 0 && st.reserved1 == 0);
}

// A fetch into a buffer the input sizes; returns the frames taken (or counted) and leaves the
// copied bytes in *out. Nothing past the space given may change.
int fetch(Input &in, Parser &p, bool peek, std::vector<uint8_t> *out, yv_stream_finfo_t *fi,
          uint32_t frame_hint, bool *info_written) {
    const int max_frames = 1 + in.u8() % 4;
    const uint8_t how = in.u8();
    size_t room = 0;
    switch (how % 4) {
        case 0:
            room = 0;
            break;
        case 1:
            room = frame_hint;
            break;
        case 2:
            room = static_cast<size_t>(frame_hint) * max_frames;
            break;
        default:
            room = in.u16() % (4 * frame_hint + 1);
            break;
    }
    const bool no_dst = (how & 0x10) != 0;
    out->assign(room + 64, kCanary);
    yv_stream_finfo_t before{};
    before.frame_idx = 0x5A5A;
    *fi = before;
    const int n = yv_stream_fetch_frames(p.s, no_dst ? nullptr : out->data(),
                                         static_cast<int32_t>(room), max_frames, fi, peek);
    FUZZ_CHECK(n >= 0 && n <= max_frames);
    for (size_t i = no_dst ? 0 : room; i < out->size(); ++i) FUZZ_CHECK((*out)[i] == kCanary);
    // A peek without a destination only counts.
    *info_written = !(no_dst && peek);
    if (!*info_written) FUZZ_CHECK(std::memcmp(fi, &before, sizeof before) == 0);
    if (no_dst) out->clear();
    out->resize(std::min(out->size(), room));
    return n;
}

// ---- raw streams -------------------------------------------------------------------------

void run_raw(Input &in) {
    const uint32_t max_frames = 1 + in.u8() % 12;
    Parser p(max_frames);
    uint64_t delivered = 0;
    std::vector<uint8_t> buf;
    while (!in.empty()) {
        const uint8_t op = in.u8();
        if (op < 200) {
            size_t got = 0;
            const uint8_t *bytes = in.bytes(1 + size_t{op} * (1 + in.u8() % 8), &got);
            yv_stream_feed_input(p.s, bytes, static_cast<int32_t>(got));
        } else if (op < 230) {
            yv_stream_finfo_t fi{};
            bool info = false;
            const int n = fetch(in, p, op >= 215, &buf, &fi, 64, &info);
            if (op < 215) delivered += static_cast<uint64_t>(n);
        } else if (op < 235) {
            yv_stream_reset(p.s);
            delivered = 0;
        } else {
            // A header with a valid checksum built from the input, so that the parser's
            // assembly is reached far more often than by chance.
            uint8_t h[YV_STREAM_HDR_SIZE];
            size_t got = 0;
            const uint8_t *b = in.bytes(34, &got);
            std::memset(h, 0, sizeof h);
            std::memcpy(h, b, got);
            h[0] = 0xFB;
            h[1] = 0x98;
            h[5] &= 0x01;  // len small enough to be fed
            h[6] = h[7] = 0;
            h[10] &= 0x03;  // frame_size up to 256 KiB
            h[11] = 0;
            h[15] &= 0x03;
            const uint16_t ck = yv_stream_cksum(h, 34);
            h[34] = static_cast<uint8_t>(ck);
            h[35] = static_cast<uint8_t>(ck >> 8);
            yv_stream_feed_input(p.s, h, sizeof h);
        }
        check_books(p, max_frames, delivered);
    }
}

// ---- a camera ----------------------------------------------------------------------------

// Frame content: a function of frame index and offset that never holds 0xFB, so payload is
// never taken for a header, and that differs for any two frame indices less than 251 apart.
inline uint8_t pattern(uint16_t f, uint32_t off) {
    return static_cast<uint8_t>((7u * f + 3u * (f >> 8) + 13u * off) % 251u);
}

bool is_frame(const uint8_t *data, size_t n, uint16_t f) {
    for (size_t i = 0; i < n; ++i)
        if (data[i] != pattern(f, static_cast<uint32_t>(i))) return false;
    return true;
}

class Camera {
  public:
    Camera(uint32_t frame_size, uint32_t chunk, uint16_t hdr_idx, uint16_t fr_idx)
        : fs_(frame_size), chunk_(chunk), hdr_idx_(hdr_idx), fr_idx_(fr_idx) {}

    // Faults of the next chunk.
    void drop() { drop_ = true; }
    void bad_checksum() { bad_cksum_ = true; }
    void skip_index() { ++hdr_idx_; }
    void damage_header_byte(uint8_t at) { damage_at_ = at % YV_STREAM_HDR_SIZE; }
    void jump(uint16_t by) {
        if (pos_in_frame_ != 0 || by == 0) return;
        fr_idx_ = static_cast<uint16_t>(fr_idx_ + by);
        jumped_ = true;
    }
    // Foreign bytes between chunks: any, except the sync pair.
    void foreign(const uint8_t *b, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t v = b[i];
            if (v == 0x98 && !out_.empty() && out_.back() == 0xFB) v = 0x97;
            out_.push_back(v);
        }
    }

    // One chunk: part of the frame in progress, or whole frames.
    void chunk() {
        uint32_t payload = 0, whole = 0;
        if (pos_in_frame_ == 0 && chunk_ >= fs_) {
            whole = chunk_ / fs_;
            payload = whole * fs_;
        } else {
            payload = std::min(chunk_, fs_ - pos_in_frame_);
        }
        uint8_t h[YV_STREAM_HDR_SIZE] = {};
        yv_put_le16(h + 0, YV_STREAM_SYNC);
        yv_put_le16(h + 2, hdr_idx_++);
        yv_put_le32(h + 4, payload);
        yv_put_le32(h + 8, fs_);
        yv_put_le16(h + 12, fr_idx_);
        yv_put_le16(h + 14, 7);
        yv_put_le16(h + 16, 4);
        yv_put_le16(h + 18, 2);
        for (int i = 0; i < 4; ++i) yv_put_le16(h + 20 + 2 * i, static_cast<uint16_t>(fr_idx_ + i));
        h[32] = pos_in_frame_ == 0 ? YV_STREAM_FLAG_FRAME_START : 0;
        yv_put_le16(h + 34, yv_stream_cksum(h, 34));
        bool intact = true;
        // Each changes one byte by less than 255, which the checksum (modulo 255) always
        // sees; the two masks differ, so that both on one byte cannot undo each other.
        if (bad_cksum_) {
            h[34] ^= 0x02;
            intact = false;
        }
        if (damage_at_ >= 0) {
            h[damage_at_] ^= 0x01;
            intact = false;
        }
        const bool dropped = drop_;
        drop_ = bad_cksum_ = false;
        damage_at_ = -1;
        if (pos_in_frame_ == 0) ++frames_begun_;
        chunks_.push_back({pos(), frames_begun_, intact && !dropped});
        if (std::getenv("FUZZ_LOG"))
            std::fprintf(stderr, "camera: chunk at %llu, idx %u, frame %u (#%llu) x%u%s%s\n",
                         static_cast<unsigned long long>(pos()), hdr_idx_ - 1u, fr_idx_,
                         static_cast<unsigned long long>(frames_begun_), whole,
                         dropped ? " dropped" : "", intact ? "" : " damaged");
        if (std::getenv("FUZZ_LOG") && !intact) {
            for (uint8_t b : h) std::fprintf(stderr, "%02x ", b);
            std::fprintf(stderr, "\n");
        }
        if (!dropped) {
            out_.insert(out_.end(), h, h + sizeof h);
            for (uint32_t k = 0; k < payload; ++k) {
                const uint32_t at = pos_in_frame_ + k;
                const uint16_t f = static_cast<uint16_t>(fr_idx_ + at / fs_);
                out_.push_back(pattern(f, at % fs_));
            }
        }
        if (whole) {
            fr_idx_ = static_cast<uint16_t>(fr_idx_ + whole);
            frames_begun_ += whole - 1;
        } else {
            pos_in_frame_ += payload;
            if (pos_in_frame_ == fs_) {
                pos_in_frame_ = 0;
                ++fr_idx_;
            }
        }
    }

    // The camera stops: a frame half chunked keeps its number; an empty frame start after the
    // last frame closes the stream so that the parser settles everything before it.
    void close() {
        if (pos_in_frame_ != 0) {
            pos_in_frame_ = 0;
            ++fr_idx_;
        }
        uint8_t h[YV_STREAM_HDR_SIZE] = {};
        yv_put_le16(h + 0, YV_STREAM_SYNC);
        yv_put_le16(h + 2, hdr_idx_++);
        yv_put_le32(h + 8, fs_);
        yv_put_le16(h + 12, fr_idx_);
        h[32] = YV_STREAM_FLAG_FRAME_START;
        yv_put_le16(h + 34, yv_stream_cksum(h, 34));
        out_.insert(out_.end(), h, h + sizeof h);
    }

    // Up to n bytes of the stream not yet fed.
    size_t take(size_t n, std::vector<uint8_t> *piece) {
        n = std::min(n, out_.size() - fed_in_out_);
        piece->assign(out_.begin() + static_cast<std::ptrdiff_t>(fed_in_out_),
                      out_.begin() + static_cast<std::ptrdiff_t>(fed_in_out_ + n));
        fed_in_out_ += n;
        fed_ += n;
        if (fed_in_out_ > (1u << 16)) {
            out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(fed_in_out_));
            fed_in_out_ = 0;
        }
        return n;
    }
    uint64_t fed() const { return fed_; }
    bool jumped() const { return jumped_; }
    uint32_t frame_size() const { return fs_; }

    // Frames a parser reset at stream position reset_pos can account for: from the frame of
    // the first intact header wholly after it to the last frame begun. Frames before that
    // header were never seen by the parser, so nothing can tell it they were lost.
    uint64_t frames_after(uint64_t reset_pos) const {
        for (const ChunkRecord &c : chunks_) {
            if (c.intact && c.pos >= reset_pos) return frames_begun_ - c.first_frame + 1;
        }
        return 0;
    }

  private:
    struct ChunkRecord {
        uint64_t pos;          // stream position of its header (where it would have been)
        uint64_t first_frame;  // serial number of its first frame
        bool intact;           // sent with a valid header
    };
    uint64_t pos() const { return fed_ + (out_.size() - fed_in_out_); }

    uint32_t fs_, chunk_;
    uint16_t hdr_idx_, fr_idx_;
    uint32_t pos_in_frame_ = 0;
    bool drop_ = false, bad_cksum_ = false, jumped_ = false;
    int damage_at_ = -1;
    uint64_t frames_begun_ = 0;
    std::vector<ChunkRecord> chunks_;
    std::vector<uint8_t> out_;
    size_t fed_in_out_ = 0;
    uint64_t fed_ = 0;
};

// The frames of a fetch, back to back: each must be a frame the camera sent, in stream
// order; the first one is the one the frame information names.
void check_delivered(const std::vector<uint8_t> &bytes, int n, const yv_stream_finfo_t &fi,
                     uint32_t fs, bool jumped) {
    if (n == 0) return;
    FUZZ_CHECK(fi.frame_size == fs && fi.frame_fmt == 7 && fi.width == 4 && fi.height == 2);
    uint16_t f = fi.frame_idx;
    for (int k = 0; k < n; ++k) {
        const size_t at = static_cast<size_t>(k) * fs;
        if (at >= bytes.size()) break;
        const size_t len = std::min<size_t>(fs, bytes.size() - at);
        const uint8_t *data = bytes.data() + at;
        if (k > 0) {
            // The next frame listed comes later in the stream, fewer than 200 frames on
            // unless the camera jumped its numbers.
            const uint32_t steps = jumped ? 0x10000 : 200;
            bool found = false;
            for (uint32_t step = 1; step < steps && !found; ++step) {
                if (is_frame(data, len, static_cast<uint16_t>(f + step))) {
                    f = static_cast<uint16_t>(f + step);
                    found = true;
                }
            }
            FUZZ_CHECK(found);
        } else {
            FUZZ_CHECK(is_frame(data, len, f));
        }
    }
}

void run_camera(Input &in) {
    const uint32_t max_frames = 1 + in.u8() % 12;
    const uint32_t fs = 8 + in.u16() % 1200;
    const uint8_t chunking = in.u8();
    uint32_t chunk = fs;
    switch (chunking % 4) {
        case 0:
            chunk = fs;
            break;
        case 1:
            chunk = 1 + in.u16() % fs;
            break;
        case 2:
            chunk = fs * (2 + in.u8() % 4);
            break;
        default:
            chunk = std::max<uint32_t>(1, fs / (2 + in.u8() % 5));
            break;
    }
    Camera cam(fs, chunk, in.u16(), in.u16());
    Parser p(max_frames);
    uint64_t delivered = 0, reset_pos = 0;
    std::vector<uint8_t> piece, buf;
    while (!in.empty()) {
        const uint8_t op = in.u8();
        switch (op % 16) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
                cam.chunk();
                break;
            case 5:
                cam.drop();
                break;
            case 6:
                cam.bad_checksum();
                break;
            case 7:
                cam.skip_index();
                break;
            case 8:
                cam.damage_header_byte(in.u8());
                break;
            case 9: {
                size_t got = 0;
                const uint8_t *b = in.bytes(1 + in.u8() % 64, &got);
                cam.foreign(b, got);
                break;
            }
            case 10:
                cam.jump(in.u16());
                break;
            case 11:
            case 12: {
                const size_t n = 1 + size_t{in.u16()} % 4096;
                cam.take(n, &piece);
                if (!piece.empty())
                    yv_stream_feed_input(p.s, piece.data(), static_cast<int32_t>(piece.size()));
                break;
            }
            case 13:
            case 14: {
                yv_stream_finfo_t fi{};
                const bool peek = op % 16 == 14;
                bool info = false;
                const int n = fetch(in, p, peek, &buf, &fi, fs, &info);
                if (info) check_delivered(buf, n, fi, fs, cam.jumped());
                if (!peek) delivered += static_cast<uint64_t>(n);
                break;
            }
            default:
                if (std::getenv("FUZZ_LOG")) std::fprintf(stderr, "reset\n");
                yv_stream_reset(p.s);
                delivered = 0;
                reset_pos = cam.fed();
                break;
        }
        check_books(p, max_frames, delivered);
    }
    cam.close();
    while (cam.take(4096, &piece) > 0)
        yv_stream_feed_input(p.s, piece.data(), static_cast<int32_t>(piece.size()));
    check_books(p, max_frames, delivered);
    if (cam.jumped()) return;  // a jump beside a loss cannot be told from more loss
    const yv_stream_state_t st = p.state();
    const uint64_t sent = cam.frames_after(reset_pos);
    const uint64_t seen = delivered + st.frames_dropped + st.frames_buffered + st.frames_discarded;
    if (seen != sent)
        std::fprintf(stderr, "sent %llu: delivered %llu, dropped %u, buffered %u, discarded %u\n",
                     static_cast<unsigned long long>(sent),
                     static_cast<unsigned long long>(delivered), st.frames_dropped,
                     st.frames_buffered, st.frames_discarded);
    FUZZ_CHECK(seen == sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // FUZZ_LOG=1 shows the parser's log of one input (to study a finding).
    static const bool quiet = [] {
        yv_log_disable();
        if (std::getenv("FUZZ_LOG")) yv_log_enable(YV_LOG_CONSOLE, 1, nullptr);
        return true;
    }();
    (void)quiet;
    Input in(data, size);
    if (in.u8() & 1)
        run_camera(in);
    else
        run_raw(in);
    return 0;
}
