// Unpacking of the calibration bundle's archive: outside input that must never write outside
// its folder, leave half files or fill the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vcam_flash.h"
#include "yvtof_calib_bundle.h"

namespace fs = std::filesystem;

namespace {

// Exercises the calibration download in three stages: locating the archive inside a received
// bundle, unpacking it into a folder, and splitting the combined file into a parameter record and
// images. Archives and bundles are built in memory, so a case can carry one exact defect, and each
// outcome is judged three ways: the return value, the text captured from the log, and a sorted
// listing of what is on disk. The unpacking tests share the relative folder "box" and the split
// test uses "split", so two runs in the same current folder would disturb each other.
std::vector<uint8_t> bytes_of(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so
// comparing with a non-empty text also proves that the file exists.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path below root (links not followed), relative.
std::vector<std::string> tree(const fs::path &root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.push_back(fs::relative(it->path(), root).string());
    // Directory iteration has no defined order; sorting lets callers compare with a literal list.
    // Folders are listed too, and a folder comes before its contents, as "sub" before
    // "sub/deeper".
    std::sort(out.begin(), out.end());
    return out;
}

// Entries are unpacked into box/target, one level below the folder the fixture owns, so that a
// file written one level too high shows up in a listing of "box" and is removed with it.
class UnpackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears what an interrupted run may have left, since TearDown does not run then.
        fs::remove_all("box");
        fs::create_directories("box/target");
    }
    void TearDown() override { fs::remove_all("box"); }

    // Returns the unpacker's own result: the number of files written, or -1 when the archive is
    // refused as a whole. names_ is emptied first, so it holds the names of this call only. An
    // empty lim stands for the default limits, which BombsAreRefused shows to be 268435456 bytes
    // and 1024 entries.
    int unpack(const std::vector<uint8_t> &zip, const yv_unzip_limits_t &lim = {}) {
        names_.clear();
        return yv_unzip_bytes(zip.data(), zip.size(), "box/target", lim, record, &names_);
    }
    // Static, so that it can be passed as a plain function pointer; the fixture's list travels
    // through arg, and the cast must match the type of &names_ given in unpack().
    static int record(const char *name, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(name);
        return 0;
    }

    LogCapture log_{0};
    std::vector<std::string> names_;
};

TEST_F(UnpackTest, RegularEntriesLandWholeInTheirFolders) {
    const auto zip = vcam::build_zip({{"a.bin", bytes_of("alpha")},
                                      {"sub/deeper/b.bin", bytes_of(std::string(100000, 'b'))},
                                      {"./c.bin", bytes_of("gamma")},
                                      {"emptydir/", {}, S_IFDIR | 0755}});
    ASSERT_FALSE(zip.empty());
    // Three of the four entries count: the folder entry is neither a file nor an error.
    EXPECT_EQ(unpack(zip), 3);
    EXPECT_EQ(slurp("box/target/a.bin"), "alpha");
    EXPECT_EQ(slurp("box/target/sub/deeper/b.bin"), std::string(100000, 'b'));
    EXPECT_EQ(slurp("box/target/c.bin"), "gamma");
    // The folder entry makes nothing: folders are made for files only.
    EXPECT_EQ(tree("box/target"), (std::vector<std::string>{"a.bin", "c.bin", "sub", "sub/deeper",
                                                            "sub/deeper/b.bin"}));
    // Names are reported in archive order, with the target folder in front and the "./" of the
    // third entry dropped.
    EXPECT_EQ(names_, (std::vector<std::string>{"box/target/a.bin", "box/target/sub/deeper/b.bin",
                                                "box/target/c.bin"}));
    // The same from a file.
    fs::remove_all("box/target");
    // Starts from an empty folder again, so that the files checked below can only come from the
    // second unpacking.
    fs::create_directories("box/target");
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the archive before it is opened for reading.
    std::ofstream("box/a.zip", std::ios::binary)
        .write(reinterpret_cast<const char *>(zip.data()), std::streamsize(zip.size()));
    EXPECT_EQ(yv_unzip_file("box/a.zip", "box/target", {}, nullptr, nullptr), 3);
    EXPECT_EQ(slurp("box/target/a.bin"), "alpha");
}

