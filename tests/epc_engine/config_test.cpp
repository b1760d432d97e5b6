// Chip configuration without a camera: "./config.txt", the region of interest, the register
// adapter's checks, frequency selection and its messages.
#include <unistd.h>

#include "adapter_i2c.h"
#include "engine_fixture.h"

using namespace epc;

namespace {

// Removes "config.txt" from the working directory before and after each test, so a test that
// writes the file cannot change what the next one loads. The path is relative and shared, so these
// tests must not run at the same time in one directory.
class ConfigFileTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ::unlink("config.txt");
    }
    void TearDown() override {
        ::unlink("config.txt");
        EngineTest::TearDown();
    }
};

TEST_F(ConfigFileTest, MissingFileIsWrittenWithTheValuesInForce) {
    // The failed load has to come first: it leaves the values in force alone, and the save below
    // then writes exactly those and creates the file.
    EXPECT_EQ(configLoadParameters(e), -1);
    EXPECT_TRUE(log_.has("DBG", "[configLoadParameters] Could not open config.txt file."));
    EXPECT_EQ(configSaveParameters(e), 0);
    // One value per line, and position alone gives the meaning: ambient-light factor, print level,
    // DRNU temperature difference, calibration delay, average, the coefficients for part types 4
    // and 2, then half the speed of light. Saving and loading must keep the same order.
    EXPECT_EQ(read_text("config.txt"),
              "250.000000\n0\n7\n200000\n25\n1.561310\n1.700000\n149896229.00\n");
    EXPECT_TRUE(log_.has("DBG", "[configSaveParameters] epc660_TemperatureCoeff= 1.7000"));
    // Read back, every value stays.
    EXPECT_EQ(configLoadParameters(e), 0);
    EXPECT_EQ(configPrint(e), 0);
    EXPECT_DOUBLE_EQ(calibrateGetSpeedOfLightDiv2(e), 149896229.0);
    EXPECT_DOUBLE_EQ(calibrateGetTempCoef(e, 4), 1.56131);
    EXPECT_TRUE(log_.has("DBG", "[configLoadParameters] speed of light div 2 = 149896229.00"));
}

TEST_F(ConfigFileTest, LinesSetTheirValues) {
    // Only the leading number of a line counts, so "9 trailing" gives 9. The ninth line has no
    // value to set and does not make the load fail.
    write_text("config.txt", "300.0\n0x10\n9 trailing\n1000\n30\n2.5\n1.9\n150000000.5\nextra\n");
    // Set before the load, because parsing derives the factor in force from the integration time
    // at that moment and stores it.
    e->chip.integrationTime3D = 900;
    EXPECT_EQ(configLoadParameters(e), 0);
    EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactorOrg(e), 300.0);
    EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(e), 10.0);  // 300 / sqrt(900)
    EXPECT_EQ(configPrint(e), 16);                                // "%i" reads hexadecimal
    EXPECT_EQ(calibrateGetDRNUDiffTemp(e), 9);
    EXPECT_EQ(calibrateGetDRNUCalibrateDelay(e), 1000);
    EXPECT_EQ(calibrateGetDRNUAverage(e), 30);
    EXPECT_DOUBLE_EQ(calibrateGetTempCoef(e, 4), 2.5);
    EXPECT_DOUBLE_EQ(calibrateGetTempCoef(e, 2), 1.9);
    EXPECT_DOUBLE_EQ(calibrateGetSpeedOfLightDiv2(e), 150000000.5);
}

TEST_F(ConfigFileTest, OnlyFirstLineAndTokensThatDoNotConvert) {
    const std::string only = "300.0\n";
    e->chip.integrationTime3D = 700;
    // The parser takes bytes and a length, so no file is involved. Values whose lines are absent
    // stay as they were, here the difference of 7.
    EXPECT_EQ(configParseParameters(e, only.data(), only.size()), 0);
    EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactorOrg(e), 300.0);
    EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(e), 300.0 / std::sqrt(700.0));
    EXPECT_EQ(calibrateGetDRNUDiffTemp(e), 7);
    // A token that does not convert keeps the value in force.
    const std::string bad = "abc\n\n-x\n  77\n";
    // A blank or unreadable line still uses up its position: "abc" stands for the factor, the
    // blank line for the print level and "-x" for the temperature difference, so 77 lands in the
    // fourth value, the delay. Leading spaces are skipped.
    EXPECT_EQ(configParseParameters(e, bad.data(), bad.size()), 0);
    EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactorOrg(e), 300.0);
    EXPECT_EQ(configPrint(e), 0);
    EXPECT_EQ(calibrateGetDRNUDiffTemp(e), 7);
    EXPECT_EQ(calibrateGetDRNUCalibrateDelay(e), 77);
    // An empty file: the factor in force becomes 0, the origin stays.
    EXPECT_EQ(configParseParameters(e, "", 0), 0);
    EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(e), 0.0);
    EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactorOrg(e), 300.0);
}

