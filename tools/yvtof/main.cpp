// yvtof: lists the attached time-of-flight cameras, shows one, captures frames into distance
// and gray frame files and pictures, records and converts sessions, and moves images in and
// out of the camera's storage. Options are taken before or after the command, as in
// "yvtof flash info --bus 1 --port 1".
#include <yvtof.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "interrupt.h"
#include "storage_commands.h"

namespace {

// Shown under the help text through app.footer(). The storage and signal codes are here as well as
// the ExitCode values, so a new code has to be added in both places. The last two are 128 plus the
// signal number: 128 + 2 for SIGINT and 128 + 15 for SIGTERM.
constexpr const char *kExitCodes =
    "Exit codes:\n"
    "  0    done\n"
    "  1    the command line is wrong\n"
    "  2    no camera (at that bus and port, or with that serial)\n"
    "  3    the camera does not open\n"
    "  4    an output file or folder cannot be written (full disk included)\n"
    "  5    the capture failed or delivered no frame\n"
    "  6    a transfer with the camera's storage failed\n"
    "  7    refused: no image of that type stored, or a version not newer\n"
    "  8    an input file is missing, unreadable, truncated or damaged\n"
    "  130  interrupted (SIGINT, Ctrl-C)\n"
    "  143  terminated (SIGTERM)\n"
    "\n"
    "Environment: YVTOF_WORK_DIR (the cameras' working files; default "
    "$XDG_CACHE_HOME/yvtof), YVTOF_LOG_LEVEL, YVTOF_LOG_FILE, YVTOF_LOG_CONSOLE.";

// Subcommand names and, for the two with their own, theirs.
const std::vector<std::string> kCommands = {"list",    "info",  "capture", "record",
                                            "convert", "flash", "calib",   "firmware"};
// Has to match the add_subcommand() calls on flash in main(). command_words_known() refuses a word
// that is absent here before CLI11 sees it, so a new subcommand needs an entry in both places.
const std::vector<std::string> kFlashCommands = {"info", "read", "write"};
const std::vector<std::string> kCalibCommands = {"fetch"};

// Global options that take a value (their value is not a command word).
bool takes_value(const std::string &arg) {
    // An exact match, so "--log=FILE" does not count: its value sits in the same argument. A
    // further global option with a value has to be added here, or first_word() would take that
    // value for the command.
    return arg == "--log";
}

// The first word that is not an option (nor an option's value) after position from.
int first_word(int argc, char **argv, int from, const std::vector<std::string> &value_options) {
    // Works on the raw arguments and returns an index into argv, or -1 when no word is found. For
    // "yvtof --log a.txt list", index 1 is the option, index 2 is skipped as its value, and 3 is
    // returned.
    for (int i = from; i < argc; ++i) {
        const std::string a = argv[i];
        // A bare "--" ends the search, so the caller acts as if no word had been given.
        if (a == "--") return -1;
        // rfind with position 0 can match only at the start, which makes this a "begins with a
        // dash" test.
        if (a.rfind('-', 0) == 0) {
            // Only the separate form "--bus 1" uses up the next argument; "--bus=1" carries its
            // value along, and skipping one more there would lose the command word.
            if (a.find('=') == std::string::npos &&
                (takes_value(a) ||
                 std::find(value_options.begin(), value_options.end(), a) != value_options.end()))
                ++i;
            continue;
        }
        // The word is not checked here; unknown_word() compares it with the list that fits its
        // position.
        return i;
    }
    return -1;
}

// A command word that is not one: names the closest, before CLI11 says something vaguer.
bool unknown_word(const char *where, const std::string &word,
                  const std::vector<std::string> &names) {
    // True means unknown, with the message already printed; false means the word is in the list
    // and nothing was printed.
    if (std::find(names.begin(), names.end(), word) != names.end()) return false;
    // An empty result means there is no name to suggest, and the shorter message below is used.
    const std::string near = yvtool::closest_name(word, names);
    std::string known;
    // The separator goes in front of each name but the first, giving "info, read, write" with no
    // trailing comma.
    for (const auto &n : names) known += (known.empty() ? "" : ", ") + n;
    if (!near.empty())
        std::fprintf(stderr, "yvtof: unknown %s \"%s\"; did you mean \"%s\"? (%s)\n", where,
                     word.c_str(), near.c_str(), known.c_str());
    else
        std::fprintf(stderr, "yvtof: unknown %s \"%s\" (%s)\n", where, word.c_str(), known.c_str());
    return true;
}

// Checks the command words before parsing; false (message given) when one is mistyped.
bool command_words_known(int argc, char **argv) {
    // Options of the camera that take a value, which may stand between the words.
    const std::vector<std::string> camera_values = {"--bus", "--port", "--serial", "--calib"};
    // Help and version requests are looked for in every argument, wherever they stand. They matter
    // only where a command word is absent: CLI11 then gets to answer the request instead of this
    // function complaining.
    bool asks_help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        asks_help = asks_help || a == "-h" || a == "--help" || a == "--version";
    }
    auto list_of = [](const std::vector<std::string> &names) {
        std::string known;
        for (const auto &n : names) known += (known.empty() ? "" : ", ") + n;
        return known;
    };
    // No extra value options are passed, so before the command only the value of --log is skipped.
    const int at = first_word(argc, argv, 1, {});
    if (at < 0) {
        // "yvtof --help" has no command word and still has to reach the parser, which prints the
        // help.
        if (asks_help) return true;
        std::fprintf(stderr, "yvtof: a command is required: %s (yvtof --help tells more)\n",
                     list_of(kCommands).c_str());
        return false;
    }
    const std::string cmd = argv[at];
    if (unknown_word("command", cmd, kCommands)) return false;
    // Only flash and calib have a second level. For the other commands the pointer stays null and
    // the check ends with the first word.
    const std::vector<std::string> *subs = cmd == "flash"   ? &kFlashCommands
                                           : cmd == "calib" ? &kCalibCommands
                                                            : nullptr;
    if (subs == nullptr) return true;
    // Camera options may stand between the two words. In "yvtof flash --bus 1 --port 1 info" the
    // search starts at index 2, steps over both values and returns 6, the index of "info".
    const int sub = first_word(argc, argv, at + 1, camera_values);
    if (sub < 0) {
        if (asks_help) return true;
        std::fprintf(stderr, "yvtof: a %s command is required: %s\n", cmd.c_str(),
                     list_of(*subs).c_str());
        return false;
    }
    // The temporary string behind c_str() lives until the end of the full expression, so the
    // pointer is valid for the whole call. The result is inverted because unknown_word() returns
    // true for a bad word.
    return !unknown_word((cmd + " command").c_str(), argv[sub], *subs);
}