TEST_F(UnpackTest, EscapesLinksAndDevicesAreSkipped) {
    // The process id keeps the name apart from that of another run on the same machine, as this
    // path lies outside the fixture's folder.
    const std::string abs = "/tmp/yvtof-unpack-absolute-" + std::to_string(::getpid()) + ".bin";
    // why is the text that must directly follow the quoted entry name in the log.
    struct Case {
        vcam::ZipEntry entry;
        const char *why;
    } cases[] = {
        {{"../up.bin", bytes_of("x")}, "leaves the folder"},
        {{"sub/../../up2.bin", bytes_of("x")}, "leaves the folder"},
        {{"..\\up3.bin", bytes_of("x")}, "leaves the folder"},
        {{abs, bytes_of("x")}, "leaves the folder"},
        {{"link.bin", bytes_of("../outside.bin"), S_IFLNK | 0777}, "is not a regular file"},
        {{"chardev.bin", {}, S_IFCHR | 0644}, "is not a regular file"},
        {{"blockdev.bin", {}, S_IFBLK | 0644}, "is not a regular file"},
        {{"fifo.bin", {}, S_IFIFO | 0644}, "is not a regular file"},
        {{"sock.bin", {}, S_IFSOCK | 0644}, "is not a regular file"},
    };
    // All nine refused entries go into one archive with the good one last, so the test also shows
    // that a skipped entry does not end the unpacking.
    std::vector<vcam::ZipEntry> entries;
    for (const auto &c : cases) entries.push_back(c.entry);
    entries.push_back({"good.bin", bytes_of("good")});
    const auto zip = vcam::build_zip(entries);
    ASSERT_FALSE(zip.empty());
    EXPECT_EQ(unpack(zip), 1);
    for (const auto &c : cases) {
        EXPECT_TRUE(log_.has("ERR", "\"" + c.entry.name + "\" " + c.why)) << c.entry.name;
    }
    // Lists "box" rather than the target: "../up.bin" and "sub/../../up2.bin" would both land
    // directly in it. The missing "sub" shows that no folder was made for a refused path either.
    EXPECT_EQ(tree("box"), (std::vector<std::string>{"target", "target/good.bin"}));
    EXPECT_FALSE(fs::exists(abs));
    EXPECT_FALSE(fs::exists("up.bin"));
}

// Links already in the folder are not followed either.
TEST_F(UnpackTest, LinksInTheFolderAreNotFollowed) {
    // Link targets are relative to the folder holding the link, so "../outside" seen from
    // box/target is box/outside.
    fs::create_directories("box/outside");
    std::ofstream("box/outside/keep.bin") << "keep";
    fs::create_directory_symlink("../outside", "box/target/via");
    fs::create_symlink("../outside/keep.bin", "box/target/over.bin");
    const auto zip =
        vcam::build_zip({{"via/new.bin", bytes_of("x")}, {"over.bin", bytes_of("replaced")}});
    // Only over.bin counts. A link in the place of a folder stops the entry, while a link in the
    // place of the file itself is replaced.
    EXPECT_EQ(unpack(zip), 1);
    EXPECT_TRUE(log_.has("ERR", "\"via/new.bin\": its folder cannot be made"));
    EXPECT_FALSE(fs::exists("box/outside/new.bin"));
    // The link itself is replaced by the file; what it pointed at is untouched.
    EXPECT_FALSE(fs::is_symlink("box/target/over.bin"));
    EXPECT_EQ(slurp("box/target/over.bin"), "replaced");
    EXPECT_EQ(slurp("box/outside/keep.bin"), "keep");
}

