// yvtof: lists the attached time-of-flight cameras, shows one, and captures frames into
// distance and gray frame files and pictures.
#include <yvtof.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "storage_commands.h"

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
    auto *rec_seconds = record->add_option("--seconds", rec.seconds, "stop after this many seconds")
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

    // Camera storage: flash images, firmware, the calibration bundle.
    yvtool::FlashOptions flash_opt;
    CLI::App *flash = app.add_subcommand("flash", "images stored in the camera's flash");
    flash->require_subcommand(1);
    CLI::Option *flash_bus = add_camera_options(flash, flash_opt.camera);
    CLI::App *flash_info = flash->add_subcommand("info", "the stored images: type, version, size");
    flash_info->add_option("--max-type", flash_opt.max_type, "highest type asked about")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    CLI::App *flash_read = flash->add_subcommand("read", "copy a stored image into a file");
    flash_read->add_option("--type", flash_opt.type, "image type")
        ->required()
        ->check(CLI::Range(0, 255));
    flash_read->add_option("--out", flash_opt.file, "file to write")->required();
    CLI::App *flash_write = flash->add_subcommand(
        "write", "write a file into the camera (only a newer version than the stored one)");
    auto add_image_options = [&flash_opt](CLI::App *cmd) {
        cmd->add_option("--type", flash_opt.type, "image type")
            ->required()
            ->check(CLI::Range(0, 255));
        cmd->add_option("--version", flash_opt.version, "image version (e.g. 0x0102)")
            ->required()
            ->check(CLI::Range(0, 0xFFFF));
        cmd->add_option("file", flash_opt.file, "image file")->required();
    };
    add_image_options(flash_write);
    yvtool::FlashOptions fw_opt;
    CLI::App *firmware = app.add_subcommand(
        "firmware", "upgrade the camera's firmware (types 0 and 1 restart the camera)");
    CLI::Option *fw_bus = add_camera_options(firmware, fw_opt.camera);
    firmware->add_option("--type", fw_opt.type, "image type")
        ->required()
        ->check(CLI::Range(0, 255));
    firmware->add_option("--version", fw_opt.version, "firmware version (e.g. 0x0102)")
        ->required()
        ->check(CLI::Range(0, 0xFFFF));
    firmware->add_option("file", fw_opt.file, "firmware image")->required();
    yvtool::CameraChoice calib_choice;
    std::string calib_out;
    CLI::App *calib = app.add_subcommand("calib", "the camera's stored calibration bundle");
    calib->require_subcommand(1);
    CLI::Option *calib_bus = add_camera_options(calib, calib_choice);
    CLI::App *calib_fetch =
        calib->add_subcommand("fetch", "download the bundle and unpack its files into DIR");
    calib_fetch->add_option("--out", calib_out, "folder (created when missing)")->required();

    CLI11_PARSE(app, argc, argv);
    flash_opt.camera.by_location = flash->parsed() && flash_bus->count() > 0;
    fw_opt.camera.by_location = firmware->parsed() && fw_bus->count() > 0;
    calib_choice.by_location = calib->parsed() && calib_bus->count() > 0;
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
    // Standard output is the tool's own (listings, JSON); the library's log goes to stderr
    // unless YVTOF_LOG_CONSOLE says otherwise.
    yvtof_log_console(YVTOF_LOG_STDERR);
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
    if (flash_info->parsed()) rc = yvtool::cmd_flash_info(flash_opt);
    if (flash_read->parsed()) rc = yvtool::cmd_flash_read(flash_opt);
    if (flash_write->parsed()) rc = yvtool::cmd_flash_write(flash_opt, false);
    if (firmware->parsed()) rc = yvtool::cmd_flash_write(fw_opt, true);
    if (calib_fetch->parsed()) rc = yvtool::cmd_calib_fetch(calib_choice, calib_out);
    yvtof_uninit();
    return rc;
}
