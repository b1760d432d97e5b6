// The yvtof tool's command-line conventions, through the real binary and the drop-in libusb:
// --version, JSON output, selection by serial, options after the command, mistyped commands,
// range errors, documented exit codes, progress without a terminal, refusal of an unusable
// output before any transfer, damaged inputs, and Ctrl-C / SIGTERM in a transfer or capture.
#include <gtest/gtest.h>
#include <signal.h>
#include <yvtof.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tooltest::run_tool;
using tooltest::slurp;
using tooltest::start_tool;
using tooltest::ToolRun;

fs::path fresh(const std::string &name) {
    fs::remove_all(name);
    fs::create_directories(name);
    return fs::absolute(name);
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Every entry of a folder, hidden ones included.
std::set<std::string> entries(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

const std::string kTwoCameras =
    "YV-T0-320,port=1,serial=0a0b0c,fw=4:7:100;YV-T0-320,port=2,serial=ef01,chip=77,fw=4:9:100";

TEST(ToolCli, CommandLineCases) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string out;  // expected in standard output ("" : anything)
        std::string err;  // expected in standard error ("" : anything)
    } cases[] = {
        {"version", {"--version"}, 0, std::string("yvtof ") + YVTOF_VERSION + " (library ", ""},
        {"mistyped command", {"lst"}, 1, "", "unknown command \"lst\"; did you mean \"list\"?"},
        {"mistyped subcommand",
         {"flash", "--bus", "1", "--port", "1", "inf"},
         1,
         "",
         "unknown flash command \"inf\"; did you mean \"info\"?"},
        {"nothing close", {"zzzzzz"}, 1, "", "unknown command \"zzzzzz\" (list, info"},
        {"no command", {"-v"}, 1, "", "a command is required: list, info, capture"},
        {"no flash command",
         {"flash", "--bus", "1", "--port", "1"},
         1,
         "",
         "a flash command is required: info, read, write"},
        {"help of a command", {"flash", "read", "--help"}, 0, "copy a stored image", ""},
        {"negative frames",
         {"capture", "--frames", "-3", "--out", "x"},
         1,
         "",
         "--frames: must be 1 or more (got -3)"},
        {"type out of range",
         {"flash", "read", "--type", "300", "--out", "x.bin"},
         1,
         "",
         "--type: must be from 0 to 255 (got 300)"},
        {"negative duration", {"record", "--out", "r.yvr", "--seconds", "-1"}, 1, "", "above 0"},
        {"missing option", {"capture", "--frames", "2"}, 1, "", "--out is required"},
        {"excluded pair",
         {"record", "--out", "r.yvr", "--frames", "2", "--seconds", "1"},
         1,
         "",
         "excludes"},
        // Options after the subcommand, as the README writes them, and before it.
        {"camera options after the subcommand",
         {"flash", "info", "--bus", "1", "--port", "2"},
         0,
         "   4  0x0009",
         ""},
        {"camera options before it",
         {"flash", "--bus", "1", "--port", "2", "info"},
         0,
         "   4  0x0009",
         ""},
        {"global option after the command", {"list", "-v"}, 0, "serial ef01", ""},
        // --serial in every command that takes a camera.
        {"info by serial", {"info", "--serial", "EF01"}, 0, "chip 77", ""},
        {"flash by serial", {"flash", "info", "--serial", "0a0b0c"}, 0, "   4  0x0007", ""},
        {"list by serial", {"list", "--serial", "0a0b0c"}, 0, "serial 0a0b0c\n", ""},
        {"no such serial", {"info", "--serial", "1234"}, 2, "", "no camera with serial 1234"},
        {"serial and place disagree",
         {"info", "--serial", "ef01", "--bus", "1", "--port", "1"},
         2,
         "",
         "no camera with serial ef01 at bus 1 port 1"},
        // An unusable output is refused before the camera is asked for anything.
        {"read into a folder",
         {"flash", "read", "--type", "4", "--out", "."},
         4,
         "",
         ". is a folder"},
        {"record into a missing folder",
         {"record", "--out", "nowhere/r.yvr", "--frames", "1"},
         4,
         "",
         "no folder nowhere"},
    };
    const fs::path dir = fresh("cli_cases");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = run_tool(c.args, kTwoCameras, {}, dir);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Errors are a line or two, never a number of hundreds of digits.
        EXPECT_LT(r.err.size(), 400u) << r.err;
    }
    EXPECT_EQ(entries(dir), std::set<std::string>{}) << "nothing written by refused commands";
    // list --serial shows that camera only.
    const ToolRun one = run_tool({"list", "--serial", "0a0b0c"}, kTwoCameras, {}, dir);
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1) << one.out;
}

