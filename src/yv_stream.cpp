// Stream parser: header search and verification, resynchronisation, frame assembly and the
// bounded ready list. Process-wide state: a small cache of freed frame blocks for reuse.
#include "yv_stream.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "yv_copy.h"
#include "yv_log.h"

static_assert(std::endian::native == std::endian::little,
              "stream headers are read in place as little-endian records");

namespace {

constexpr uint32_t kMaxPayloadLen = 0xFFFFF;
constexpr uint32_t kMaxFrameSize = 0x7FFFFFF;
constexpr uint16_t kMaxFrameFmt = 1023;
constexpr uint8_t kSyncByte0 = 0xFB;
constexpr uint8_t kSyncByte1 = 0x98;
constexpr uint8_t kHdrLen = static_cast<uint8_t>(YV_STREAM_HDR_SIZE);
constexpr uint32_t kReportedNodeBookkeeping = 36;

// The messages that can repeat with every frame of a damaged link or a full frame buffer.
enum LogSite {
    kLogDiscardIdx,
    kLogLost,
    kLogFull,
    kLogDropIdx,
    kLogResync,
    kLogBound,
    kLogMissing,
    kLogFrIdx,
    kLogHdrIdx,
    kLogSize,
    kLogSkip,
    kLogVerify,
    kLogNoBuffer,
    kLogSites
};

}  // namespace

namespace {

// Process-wide: a few frame blocks freed lately are kept for the next frames of the same size.
// Frame blocks are hundreds of kilobytes, which the C library maps and unmaps on every
// malloc and free; reusing them saves those page faults at every frame.
class BlockCache {
  public:
    static constexpr size_t kMinBytes = 64 * 1024;
    static constexpr int kSlots = 8;

    ~BlockCache() {
        for (int i = 0; i < count_; ++i) std::free(slots_[i].block);
    }
    void *take(size_t bytes) {
        if (bytes < kMinBytes) return nullptr;
        std::lock_guard<std::mutex> guard(mu_);
        // The block freed last is the one most likely still in the cache.
        for (int i = count_ - 1; i >= 0; --i) {
            if (slots_[i].bytes != bytes) continue;
            void *block = slots_[i].block;
            std::memmove(&slots_[i], &slots_[i + 1], sizeof(Slot) * size_t(count_ - 1 - i));
            --count_;
            return block;
        }
        return nullptr;
    }
    bool put(void *block, size_t bytes) {
        if (bytes < kMinBytes) return false;
        std::lock_guard<std::mutex> guard(mu_);
        if (count_ == kSlots) return false;
        slots_[count_++] = {block, bytes};
        return true;
    }

  private:
    struct Slot {
        void *block;
        size_t bytes;
    };
    std::mutex mu_;
    Slot slots_[kSlots] = {};
    int count_ = 0;
};

BlockCache g_block_cache;

}  // namespace

// Bookkeeping and data in one allocation; nullptr when memory is short. The data bytes are
// left as they are: a frame leaves the parser only once every byte has been written.
yv_fr_node_t *yv_fr_node_t::alloc(uint32_t capacity) {
    const size_t bytes = sizeof(yv_fr_node_t) + capacity;
    void *block = g_block_cache.take(bytes);
    if (!block) block = std::malloc(bytes);
    if (!block) return nullptr;
    auto *node = static_cast<yv_fr_node_t *>(block);
    std::memset(node, 0, sizeof(yv_fr_node_t));
    node->d_capacity = capacity;
    return node;
}

void yv_fr_node_t::release(yv_fr_node_t *node) {
    if (!node) return;
    if (!g_block_cache.put(node, sizeof(yv_fr_node_t) + node->d_capacity)) std::free(node);
}
static_assert(sizeof(yv_fr_node_t) % alignof(std::max_align_t) == 0, "frame data starts aligned");

namespace {

// Doubly linked list whose head's prev points at the tail; owns its nodes.
class FrameList {
  public:
    FrameList() = default;
    FrameList(const FrameList &) = delete;
    FrameList &operator=(const FrameList &) = delete;
    ~FrameList() { clear(); }

    bool empty() const { return head_ == nullptr; }
    uint32_t size() const { return count_; }
    yv_fr_node_t *front() const { return head_; }
    yv_fr_node_t *back() const { return head_ ? head_->prev : nullptr; }

    void push_back(yv_fr_node_t *node) {
        node->next = nullptr;
        if (!head_) {
            node->prev = node;
            head_ = node;
        } else {
            node->prev = head_->prev;
            head_->prev->next = node;
            head_->prev = node;
        }
        ++count_;
    }

    yv_fr_node_t *pop_front() {
        yv_fr_node_t *node = head_;
        if (!node) return nullptr;
        head_ = node->next;
        if (head_) head_->prev = node->prev;
        node->next = node->prev = nullptr;
        --count_;
        return node;
    }

