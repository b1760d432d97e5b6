// yvtof: lists the attached time-of-flight cameras, shows one, and captures frames into
// distance and gray frame files and pictures.
#include <yvtof.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"

int main(int argc, char **argv) {
    CLI::App app{"yvtof: list, inspect and capture from yvtof time-of-flight cameras"};
    app.require_subcommand(1);

    std::string log_file;
    bool verbose = false;
    app.add_option("--log", log_file,
                   "write the library's log into FILE (default: no log file, unless "
                   "YVTOF_LOG_FILE names one)");
    app.add_flag("-v,--verbose", verbose, "show the library's warnings and errors");

    auto add_camera_options = [](CLI::App *cmd, yvtool::CameraChoice &choice) {
        auto *bus = cmd->add_option("--bus", choice.bus, "USB bus of the camera")
                        ->check(CLI::Range(0, 255));
        auto *port = cmd->add_option("--port", choice.port, "USB port of the camera")
                         ->check(CLI::Range(0, 255));
        bus->needs(port);
        port->needs(bus);
        cmd->add_option("--calib", choice.calib_dir,
                        "working directory of the epc depth engine while the camera is open: "
                        "its calibration files and config.txt (created when missing)");
        return bus;
    };

    CLI::App *list = app.add_subcommand("list",
                                        "one line per camera: location, speed, vendor, "
                                        "product and serial");
    bool watch = false;
    double watch_seconds = 0;
    list->add_flag("--watch", watch,
                   "then print every camera that arrives or leaves, until interrupted");
    list->add_option("--for", watch_seconds, "with --watch: stop after this many seconds")
        ->check(CLI::NonNegativeNumber);

    yvtool::RecordOptions rec;
    CLI::App *record = app.add_subcommand(
        "record", "record a camera session (identity, answers, raw stream) into FILE.yvr");
    CLI::Option *rec_bus = add_camera_options(record, rec.camera);
    record->add_option("--out", rec.out, "recording file (.yvr)")->required();
    auto *rec_frames = record->add_option("--frames", rec.frames, "stop after this many frames")
                           ->check(CLI::PositiveNumber);
    auto *rec_seconds =
        record->add_option("--seconds", rec.seconds, "stop after this many seconds")
            ->check(CLI::PositiveNumber);
    rec_frames->excludes(rec_seconds);

    yvtool::ConvertOptions conv;
    CLI::App *convert = app.add_subcommand(
        "convert", "turn a recording (.yvr) or frame file (.yvd, .yvg) into pictures");
    convert->add_option("input", conv.in, "FILE.yvr, FILE.yvd or FILE.yvg")->required();
    convert->add_option("--out", conv.out_dir, "output directory (created when missing)")
        ->required();
    convert->add_flag("--png", conv.png, "one PNG per frame (the default without --ply)");
    convert->add_flag("--ply", conv.ply,
                      "one point cloud per distance frame (cloud_NNNN.ply; the lens of the "
                      "camera modules scaled to the frame)");
    convert->add_option("--min", conv.min_m, "near end of the distance colour range, metres")
        ->capture_default_str();
    convert->add_option("--max", conv.max_m, "far end of the distance colour range, metres")
        ->capture_default_str();

    yvtool::CameraChoice info_choice;
    CLI::App *info = app.add_subcommand("info", "open a camera and show what it reports");
    CLI::Option *info_bus = add_camera_options(info, info_choice);

    yvtool::CaptureOptions cap;
    CLI::App *capture = app.add_subcommand(
        "capture", "capture frames into DIR: distance.yvd, gray.yvg, distance.png, gray.png");
    CLI::Option *cap_bus = add_camera_options(capture, cap.camera);
    capture->add_option("--frames", cap.frames, "number of frames")
        ->required()
        ->check(CLI::PositiveNumber);
    capture->add_option("--out", cap.out_dir, "output directory (created when missing)")
        ->required();
    capture->add_option("--min", cap.min_m, "near end of the distance colour range, metres")
        ->capture_default_str();
    capture->add_option("--max", cap.max_m, "far end of the distance colour range, metres")
        ->capture_default_str();
    capture->add_option("--format", cap.format, "distance file format")
        ->check(CLI::IsMember({"f32", "u16"}))
        ->capture_default_str();
    capture
        ->add_option("--gray-scale", cap.gray_scale,
                     "gray values are multiplied by this before they are stored as 16 bits "
                     "(default: 4096 for OPT8241 cameras, whose gray values are fractions of "
                     "the 12-bit amplitude, 1 otherwise); the PNG shows value x scale / 16")
        ->check(CLI::NonNegativeNumber);
    capture->add_option("--ply", cap.ply,
                        "write the last frame's point cloud to FILE (binary PLY: x, y, z in "
                        "metres and the colour of the distance)");

    CLI11_PARSE(app, argc, argv);
    if (capture->parsed() && !(cap.max_m > cap.min_m)) {
        std::fprintf(stderr, "yvtof: --max must be above --min\n");
        return yvtool::EXIT_USAGE;
    }
    info_choice.by_location = info->parsed() && info_bus->count() > 0;
    cap.camera.by_location = capture->parsed() && cap_bus->count() > 0;
    rec.camera.by_location = record->parsed() && rec_bus->count() > 0;
    if (convert->parsed() && !conv.ply) conv.png = true;

    // The tool leaves no log file in the user's folder unless asked; the YVTOF_LOG_*
    // variables of the user still apply (--log wins over YVTOF_LOG_FILE).
    if (!log_file.empty()) {
        ::setenv("YVTOF_LOG_FILE", log_file.c_str(), 1);
    } else {
        ::setenv("YVTOF_LOG_FILE", "none", 0);
    }
    ::setenv("YVTOF_LOG_LEVEL", verbose ? "wrn" : "none", 0);
    yvtof_init(nullptr);
    int rc = yvtool::EXIT_USAGE;
    if (list->parsed()) {
        rc = yvtool::cmd_list();
        if (watch && (rc == yvtool::EXIT_OK || rc == yvtool::EXIT_NO_CAMERA))
            rc = yvtool::cmd_watch(watch_seconds);
    }
    if (record->parsed()) rc = yvtool::cmd_record(rec);
    if (convert->parsed()) rc = yvtool::cmd_convert(conv);
    if (info->parsed()) rc = yvtool::cmd_info(info_choice);
    if (capture->parsed()) rc = yvtool::cmd_capture(cap);
    yvtof_uninit();
    return rc;
}
