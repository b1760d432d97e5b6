/*
 * Replays recorded bulk transfers as the camera's stream, and builds a camera configuration from a
 * recording's identity. start() rewinds the position and sets the time base; read() then hands out
 * the current transfer in pieces once it is due, or returns NoData with the time to ask again.
 * When stopped, empty, or played out without looping, it returns NoData with no due time.
 */
#include "vcam_playback.h"

#include <algorithm>
#include <cstring>

#include "yv_le.h"
#include "yvtof.h"

namespace vcam {

void Playback::start(Clock::time_point now) {
    streaming_ = true;
    base_ = now;
    next_ = 0;
    pos_ = 0;
    sent_ = 0;
}

// Recorded stamps count from the first transfer, which is due at base_ itself: stamps of 5000 and
// 7000 us put the second one 2 ms after base_.
Clock::time_point Playback::due(size_t i) const {
    if (fast_ || rec_->data.empty()) return base_;
    const uint64_t first = rec_->data.front().t_us;
    return base_ + std::chrono::microseconds(rec_->data[i].t_us - first);
}

BulkResult Playback::read(uint8_t *buf, size_t len, Clock::time_point now) {
    BulkResult r;
    if (!streaming_ || rec_->data.empty()) return r;
    if (next_ >= rec_->data.size()) {
        if (!loop_) return r;  // the recorded camera said nothing more
        // A new round begins one recorded transfer gap after the last one.
        base_ = now;
        next_ = 0;
        pos_ = 0;
    }
    const Clock::time_point at = due(next_);
    if (at > now) {
        r.next_due = at;
        return r;
    }
    const yvrec::Data &d = rec_->data[next_];
    const size_t n = std::min(len, static_cast<size_t>(d.len) - pos_);
    if (n && buf) std::memcpy(buf, rec_->bytes.data() + d.offset + pos_, n);
    pos_ += n;
    // With len 512 a 1000-byte transfer takes two calls, 512 then 488 bytes, and only the second
    // moves next_ on.
    if (pos_ >= d.len) {
        ++next_;
        pos_ = 0;
        ++sent_;
    }
    r.outcome = BulkOutcome::Data;
    r.actual = n;
    return r;
}

void config_from_recording(const yvrec::Recording &rec, yvtof_vcam_config_t *cfg) {
    // The extra zero byte ends the string even when the name fills all 32 bytes.
    char product[33] = {};
    std::memcpy(product, rec.ident.product, 32);
    config_default(cfg, product);
    std::memcpy(cfg->product, rec.ident.product, sizeof cfg->product);
    std::memcpy(cfg->vendor, rec.ident.vendor, sizeof cfg->vendor);
    cfg->serial_len = std::min<uint8_t>(rec.ident.serial_len, sizeof cfg->serial);
    std::memcpy(cfg->serial, rec.ident.serial, cfg->serial_len);
    if (rec.ident.bus) cfg->bus = rec.ident.bus;
    if (rec.ident.port) cfg->port = rec.ident.port;
    if (rec.ident.speed == YVTOF_VCAM_SPEED_FULL) cfg->speed = YVTOF_VCAM_SPEED_FULL;
    for (const yvrec::Param &p : rec.params) {
        if (p.id == PARAM_INFO_SENSOR && p.value.size() >= 6) {
            cfg->version = yv_get_le16(p.value.data());
            cfg->chip = yv_get_le16(p.value.data() + 2);
            cfg->wafer = yv_get_le16(p.value.data() + 4);
        }
    }
}

}  // namespace vcam
