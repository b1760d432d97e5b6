// Session recording: the camera's answers at the start and the raw bulk stream as it arrives,
// written to a recording file by a writer thread of the recorder.
//
// Threads: yvtof_rec_tap runs on the camera's USB event thread and only copies the bytes
// into the recorder's bounded queue; everything else runs on application threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct yvtof_recorder;
struct yvtof_dev_state;

// The device state's hook: set while a recording runs.
struct yvtof_rec_hook {
    std::atomic<bool> on{false};  // cheap test on the event thread
    std::mutex mu;                // guards rec against a stop that frees it
    yvtof_recorder *rec = nullptr;
};

// Event thread: hands len stream bytes to a running recording.
void yvtof_rec_tap(yvtof_rec_hook &hook, const uint8_t *data, int len);
// Close: ends a running recording of the device (as yvtof_rec_stop).
void yvtof_rec_close(yvtof_dev_state *st);
