// The engine's files: the folder they live in, names that reach it whole, and names under which
// something other than a regular file stands (a FIFO must never hold an open).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "engine_fixture.h"
#include "work_folder.h"

using namespace epc;
namespace fs = std::filesystem;

namespace {

std::set<std::string> listing(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// A scratch folder the engine works in; the test's current folder must stay as it was.
class WorkFolderTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        char tmpl[] = "/tmp/epc_work_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        here_ = listing(fs::current_path());
        workFolderSet(e, dir_.c_str());
    }
    void TearDown() override {
        EXPECT_EQ(listing(fs::current_path()), here_) << "nothing is left in the current folder";
        fs::remove_all(dir_);
        EngineTest::TearDown();
    }
    std::string in(const std::string &name) const { return (dir_ / name).string(); }

    // Runs call, which must return within two seconds. A call stuck in an open of one of the
    // FIFOs is freed by opening their other ends (round after round, as a call may open one
    // after another), so that the test fails instead of hanging.
    template <typename Call>
    int within_two_seconds(std::initializer_list<std::string> fifos, Call call) {
        auto result = std::async(std::launch::async, call);
        if (result.wait_for(std::chrono::seconds(2)) == std::future_status::ready)
            return result.get();
        ADD_FAILURE() << "the call blocked on a FIFO";
        while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            for (const std::string &fifo : fifos) {
                // The stuck side is a reader or a writer: the other end frees either.
                for (int mode : {O_WRONLY, O_RDONLY}) {
                    const int fd = ::open(fifo.c_str(), mode | O_NONBLOCK);
                    if (fd >= 0) ::close(fd);
                }
            }
        }
        return result.get();
    }

    fs::path dir_;
    std::set<std::string> here_;
};

TEST_F(WorkFolderTest, ConfigurationIsWrittenAndReadInTheFolder) {
    EXPECT_EQ(configLoadParameters(e), -1);
    EXPECT_EQ(configSaveParameters(e), 0);
    EXPECT_EQ(read_text(in("config.txt")),
              "250.000000\n0\n7\n200000\n25\n1.561310\n1.700000\n149896229.00\n");
    write_text(in("config.txt"), "300.0\n0\n9\n");
    EXPECT_EQ(configLoadParameters(e), 0);
    EXPECT_EQ(calibrateGetDRNUDiffTemp(e), 9);
    EXPECT_EQ(workPath(e, "./config.txt"), in("config.txt"));
    // Trailing separators do not double.
    workFolderSet(e, (dir_.string() + "//").c_str());
    EXPECT_EQ(workPath(e, "epc660_drnu_W000_C000_10.csv"), in("epc660_drnu_W000_C000_10.csv"));
    // No folder: the names as they are, in the current folder.
    workFolderSet(e, nullptr);
    EXPECT_EQ(workPath(e, "./config.txt"), "./config.txt");
    workFolderSet(e, dir_.c_str());
}

TEST_F(WorkFolderTest, CalibrationFilesAreFoundInTheFolder) {
    char name[kCalibNameSize];
    calibrationGetDistanceImagesName(e, name, 1);
    EXPECT_EQ(calibrationDataFileCheck(e, 1), -1);
    // Two images of 320 x 240: every pixel at 1000, then at 2000.
    std::vector<uint16_t> images(2 * 320 * 240, 1000);
    std::fill(images.begin() + 320 * 240, images.end(), 2000);
    write_file(in(name), images.data(), images.size() * 2);
    EXPECT_EQ(calibrationDataFileCheck(e, 1), 0);
    ASSERT_EQ(calibrationLoadDistanceImages(e, 1), 0);
    EXPECT_EQ(calibrateGetNumDistances(e), 2);
    EXPECT_EQ(e->calibration.distImagesDRNUMax[kMaxPixels + 5], 2000);
}

