// The storage commands of the yvtof tool: flash images in and out, firmware, the calibration
// bundle; their output, progress and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using tooltest::run_tool;
using tooltest::slurp;

fs::path fresh(const std::string &name) {
    fs::remove_all(name);
    fs::create_directories(name);
    return fs::absolute(name);
}

std::string image(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u + seed) >> 13);
    return s;
}

TEST(StorageTool, WriteInfoReadRoundTrip) {
    const fs::path dir = fresh("st_roundtrip");
    const std::string cam = "YV-T0-320,fw=1:0x0102:3000,flash=" + (dir / "store").string();
    std::ofstream(dir / "img.bin", std::ios::binary) << image(5000, 1);

    auto r = run_tool({"flash", "info"}, cam);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("   1  0x0102           3000"), std::string::npos) << r.out;

    r = run_tool({"flash", "write", "--type", "5", "--version", "0x10", "img.bin"}, cam, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("type 5 version 0x0010 written from img.bin"), std::string::npos);
    // The progress bar ends full.
    EXPECT_NE(r.err.find("100%  5000 / 5000 bytes\n"), std::string::npos) << r.err;

    // A second program sees what the first one wrote (the store lives in its folder).
    r = run_tool({"flash", "info"}, cam);
    EXPECT_NE(r.out.find("   5  0x0010           5000"), std::string::npos) << r.out;
    r = run_tool({"flash", "read", "--type", "5", "--out", "back.bin"}, cam, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir / "back.bin"), image(5000, 1));
    EXPECT_NE(r.err.find("100%  5000 / 5000 bytes\n"), std::string::npos) << r.err;

    // firmware: the same transfer under the firmware call (type 9: no restart, no wait).
    std::ofstream(dir / "fw.bin", std::ios::binary) << image(70000, 2);
    r = run_tool({"firmware", "--type", "9", "--version", "3", "fw.bin"}, cam, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tool({"flash", "read", "--type", "9", "--out", "fw_back.bin"}, cam, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir / "fw_back.bin") == image(70000, 2));
}

TEST(StorageTool, ExitCodes) {
    const fs::path dir = fresh("st_exit");
    std::ofstream(dir / "img.bin", std::ios::binary) << image(100, 3);
    std::ofstream(dir / "empty.bin", std::ios::binary);
    const std::string cam = "YV-T0-320,fw=4:7";
    struct Case {
        std::vector<std::string> args;
        std::string vcam;
        int status;
        const char *message;
    } cases[] = {
        {{"flash", "read", "--type", "3", "--out", "x.bin"}, cam, 7, "stores no image of type 3"},
        {{"flash", "write", "--type", "4", "--version", "7", "img.bin"},
         cam,
         7,
         "stores version 0x0007 of type 4"},
        {{"flash", "write", "--type", "4", "--version", "8", "missing.bin"},
         cam,
         8,
         "cannot read missing.bin"},
        {{"flash", "write", "--type", "4", "--version", "8", "empty.bin"}, cam, 8, "is empty"},
        {{"flash", "read", "--type", "4", "--out", "nodir/x.bin"}, cam, 4, "no folder nodir"},
        {{"flash", "info"}, "", 2, "no camera found"},
        {{"calib", "fetch", "--out", "cal"},
         cam,
         6,
         "no calibration bundle: the camera stores none"},
        {{"calib", "fetch", "--out", "cal"},
         "YV-E1-660,calib=none",
         6,
         "no calibration bundle: the camera stores none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto r = run_tool(c.args, c.vcam, {}, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST(StorageTool, CalibFetchUnpacksTheBundle) {
    const fs::path dir = fresh("st_calib");
    const std::string combined = image(16 + 2 * 153600, 4);
    std::ofstream(dir / "combined.bin", std::ios::binary) << combined;
    const std::string cam = "YV-T0-320,calib=" + (dir / "combined.bin").string();
    const auto r = run_tool({"calib", "fetch", "--out", "cal"}, cam, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 file of the calibration bundle in cal"), std::string::npos) << r.out;
    EXPECT_TRUE(slurp(dir / "cal" / "calib_and_param.bin") == combined);
}

}  // namespace