std::string version_text() {
    // The first operand has to be a std::string, as two string literals cannot be added with +.
    // The date and time are those of compiling this source file, so they do not change when only
    // other sources are rebuilt.
    std::string text = std::string("yvtof ") + YVTOF_VERSION + " (library " + YVTOF_VERSION +
                       ", built " + __DATE__ + " " + __TIME__;
#if defined(__clang__)
    // Clang defines __GNUC__ too, so it has to be tested first or it would be reported as gcc. The
    // adjacent literals are joined at compile time.
    text += ", clang " __clang_version__;
#elif defined(__GNUC__)
    text += ", gcc " __VERSION__;
#endif
    // Closes the parenthesis opened before "library", also when neither compiler branch applied.
    return text + ")";
}

}  // namespace

// Declares the whole command line, checks and parses it, fills in the derived options, and only
// then prepares the environment, the signal watcher and the library, in that order. The exits for
// a bad command line, help and version all come before yvtof_init(), so they have nothing to undo.
// One command then runs, and its result becomes the exit code.
int main(int argc, char **argv) {
    CLI::App app{"yvtof: list, inspect and capture from yvtof time-of-flight cameras"};
    // Exactly one command has to be given, which is why at most one of the command branches at the
    // end of main() runs.
    app.require_subcommand(1);
    // Options of a command may follow its subcommand ("flash info --bus 1"), and the global
    // ones any command.
    app.fallthrough();
    // A subcommand copies the footer and the fallthrough setting from its parent when it is
    // created, so both are set before the first add_subcommand().
    app.footer(kExitCodes);

    // CLI11 keeps references to the bound variables and writes to them during parse(), so they are
    // locals of main() that outlive the parser's use of them. Empty means that --log was not
    // given.
    std::string log_file;
    bool verbose = false;
    app.add_option("--log", log_file,
                   "write the library's log into FILE (default: no log file, unless "
                   "YVTOF_LOG_FILE names one)");
    app.add_flag("-v,--verbose", verbose, "show the library's warnings and errors (on stderr)");
    app.set_version_flag("--version", version_text(), "the tool's and the library's version");

    // Adds the same four camera options to a command. The choice is bound by reference and has to
    // live until parse() is done. The returned --bus option lets main() ask afterwards whether a
    // location was given.
    auto add_camera_options = [](CLI::App *cmd, yvtool::CameraChoice &choice) {
        auto *bus = cmd->add_option("--bus", choice.bus, "USB bus of the camera")
                        ->check(yvtool::int_range(0, 255));
        auto *port = cmd->add_option("--port", choice.port, "USB port of the camera")
                         ->check(yvtool::int_range(0, 255));
        // Each of the two requires the other, so a lone --bus or --port is a usage error and
        // counting --bus alone is enough to know that both are present.
        bus->needs(port);
        port->needs(bus);
        cmd->add_option("--serial", choice.serial,
                        "the camera with this serial (hex, as \"yvtof list\" shows it)");
        cmd->add_option("--calib", choice.calib_dir,
                        "working folder of the epc depth engine while the camera is open: its "
                        "calibration files and config.txt (default: YVTOF_WORK_DIR, else "
                        "$XDG_CACHE_HOME/yvtof)");
        // The numbers cannot tell whether a location was given, since 0 is both the default and an
        // accepted value; the option's count can.
        return bus;
    };

    CLI::App *list = app.add_subcommand("list",
                                        "one line per camera: location, speed, vendor, "
                                        "product and serial");
    bool watch = false, list_json = false;
    // Stays 0 without --for, which cmd_watch() takes as "until interrupted".
    double watch_seconds = 0;
    std::string list_serial;
    list->add_flag("--watch", watch,
                   "then print every camera that arrives or leaves, until interrupted");
    list->add_option("--for", watch_seconds, "with --watch: stop after this many seconds")
        ->check(yvtool::not_negative());
    list->add_flag("--json", list_json, "the cameras as JSON (see docs/cli.md)");
    list->add_option("--serial", list_serial, "only the camera with this serial");

    yvtool::RecordOptions rec;
    CLI::App *record = app.add_subcommand(
        "record", "record a camera session (identity, answers, raw stream) into FILE.yvr");
    CLI::Option *rec_bus = add_camera_options(record, rec.camera);
    record->add_option("--out", rec.out, "recording file (.yvr)")->required();
    auto *rec_frames = record->add_option("--frames", rec.frames, "stop after this many frames")
                           ->check(yvtool::at_least_one());
    auto *rec_seconds = record->add_option("--seconds", rec.seconds, "stop after this many seconds")
                            ->check(yvtool::above_zero());
    // Giving both limits is a usage error. With neither, both stay 0 and the recording is not
    // limited by frames or time.
    rec_frames->excludes(rec_seconds);

    yvtool::ConvertOptions conv;
    // Kept as text so that the parser can check it against the two names; it becomes
    // conv.recorded_pace after parsing.
    std::string pace = "fast";
    CLI::App *convert = app.add_subcommand(
        "convert", "turn a recording (.yvr) or frame file (.yvd, .yvg) into pictures");
    convert->add_option("input", conv.in, "FILE.yvr, FILE.yvd or FILE.yvg")->required();
    convert->add_option("--out", conv.out_dir, "output directory (created when missing)")
        ->required();
    // Its default depends on the other two format flags and is therefore settled after parsing.
    convert->add_flag("--png", conv.png, "one PNG per frame (the default without --ply and --pcd)");
    convert->add_flag("--ply", conv.ply,
                      "one point cloud per distance frame (cloud_NNNN.ply; the lens of the "
                      "camera modules scaled to the frame)");
    convert->add_flag("--pcd", conv.pcd,
                      "one point cloud per distance frame as PCD (cloud_NNNN.pcd, binary)");
    convert->add_option("--min", conv.min_m, "near end of the distance colour range, metres")
        ->capture_default_str();
    convert->add_option("--max", conv.max_m, "far end of the distance colour range, metres")
        ->capture_default_str();
    convert
        ->add_option("--pace", pace,
                     "a recording's replay: fast (as fast as the disk takes it) or recorded "
                     "(the recorded frame times)")
        ->check(CLI::IsMember({"fast", "recorded"}))
        ->capture_default_str();

    yvtool::CameraChoice info_choice;
    bool info_json = false;
    CLI::App *info = app.add_subcommand("info", "open a camera and show what it reports");
    CLI::Option *info_bus = add_camera_options(info, info_choice);
    info->add_flag("--json", info_json, "the report as JSON (see docs/cli.md)");

    // The defaults are those of the struct. capture_default_str() reads the bound variable when it
    // is called, so a default changed later in main() would not show in the help.
    yvtool::CaptureOptions cap;
    CLI::App *capture = app.add_subcommand(
        "capture", "capture frames into DIR: distance.yvd, gray.yvg, distance.png, gray.png");
    CLI::Option *cap_bus = add_camera_options(capture, cap.camera);
    capture->add_option("--frames", cap.frames, "number of frames")
        ->required()
        ->check(yvtool::at_least_one());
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
        ->check(yvtool::not_negative());
    capture
        ->add_option("--frame-buffer", cap.frame_buffer,
                     "frames the library holds while the tool writes (default: the library's)")
        ->check(yvtool::int_range(1, 13981));
    capture->add_flag("--undistort", cap.undistort,
                      "undo the lens distortion (epc cameras): the frame files, the pictures and "
                      "the cloud show the undistorted image");
    capture->add_option("--ply", cap.ply,
                        "write the last frame's point cloud to FILE (binary PLY: x, y, z in "
                        "metres and the colour of the distance)");
    capture->add_option("--pcd", cap.pcd,
                        "write the last frame's point cloud to FILE as PCD (PCL's format: x, y, "
                        "z in metres and rgb, the colour of the distance)");
    capture->add_flag("--pcd-ascii", cap.pcd_ascii, "write the PCD as text instead of binary");
    capture->add_option("--meta", cap.meta,
                        "write each frame's metadata to FILE: arrival times (monotonic and "
                        "wall clock, ns), index, header sequence, frames lost before it, "
                        "temperatures, integration time and modulation frequency; JSON lines "
                        "for FILE.json or FILE.jsonl, else CSV");

    // Camera storage: flash images, firmware, the calibration bundle.
    yvtool::FlashOptions flash_opt;
    // The camera options belong to flash itself, not to info, read and write. Through fallthrough
    // they are also accepted after the inner word, as in "flash info --bus 1".
    CLI::App *flash = app.add_subcommand("flash", "images stored in the camera's flash");
    // One inner command per call, so info, read and write can share flash_opt without overwriting
    // each other's values.
    flash->require_subcommand(1);
    CLI::Option *flash_bus = add_camera_options(flash, flash_opt.camera);
    CLI::App *flash_info = flash->add_subcommand("info", "the stored images: type, version, size");
    flash_info->add_option("--max-type", flash_opt.max_type, "highest type asked about")
        ->check(yvtool::int_range(0, 255))
        ->capture_default_str();
    CLI::App *flash_read = flash->add_subcommand("read", "copy a stored image into a file");
    flash_read->add_option("--type", flash_opt.type, "image type")
        ->required()
        ->check(yvtool::int_range(0, 255));
    flash_read->add_option("--out", flash_opt.file, "file to write")->required();
    CLI::App *flash_write = flash->add_subcommand(
        "write", "write a file into the camera (only a newer version than the stored one)");
    auto add_image_options = [&flash_opt](CLI::App *cmd) {
        cmd->add_option("--type", flash_opt.type, "image type")
            ->required()
            ->check(yvtool::int_range(0, 255));
        // Within write this is the image's version and takes a value, unlike the global --version
        // flag. The limit 0xFFFF keeps it within 16 bits; 0x0102 is 258.
        cmd->add_option("--version", flash_opt.version, "image version (e.g. 0x0102)")
            ->required()
            ->check(yvtool::int_range(0, 0xFFFF));
        cmd->add_option("file", flash_opt.file, "image file")->required();
    };
    add_image_options(flash_write);
    // Separate from flash_opt although the type is the same, so that the options of firmware and
    // flash are bound to different variables. Both end up in cmd_flash_write().
    yvtool::FlashOptions fw_opt;
    CLI::App *firmware = app.add_subcommand(
        "firmware", "upgrade the camera's firmware (types 0 and 1 restart the camera)");
    CLI::Option *fw_bus = add_camera_options(firmware, fw_opt.camera);
    firmware->add_option("--type", fw_opt.type, "image type")
        ->required()
        ->check(yvtool::int_range(0, 255));
    firmware->add_option("--version", fw_opt.version, "firmware version (e.g. 0x0102)")
        ->required()
        ->check(yvtool::int_range(0, 0xFFFF));
    firmware->add_option("file", fw_opt.file, "firmware image")->required();
    yvtool::CameraChoice calib_choice;
    std::string calib_out;
    CLI::App *calib = app.add_subcommand("calib", "the camera's stored calibration bundle");
    calib->require_subcommand(1);
    CLI::Option *calib_bus = add_camera_options(calib, calib_choice);
    CLI::App *calib_fetch = calib->add_subcommand(
        "fetch", "download the bundle once and put the calibration files into DIR");
    calib_fetch->add_option("--out", calib_out, "folder (created when missing)")->required();

    // Looks at the raw arguments before CLI11 does, so that a mistyped command gets a suggestion.
    // Its message is already printed, leaving only the exit code to return.
    if (!command_words_known(argc, argv)) return yvtool::EXIT_USAGE;
    // CLI11 reports help and version requests by exception as well, so this path is not only for
    // errors.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version end here with 0; every wrong command line is exit code 1.
        const int shown = app.exit(e);
        // CLI11 has several nonzero codes of its own for the kinds of parse error; they are folded
        // into 1 to keep to the documented table.
        return shown == 0 ? yvtool::EXIT_OK : yvtool::EXIT_USAGE;
    }
    // Set only now because count() has a meaning only after parsing. It tells an explicit "--bus 0
    // --port 0" from no location at all.
    flash_opt.camera.by_location = flash->parsed() && flash_bus->count() > 0;
    fw_opt.camera.by_location = firmware->parsed() && fw_bus->count() > 0;
    calib_choice.by_location = calib->parsed() && calib_bus->count() > 0;
    // Written as a negated "greater than" so that equal ends and NaN are refused too: 2 and 2
    // fail, and every comparison with NaN is false.
    if (capture->parsed() && !(cap.max_m > cap.min_m)) {
        std::fprintf(stderr, "yvtof: --max must be above --min\n");
        return yvtool::EXIT_USAGE;
    }
    if (convert->parsed() && !(conv.max_m > conv.min_m)) {
        std::fprintf(stderr, "yvtof: --max must be above --min\n");
        return yvtool::EXIT_USAGE;
    }
    info_choice.by_location = info->parsed() && info_bus->count() > 0;
    cap.camera.by_location = capture->parsed() && cap_bus->count() > 0;
    rec.camera.by_location = record->parsed() && rec_bus->count() > 0;
    // Pictures are the default only when no point cloud was asked for: --ply alone writes no PNG,
    // while --ply --png writes both.
    if (convert->parsed() && !conv.ply && !conv.pcd) conv.png = true;
    conv.recorded_pace = pace == "recorded";

    // The tool leaves no log file in the user's folder unless asked; the YVTOF_LOG_*
    // variables of the user still apply (--log wins over YVTOF_LOG_FILE).
    if (!log_file.empty()) {
        ::setenv("YVTOF_LOG_FILE", log_file.c_str(), 1);
    } else {
        ::setenv("YVTOF_LOG_FILE", "none", 0);
    }
    ::setenv("YVTOF_LOG_LEVEL", verbose ? "wrn" : "none", 0);
    // Standard output is the tool's own (listings, JSON): the library's log goes to stderr,
    // and a camera's working files to the cache folder rather than where the user stands.
    yvtool::prepare_library_environment();
    // Before the library starts a thread: every thread leaves SIGINT and SIGTERM to the
    // watcher, so a command ends in order.
    yvtool::interrupt_start();
    // Paired with yvtof_uninit() at the end; there is no return between the two.
    yvtof_init(nullptr);
    // Commands that write files or hold the camera in a transfer or capture end in order on
    // Ctrl-C; a listing or a report just stops.
    yvtool::interrupt_set_ordered(!(list->parsed() && !watch) && !info->parsed());
    // Replaced by the result of whichever command was parsed.
    int rc = yvtool::EXIT_USAGE;
    if (list->parsed()) {
        rc = yvtool::cmd_list(list_json, list_serial);
        // Having no camera yet is no reason to stop a watch, which waits for arrivals. Any other
        // listing error ends the command, and once the watch runs, its result replaces that of the
        // listing.
        if (watch && (rc == yvtool::EXIT_OK || rc == yvtool::EXIT_NO_CAMERA))
            rc = yvtool::cmd_watch(watch_seconds);
    }
    if (record->parsed()) rc = yvtool::cmd_record(rec);
    if (convert->parsed()) rc = yvtool::cmd_convert(conv);
    if (info->parsed()) rc = yvtool::cmd_info(info_choice, info_json);
    if (capture->parsed()) rc = yvtool::cmd_capture(cap);
    // The inner subcommands are tested here, since flash->parsed() is true for all three of them.
    if (flash_info->parsed()) rc = yvtool::cmd_flash_info(flash_opt);
    if (flash_read->parsed()) rc = yvtool::cmd_flash_read(flash_opt);
    // The last argument separates the two callers: false for a plain flash write, true for a
    // firmware upgrade.
    if (flash_write->parsed()) rc = yvtool::cmd_flash_write(flash_opt, false);
    if (firmware->parsed()) rc = yvtool::cmd_flash_write(fw_opt, true);
    if (calib_fetch->parsed()) rc = yvtool::cmd_calib_fetch(calib_choice, calib_out);
    // Reached after failed commands too, because the branches above only store their result. A
    // signal during a command that is not ordered ends the process in the watcher and skips this
    // call.
    yvtof_uninit();
    return rc;
}
