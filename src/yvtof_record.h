// Session recording: the camera's answers at the start and the raw bulk stream as it arrives,
// written to a recording file by a writer thread of the recorder. The recorder takes the
// stream through the capture engine's tap (src/yvtof_cap.h) and asks the camera through the
// device's batches (src/yvtof_dev.h); the public calls are src/yvtof_recording.cpp.
//
// Threads: the tap runs on the camera's USB event thread and only copies the bytes into the
// recorder's bounded queue; everything else runs on application threads, which hold the
// device guard.
#pragma once

struct yvtof_dev_state;

// Starts recording into path: writes the camera's answers, then taps the stream. Refused (0,
// logged under fn) without a path, while the device captures or records, or when the file
// cannot be written; 1 when the recording runs.
int yvtof_rec_begin(yvtof_dev_state *st, const char *path, const char *fn);
// Ends the running recording: the queue is written, the end record closes the file. True when
// the file is whole and nothing was lost; false (logged under fn) also when none runs.
bool yvtof_rec_finish(yvtof_dev_state *st, const char *fn);
// Close: ends a running recording of the device (as yvtof_rec_stop).
void yvtof_rec_close(yvtof_dev_state *st);
// Frames of a recording file, or -1 (logged under fn) when it cannot be read.
int yvtof_rec_count_frames(const char *path, const char *fn);
