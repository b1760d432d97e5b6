// Whole-or-nothing writer: what stands at the target path decides how it is written. Regular
// files are replaced whole, links are written through, FIFOs and character devices are
// written directly and never replaced, directories and block devices are refused. Every node
// is made in a temporary folder of the test's own; no node of /dev is ever a target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "yv_pending_file.h"

namespace {

namespace fs = std::filesystem;

class PendingFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "yv-pending-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string at(const std::string &name) const { return (dir_ / name).string(); }

    static bool write_whole(const std::string &path, const std::string &text,
                            std::string *error = nullptr) {
        yv_pending_file out(path);
        if (error) *error = out.error();
        if (!out.file()) return false;
        if (std::fwrite(text.data(), 1, text.size(), out.file()) != text.size()) return false;
        return out.commit();
    }
    static std::string read_all(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Reads a FIFO from before its writer comes until that writer is gone; gives up after a
    // few seconds (a FIFO replaced by a file never gets its writer).
    static std::string drain_fifo(const std::string &path, std::promise<void> *opened) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        opened->set_value();
        if (fd < 0) return "cannot open the FIFO";
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            if (n == 0 && !got.empty()) break;  // the writer has closed
            if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
        return got;
    }
    static void put(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // Names in the folder that a write left behind besides the expected ones.
    bool no_leftovers() const {
        for (const auto &e : fs::directory_iterator(dir_))
            if (e.path().filename().string().rfind(".yvtof-part", 0) == 0) return false;
        return true;
    }
    static mode_t kind_of(const std::string &path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
    }

    fs::path dir_;
};

TEST_F(PendingFileTest, RegularFilesAndAbsentOnesAreReplacedWhole) {
    EXPECT_TRUE(write_whole(at("new.bin"), "fresh"));
    EXPECT_EQ(read_all(at("new.bin")), "fresh");
    struct stat st {};
    ASSERT_EQ(::stat(at("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    put(at("old.bin"), "earlier");
    {
        // Not committed: the earlier file stays as it was.
        yv_pending_file out(at("old.bin"));
        ASSERT_NE(out.file(), nullptr);
        std::fputs("half", out.file());
    }
    EXPECT_EQ(read_all(at("old.bin")), "earlier");
    EXPECT_TRUE(write_whole(at("old.bin"), "later"));
    EXPECT_EQ(read_all(at("old.bin")), "later");
    EXPECT_TRUE(no_leftovers());
}

TEST_F(PendingFileTest, LinksAreWrittenThroughAndStayLinks) {
    fs::create_directory(dir_ / "real");
    put(at("real/target.bin"), "old");
    struct Case {
        const char *what;
        const char *link;
        const char *leads_to;  // as the link says it
        const char *file;      // the file that gets the bytes
    } cases[] = {
        {"relative link to a file", "rel", "real/target.bin", "real/target.bin"},
        {"absolute link to a file", "abs", nullptr, "real/target.bin"},
        {"link to a link", "chain", "rel", "real/target.bin"},
        {"link to nowhere", "dangling", "real/made.bin", "real/made.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string to = c.leads_to ? c.leads_to : at("real/target.bin");
        fs::create_symlink(to, dir_ / c.link);
        const std::string text = std::string("through ") + c.link;
        ASSERT_TRUE(write_whole(at(c.link), text));
        EXPECT_EQ(kind_of(at(c.link)), S_IFLNK);
        EXPECT_EQ(fs::read_symlink(dir_ / c.link).string(), to);
        EXPECT_EQ(kind_of(at(c.file)), S_IFREG);
        EXPECT_EQ(read_all(at(c.file)), text);
    }
    EXPECT_TRUE(no_leftovers());
    for (const auto &e : fs::directory_iterator(dir_ / "real"))
        EXPECT_NE(e.path().filename().string().rfind(".yvtof-part", 0), 0u) << e.path();
}

TEST_F(PendingFileTest, FifoIsWrittenDirectlyAndStaysAFifo) {
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    fs::create_symlink("pipe", dir_ / "to-pipe");
    for (const char *name : {"pipe", "to-pipe"}) {
        SCOPED_TRACE(name);
        std::promise<void> opened;
        auto reader =
            std::async(std::launch::async, [&] { return drain_fifo(at("pipe"), &opened); });
        opened.get_future().wait();
        EXPECT_TRUE(write_whole(at(name), std::string("into the ") + name));
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(reader.get(), std::string("into the ") + name);
        EXPECT_EQ(kind_of(at("pipe")), S_IFIFO);
    }
    EXPECT_TRUE(no_leftovers());
}

TEST_F(PendingFileTest, DirectoriesAndLoopsAreRefusedWithTheirReason) {
    fs::create_directory(dir_ / "folder");
    fs::create_symlink("folder", dir_ / "to-folder");
    fs::create_symlink("loop-b", dir_ / "loop-a");
    fs::create_symlink("loop-a", dir_ / "loop-b");
    struct Case {
        const char *name;
        const char *reason;
    } cases[] = {
        {"folder", "is a directory"},
        {"to-folder", "is a directory"},
        {"loop-a", "too many levels of symbolic links"},
        {"missing-folder/file.bin", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(write_whole(at(c.name), "never", &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
    EXPECT_EQ(kind_of(at("to-folder")), S_IFLNK);
    EXPECT_TRUE(no_leftovers());
}

// Device nodes of the test's own, made in its folder (only root can): a character device
// with the numbers of the null device is written into and stays what it is, a block device
// is refused before it is opened.
TEST_F(PendingFileTest, DeviceNodesAreNeverReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
    const std::string chr = at("null-like"), blk = at("block");
    if (::mknod(chr.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 ||
        ::mknod(blk.c_str(), S_IFBLK | 0600, makedev(240, 0)) != 0)
        GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);

    EXPECT_TRUE(write_whole(chr, "discarded"));
    struct stat st {};
    ASSERT_EQ(::lstat(chr.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // not made an ordinary file's 0644

    std::string error;
    EXPECT_FALSE(write_whole(blk, "never", &error));
    EXPECT_NE(error.find("is a block device"), std::string::npos) << error;
    ASSERT_EQ(::lstat(blk.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_TRUE(no_leftovers());
}

}  // namespace
