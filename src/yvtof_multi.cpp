// Several cameras in step: a helper that keeps a short queue of frames per camera and hands
// out sets whose first-byte arrival times lie within a tolerance. It sits in the public layer
// and drives each camera through the public capture and retrieval calls, so a set sees
// exactly what a single-camera application sees. No process-wide state; one application
// thread per helper.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "yvtof.h"

namespace {

constexpr int kMaxCameras = 16;
constexpr size_t kQueueFrames = 8;  // per camera; older frames are given up beyond it
constexpr auto kPollPause = std::chrono::microseconds(500);
constexpr size_t kPeriodWindow = 16;  // arrivals the frame period is measured over

struct QueuedFrame {
    std::vector<uint8_t> data;
    yvtof_frame_info_t info{};
    yvtof_frame_meta_t meta{};
};

struct CameraQueue {
    yvtof_dev_t *dev = nullptr;
    std::deque<QueuedFrame> frames;
    std::vector<QueuedFrame> spare;  // buffers kept for reuse
    bool live = false;
    int error = 0;  // capture error not yet reported
    // Arrival times of the last frames, for the frame period: their mean spacing, which
    // frames bunched by a late event thread do not shorten.
    std::deque<int64_t> arrivals;
    int64_t period_ns = 0;
};

}  // namespace

struct yvtof_multi {
    std::vector<CameraQueue> cams;
    uint32_t frame_bytes = 0;
    int64_t tolerance_ns = 0;  // given, or 0: from the periods
    yvtof_multi_stats_t stats{};
};

namespace {

int64_t tolerance_of(const yvtof_multi &m) {
    if (m.tolerance_ns > 0) return m.tolerance_ns;
    int64_t shortest = 0;
    for (const CameraQueue &c : m.cams)
        if (c.period_ns > 0 && (shortest == 0 || c.period_ns < shortest)) shortest = c.period_ns;
    return shortest / 2;
}

QueuedFrame take_buffer(CameraQueue &c, uint32_t bytes) {
    QueuedFrame f;
    if (!c.spare.empty()) {
        f = std::move(c.spare.back());
        c.spare.pop_back();
    }
    f.data.resize(bytes);
    return f;
}

void give_up_oldest(yvtof_multi &m, CameraQueue &c) {
    c.spare.push_back(std::move(c.frames.front()));
    c.frames.pop_front();
    ++m.stats.frames_left_over;
}

// Takes every frame a camera has ready, without waiting.
void drain(yvtof_multi &m, CameraQueue &c) {
    while (c.live) {
        QueuedFrame f = take_buffer(c, m.frame_bytes);
        const int got = yvtof_cap_get_frame(c.dev, f.data.data(), m.frame_bytes, &f.info);
        if (got != 1) {
            c.spare.push_back(std::move(f));
            if (got < 0) {
                c.live = false;
                c.error = got;
                --m.stats.cameras_live;
            }
            return;
        }
        f.meta.size = sizeof f.meta;
        if (yvtof_cap_get_meta(c.dev, &f.meta, 1) != 1) f.meta = yvtof_frame_meta_t{};
        c.arrivals.push_back(f.meta.first_byte_mono_ns);
        if (c.arrivals.size() > kPeriodWindow) c.arrivals.pop_front();
        if (c.arrivals.size() >= 3)
            c.period_ns = (c.arrivals.back() - c.arrivals.front()) / int64_t(c.arrivals.size() - 1);
        c.frames.push_back(std::move(f));
        if (c.frames.size() > kQueueFrames) give_up_oldest(m, c);
    }
}

// A set from the queue heads when every live camera has one within the tolerance of the
// newest head. Heads older than that can have no partner any more: they are given up, and
// the set they would have been in counts as incomplete. Returns whether a set is ready.
bool match(yvtof_multi &m) {
    for (;;) {
        int64_t newest = 0;
        int live = 0;
        for (CameraQueue &c : m.cams) {
            if (!c.live) continue;
            ++live;
            if (c.frames.empty()) return false;
            newest = std::max(newest, c.frames.front().meta.first_byte_mono_ns);
        }
        if (live == 0) return false;
        const int64_t tol = tolerance_of(m);
        // A single camera needs no partner; several need a known tolerance.
        if (live > 1 && tol <= 0) {
            // Periods are known after a few frames: give nothing up before.
            return false;
        }
        bool gave_up = false;
        for (CameraQueue &c : m.cams) {
            if (!c.live) continue;
            while (!c.frames.empty() && c.frames.front().meta.first_byte_mono_ns < newest - tol) {
                give_up_oldest(m, c);
                gave_up = true;
            }
        }
        if (!gave_up) return true;
        ++m.stats.sets_incomplete;
    }
}

}  // namespace