    yv_fr_node_t *pop_back() {
        if (!head_) return nullptr;
        yv_fr_node_t *node = head_->prev;
        if (node == head_) {
            head_ = nullptr;
        } else {
            head_->prev = node->prev;
            node->prev->next = nullptr;
        }
        node->next = node->prev = nullptr;
        --count_;
        return node;
    }

    // Moves every node of other to the end of this list.
    void splice_back(FrameList &other) {
        if (!other.head_) return;
        if (!head_) {
            head_ = other.head_;
        } else {
            yv_fr_node_t *tail = head_->prev;
            yv_fr_node_t *other_tail = other.head_->prev;
            tail->next = other.head_;
            other.head_->prev = tail;
            head_->prev = other_tail;
        }
        count_ += other.count_;
        other.head_ = nullptr;
        other.count_ = 0;
    }

    void clear() {
        while (yv_fr_node_t *node = pop_front()) yv_fr_node_t::release(node);
    }

  private:
    yv_fr_node_t *head_ = nullptr;
    uint32_t count_ = 0;
};

}  // namespace

struct yv_stream_t {
    yv_stream_cfg_t cfg{};
    FrameList fr_list;       // complete frames, oldest first; under lock
    std::shared_mutex lock;  // fr_list and state
    yv_stream_hdr_t cur_hdr{};
    uint8_t discarding = 0;
    uint8_t cur_hdr_done = 0;
    uint8_t cur_hdr_len = 0;
    uint32_t cur_hdr_rdy_dlen = 0;
    uint16_t hdr_fr_cnt = 0;
    int32_t prev_hdr_idx = -1;
    int32_t prev_fr_idx = -1;
    uint16_t fr_per_hdr = 1;
    FrameList cur_fr_list;      // the frame being filled; feeding thread only
    yv_stream_state_t state{};  // written under lock

    // Bytes the scan passed over since the last found header, whichever feed they came in.
    uint32_t skipped_bytes = 0;

    // Loss books: the idx of the last valid header found (any, even one whose payload was
    // ignored), to see headers missing from the sequence, and the index of the last frame
    // accounted for (completed, discarded or counted lost), so each frame counts once.
    int32_t seen_hdr_idx = -1;
    int32_t acct_fr_idx = -1;
    // The last frame an ignored payload's own length shows lost (it spans several frames), or
    // -1. Counted at the next header, whose frame index bounds them: frames from that index
    // on are not the ignored payload's.
    int32_t shown_lost_to = -1;

    // Frames completed since they were last moved to the ready list (counted into frames_done
    // under the lock that moves them), and a capacity change to apply at the next payload.
    uint32_t done_unlisted = 0;
    std::atomic<bool> cfg_changed{false};

    // Feeding thread: when the bytes being fed arrived.
    yv_stream_arrival_t arrival{};
    // Under lock: frames_discarded + frames_dropped as the last frame taken saw them.
    uint32_t lost_books_taken = 0;

    // Messages that can come with every frame are rate-limited, one limiter per message.
    yv_log_limit log_limits[kLogSites];

    // Payload bytes copied into frame blocks since create (written by the feeding thread,
    // read by anyone).
    std::atomic<uint64_t> bytes_assembled{0};

    uint8_t *cur_hdr_bytes() { return reinterpret_cast<uint8_t *>(&cur_hdr); }
};

// A record of one of the rate-limited messages (func: the name its count record carries).
#define YV_STREAM_LOG(s, site, func, ...)                                           \
    do {                                                                            \
        if ((s)->log_limits[site].admit(YV_DBG, func)) yv_log(YV_DBG, __VA_ARGS__); \
    } while (0)