// The gray table's name is 40 characters for three-digit identifiers: it must reach the
// folder whole; a missing table is one record, not one per table row.
TEST_F(WorkFolderTest, GrayTableNameIsWholeAndAMissingTableIsOneRecord) {
    char name[kTableNameSize];
    calibrationGetGrayscaleName(e, name);
    EXPECT_STREQ(name, "./grayscale660_gain_offset_W000_C000.txt");
    configSetWaferID(e, 65535);
    configSetChipID(e, 65535);
    calibrationGetGrayscaleName(e, name);
    EXPECT_STREQ(name, "./grayscale660_gain_offset_W65535_C65535.txt");
    calibrationGetFlimName(e, name, 1);
    EXPECT_STREQ(name, "./epc502_mgb_gain_offset_W65535_C65535.txt");
    configSetWaferID(e, 1);
    configSetChipID(e, 1);

    log_.clear();
    EXPECT_EQ(calculateLoadGrayscaleGainOffset(e), -1);
    const std::string missing = log_.text();
    EXPECT_TRUE(log_.has("DBG", "Could not open ./grayscale660_gain_offset_W001_C001.txt file."));
    EXPECT_EQ(missing.find("error gain"), std::string::npos);
    EXPECT_EQ(missing.find("error offset"), std::string::npos);
    EXPECT_DOUBLE_EQ(e->calibration.grayScaleGain[7], 1.0);

    // 240 rows of gains 1.5, then 240 rows of offsets -3.
    std::string table;
    std::string gains, offsets;
    for (int x = 0; x < 320; ++x) {
        gains += " 1.5";
        offsets += " -3";
    }
    for (int r = 0; r < 240; ++r) table += gains + "\n";
    for (int r = 0; r < 240; ++r) table += offsets + "\n";
    write_text(in("grayscale660_gain_offset_W001_C001.txt"), table);
    log_.clear();
    EXPECT_EQ(calculateLoadGrayscaleGainOffset(e), 0);
    EXPECT_DOUBLE_EQ(e->calibration.grayScaleGain[320 * 240 - 1], 1.5);
    EXPECT_DOUBLE_EQ(e->calibration.grayScaleOffset[0], -3.0);
    EXPECT_FALSE(log_.contains("error gain"));
}

TEST_F(WorkFolderTest, AFifoUnderAnEngineNameIsNoFileAndNeverBlocks) {
    ASSERT_EQ(::mkfifo(in("config.txt").c_str(), 0644), 0);
    const std::string config = in("config.txt");
    EXPECT_EQ(within_two_seconds({config}, [&] { return configLoadParameters(e); }), -1);
    EXPECT_EQ(within_two_seconds({config}, [&] { return configSaveParameters(e); }), -1);
    struct stat st {};
    ASSERT_EQ(::stat(in("config.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays what it was";

    // Calibration files: the check, both binary loaders and the text tables.
    char images[kCalibNameSize], param[kCalibNameSize], table[kCalibNameSize];
    calibrationGetDistanceImagesName(e, images, 1);
    calibrationGetParamName(e, param, 1);
    calibrationGetDRNU_LUTName(e, table, 0);
    for (const char *name : {images, param, table})
        ASSERT_EQ(::mkfifo(in(name).c_str(), 0644), 0) << name;
    const std::initializer_list<std::string> fifos = {in(images), in(param), in(table)};
    EXPECT_EQ(within_two_seconds(fifos, [&] { return calibrationDataFileCheck(e, 1); }), -1);
    EXPECT_EQ(within_two_seconds(fifos, [&] { return calibrationLoadDistanceImages(e, 1); }), -1);
    // No parameter record: the defaults; no first text table: -1.
    e->calibration.gOffsetDRNU_Temp[0] = 1;
    EXPECT_EQ(within_two_seconds(fifos, [&] { return calibrationLoadDRNU_LUT(e); }), -1);
    EXPECT_EQ(e->calibration.gOffsetDRNU_Temp[0], 8364);
}

TEST_F(WorkFolderTest, AFolderUnderAnEngineNameIsNoFile) {
    fs::create_directory(in("config.txt"));
    EXPECT_EQ(configLoadParameters(e), -1);
    EXPECT_EQ(configSaveParameters(e), -1);
    EXPECT_TRUE(fs::is_directory(in("config.txt")));
}

}  // namespace