TEST_F(UnpackTest, BombsAreRefused) {
    struct Case {
        const char *name;
        std::vector<vcam::ZipEntry> entries;
        yv_unzip_limits_t lim;
        const char *message;
    };
    std::vector<vcam::ZipEntry> many;
    // One entry more than the default limit of 1024, each with a single byte, so the entry count
    // is what trips and not the size.
    for (int i = 0; i < 1025; ++i) {
        std::string name = "m";
        name += std::to_string(i);  // not "m" + ...: g++ 12 -O3 warns falsely on that (-Wrestrict)
        many.push_back({name, {uint8_t(i)}});
    }
    Case cases[] = {
        {"300 MiB of zeros", {{"bomb.bin", {}, 0, uint64_t{300} << 20}}, {}, "more than 268435456"},
        {"too many entries", many, {}, "1025 entries, at most 1024"},
        // Within the announced sizes, over the limit while unpacking: stops at once.
        {"small limit",
         {{"a.bin", bytes_of(std::string(600, 'a'))}, {"b.bin", bytes_of(std::string(600, 'b'))}},
         {1000, 1024},
         "more than 1000"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto zip = vcam::build_zip(c.entries);
        ASSERT_FALSE(zip.empty());
        // In the small-limit case a.bin alone fits with 600 bytes, and b.bin brings the sum to
        // 1200, over 1000. The whole archive then fails, and the empty folder below shows that
        // a.bin does not stay behind.
        EXPECT_EQ(unpack(zip, c.lim), -1);
        EXPECT_TRUE(log_.has("ERR", c.message)) << log_.text().substr(0, 2000);
        EXPECT_TRUE(tree("box/target").empty());
        // Without this, a message of an earlier case could satisfy the check of a later one.
        log_.clear();
    }
}

// Archives that would fill the folder with folders: refused whole, before anything is made.
TEST_F(UnpackTest, FolderBombsAreRefusedWhole) {
    // nested(2) gives "d/d/f.bin". The length is 2 * depth + 5, hence the 64005 bytes expected for
    // 32000 levels.
    auto nested = [](int depth) {
        std::string name;
        for (int i = 0; i < depth; ++i) name += "d/";
        return name + "f.bin";
    };
    std::vector<vcam::ZipEntry> spread;
    // One folder more than the limit of 256, each only one level deep.
    for (int i = 0; i < 257; ++i) {
        std::string name = "dir";
        name += std::to_string(i);
        name += "/f.bin";
        spread.push_back({name, bytes_of("x")});
    }
    // One wide folder tree through the paths of few files: every prefix is a folder.
    std::vector<vcam::ZipEntry> wide;
    // 20 paths of 14 folders need 280 folders, over 256, although each path stays below the depth
    // limit of 16. The path number is part of every folder name ("3-0/3-1/..."), so no two paths
    // share a prefix.
    for (int i = 0; i < 20; ++i) {
        std::string name;
        for (int k = 0; k < 14; ++k) {
            name += std::to_string(i);
            name += "-";
            name += std::to_string(k);
            name += "/";
        }
        wide.push_back({name + "f.bin", bytes_of("x")});
    }
    struct Case {
        const char *name;
        std::vector<vcam::ZipEntry> entries;
        const char *message;
    } cases[] = {
        {"a file 17 folders deep",
         {{"ok.bin", bytes_of("x")}, {nested(17), bytes_of("x")}},
         "lies 17 folders deep, at most 16"},
        {"32000 levels", {{nested(32000), bytes_of("x")}}, "has a path of 64005 bytes"},
        {"257 folders of one file each", spread, "needs more than 256 folders"},
        {"twenty paths of fourteen folders", wide, "needs more than 256 folders"},
        {"a name of 256 bytes",
         {{std::string(256, 'n') + "/f.bin", bytes_of("x")}},
         "has a name of 256 bytes, at most 255"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto zip = vcam::build_zip(c.entries);
        ASSERT_FALSE(zip.empty());
        // Refused as a whole: even "ok.bin", which comes before the too deep entry in the first
        // case, must not appear.
        EXPECT_EQ(unpack(zip), -1);
        EXPECT_TRUE(log_.has("ERR", c.message)) << log_.text().substr(0, 2000);
        EXPECT_TRUE(tree("box/target").empty());
        log_.clear();
    }
    // At the bounds: taken.
    EXPECT_EQ(unpack(vcam::build_zip({{nested(16), bytes_of("x")}})), 1);
    EXPECT_EQ(slurp("box/target/" + nested(16)), "x");
}

// Folders only for the files that come: a folder entry, or a file that fails its check, makes
// none.
TEST_F(UnpackTest, NoFolderWithoutAFileInIt) {
    std::vector<uint8_t> noisy(20000);
    // Varied bytes instead of one repeated value, so that the compressed data stays long enough to
    // have a middle worth damaging.
    for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = uint8_t(i * 7919 >> 3);
    auto zip = vcam::build_zip({{"bad/deep/a.bin", noisy},
                                {"only/folders/", {}, S_IFDIR | 0755},
                                {"good/b.bin", bytes_of("fine")}});
    ASSERT_FALSE(zip.empty());
    // A byte of the first entry's compressed data flipped (see DamagedArchivesAndEntries).
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | zip[at + size_t(i)];
        return v;
    };
    // The entry's data begins after the 30 fixed bytes of its local header plus the name and extra
    // field, whose lengths are at 26 and 28. Half the compressed size further on lies the middle
    // of the data, so the headers stay intact and only the content check can fail.
    zip[30 + le(26, 2) + le(28, 2) + le(18, 4) / 2] ^= 0x40;
    EXPECT_EQ(unpack(zip), 1);
    EXPECT_EQ(tree("box/target"), (std::vector<std::string>{"good", "good/b.bin"}));
}

TEST_F(UnpackTest, DamagedArchivesAndEntries) {
    const std::string payload(50000, 'z');
    std::vector<uint8_t> noisy(50000);
    for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = uint8_t(i * 7919 >> 3);
    const auto zip = vcam::build_zip({{"a.bin", noisy}, {"b.bin", bytes_of("fine")}});
    ASSERT_GT(zip.size(), 1000u);

    // A byte of a.bin's compressed data flipped: its check fails, b.bin still comes.
    // Local header of the first entry: compressed size at 18, name and extra lengths at 26.
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | zip[at + size_t(i)];
        return v;
    };
    const size_t data_at = 30 + le(26, 2) + le(28, 2);
    const uint32_t packed = le(18, 4);
    // Guards the arithmetic: with a compressed size of 0 in the local header, the flip below would
    // hit the first data byte instead of the middle.
    ASSERT_GT(packed, 100u);
    // Damages a copy, as the intact archive is cut in half further down.
    auto bad = zip;
    bad[data_at + packed / 2] ^= 0x40;
    EXPECT_EQ(unpack(bad), 1);
    EXPECT_TRUE(log_.has("ERR", "\"a.bin\""));
    EXPECT_EQ(tree("box/target"), (std::vector<std::string>{"b.bin"}));

    // Cut in half, or not an archive at all: nothing.
    fs::remove_all("box/target");
    fs::create_directories("box/target");
    // A zip's central directory is at its end, so the first half has lost the list of entries, and
    // the result is -1 rather than a partial count.
    const std::vector<uint8_t> half(zip.begin(), zip.begin() + long(zip.size() / 2));
    EXPECT_EQ(unpack(half), -1);
    EXPECT_EQ(unpack(bytes_of("not a zip archive at all")), -1);
    EXPECT_TRUE(tree("box/target").empty());
}