yvtof_multi_t *yvtof_multi_create(yvtof_dev_t *const *devs, int n, uint32_t frame_bytes,
                                  int64_t tolerance_ns) {
    if (!devs || n < 1 || n > kMaxCameras || frame_bytes == 0 || tolerance_ns < 0) return nullptr;
    for (int i = 0; i < n; ++i) {
        if (!devs[i] || !devs[i]->h_dev) return nullptr;
        for (int j = 0; j < i; ++j)
            if (devs[j] == devs[i]) return nullptr;
    }
    auto m = std::unique_ptr<yvtof_multi>(new (std::nothrow) yvtof_multi);
    if (!m) return nullptr;
    m->cams.resize(size_t(n));
    for (int i = 0; i < n; ++i) m->cams[size_t(i)].dev = devs[i];
    m->frame_bytes = frame_bytes;
    m->tolerance_ns = tolerance_ns;
    return m.release();
}

int yvtof_multi_start(yvtof_multi_t *m) {
    if (!m) return 0;
    m->stats = yvtof_multi_stats_t{};
    for (size_t i = 0; i < m->cams.size(); ++i) {
        CameraQueue &c = m->cams[i];
        c.frames.clear();
        c.error = 0;
        c.arrivals.clear();
        c.period_ns = 0;
        if (yvtof_cap_start(c.dev) != 1) {
            for (size_t j = 0; j < i; ++j) yvtof_cap_stop(m->cams[j].dev);
            for (CameraQueue &d : m->cams) d.live = false;
            return 0;
        }
        c.live = true;
    }
    m->stats.cameras_live = uint32_t(m->cams.size());
    return 1;
}

int yvtof_multi_get_set(yvtof_multi_t *m, void *const *bufs, yvtof_frame_info_t *infos,
                        yvtof_frame_meta_t *metas, int *status, uint32_t timeout_ms) {
    if (!m || !bufs || !infos || !status) return -1;
    for (size_t i = 0; i < m->cams.size(); ++i)
        if (!bufs[i]) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (CameraQueue &c : m->cams) drain(*m, c);
        const bool ready = match(*m);
        bool errors = false;
        for (const CameraQueue &c : m->cams) errors = errors || c.error != 0;
        const bool none_live = m->stats.cameras_live == 0;
        if (ready || errors || none_live || std::chrono::steady_clock::now() >= deadline) {
            int count = 0;
            for (size_t i = 0; i < m->cams.size(); ++i) {
                CameraQueue &c = m->cams[i];
                status[i] = 0;
                infos[i] = yvtof_frame_info_t{};
                if (metas) metas[i] = yvtof_frame_meta_t{};
                if (c.error != 0) {
                    status[i] = c.error;
                    c.error = 0;
                } else if (ready && c.live) {
                    QueuedFrame &f = c.frames.front();
                    std::memcpy(bufs[i], f.data.data(), m->frame_bytes);
                    infos[i] = f.info;
                    if (metas) metas[i] = f.meta;
                    c.spare.push_back(std::move(f));
                    c.frames.pop_front();
                    status[i] = 1;
                    ++count;
                }
            }
            if (count > 0) {
                ++m->stats.sets;
                return count;
            }
            if (errors) return 0;
            if (none_live) return -2;
            if (std::chrono::steady_clock::now() >= deadline) return 0;
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

int yvtof_multi_get_stats(const yvtof_multi_t *m, yvtof_multi_stats_t *stats) {
    if (!m || !stats) return 0;
    *stats = m->stats;
    stats->tolerance_ns = tolerance_of(*m);
    return 1;
}

int yvtof_multi_stop(yvtof_multi_t *m) {
    if (!m) return 0;
    for (CameraQueue &c : m->cams) {
        if (c.live) yvtof_cap_stop(c.dev);
        c.live = false;
    }
    m->stats.cameras_live = 0;
    return 1;
}

void yvtof_multi_destroy(yvtof_multi_t *m) {
    if (!m) return;
    yvtof_multi_stop(m);
    delete m;
}