namespace {

void stamp_start_time(yv_stream_state_t &state) {
    yv_timeval now{};
    yv_gettimeofday(&now);
    state.start_sec = static_cast<uint32_t>(now.tv_sec);
    state.start_usec = static_cast<uint32_t>(now.tv_usec);
}

// All the checks a header must pass before its payload is trusted. A frame size of 0 with
// payload could never be assembled, so such a header is treated like a damaged one.
bool _verify_stream_hdr(const uint8_t *bytes) {
    if (bytes[0] != kSyncByte0 || bytes[1] != kSyncByte1) return false;
    const uint16_t cksum = yv_stream_cksum(bytes, 34);
    if (bytes[34] != (cksum & 0xFF) || bytes[35] != (cksum >> 8)) return false;
    yv_stream_hdr_t hdr;
    std::memcpy(&hdr, bytes, sizeof hdr);
    if (hdr.len > kMaxPayloadLen || hdr.finfo.frame_size > kMaxFrameSize ||
        hdr.finfo.frame_fmt > kMaxFrameFmt)
        return false;
    if (hdr.finfo.frame_size == 0 && hdr.len != 0) {
        yv_log(YV_DBG, "[%s] stream hdr rejected: frame_size 0 with dlen=%u\n", __func__,
               static_cast<unsigned>(hdr.len));
        return false;
    }
    return true;
}

// The frame being filled, if there is one (the last node of cur_fr_list, still incomplete).
yv_fr_node_t *partial_frame(yv_stream_t *s) {
    yv_fr_node_t *last = s->cur_fr_list.back();
    return last && !last->complete() ? last : nullptr;
}

void _discard_cur_frame(yv_stream_t *s) {
    yv_fr_node_t *node = partial_frame(s);
    if (!node) return;
    {
        std::unique_lock guard(s->lock);
        s->state.bytes_discarded += node->d_len;
        ++s->state.frames_discarded;
    }
    s->acct_fr_idx = node->finfo.frame_idx;
    YV_STREAM_LOG(s, kLogDiscardIdx, "_discard_cur_frame", "[%s] discard frame: idx = %d\n",
                  __func__, static_cast<int>(node->finfo.frame_idx));
    yv_fr_node_t::release(s->cur_fr_list.pop_back());
}

void note_frame_done(yv_stream_t *s, yv_fr_node_t *node) {
    node->meta.done_mono_ns = s->arrival.mono_ns;
    node->meta.done_wall_ns = s->arrival.wall_ns;
    ++s->done_unlisted;
    ++s->hdr_fr_cnt;
    s->acct_fr_idx = node->finfo.frame_idx;
}

// True when frame index g lies after the last frame accounted for (in stream order).
bool after_accounted(const yv_stream_t *s, uint16_t g) {
    if (s->acct_fr_idx < 0) return true;
    const uint16_t d = static_cast<uint16_t>(g - s->acct_fr_idx);
    return d != 0 && d < 0x8000;
}

void add_lost_frames(yv_stream_t *s, uint32_t n) {
    std::unique_lock guard(s->lock);
    s->state.frames_discarded += n;
}

// Frames lost whole before frame g: never begun, so nothing discarded them. Only headers
// missing from the sequence prove such a loss (a jump of the frame index over an unbroken
// sequence is the camera's own numbering), and the lost headers bound how many frames they
// can have carried.
void _count_lost_between(yv_stream_t *s, uint16_t g, uint32_t lost_hdrs) {
    if (s->acct_fr_idx < 0 || lost_hdrs == 0) return;
    const uint32_t gap = static_cast<uint16_t>(g - s->acct_fr_idx - 1);
    if (gap == 0 || gap >= 0x8000) return;
    const uint32_t frame_size = std::max<uint32_t>(s->cur_hdr.finfo.frame_size, 1);
    const uint64_t per_hdr = std::max<uint32_t>(kMaxPayloadLen / frame_size, 1);
    const uint32_t lost = static_cast<uint32_t>(std::min<uint64_t>(gap, lost_hdrs * per_hdr));
    add_lost_frames(s, lost);
    YV_STREAM_LOG(s, kLogLost, "_check_stream_hdr",
                  "[%s] discard frame: %u frames lost in damaged data (prev=%d, cur=%d)\n",
                  "_check_stream_hdr", static_cast<unsigned>(lost),
                  static_cast<int>(s->acct_fr_idx), static_cast<int>(g));
    s->acct_fr_idx = static_cast<uint16_t>(g - 1);
}

// An ignored payload of `bytes` bytes of frames of frame_size bytes, its first frame `first`,
// spans at least ceil(bytes / frame_size) frames: those after the first are noted as shown
// lost, to be counted at the next header.
void note_shown_lost(yv_stream_t *s, uint16_t first, uint32_t bytes, uint32_t frame_size) {
    if (frame_size == 0 || bytes <= frame_size) return;
    const uint32_t spanned = static_cast<uint32_t>((uint64_t{bytes} + frame_size - 1) / frame_size);
    s->shown_lost_to = static_cast<uint16_t>(first + spanned - 1);
}

// Counts the frames an ignored payload showed lost (see shown_lost_to), up to the frame
// before g, the frame index of the header found next.
void _count_shown_lost(yv_stream_t *s, uint16_t g) {
    if (s->shown_lost_to < 0) return;
    const int32_t to = s->shown_lost_to;
    s->shown_lost_to = -1;
    if (s->acct_fr_idx < 0) return;
    const uint16_t shown = static_cast<uint16_t>(to - s->acct_fr_idx);
    const uint16_t before_next = static_cast<uint16_t>(g - 1 - s->acct_fr_idx);
    if (shown >= 0x8000 || before_next >= 0x8000) return;
    const uint16_t lost = std::min(shown, before_next);
    if (lost == 0) return;
    add_lost_frames(s, lost);
    YV_STREAM_LOG(s, kLogLost, "_check_stream_hdr",
                  "[%s] discard frame: %u frames lost in an ignored payload (prev=%d, cur=%d)\n",
                  "_check_stream_hdr", static_cast<unsigned>(lost),
                  static_cast<int>(s->acct_fr_idx), static_cast<int>(g));
    s->acct_fr_idx = static_cast<uint16_t>(s->acct_fr_idx + lost);
}

// A continuation of frame g that no frame being filled can take: frame g began without us,
// so it is lost (once), and so are frames wholly missing before it and the further frames
// its payload spans.
void _count_lost_continuation(yv_stream_t *s, uint16_t g, uint32_t lost_hdrs) {
    _count_lost_between(s, g, lost_hdrs);
    note_shown_lost(s, g, s->cur_hdr.len, s->cur_hdr.finfo.frame_size);
    if (!after_accounted(s, g)) return;
    add_lost_frames(s, 1);
    s->acct_fr_idx = g;
    YV_STREAM_LOG(s, kLogDiscardIdx, "_discard_cur_frame", "[%s] discard frame: idx = %d\n",
                  "_discard_cur_frame", static_cast<int>(g));
}

// The feeding thread is the only writer of frames_discarded, so it reads it without the lock.
void stamp_begin(const yv_stream_t *s, yv_fr_node_t *node) {
    node->meta.first_mono_ns = s->arrival.mono_ns;
    node->meta.first_wall_ns = s->arrival.wall_ns;
    node->meta.hdr_idx = s->cur_hdr.idx;
    node->meta.ctx[0] = s->arrival.ctx[0];
    node->meta.ctx[1] = s->arrival.ctx[1];
    node->discarded_at_start = s->state.frames_discarded;
}

// Appends n payload bytes to the frames of the current header. Returns the bytes taken: less
// than n only when a frame buffer could not be allocated.
uint32_t _fr_node_add_data(yv_stream_t *s, const uint8_t *bytes, uint32_t n) {
    struct CountCopied {
        yv_stream_t *s;
        const uint32_t &taken;
        ~CountCopied() { s->bytes_assembled.fetch_add(taken, std::memory_order_relaxed); }
    };
    uint32_t taken = 0;
    const CountCopied count{s, taken};
    if (yv_fr_node_t *node = partial_frame(s)) {
        const uint32_t k = std::min(n, node->d_capacity - node->d_len);
        yv_copy_frame_bytes(node->data() + node->d_len, bytes, k);
        node->d_len += k;
        taken = k;
        if (node->complete()) note_frame_done(s, node);
    }
    const uint32_t frame_size = s->cur_hdr.finfo.frame_size;
    while (taken < n) {
        if (frame_size == 0) return taken;  // rejected at verification; never assembled
        yv_fr_node_t *node = yv_fr_node_t::alloc(frame_size);
        if (!node) {
            // Reported as users know it: the data plus 36 bytes of bookkeeping (two 32-bit
            // links, the frame information and two counts), whatever this build's node is.
            yv_log(YV_ERR, "[%s] malloc failed: %d bytes\n", __func__,
                   static_cast<int>(frame_size + kReportedNodeBookkeeping));
            return taken;
        }
        node->finfo = s->cur_hdr.finfo;
        node->finfo.frame_idx = static_cast<uint16_t>(s->cur_hdr.finfo.frame_idx + s->hdr_fr_cnt);
        stamp_begin(s, node);
        s->cur_fr_list.push_back(node);
        const uint32_t k = std::min(n - taken, frame_size);
        yv_copy_frame_bytes(node->data(), bytes + taken, k);
        node->d_len = k;
        taken += k;
        if (node->complete()) note_frame_done(s, node);
    }
    return taken;
}

// Moves completed frames from cur_fr_list to the ready list; an incomplete last one stays.
// Returns whether frames were moved. One lock round per piece that completes frames.
bool _fr_list_refresh(yv_stream_t *s) {
    yv_fr_node_t *first = s->cur_fr_list.front();
    if (!first || !first->complete()) return false;
    std::unique_lock guard(s->lock);
    s->state.frames_done += s->done_unlisted;
    s->done_unlisted = 0;
    uint32_t moved = s->cur_fr_list.size();
    s->fr_list.splice_back(s->cur_fr_list);
    if (!s->fr_list.back()->complete()) {
        s->cur_fr_list.push_back(s->fr_list.pop_back());
        --moved;
    }
    s->state.frames_listed += moved;
    s->state.frames_buffered += moved;
    return true;
}

// Drops the oldest ready frames beyond the capacity. The records are written after the lock
// is released, so that a fetch never waits for the log.
void _fr_list_check_capacity(yv_stream_t *s) {
    FrameList dropped;
    uint32_t excess = 0, dropped_total = 0;
    {
        std::unique_lock guard(s->lock);
        if (s->state.frames_buffered <= s->cfg.max_frames) return;
        excess = s->state.frames_buffered - s->cfg.max_frames;
        dropped_total = s->state.frames_dropped + excess;
        for (uint32_t i = 0; i < excess; ++i) {
            yv_fr_node_t *node = s->fr_list.pop_front();
            if (!node) break;
            s->state.bytes_discarded += node->d_capacity;
            --s->state.frames_buffered;
            ++s->state.frames_dropped;
            dropped.push_back(node);
        }
    }
    YV_STREAM_LOG(s, kLogFull, __func__, "[%s] discard frames: frame buffer is full (%d/%d)\n",
                  __func__, static_cast<int>(excess), static_cast<int>(dropped_total));
    for (yv_fr_node_t *node = dropped.front(); node; node = node->next) {
        YV_STREAM_LOG(s, kLogDropIdx, __func__, "[%s] discard frame: idx = %d\n", __func__,
                      static_cast<int>(node->finfo.frame_idx));
    }
    // dropped frees the frames.
}

// Decides what happens to the payload of the header just found in cur_hdr: accepted
// (discarding clear) or ignored until a frame-start header (discarding set). resynced: bytes
// were skipped to find it, so the stream is not known to be whole since the last header.
// A frame being filled grows only by the next header of its chain that carries its own frame
// index and size; anything else ends it, and only a frame start is taken after that.
void _check_stream_hdr(yv_stream_t *s, bool resynced) {
    const yv_stream_hdr_t &h = s->cur_hdr;
    const bool frame_start = (h.flags & YV_STREAM_FLAG_FRAME_START) != 0;
    const uint16_t g = h.finfo.frame_idx;
    const int32_t prev_idx = s->prev_hdr_idx;
    const int32_t prev_fr = s->prev_fr_idx;
    const uint32_t per_hdr = s->fr_per_hdr;

    uint32_t lost_hdrs = 0;
    if (s->seen_hdr_idx >= 0) {
        const uint16_t d = static_cast<uint16_t>(h.idx - s->seen_hdr_idx - 1);
        lost_hdrs = d < 0x8000 ? d : 0;
    }
    s->seen_hdr_idx = h.idx;
    _count_shown_lost(s, g);

    if (resynced && partial_frame(s)) {
        YV_STREAM_LOG(s, kLogResync, __func__,
                      "[%s] discard frame: stream resynchronised, prev not complete\n", __func__);
        _discard_cur_frame(s);
        s->prev_hdr_idx = -1;
    }
    if (s->discarding) {
        if (!frame_start) {
            _count_lost_continuation(s, g, lost_hdrs);
            return;
        }
        s->discarding = 0;
        s->prev_hdr_idx = -1;
    }
    if (frame_start) {
        const bool had_partial = partial_frame(s) != nullptr;
        if (had_partial) {
            YV_STREAM_LOG(s, kLogBound, __func__,
                          "[%s] discard frame: frame bound met, prev not complete\n", __func__);
            _discard_cur_frame(s);
            s->prev_hdr_idx = -1;
        }
        _count_lost_between(s, g, lost_hdrs);
        if (!had_partial && s->state.frames_done > 0 && prev_fr != -1 &&
            static_cast<uint16_t>(prev_fr + per_hdr) != g) {
            YV_STREAM_LOG(s, kLogMissing, __func__,
                          "[%s] missing frame: jumpping frame idx (prev=%d, cur=%d)\n", __func__,
                          static_cast<int>(prev_fr + per_hdr), static_cast<int>(g));
        }
        s->acct_fr_idx = static_cast<uint16_t>(g - 1);
        return;
    }

    yv_fr_node_t *node = partial_frame(s);
    const bool in_chain = prev_idx != -1 && h.idx == static_cast<uint16_t>(prev_idx + 1);
    if (node && in_chain && g == node->finfo.frame_idx && node->d_capacity == h.finfo.frame_size)
        return;

    if (prev_fr != -1 && prev_fr != g) {
        YV_STREAM_LOG(s, kLogFrIdx, __func__,
                      "[%s] discard frame: frame idx not consist (prev=%d, cur=%d)\n", __func__,
                      static_cast<int>(prev_fr), static_cast<int>(g));
    } else if (prev_idx != -1 && !in_chain) {
        YV_STREAM_LOG(s, kLogHdrIdx, __func__,
                      "[%s] discard frame: stream hdr idx not correct (prev=%d, cur=%d)\n",
                      __func__, static_cast<int>(prev_idx), static_cast<int>(h.idx));
    } else if (node && node->d_capacity != h.finfo.frame_size) {
        // Its payload could not be placed in the frame it claims to continue.
        YV_STREAM_LOG(s, kLogSize, __func__,
                      "[%s] discard frame: frame size not consist (prev=%u, cur=%u)\n", __func__,
                      static_cast<unsigned>(node->d_capacity),
                      static_cast<unsigned>(h.finfo.frame_size));
    } else if (node) {
        YV_STREAM_LOG(s, kLogFrIdx, __func__,
                      "[%s] discard frame: frame idx not consist (prev=%d, cur=%d)\n", __func__,
                      static_cast<int>(node->finfo.frame_idx), static_cast<int>(g));
    }
    _discard_cur_frame(s);
    s->prev_hdr_idx = -1;
    s->discarding = 1;
    _count_lost_continuation(s, g, lost_hdrs);
}

void log_hdr_found(const yv_stream_hdr_t &h) {
    yv_log(YV_TRC, "[%s] stream hdr found: idx = %d (dlen=%d,fridx=%d)\n", "_sync_stream_hdr",
           static_cast<int>(h.idx), static_cast<int>(h.len), static_cast<int>(h.finfo.frame_idx));
}

void log_partial_hdr(const char *func, unsigned len) {
    yv_log(YV_TRC, "[%s] partial stream hdr found: %d bytes, need more bytes.\n", func,
           static_cast<int>(len));
}

// A verified header now sits in cur_hdr.
void accept_found_hdr(yv_stream_t *s) {
    s->cur_hdr_len = kHdrLen;
    s->hdr_fr_cnt = 0;
    s->cur_hdr_rdy_dlen = 0;
    log_hdr_found(s->cur_hdr);
}

// Scans bytes for the next valid header. Returns the bytes consumed; found tells whether a
// header was found (and checked), otherwise everything was consumed.
size_t _sync_stream_hdr(yv_stream_t *s, const uint8_t *bytes, size_t n, bool *found) {
    *found = false;
    size_t i = 0;
    while (i < n) {
        const void *hit = std::memchr(bytes + i, kSyncByte0, n - i);
        if (!hit) break;
        i = static_cast<size_t>(static_cast<const uint8_t *>(hit) - bytes);
        if (i + 1 == n) {
            s->skipped_bytes += static_cast<uint32_t>(i);
            s->cur_hdr_bytes()[0] = kSyncByte0;
            s->cur_hdr_len = 1;
            log_partial_hdr(__func__, 1);
            return n;
        }
        if (bytes[i + 1] != kSyncByte1) {
            ++i;
            continue;
        }
        if (n - i < YV_STREAM_HDR_SIZE) {
            s->skipped_bytes += static_cast<uint32_t>(i);
            std::memcpy(s->cur_hdr_bytes(), bytes + i, n - i);
            s->cur_hdr_len = static_cast<uint8_t>(n - i);
            log_partial_hdr(__func__, s->cur_hdr_len);
            return n;
        }
        if (_verify_stream_hdr(bytes + i)) {
            std::memcpy(s->cur_hdr_bytes(), bytes + i, YV_STREAM_HDR_SIZE);
            accept_found_hdr(s);
            const uint32_t skipped = s->skipped_bytes + static_cast<uint32_t>(i);
            s->skipped_bytes = 0;
            if (skipped > 0) {
                YV_STREAM_LOG(s, kLogSkip, "_sync_stream_hdr", "[%s] sync hdr: skip %d bytes\n",
                              __func__, static_cast<int>(skipped));
                std::unique_lock guard(s->lock);
                s->state.bytes_discarded += skipped;
            }
            *found = true;
            _check_stream_hdr(s, skipped > 0);
            return i + YV_STREAM_HDR_SIZE;
        }
        s->cur_hdr_len = 0;
        ++i;
    }
    s->skipped_bytes += static_cast<uint32_t>(n);
    if (s->cur_hdr_len == 0 && !s->discarding) {
        YV_STREAM_LOG(s, kLogVerify, __func__, "[%s] discard frame: stream hdr verify failed\n",
                      __func__);
        s->discarding = 1;
        _discard_cur_frame(s);
    }
    return n;
}

void forget_prev_hdr(yv_stream_t *s) {
    s->prev_hdr_idx = -1;
    s->prev_fr_idx = -1;
    s->fr_per_hdr = 1;
}

// Payload of the held header: append, list completed frames, keep the capacity. Returns the
// bytes consumed.
size_t consume_payload(yv_stream_t *s, const uint8_t *bytes, size_t n) {
    const uint32_t want =
        static_cast<uint32_t>(std::min<size_t>(n, s->cur_hdr.len - s->cur_hdr_rdy_dlen));
    const uint32_t taken = want ? _fr_node_add_data(s, bytes, want) : 0;
    s->cur_hdr_rdy_dlen += taken;
    // Only frames moved in (or a new capacity) can overfill the ready list.
    const bool moved = _fr_list_refresh(s);
    const bool resized = s->cfg_changed.exchange(false, std::memory_order_relaxed);
    if (moved || resized) _fr_list_check_capacity(s);
    if (taken < want) {
        // No buffer for the rest of this payload: the frame it belongs to is lost, and what
        // follows is ignored until the next frame start, with the further frames it spans.
        const uint16_t lost = static_cast<uint16_t>(s->cur_hdr.finfo.frame_idx + s->hdr_fr_cnt);
        add_lost_frames(s, 1);
        s->acct_fr_idx = lost;
        note_shown_lost(s, lost, s->cur_hdr.len - s->cur_hdr_rdy_dlen, s->cur_hdr.finfo.frame_size);
        YV_STREAM_LOG(s, kLogDiscardIdx, "_discard_cur_frame", "[%s] discard frame: idx = %d\n",
                      __func__, static_cast<int>(lost));
        s->discarding = 1;
        return taken;
    }
    if (s->cur_hdr_rdy_dlen == s->cur_hdr.len) {
        s->cur_hdr_done = 1;
        s->cur_hdr_rdy_dlen = 0;
    }
    return taken;
}

// Completes a header split across feeds. Returns the bytes consumed; *stop when the feed is
// used up without a complete header.
size_t complete_partial_hdr(yv_stream_t *s, const uint8_t *bytes, size_t n, bool *stop) {
    *stop = false;
    const size_t need = YV_STREAM_HDR_SIZE - s->cur_hdr_len;
    const size_t k = std::min(need, n);
    std::memcpy(s->cur_hdr_bytes() + s->cur_hdr_len, bytes, k);
    if (k < need) {
        s->cur_hdr_len = static_cast<uint8_t>(s->cur_hdr_len + k);
        log_partial_hdr("yv_stream_feed_input", s->cur_hdr_len);
        *stop = true;
        return k;
    }
    if (_verify_stream_hdr(s->cur_hdr_bytes())) {
        accept_found_hdr(s);
        const bool resynced = s->skipped_bytes > 0;
        if (resynced) {
            YV_STREAM_LOG(s, kLogSkip, "_sync_stream_hdr", "[%s] sync hdr: skip %d bytes\n",
                          "_sync_stream_hdr", static_cast<int>(s->skipped_bytes));
            std::unique_lock guard(s->lock);
            s->state.bytes_discarded += s->skipped_bytes;
        }
        s->skipped_bytes = 0;
        _check_stream_hdr(s, resynced);
        return k;
    }
    // The held bytes were no header; the new bytes are scanned again.
    s->skipped_bytes += s->cur_hdr_len;
    s->cur_hdr_len = 0;
    forget_prev_hdr(s);
    bool found = false;
    const size_t used = _sync_stream_hdr(s, bytes, n, &found);
    *stop = !found;
    return used;
}

}  // namespace