TEST_F(EngineTest, RegionOfInterestChecks) {
    const struct {
        int x1, x2, y1, y2;
        const char *message;
    } cases[] = {
        {3, 323, 6, 125, "bad x coordinates"}, {4, 324, 6, 125, "bad x coordinates"},
        {4, 329, 6, 125, "bad x coordinates"}, {-2, 323, 6, 125, "bad x coordinates"},
        {4, 323, 6, 126, "bad y coordinates"}, {4, 323, 7, 125, "bad y coordinates"},
        {4, 323, 6, 127, "bad y coordinates"}, {4, 7, 6, 125, "size too small: min size = 6 x 2\n"},
    };
    // The reference window is 323 - 4 + 1 = 320 columns by 125 - 6 + 1 = 120 rows per half. The
    // loop expects these numbers again after each refused call.
    ASSERT_EQ(apiSetROI(e, 4, 323, 6, 125, 0x20), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << " " << c.x2 << " " << c.y1 << " " << c.y2);
        testing::internal::CaptureStdout();
        EXPECT_EQ(apiSetROI(e, c.x1, c.x2, c.y1, c.y2, 0x20), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
        EXPECT_EQ(pruGetNCols(e), 320);  // the window in force stays
        EXPECT_EQ(pruGetNRowsPerHalf(e), 120);
        EXPECT_EQ(readOutGetTopLeftX(e), 4);
    }
}

TEST_F(EngineTest, RegisterAdapterChecks) {
    unsigned char bytes[4] = {};
    unsigned char *p = bytes;
    const struct {
        int address;
        char op;
        int reg;
        const char *message;
    } cases[] = {
        {0x80, 'r', 0, "Device address is out of range."},
        {0x20, 'r', 256, "Register address is out of range."},
        {0x20, 'x', 0,
         "Invalid operation: Only 'd' (devices), 'r' (read), 'w' (write) and 's' "
         "(software reset) are allowed."},
        {0x20, 'r', 0x81, "reg read faild!"},  // no camera bound
        {0x20, 'w', 0x81, "reg write fail!"},
    };
    // The first three rows fail on their arguments, with 0x80 and 256 each one past the largest
    // 7-bit address and 8-bit register. The last two have valid arguments and fail only at the
    // transfer.
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(i2c(e, c.address, c.op, c.reg, 1, &p), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos)
            << c.message;
    }
    // Listing devices succeeds even without a camera. It writes through the caller's pointer, so
    // the buffer needs room for at least two bytes.
    EXPECT_EQ(i2c(e, 0x20, 'd', 0, 0, &p), 0);
    EXPECT_EQ(bytes[0], 0x20);
    EXPECT_EQ(bytes[1], 0xFF);
    testing::internal::CaptureStdout();
    EXPECT_EQ(i2c(e, 0x20, 'l', 0, 0, &p), 0);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("uncompleted function : <i2c device reload>!"),
        std::string::npos);
    // The print level gates the engine's console diagnostics.
    e->chip.gPrint = -1;
    testing::internal::CaptureStdout();
    // Same call as the first table row: the level silences the text, while the error result
    // remains.
    EXPECT_EQ(i2c(e, 0x80, 'r', 0, 1, &p), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(EngineTest, ModulationFrequencyIndex) {
    const int16_t table[6] = {24000, 12000, 6000, 3000, 1500, 750};
    std::copy(table, table + 6, e->chip.modulationFrequencies);
    testing::internal::CaptureStdout();
    // 6 is the first index past the six table entries and -1 the last one before them.
    EXPECT_EQ(apiSetModulationFrequency(e, 6, 0x20), -1);
    EXPECT_EQ(apiSetModulationFrequency(e, -1, 0x20), -1);
    // Nothing was attempted: no register access, so no failure message either.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    // With no camera bound, 0 means that the index was accepted, not that a register was written.
    // Index 5 selects the last entry, 750.
    EXPECT_EQ(apiSetModulationFrequency(e, 5, 0x20), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(configGetModulationFrequency(e), 750);
    EXPECT_EQ(configGetModFreqMode(e), 5);
    testing::internal::CaptureStdout();
    // Unlike the api call above, this one does not refuse an index outside the table but falls
    // back, so the stored mode becomes 1 rather than 9.
    EXPECT_EQ(configSetModulationFrequency(e, 9, 0x20), 0);  // treated as index 1
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(configGetModulationFrequency(e), 12000);
    EXPECT_EQ(configGetModFreqMode(e), 1);
}

}  // namespace
