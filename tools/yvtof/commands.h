// The sub-commands of the yvtof tool. Each returns the process exit code and prints its own
// error message on standard error.
#pragma once

#include <yvtof.h>

#include <string>
#include <vector>

namespace yvtool {

// Every exit code of the tool (also listed by --help and in docs/cli.md). The storage codes
// 6..8 are in storage_commands.h; an interrupted command exits with 128 + the signal.
enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_USAGE = 1,        // the command line is wrong
    EXIT_NO_CAMERA = 2,    // no camera (at the chosen bus and port, or with that serial)
    EXIT_OPEN_FAILED = 3,  // a camera that does not open
    EXIT_OUTPUT = 4,       // output directory or file cannot be written (full disk included)
    EXIT_CAPTURE = 5,      // the capture failed or delivered nothing
};

// A camera chosen by bus and port, by serial, or the first one found.
struct CameraChoice {
    bool by_location = false;
    int bus = 0;
    int port = 0;
    std::string serial;  // non-empty: the camera whose serial (hex, as listed) this is
    // Working directory while the camera is open: where an epc camera's depth engine finds
    // its calibration files and "config.txt" (empty: the library's working folder).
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
    int frame_buffer = 0;        // frames the library may hold back (0: its default)
    bool undistort = false;      // lens undistortion (filter 0) on for all of them
    std::string pcd;             // the same as PCD (empty: none)
    bool pcd_ascii = false;      // PCD as text instead of binary
    std::string meta;            // per-frame metadata file (CSV, or JSON lines; empty: none)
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
    bool pcd = false;
    float min_m = 0.0f;
    float max_m = 5.0f;
    bool recorded_pace = false;  // replay a recording at its recorded pace (default: at once)
};

// Makes the working folder of the library the current one while cameras are open: --calib
// when given, else YVTOF_WORK_DIR; relative paths in paths are made absolute first.
int enter_calib_dir(const CameraChoice &choice, const std::vector<std::string *> &paths);

// An output file that cannot be made (a folder in its place, its folder missing or not
// writable) is refused before any transfer: the message is printed and EXIT_OUTPUT returned.
int check_output_file(const std::string &path);

// Every listed camera, or the one with serial when it is not empty.
int cmd_list(bool json, const std::string &serial);
// Prints the cameras present and then every arrival and departure, until interrupted or
// for `seconds` (0: until interrupted).
int cmd_watch(double seconds);
int cmd_record(const RecordOptions &opt);
int cmd_convert(const ConvertOptions &opt);
int cmd_info(const CameraChoice &choice, bool json);
int cmd_capture(const CaptureOptions &opt);

}  // namespace yvtool