yv_stream_t *yv_stream_create(const yv_stream_cfg_t *cfg) {
    if (!cfg) return nullptr;
    auto *s = new (std::nothrow) yv_stream_t;
    if (!s) return nullptr;
    s->cfg = *cfg;
    s->cur_hdr.idx = 0xFFFF;
    stamp_start_time(s->state);
    return s;
}

void yv_stream_destroy(yv_stream_t *s) {
    if (!s) return;
    yv_stream_reset(s);
    delete s;  // the lists free the frames they still hold
}

void yv_stream_set_cfg(yv_stream_t *s, const yv_stream_cfg_t *cfg) {
    if (!s || !cfg) return;
    std::unique_lock guard(s->lock);
    s->cfg.max_frames = cfg->max_frames;
    s->cfg_changed.store(true, std::memory_order_relaxed);
}

yv_stream_cfg_t *yv_stream_get_cfg(yv_stream_t *s, yv_stream_cfg_t *cfg) {
    if (!s || !cfg) return cfg;
    std::shared_lock guard(s->lock);
    *cfg = s->cfg;
    return cfg;
}

void yv_stream_reset(yv_stream_t *s) {
    if (!s) return;
    for (yv_log_limit &limit : s->log_limits) limit.flush(YV_DBG);
    s->cur_fr_list.clear();
    s->cur_hdr = yv_stream_hdr_t{};
    s->cur_hdr.idx = 0xFFFF;
    s->cur_hdr_len = 0;
    s->prev_hdr_idx = -1;
    s->skipped_bytes = 0;
    s->seen_hdr_idx = -1;
    s->acct_fr_idx = -1;
    s->shown_lost_to = -1;
    s->done_unlisted = 0;
    s->arrival = yv_stream_arrival_t{};
    FrameList stale;
    {
        std::unique_lock guard(s->lock);
        // Frames of the previous capture are dropped with their count, so the ready list and
        // frames_buffered stay equal and no stale frame reaches the next capture.
        stale.splice_back(s->fr_list);
        s->state = yv_stream_state_t{};
        s->lost_books_taken = 0;
        stamp_start_time(s->state);
    }
}

