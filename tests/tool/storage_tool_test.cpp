// The storage commands of the yvtof tool: flash images in and out, firmware, the calibration
// bundle; their output, progress and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using tooltest::run_tool;
using tooltest::slurp;

// Drives the storage commands of the tool end to end and compares the bytes that come back with
// the bytes that went in. Each test empties a folder of its own, fills it with patterned files,
// runs the tool as a new process and checks exit code, text and files. The folder must be emptied
// first, since leftovers of an earlier run could satisfy a check. Its path is returned absolute,
// so it holds whatever folder the tool runs in.
fs::path fresh(const std::string &name) {
    fs::remove_all(name);
    fs::create_directories(name);
    return fs::absolute(name);
}

// The bytes follow from position and seed alone, so a test rebuilds the expected content instead
// of keeping it. With seed 1, byte 0 is 0 and byte 1 is 2654435761 >> 13 = 324027, cut to its low
// 8 bits: 187.
std::string image(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u + seed) >> 13);
    return s;
}

TEST(StorageTool, WriteInfoReadRoundTrip) {
    const fs::path dir = fresh("st_roundtrip");
    // The store path must be absolute: some runs below start in dir and others in the test
    // program's folder, and both have to reach the same store.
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
    // Compared inside EXPECT_TRUE, so a mismatch does not print both 70000-byte strings.
    EXPECT_TRUE(slurp(dir / "fw_back.bin") == image(70000, 2));
}

// flash read into what stands at the path: a link is written through (it stays a link), a
// FIFO is written into (it stays a FIFO).
TEST(StorageTool, ReadWritesThroughLinksAndIntoFifos) {
    const fs::path dir = fresh("st_nodes");
    const std::string cam = "YV-T0-320,flash=" + (dir / "store").string();
    std::ofstream(dir / "img.bin", std::ios::binary) << image(3000, 4);
    auto r = run_tool({"flash", "write", "--type", "5", "--version", "1", "img.bin"}, cam, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;

    std::ofstream(dir / "target.bin") << "old";
    // The link's target is relative, so it resolves next to the link, inside dir.
    fs::create_symlink("target.bin", dir / "link.bin");
    r = run_tool({"flash", "read", "--type", "5", "--out", "link.bin"}, cam, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    EXPECT_EQ(slurp(dir / "target.bin"), image(3000, 4));

    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Opened before the tool writes, read until the tool has closed it (or a time limit).
    const int fd = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
    // With O_NONBLOCK the open returns at once though no writer exists yet; a blocking open would
    // wait here for the tool, which starts only later.
    ASSERT_GE(fd, 0);
    std::string got;
    // Drains the pipe while run_tool blocks the main thread. got belongs to this thread until
    // join(), so it needs no lock.
    std::thread reader([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, size_t(n));
            // read() returns 0 both before the tool has opened the pipe and after it has closed
            // it. Only a 0 that follows data means the end; an earlier one, or -1 for an open but
            // empty pipe, leads to a short sleep and another try.
            if (n == 0 && !got.empty()) break;
            if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // No ASSERT may stand between the thread's start and join(): it would return from the test
    // with a joinable thread, whose destructor ends the whole program.
    r = run_tool({"flash", "read", "--type", "5", "--out", "pipe"}, cam, {}, dir);
    reader.join();
    ::close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(got == image(3000, 4)) << got.size() << " bytes";
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A block device node of the test's own (root only) is refused before any transfer.
    if (::geteuid() == 0 &&
        ::mknod((dir / "block").c_str(), S_IFBLK | 0600, makedev(240, 0)) == 0) {
        r = run_tool({"flash", "read", "--type", "5", "--out", "block"}, cam, {}, dir);
        EXPECT_EQ(r.status, 4);
        EXPECT_NE(r.err.find("block is a block device"), std::string::npos) << r.err;
        // lstat looks at the node itself, so this shows that the refused read left it in place.
        ASSERT_EQ(::lstat((dir / "block").c_str(), &st), 0);
        EXPECT_TRUE(S_ISBLK(st.st_mode));
    }
}

TEST(StorageTool, ExitCodes) {
    const fs::path dir = fresh("st_exit");
    std::ofstream(dir / "img.bin", std::ios::binary) << image(100, 3);
    // Opening and closing the stream at once leaves a file of zero bytes.
    std::ofstream(dir / "empty.bin", std::ios::binary);
    const std::string cam = "YV-T0-320,fw=4:7";
    // message is a part of the expected standard error. In the write cases version 7 is the one
    // the camera holds, so that write fails on the version; version 8 gets the missing and empty
    // files as far as their own errors.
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
    // The refused read of type 3 named x.bin and must not leave even an empty file there.
    EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST(StorageTool, CalibFetchUnpacksTheBundle) {
    const fs::path dir = fresh("st_calib");
    // 16 + 2 * 153600 gives 307216 bytes, which must come back unchanged as the single file in
    // cal, a folder the tool has to create itself.
    const std::string combined = image(16 + 2 * 153600, 4);
    std::ofstream(dir / "combined.bin", std::ios::binary) << combined;
    const std::string cam = "YV-T0-320,calib=" + (dir / "combined.bin").string();
    const auto r = run_tool({"calib", "fetch", "--out", "cal"}, cam, {}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 file of the calibration bundle in cal"), std::string::npos) << r.out;
    EXPECT_TRUE(slurp(dir / "cal" / "calib_and_param.bin") == combined);
}

}  // namespace