TEST(BundleHeader, ArchiveIsTakenOnlyWhenItFits) {
    LogCapture log(0);
    // Not a zip at all: this step looks only at the header and the lengths, never at the archive's
    // content.
    const std::vector<uint8_t> archive(100, 0xAB);
    struct Case {
        const char *name;
        std::vector<uint8_t> bundle;
        // Passed separately from the bundle's size, so that a case can claim fewer bytes than the
        // buffer holds, as after a transfer that was cut short.
        size_t received;
        bool ok;
    };
    // Applies one edit to a fresh good bundle, so that each case differs from the good one in a
    // single respect.
    auto with = [&](auto edit) {
        auto b = vcam::build_bundle(archive);
        edit(b);
        return b;
    };
    const auto good = vcam::build_bundle(archive);
    Case cases[] = {
        {"good", good, good.size(), true},
        {"longer data than the archive", with([](auto &b) { b.resize(b.size() + 50); }),
         good.size() + 50, true},
        {"no presence flag", with([](auto &b) { b[0] = 0; }), good.size(), false},
        {"content type 2", with([](auto &b) { b[2] = 2; }), good.size(), false},
        {"archive length beyond the data", with([](auto &b) { b[11] = 101; }), good.size(), false},
        {"archive cut on the way", good, good.size() - 1, false},
        {"header only partly received", good, 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t *a = nullptr;
        size_t len = 0;
        EXPECT_EQ(yv_calib_bundle_archive(c.bundle.data(), c.received, &a, &len), c.ok);
        if (c.ok) {
            // The result points into the caller's buffer, just past the 17 header bytes; it is
            // valid only as long as the bundle is.
            EXPECT_EQ(a, c.bundle.data() + 17);
            // The length comes from the header: with 50 extra bytes behind the archive it is still
            // 100.
            EXPECT_EQ(len, archive.size());
        }
    }
    // The log is not cleared between the cases, so this message may be looked for after the loop.
    EXPECT_TRUE(log.has("ERR", "archive length 101 beyond the 100 bytes received"));
}

// The combined file becomes a 16-byte parameter record and the distance images, both whole or
// neither; files there before stay as they were when the split fails.
// The combined file is split only when the camera's part can use it: the parameter record
// and 1 to 50 whole distance images of the part's geometry, the record in range. A refused
// one installs nothing, leaves the earlier files as they were and is removed.
TEST(SplitCombinedFile, OnlyAPlausibleCalibrationIsInstalled) {
    LogCapture log(0);
    fs::remove_all("split");
    fs::create_directories("split");
    // Lays out the 16-byte record: offset at 0, temperature at 4, step as a double at 8, in the
    // byte order of the machine.
    auto record = [](int32_t offset, int32_t temp, double step) {
        std::string r(16, '\0');
        std::memcpy(r.data(), &offset, 4);
        std::memcpy(r.data() + 4, &temp, 4);
        std::memcpy(r.data() + 8, &step, 8);
        return r;
    };
    const std::string good = record(8364, 361, 298.2);
    // Two bytes per pixel: 153600 bytes for a 320x240 image and 19200 for a 160x60 one. Fifty
    // epc660 images with their record make 7680016 bytes, the largest file accepted here.
    constexpr size_t k660 = 320 * 240 * 2, k635 = 160 * 60 * 2;
    struct Case {
        const char *what;
        const char *part;  // prefix of the file names
        std::string head;  // the first bytes; the rest up to size are images
        uint64_t size;
        const char *reason;  // nullptr: installed
    } cases[] = {
        {"one epc660 image", "epc660", good, 16 + k660, nullptr},
        {"fifty epc660 images", "epc660", good, 16 + 50 * k660, nullptr},
        {"one epc635 image", "epc635", good, 16 + k635, nullptr},
        {"fifty-one images", "epc660", good, 16 + 51 * k660, "1 to 50 whole 320x240"},
        {"a partial image", "epc660", good, 16 + k660 + 1, "1 to 50 whole 320x240"},
        {"a partial epc635 image", "epc635", good, 16 + k635 + 5, "1 to 50 whole 160x60"},
        {"250 MiB of zeros", "epc660", std::string(16, '\0'), uint64_t{250} << 20, "1 to 50 whole"},
        {"a record of zeros", "epc660", std::string(16, '\0'), 16 + k660, "out of range"},
        {"a step that is no number", "epc660", record(8364, 361, std::nan("")), 16 + k660,
         "out of range"},
        {"the lowest temperature", "epc660", record(8364, INT32_MIN, 298.2), 16 + k660,
         "out of range"},
        {"the lowest offset", "epc660", record(INT32_MIN, 361, 298.2), 16 + k660, "out of range"},
        {"no camera part in the names", "", good, 16 + k660, "no camera part known"},
        {"a record and nothing else", "epc660", good, 16, "too few for a calibration"},
        {"five bytes", "epc660", good.substr(0, 5), 5, "too few for a calibration"},
        {"empty", "epc660", "", 0, "too few for a calibration"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The part is known from the file names alone, and it decides which image size applies. An
        // empty prefix gives "_drnu_param_...", from which no part can be told.
        const std::string param = std::string("split/") + c.part + "_drnu_param_W007_C012_10.bin";
        const std::string images = std::string("split/") + c.part + "_images_drnu_W007_C012_10.bin";
        // Earlier files with recognisable content: an installation must replace them, a refusal
        // must leave them as they are.
        std::ofstream(param) << "old param";
        std::ofstream(images) << "old images";
        std::string images_bytes;
        {
            std::ofstream out("split/combined.bin", std::ios::binary);
            out << c.head;
            // Files below 64 MiB get patterned images, kept in memory for the comparison; the 250
            // MiB case is left to the resize below.
            if (c.size > c.head.size() && c.size < (uint64_t{64} << 20)) {
                images_bytes.resize(c.size - c.head.size());
                // A running pattern (0, 13, 26, ...) rather than a constant, so that images taken
                // from a wrong starting byte, such as 15 instead of 16, would differ.
                for (size_t i = 0; i < images_bytes.size(); ++i) images_bytes[i] = char(i * 13);
                out << images_bytes;
            }
        }
        // Extends the file to its full size without building the data in memory; the added bytes
        // read as zeros. The stream above must be closed by then, which is why it has a scope of
        // its own.
        if (fs::file_size("split/combined.bin") < c.size)
            fs::resize_file("split/combined.bin", c.size);
        log.clear();
        // The images' name comes first, then the parameters', then the source.
        EXPECT_EQ(_parse_file_ex(images.c_str(), param.c_str(), "split/combined.bin"),
                  c.reason ? -1 : 0);
        if (!c.reason) {
            EXPECT_EQ(slurp(param), c.head);
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of image
            // data.
            EXPECT_TRUE(slurp(images) == images_bytes);
        } else {
            EXPECT_TRUE(log.has("ERR", c.reason)) << log.text();
            EXPECT_TRUE(log.has("ERR", "not installed")) << log.text();
            EXPECT_EQ(slurp(param), "old param");
            EXPECT_EQ(slurp(images), "old images");
        }
        // Split or refused, the combined file goes; no temporary stays.
        EXPECT_EQ(tree("split").size(), 2u);
        // Cases with another part prefix use other names, so files left here would upset the count
        // of two in the next case.
        fs::remove(param);
        fs::remove(images);
    }
    fs::remove_all("split");
}

}  // namespace