int yv_stream_feed_input(yv_stream_t *s, const uint8_t *data, int32_t len) {
    if (!s || !data || len <= 0) return 1;
    const uint8_t *p = data;
    size_t left = static_cast<size_t>(len);
    while (left > 0) {
        size_t used = 0;
        if (s->cur_hdr_len == kHdrLen && !s->discarding && !s->cur_hdr_done) {
            used = consume_payload(s, p, left);
        } else if (s->cur_hdr_len == kHdrLen) {
            // End of a chunk (or a chunk whose payload is ignored): scan for the next header.
            s->prev_hdr_idx = s->cur_hdr.idx;
            s->prev_fr_idx = s->cur_hdr.finfo.frame_idx;
            const uint32_t frame_size = s->cur_hdr.finfo.frame_size;
            s->fr_per_hdr = frame_size != 0 && s->cur_hdr.len > frame_size
                                ? static_cast<uint16_t>(s->cur_hdr.len / frame_size)
                                : 1;
            if (s->cur_hdr_done) {
                s->cur_hdr_done = 0;
                s->cur_hdr_len = 0;
            }
            bool found = false;
            used = _sync_stream_hdr(s, p, left, &found);
            if (!found) return 1;
        } else if (s->cur_hdr_len > 0 && !s->cur_hdr_done) {
            bool stop = false;
            used = complete_partial_hdr(s, p, left, &stop);
            if (stop) return 1;
        } else {
            forget_prev_hdr(s);
            s->cur_hdr_done = 0;
            bool found = false;
            used = _sync_stream_hdr(s, p, left, &found);
            if (!found) return 1;
        }
        p += used;
        left -= used;
    }
    return 1;
}

