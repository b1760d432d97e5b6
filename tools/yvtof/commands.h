// The sub-commands of the yvtof tool. Each returns the process exit code and prints its own
// error message on standard error.
#pragma once

#include <yvtof.h>

#include <string>

namespace yvtool {

enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_NO_CAMERA = 2,    // no camera (at the chosen bus and port)
    EXIT_OPEN_FAILED = 3,  // a camera that does not open
    EXIT_OUTPUT = 4,       // output directory or file cannot be written (full disk included)
    EXIT_CAPTURE = 5,      // the capture failed or delivered nothing
};

// A camera chosen by bus and port, or the first one found.
struct CameraChoice {
    bool by_location = false;
    int bus = 0;
    int port = 0;
    // Working directory while the camera is open: where an epc camera's depth engine finds
    // its calibration files and "config.txt" (empty: the current directory).
    std::string calib_dir;
};

struct CaptureOptions {
    CameraChoice camera;
    int frames = 0;
    std::string out_dir;
    float min_m = 0.0f;  // colour range of the distance PNG, metres
    float max_m = 5.0f;
    std::string format = "f32";  // distance file: f32 or u16
    float gray_scale = 0.0f;     // gray file and PNG: value x scale; 0 = chosen by chip
    std::string ply;             // point cloud of the last frame (empty: none)
};

// The chosen camera's record from a listing (not yet open), or an exit code.
int select_camera(const CameraChoice &choice, yvtof_dev_t *out);
// Opens it, or says why not and returns the exit code.
int open_camera(yvtof_dev_t *dev);

struct RecordOptions {
    CameraChoice camera;
    std::string out;
    int frames = 0;        // 0: not limited by frames
    double seconds = 0.0;  // 0: not limited by time
};
struct ConvertOptions {
    std::string in;
    std::string out_dir;
    bool png = false;
    bool ply = false;
    float min_m = 0.0f;
    float max_m = 5.0f;
};

int cmd_list();
// Prints the cameras present and then every arrival and departure, until interrupted or
// for `seconds` (0: until interrupted).
int cmd_watch(double seconds);
int cmd_record(const RecordOptions &opt);
int cmd_convert(const ConvertOptions &opt);
int cmd_info(const CameraChoice &choice);
int cmd_capture(const CaptureOptions &opt);

}  // namespace yvtool
