// Completion record of one control command: the event thread reports the completion, the
// caller waits for it and then frees the record (on the heap, so that a transfer that has to
// be kept, its completion never reported, never points at a dead stack frame).
//
// The caller sleeps on the condition variable instead of in fixed steps, so a command costs
// its round trip and not a poll period (a flash transfer makes thousands of them).
//
// Threads: finish() on the thread that handles the link's events, the rest on the caller's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class yvtof_cmd_wait {
  public:
    // Waits until the completion is reported or the limit passes; true when reported.
    bool wait_done(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return done_; });
    }
    // True once the completion is reported. Asked under the record's lock: the report holds
    // it until it is through with the record, so a true answer means the record may be freed
    // (a bare flag could be seen while the report still signals the condition variable).
    bool finished() {
        std::lock_guard lock(mu_);
        return done_;
    }
    void finish() {
        std::lock_guard lock(mu_);
        done_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};