// A failure names the library's reason without -v; with -v the log is on stderr, and standard
// output keeps only the tool's own lines.
TEST(ToolCli, FailuresSayTheLibrarysReason) {
    const fs::path dir = fresh("cli_reason");
    ToolRun r = run_tool({"info"}, "YV-X9-320", {}, dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("yvtof: the camera at bus 1 port 1 does not open: cannot find driver "
                         "for device: product=YV-X9-320\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("-v"), std::string::npos) << "no hint where the reason is given";
    r = run_tool({"list"}, "YV-X9-320", {}, dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("(does not open)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("does not open: cannot find driver"), std::string::npos) << r.err;
    r = run_tool({"-v", "list"}, "YV-X9-320", {}, dir);
    EXPECT_NE(r.err.find("[ERR] [yvtof_dev_open] cannot find driver"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[ERR]"), std::string::npos) << r.out;

    // A recording cut short: the reason too.
    r = run_tool({"record", "--out", "s.yvr", "--frames", "3"}, "YV-T0-320,fps=0", {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = slurp(dir / "s.yvr");
    std::ofstream(dir / "cut.yvr", std::ios::binary) << whole.substr(0, whole.size() - 10);
    r = run_tool({"convert", "cut.yvr", "--out", "x"}, "", {}, dir);
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("cut.yvr is not a whole recording: "), std::string::npos) << r.err;
}

// Each exit code the tool has is in --help and in docs/cli.md, with the same meaning.
TEST(ToolCli, EveryExitCodeIsDocumented) {
    const ToolRun help = run_tool({"--help"}, "");
    ASSERT_EQ(help.status, 0) << help.err;
    const std::string doc = slurp(fs::path(YVTOF_SOURCE_DIR) / "docs" / "cli.md");
    ASSERT_FALSE(doc.empty());
    const std::regex help_line(R"(\n  (\d+) +([^\n]+))");
    std::set<int> codes;
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), help_line), end; it != end;
         ++it) {
        const int code = std::stoi((*it)[1]);
        codes.insert(code);
        // docs/cli.md has a table row "| code | meaning |" for it.
        const std::regex row("\\n\\| " + std::to_string(code) + " +\\| [^\\n]+");
        EXPECT_TRUE(std::regex_search(doc, row)) << "exit code " << code << " in docs/cli.md";
    }
    // What the tool can return, as its tests here see it.
    for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 130})
        EXPECT_EQ(codes.count(code), 1u) << "exit code " << code << " in --help";
    EXPECT_NE(help.out.find("143"), std::string::npos);
}

TEST(ToolCli, JsonOfListAndInfo) {
    const fs::path dir = fresh("cli_json");
    ToolRun r = run_tool({"list", "--json"}, kTwoCameras + ";YV-X9-320,port=3", {}, dir);
    EXPECT_EQ(r.status, 3) << r.err;  // a camera that does not open, as the text listing
    const json list = json::parse(r.out);
    EXPECT_EQ(list["schema"], 1);
    ASSERT_EQ(list["cameras"].size(), 3u);
    const json &first = list["cameras"][0];
    EXPECT_EQ(first["bus"], 1);
    EXPECT_EQ(first["port"], 1);
    EXPECT_EQ(first["speed"], "high");
    EXPECT_EQ(first["opens"], true);
    EXPECT_EQ(first["vendor"], "yvtof");
    EXPECT_EQ(first["product"], "YV-T0-320");
    EXPECT_EQ(first["serial"], "0a0b0c");
    EXPECT_EQ(list["cameras"][2]["opens"], false);
    EXPECT_TRUE(list["cameras"][2]["serial"].is_null());

    // Without a camera: an empty list is still a JSON document.
    r = run_tool({"list", "--json"}, "", {}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(json::parse(r.out)["cameras"].size(), 0u);

    // A vendor text that needs escaping stays valid JSON.
    r = run_tool({"list", "--json"}, "YV-T0-320,vendor=a\"b\\c", {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["cameras"][0]["vendor"], "a\"b\\c");

    r = run_tool({"info", "--json", "--serial", "ef01"}, kTwoCameras, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const json info = json::parse(r.out);
    EXPECT_EQ(info["schema"], 1);
    EXPECT_EQ(info["port"], 2);  // the members of a listed camera, then the report
    EXPECT_EQ(info["serial"], "ef01");
    EXPECT_EQ(info["sensor"]["chip"], 77);
    EXPECT_EQ(info["integration_time_us"], 700);
    EXPECT_EQ(info["temperatures_c"], json::parse("[30, 31, 32, 33]"));
    EXPECT_EQ(info["frame"]["bytes"], 307200);
    EXPECT_EQ(info["frame"]["width"], 320);
    EXPECT_TRUE(info["part"].is_null());
    EXPECT_TRUE(info["stored_calibration"].is_null());
    // The tests' cache folder (XDG_CACHE_HOME of tool_run.h).
    EXPECT_EQ(info["work_dir"], (fs::current_path() / "xdg_cache" / "yvtof").string());
}

// The camera's working files go to the cache folder, not where the user stands; info says
// where and whether the calibration set is there; YVTOF_WORK_DIR and --calib win in turn.
TEST(ToolCli, WorkingFolderIsTheCacheUnlessChosen) {
    const fs::path dir = fresh("cli_workdir");
    const std::string e1 = "YV-E1-660,wafer=3,chip=4";
    ToolRun r =
        run_tool({"info", "--json"}, e1, {"XDG_CACHE_HOME=" + (dir / "cache").string()}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    json info = json::parse(r.out);
    const fs::path cache = dir / "cache" / "yvtof";
    EXPECT_EQ(info["work_dir"], cache.string());
    EXPECT_EQ(info["part"], "epc660");
    EXPECT_EQ(info["calibration_set"]["found"], true) << "fetched from the camera at open";
    for (const auto &f : info["calibration_set"]["files"])
        EXPECT_TRUE(fs::exists(cache / f.get<std::string>())) << f;
    EXPECT_TRUE(fs::exists(cache / "config.txt"));
    // Nothing but the cache folder where the tool ran.
    EXPECT_EQ(entries(dir), std::set<std::string>{"cache"});

    r = run_tool({"info"}, e1, {"YVTOF_WORK_DIR=" + (dir / "mine").string()}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("working folder    " + (dir / "mine").string()), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("calibration set   found"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "mine" / "config.txt"));

    r = run_tool({"info", "--calib", "cal"}, e1, {"YVTOF_WORK_DIR=" + (dir / "mine").string()},
                 dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("working folder    " + (dir / "cal").string()), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(dir / "cal" / "config.txt"));
}

// Without a terminal the progress is a line per tenth, not a hundred carriage returns.
TEST(ToolCli, ProgressWithoutTerminalIsTenLines) {
    const fs::path dir = fresh("cli_progress");
    const ToolRun r = run_tool({"flash", "read", "--type", "5", "--out", "img.bin"},
                               "YV-T0-320,fw=5:1:100000", {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    std::vector<std::string> lines;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 10u) << r.err;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(
            lines[i].rfind(
                "read  " + std::string(i < 9 ? " " : "") + std::to_string(10 * (i + 1)) + "%", 0),
            0u)
            << lines[i];
    EXPECT_EQ(lines[9], "read  100%  100000 / 100000 bytes");
}

// After the last byte of an image the camera's own wait is shown; types 0 and 1, which restart
// the camera, are warned of before the transfer. Both run at once (the waits are the camera's:
// 7 s and 20 s).
TEST(ToolCli, WaitsAfterTransferAreShown) {
    const fs::path dir = fresh("cli_wait");
    std::ofstream(dir / "img.bin", std::ios::binary) << std::string(3000, 'x');
    struct Case {
        const char *type;
        const char *wait;
        bool restart_warning;
        double seconds;
    } cases[] = {
        {"2", "yvtof: waiting for the camera to store the image, 7 s\n", false, 6.5},
        {"0", "yvtof: waiting for the camera to restart, 20 s\n", true, 19.0},
    };
    std::vector<tooltest::ToolProcess> runs;
    const auto t0 = std::chrono::steady_clock::now();
    for (const Case &c : cases)
        runs.push_back(start_tool({"firmware", "--type", c.type, "--version", "6", "img.bin"},
                                  std::string("YV-T0-320,fw=") + c.type + ":5:1000", {}, dir,
                                  std::string("wait") + c.type + ".out",
                                  std::string("wait") + c.type + ".err"));
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(std::string("type ") + c.type);
        const ToolRun r = runs[i].finish();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t first = r.err.find("write ");
        const size_t full = r.err.find("100%  3000 / 3000 bytes\n");
        const size_t wait = r.err.find(c.wait);
        const size_t warning = r.err.find("the camera restarts after this image");
        ASSERT_NE(full, std::string::npos) << r.err;
        ASSERT_NE(wait, std::string::npos) << r.err;
        EXPECT_LT(full, wait);
        if (c.restart_warning) {
            ASSERT_NE(warning, std::string::npos) << r.err;
            EXPECT_LT(warning, first) << "warned before the transfer";
        } else {
            EXPECT_EQ(warning, std::string::npos) << r.err;
        }
        EXPECT_GE(secs, c.seconds) << "the wait the note announces";
    }
}

// A frame file cut short or with a damaged header converts with an error, not exit 0.
TEST(ToolCli, DamagedFrameFilesAreErrors) {
    const fs::path dir = fresh("cli_damaged");
    ToolRun r = run_tool({"capture", "--frames", "3", "--out", "cap"}, "YV-T0-320,fps=0", {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = slurp(dir / "cap" / "distance.yvd");
    const std::string header = "YV_DIST,F32,320,240\n";
    ASSERT_EQ(whole.size(), header.size() + 3u * 320 * 240 * 4);
    struct Case {
        const char *what;
        std::string bytes;
        int status;
        std::string message;
    } cases[] = {
        {"whole", whole, 0, ""},
        {"cut in its last frame", whole.substr(0, whole.size() - 1000), 8,
         "truncated or damaged: 2 whole frames"},
        {"cut in its header", whole.substr(0, 8), 8, "truncated or damaged: 0 whole frames"},
        {"damaged header", "YV_DIST,F99,320,240\n" + whole.substr(header.size()), 8,
         "truncated or damaged"},
        {"empty", "", 8, "holds no frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir / "in.yvd", std::ios::binary | std::ios::trunc) << c.bytes;
        fs::remove_all(dir / "png");
        r = run_tool({"convert", "in.yvd", "--out", "png"}, "", {}, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    r = run_tool({"convert", "missing.yvd", "--out", "png"}, "", {}, dir);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_NE(r.err.find("cannot open missing.yvd"), std::string::npos) << r.err;
}

// A recording converts at once by default, at its recorded pace when asked.
TEST(ToolCli, ConvertRunsAtDiskSpeedUnlessRecordedPace) {
    const fs::path dir = fresh("cli_pace");
    ToolRun r =
        run_tool({"record", "--out", "slow.yvr", "--frames", "20"}, "YV-T0-320,fps=10", {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    auto timed = [&](std::vector<std::string> args) {
        const auto t0 = std::chrono::steady_clock::now();
        r = run_tool(args, "", {}, dir);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const double fast = timed({"convert", "slow.yvr", "--out", "fast"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "fast" / "distance_0019.png"));
    const double recorded = timed({"convert", "slow.yvr", "--out", "paced", "--pace", "recorded"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "paced" / "distance_0019.png"));
    // 20 frames at 10 per second take about 2 s when paced.
    EXPECT_GE(recorded, 1.8);
    EXPECT_LT(fast, recorded / 2) << "fast " << fast << " s, recorded " << recorded << " s";
}

// Waits until pred holds (polling) or the time is up.
template <typename Pred>
bool wait_for(Pred pred, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Ctrl-C in the middle of a flash read: exit 130, no file (hidden or not), the camera back in
// normal mode; SIGTERM in the middle of a capture: exit 143, no frame files.
TEST(ToolCli, InterruptedTransferAndCapture) {
    const fs::path dir = fresh("cli_signal");
    auto proc = start_tool({"flash", "read", "--type", "5", "--out", "big.bin"},
                           "YV-T0-320,fw=5:1:60000000", {}, dir, "sig.out", "sig.err");
    ASSERT_GT(proc.pid, 0);
    ASSERT_TRUE(wait_for([&] { return slurp(proc.err_file).find("10%") != std::string::npos; }, 60))
        << slurp(proc.err_file);
    ::kill(proc.pid, SIGINT);
    ToolRun r = proc.finish();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err.find("100%"), std::string::npos) << "stopped mid-way: " << r.err;
    EXPECT_NE(r.err.find("interrupted; the camera is back in normal mode"), std::string::npos)
        << r.err;
    EXPECT_EQ(entries(dir), std::set<std::string>{}) << "no file, no hidden partial file";

    proc = start_tool({"capture", "--frames", "100000", "--out", "cap"}, "YV-T0-320,fps=50", {},
                      dir, "sig.out", "sig.err");
    ASSERT_GT(proc.pid, 0);
    std::error_code ec;
    ASSERT_TRUE(wait_for(
        [&] {
            const auto size = fs::file_size(dir / "cap" / "gray.yvg", ec);
            return !ec && size > 1000;
        },
        60));
    ::kill(proc.pid, SIGTERM);
    r = proc.finish();
    EXPECT_EQ(r.status, 143) << r.err;
    EXPECT_NE(r.err.find("the capture stopped"), std::string::npos) << r.err;
    EXPECT_EQ(entries(dir / "cap"), std::set<std::string>{}) << "no partial frame files";
}

// A recording without a limit ends with Ctrl-C and is kept whole (exit 0); one with a limit
// that is interrupted is short of what was asked and goes (exit 130).
TEST(ToolCli, InterruptedRecordings) {
    const fs::path dir = fresh("cli_record_signal");
    struct Case {
        const char *file;
        std::vector<std::string> limit;
        int status;
        bool kept;
    } cases[] = {
        {"open.yvr", {}, 0, true},
        {"limited.yvr", {"--frames", "100000"}, 130, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"record", "--out", c.file};
        args.insert(args.end(), c.limit.begin(), c.limit.end());
        auto proc = start_tool(args, "YV-T0-320,fps=50", {}, dir, "rec.out", "rec.err");
        ASSERT_GT(proc.pid, 0);
        std::error_code ec;
        ASSERT_TRUE(wait_for(
            [&] {
                const auto size = fs::file_size(dir / c.file, ec);
                return !ec && size > 2000000;  // several frames in
            },
            60));
        ::kill(proc.pid, SIGINT);
        const ToolRun r = proc.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(fs::exists(dir / c.file), c.kept);
        if (c.kept) {
            EXPECT_NE(r.out.find("recorded "), std::string::npos) << r.out;
            const int frames = yvtof_rec_frames((dir / c.file).c_str());
            EXPECT_GT(frames, 3) << "a whole recording";
        }
    }
    // No hidden leftovers of either.
    for (const std::string &name : entries(dir))
        EXPECT_TRUE(name == "open.yvr" || name == "rec.out" || name == "rec.err") << name;
}

// calib fetch: an epc camera's set comes down once, at the open, into DIR, and nowhere else.
TEST(ToolCli, CalibFetchDownloadsOnceIntoTheFolder) {
    const fs::path dir = fresh("cli_calib");
    const fs::path cache = dir / "cache";
    // The library's debug log has a line for every frame of the bundle that came down.
    ToolRun r = run_tool({"calib", "fetch", "--out", "cal"}, "YV-E1-660,wafer=5,chip=6",
                         {"YVTOF_LOG_LEVEL=dbg", "XDG_CACHE_HOME=" + cache.string()}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "] get 1 frames: ["), 1u) << r.err;
    EXPECT_NE(r.out.find("calibration set in cal: epc660_"), std::string::npos) << r.out;
    const std::set<std::string> cal = entries(dir / "cal");
    EXPECT_EQ(std::count_if(cal.begin(), cal.end(),
                            [](const std::string &n) { return n.find("W005_C006") != n.npos; }),
              2)
        << "the distance images and the parameters";
    // The cache holds no second copy, and nothing else lands where the tool ran.
    for (const std::string &name : cal) EXPECT_FALSE(fs::exists(cache / "yvtof" / name)) << name;
    EXPECT_EQ(entries(dir), (std::set<std::string>{"cal", "cache"}));

    // Fetched again into the same folder: the set is there, so the bundle itself comes down
    // (once) and is unpacked beside it.
    r = run_tool({"calib", "fetch", "--out", "cal"}, "YV-E1-660,wafer=5,chip=6",
                 {"YVTOF_LOG_LEVEL=dbg", "XDG_CACHE_HOME=" + cache.string()}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("of the calibration bundle in cal"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.err, "] get 1 frames: ["), 1u) << r.err;
}

}  // namespace