int yv_stream_fetch_frames(yv_stream_t *s, void *dst, int32_t dst_size, int max_frames,
                           yv_stream_finfo_t *finfo, int peek) {
    return yv_stream_fetch_frames_meta(s, dst, dst_size, max_frames, finfo, peek, nullptr);
}

void yv_stream_set_arrival(yv_stream_t *s, const yv_stream_arrival_t *arrival) {
    if (s && arrival) s->arrival = *arrival;
}

int yv_stream_fetch_frames_meta(yv_stream_t *s, void *dst, int32_t dst_size, int max_frames,
                                yv_stream_finfo_t *finfo, int peek, yv_stream_meta_t *meta) {
    if (!s || max_frames <= 0) return 0;
    auto *out = static_cast<uint8_t *>(dst);
    size_t room = dst && dst_size > 0 ? static_cast<size_t>(dst_size) : 0;

    auto copy_frame = [&](yv_fr_node_t *node, bool first) {
        if (first && finfo) *finfo = node->finfo;
        if (room == 0) return;
        const size_t k = std::min<size_t>(room, node->d_len);
        yv_copy_frame_bytes(out, node->data(), k);
        out += k;
        room -= k;
    };
    // Under the lock: the frames lost since the last frame taken are those discarded before
    // this one began, and those dropped from the list so far (always older than it).
    auto note_meta = [&](yv_fr_node_t *node, int i, uint32_t *books) {
        if (!meta) return;
        const uint32_t now_books = node->discarded_at_start + s->state.frames_dropped;
        meta[i] = node->meta;
        meta[i].lost_before = now_books - *books;
        *books = now_books;
    };

    if (peek) {
        std::shared_lock guard(s->lock);
        const int count = static_cast<int>(
            std::min<uint32_t>(s->state.frames_buffered, static_cast<uint32_t>(max_frames)));
        // Without a destination a peek only counts: the frame information stays untouched.
        if (!dst && !meta) return count;
        uint32_t books = s->lost_books_taken;
        yv_fr_node_t *node = s->fr_list.front();
        for (int i = 0; i < count && node; ++i, node = node->next) {
            if (dst) copy_frame(node, i == 0);
            note_meta(node, i, &books);
        }
        return count;
    }

    // Frames are unlinked under the lock and copied after it, so the feeding thread never
    // waits for the caller's copy.
    FrameList taken;
    int count = 0;
    {
        std::unique_lock guard(s->lock);
        count = static_cast<int>(
            std::min<uint32_t>(s->state.frames_buffered, static_cast<uint32_t>(max_frames)));
        for (int i = 0; i < count; ++i) {
            yv_fr_node_t *node = s->fr_list.pop_front();
            if (!node) break;
            note_meta(node, i, &s->lost_books_taken);
            taken.push_back(node);
            --s->state.frames_buffered;
        }
    }
    int i = 0;
    for (yv_fr_node_t *node = taken.front(); node; node = node->next, ++i) copy_frame(node, i == 0);
    return count;
}

void yv_stream_feed_counts(const yv_stream_t *s, uint32_t *listed, uint32_t *discarded) {
    *listed = s->state.frames_listed;
    *discarded = s->state.frames_discarded;
}

yv_stream_state_t *yv_stream_get_state(yv_stream_t *s, yv_stream_state_t *state) {
    if (!s || !state) return state;
    std::shared_lock guard(s->lock);
    *state = s->state;
    return state;
}

yv_fr_node_t *yv_stream_take_frame(yv_stream_t *s) {
    if (!s) return nullptr;
    std::unique_lock guard(s->lock);
    if (s->state.frames_buffered == 0) return nullptr;
    yv_fr_node_t *node = s->fr_list.pop_front();
    if (!node) return nullptr;
    --s->state.frames_buffered;
    const uint32_t now_books = node->discarded_at_start + s->state.frames_dropped;
    node->meta.lost_before = now_books - s->lost_books_taken;
    s->lost_books_taken = now_books;
    return node;
}

void yv_stream_give_back(yv_fr_node_t *node) {
    yv_fr_node_t::release(node);
}

uint64_t yv_stream_bytes_assembled(const yv_stream_t *s) {
    return s ? s->bytes_assembled.load(std::memory_order_relaxed) : 0;
}
