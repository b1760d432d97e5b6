// Playback of a recording as the camera's bulk stream: every recorded transfer's bytes
// again, in order, at the recorded pace or as fast as the host reads. Not thread-safe: the
// camera's lock guards it.
#pragma once

#include <memory>

#include "vcam_model.h"
#include "yv_record_format.h"

namespace vcam {

class Playback {
  public:
    Playback(std::shared_ptr<const yvrec::Recording> rec, bool loop, bool fast)
        : rec_(std::move(rec)), loop_(loop), fast_(fast) {}

    const yvrec::Recording &recording() const { return *rec_; }
    void start(Clock::time_point now);
    void stop() { streaming_ = false; }
    bool streaming() const { return streaming_; }
    // The next bytes of the current recorded transfer (at most len), when they are due.
    BulkResult read(uint8_t *buf, size_t len, Clock::time_point now);
    // Whole recorded transfers handed out since the capture started.
    uint64_t transfers_sent() const { return sent_; }

  private:
    Clock::time_point due(size_t i) const;

    std::shared_ptr<const yvrec::Recording> rec_;
    bool loop_;
    bool fast_;
    bool streaming_ = false;
    Clock::time_point base_{};
    size_t next_ = 0;  // recorded transfer being handed out
    size_t pos_ = 0;   // bytes of it already handed out
    uint64_t sent_ = 0;
};

// Builds a camera configuration from a recording's identity and sensor parameters.
void config_from_recording(const yvrec::Recording &rec, yvtof_vcam_config_t *cfg);

}  // namespace vcam
