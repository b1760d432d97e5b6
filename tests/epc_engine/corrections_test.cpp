// Calibration files (names, formats, loading) and the corrections of the distance image: DRNU
// methods 1 and 2, temperature, offset, ambient light, and the reduction of computed codes.
#include <unistd.h>

#include <cstring>

#include "engine_fixture.h"
#include "temperature.h"

using namespace epc;

namespace {

constexpr int kW = 320, kH = 240, kPlane = kW * kH;

// Little-endian bytes of images (each kPlane values).
std::vector<uint8_t> image_bytes(const std::vector<std::vector<uint16_t>> &images,
                                 size_t extra = 0) {
    std::vector<uint8_t> b;
    for (const auto &img : images)
        for (uint16_t v : img) {
            b.push_back(uint8_t(v & 0xFF));
            b.push_back(uint8_t(v >> 8));
        }
    b.resize(b.size() + extra, 0xAB);
    return b;
}

void set_temps(EpcEngine *e, int16_t a, int16_t b, int16_t c, int16_t d) {
    const int16_t t[4] = {a, b, c, d};
    temperatureSetTemperatureByFrameHeader(e, t);
}

TEST_F(EngineTest, CalibrationFileNames) {
    configSetWaferID(e, 7);
    configSetChipID(e, 12);
    char name[kCalibNameSize];
    calibrationGetDRNU_LUTName(e, name, 0);
    EXPECT_STREQ(name, "epc660_drnu_W007_C012_20.csv");
    calibrationGetDistanceImagesName(e, name, 1);
    EXPECT_STREQ(name, "epc660_images_drnu_W007_C012_10.bin");
    calibrationGetParamName(e, name, 0);
    EXPECT_STREQ(name, "epc660_drnu_param_W007_C012_20.bin");
    calibrationGetParamName(e, name, 5);  // any set but 0 is set 1
    EXPECT_STREQ(name, "epc660_drnu_param_W007_C012_10.bin");
    configSetWaferID(e, 65535);
    configSetChipID(e, 65535);
    calibrationGetDistanceImagesName(e, name, 1);
    EXPECT_STREQ(name, "epc660_images_drnu_W65535_C65535_10.bin");
    EXPECT_EQ(std::strlen(name), 39u);
    configSetPartType(e, 4);
    calibrationGetParamName(e, name, 1);
    EXPECT_STREQ(name, "epc635_drnu_param_W65535_C65535_10.bin");
}

TEST_F(EngineTest, MissingDrnuFilesKeepTheDefaults) {
    configSetWaferID(e, 901);
    configSetChipID(e, 902);
    EXPECT_EQ(calibrationLoadDRNU_LUT(e), -1);
    EXPECT_EQ(calibrationGetOffsetDRNU(e), 8364);
    EXPECT_EQ(calibrateGetTempCalib(e), 361);
    EXPECT_DOUBLE_EQ(calibrateGetStepCalMM(e), 298.2);
    EXPECT_TRUE(log_.has("DBG", "Can not open epc660_drnu_W901_C902_20.csv file"));
    EXPECT_FALSE(log_.contains("epc660_drnu_W901_C902_10.csv"));  // set 1 not attempted
}

TEST_F(EngineTest, DefaultOffsetAndOffsetInCentimetresAt20MHz) {
    e->chip.modulationFrequency = 20000;
    const RangeTerms t = calibrationRangeTerms(e);
    EXPECT_EQ(t.maxDistanceCM, 749);
    EXPECT_EQ(t.rangeMM, 7494);
    e->calibration.gOffsetDRNU = 8364;
    EXPECT_EQ(calibrationNewOffsetLSB(e), -7182);
    calibrationSetOffset(e, 10, 0x20);
    EXPECT_EQ(calibrationGetOffsetPhase(e), 400);
}

TEST_F(EngineTest, ParameterRecordAndTextTablesLoad) {
    configSetWaferID(e, 21);
    configSetChipID(e, 22);
    calibrateSetNumDistances(e, 2);
    calibrateSetWidth(e, 3);
    calibrateSetHeight(e, 2);
    uint8_t record[16];
    const int32_t offset = 8000, temp = 355;
    const double step = 301.25;
    std::memcpy(record, &offset, 4);
    std::memcpy(record + 4, &temp, 4);
    std::memcpy(record + 8, &step, 8);
    write_file("epc660_drnu_param_W021_C022_10.bin", record, sizeof record);
    // Set 0: a short line shifts what follows; octal and hexadecimal; extra values dropped;
    // tabs do not separate. Set 1 lacks its last line.
    write_text("epc660_drnu_W021_C022_20.csv",
               "7000 trailing text\n350\n299.5\n1 2 3\n4  5\n6\t7 8 9\n010 0x10 11 12\n");
    write_text("epc660_drnu_W021_C022_10.csv", "6000\n340\n250.0\n1 1 1\n2 2 2\n3 3 3\n");
    e->chip.currentFreq = 0;  // set 0 in force
    EXPECT_EQ(calibrationLoadDRNU_LUT(e), 0);
    EXPECT_EQ(e->calibration.gOffsetDRNU_Temp[0], 7000);
    EXPECT_EQ(e->calibration.gTempCal_Temp[0], 350);
    EXPECT_DOUBLE_EQ(e->calibration.gStepCalMM_Temp[0], 299.5);
    EXPECT_EQ(e->calibration.gOffsetDRNU_Temp[1], 6000);
    const int32_t packed0[] = {1, 2, 3, 4, 5, 6, 8, 9, 8, 16, 11};
    for (size_t i = 0; i < std::size(packed0); ++i)
        EXPECT_EQ(e->calibration.drnuLutTemp[i], packed0[i]) << i;
    // Set 0 in force: its values, row by row into the fixed-stride table.
    EXPECT_EQ(calibrationGetOffsetDRNU(e), 7000);
    EXPECT_EQ(calibrateGetDRNULutPixel(e, 0, 1, 0), 4);
    EXPECT_EQ(calibrateGetDRNULutPixel(e, 1, 1, 1), 11);
    EXPECT_EQ(calibrationChangeDRNU_LUT(e, 1), 6000);
    EXPECT_EQ(calibrateGetDRNULutPixel(e, 1, 0, 2), 3);
    EXPECT_TRUE(log_.has("DBG", "[calibrationLoadDRNU_LUT] gOffsetDRNU_Temp0:8000"));
    EXPECT_TRUE(log_.has("DBG", "[calibrationLoadDRNU_LUT] error calibrationLoadDRNU_LUT"));
    EXPECT_TRUE(log_.has("DBG", "[calibrationLoadDRNU_LUT] FILE LOAD OK"));

    // A record shorter than 16 bytes is no record.
    int32_t o = 1, t = 2;
    double s = 3;
    EXPECT_EQ(calibrationParseParamRecord(record, 15, &o, &t, &s), -1);
    EXPECT_EQ(o, 1);
    EXPECT_EQ(calibrationParseParamRecord(record, 16, &o, &t, &s), 0);
    EXPECT_EQ(o, 8000);
    EXPECT_EQ(t, 355);
    EXPECT_DOUBLE_EQ(s, 301.25);
    for (const char *f : {"epc660_drnu_param_W021_C022_10.bin", "epc660_drnu_W021_C022_20.csv",
                          "epc660_drnu_W021_C022_10.csv"})
        ::unlink(f);
}

TEST_F(EngineTest, DistanceImagesCountAndLimits) {
    configSetWaferID(e, 31);
    configSetChipID(e, 32);
    const std::string name = "epc660_images_drnu_W031_C032_10.bin";
    std::vector<std::vector<uint16_t>> images(30, std::vector<uint16_t>(kPlane, 0));
    for (int k = 0; k < 30; ++k) images[k][5] = uint16_t(1000 + 10 * k);
    images[7][5] = 17;
    auto bytes = image_bytes(images, 100);
    write_file(name, bytes.data(), bytes.size());
    EXPECT_EQ(calibrationDataFileCheck(e, 1), 0);
    EXPECT_EQ(calibrationLoadDistanceImages(e, 1), 0);
    EXPECT_EQ(calibrateGetNumDistances(e), 30);
    EXPECT_EQ(e->calibration.distImagesDRNUMin[kMaxPixels + 5], 17);
    EXPECT_EQ(e->calibration.distImagesDRNUMax[kMaxPixels + 5], 1290);
    e->chip.currentFreq = 1;
    EXPECT_EQ(calibrateGetDistImagePixel(e, 29 * kPlane + 5), 1290);

    images.resize(60, std::vector<uint16_t>(kPlane, 3));
    bytes = image_bytes(images);
    write_file(name, bytes.data(), bytes.size());
    EXPECT_EQ(calibrationLoadDistanceImages(e, 1), 0);
    EXPECT_EQ(calibrateGetNumDistances(e), 50);

    bytes.resize(kPlane * 2 - 1);
    write_file(name, bytes.data(), bytes.size());
    log_.clear();
    EXPECT_EQ(calibrationLoadDistanceImages(e, 1), -1);
    EXPECT_TRUE(log_.has("ERR", "[calibrationLoadDistanceImages] Loading failed"));
    EXPECT_EQ(calibrationParseDistanceImages(e, 1, bytes.data(), bytes.size()), -1);

    ::unlink(name.c_str());
    EXPECT_EQ(calibrationDataFileCheck(e, 1), -1);
    EXPECT_EQ(calibrationLoadDistanceImages(e, 1), -1);
    EXPECT_EQ(calibrateGetNumDistances(e), 50);  // a missing file counts as the largest
    EXPECT_TRUE(log_.has("DBG", "Can not open " + name + " file"));
}

TEST_F(EngineTest, GainOffsetTable) {
    ASSERT_EQ(apiSetROI(e, 4, 9, 6, 7, 0x20), 0);  // 6 x 4 image
    std::vector<double> gain(kMaxPixels, -1), offset(kMaxPixels, -1);
    const std::string text = "2 2.5\n3\n\n4 4 4 4 4 4 4\n0.5\n";
    calculateParseGainOffset(e, text.data(), text.size(), gain.data(), offset.data(), "t");
    const double g[] = {2, 2.5, 3, 4, 4, 4, 4, 4, 4, 1, 1};
    for (size_t i = 0; i < std::size(g); ++i) EXPECT_DOUBLE_EQ(gain[i], g[i]) << i;
    EXPECT_DOUBLE_EQ(offset[0], 0.5);
    EXPECT_DOUBLE_EQ(offset[1], 0.0);
    EXPECT_EQ(gain[24], -1);  // beyond the image: untouched
    EXPECT_TRUE(log_.has("DBG", "[t] error offset: 3"));
}

TEST_F(EngineTest, FrameHeaderTemperature) {
    set_temps(e, 350, 352, 354, 357);
    EXPECT_EQ(temperatureGetTemperatureByFrameHeader(e), 353);
    set_temps(e, -3, -3, -3, -2);
    EXPECT_EQ(temperatureGetTemperatureByFrameHeader(e), -2);  // truncated toward zero
    configSetPartType(e, 4);
    set_temps(e, 350, 352, 354, 357);
    EXPECT_EQ(temperatureGetTemperatureByFrameHeader(e), 350);
}

TEST_F(EngineTest, OffsetAddition) {
    std::vector<uint16_t> image(kPlane, 100);
    image[1] = 65300;
    image[2] = 65400;
    image[3] = 65500;
    image[4] = 40000;
    image[5] = 29999;
    calibrationSetOffsetPhase(e, -7182);
    calculationAddOffset(e, image.data());
    EXPECT_EQ(image[0], 22918);
    EXPECT_EQ(image[1], 65300);
    EXPECT_EQ(image[2], 65400);
    EXPECT_EQ(image[3], 65500);
    EXPECT_EQ(image[4], (40000 - 7182) % 30000);
    EXPECT_EQ(image[5], 29999 - 7182);
    image[4] = 40000;
    calibrationSetOffsetPhase(e, 0);
    calculationAddOffset(e, image.data());
    EXPECT_EQ(image[4], 10000);

    // Method 2 with the default offset enabled adds boxLSB, otherwise offsetPhase + offsetDRNU.
    unit_range();  // maxDistanceCM 3000: boxLSB 295
    e->correction.enableDRNU = 2;
    e->calibration.gOffsetDRNU = 50;
    image[0] = 100;
    calculationAddOffset(e, image.data());
    EXPECT_EQ(image[0], 395);
    e->calibration.offsetPhaseDefaultEnabled = 0;
    calibrationSetOffsetPhase(e, 1000);
    calculationAddOffset(e, image.data());
    EXPECT_EQ(image[0], 395 + 1050);
}

TEST_F(EngineTest, TemperatureCompensationReducesNegativeCodes) {
    unit_range();  // tempFactor = 1.7 distance units per unit
    e->correction.enableTemperature = 1;
    e->calibration.gTempCal = 361;
    set_temps(e, 381, 381, 381, 381);  // D = 20: correction round(34.0) = 34
    std::vector<uint16_t> image(kPlane, 5000);
    image[1] = 20;     // 20 - 34 = -14: a phase, 29986 (not 65522)
    image[2] = 65300;  // markers stay
    image[3] = 65299;  // the largest code is still a distance
    calculationTemperatureCompensation(e, image.data());
    EXPECT_EQ(image[0], 4966);
    EXPECT_EQ(image[1], 29986);
    EXPECT_EQ(image[2], 65300);
    EXPECT_EQ(image[3], 65265);
    EXPECT_TRUE(log_.has("DBG", "[calculationTemperatureCompensation] tempDiff = 20.00"));
    e->correction.enableTemperature = 0;
    calculationTemperatureCompensation(e, image.data());
    EXPECT_EQ(image[0], 4966);
}

TEST_F(EngineTest, DrnuMethod1) {
    unit_range();
    e->correction.enableDRNU = 1;
    e->calibration.gOffsetDRNU = 1000;
    e->calibration.gStepCalMM = 100;  // stepLSB 100
    int32_t *lut = e->calibration.drnuLut;
    auto at = [](int step, int row, int col) {
        return (size_t(step) * kMaxRows + row) * kMaxCols + col;
    };
    for (int k = 0; k < 50; ++k)
        for (int col = 0; col < 4; ++col) lut[at(k, 2, col)] = k == 49 ? 50 : 7;
    lut[at(49, 2, 3)] = 130;
    lut[at(10, 2, 4)] = -25;
    std::vector<uint16_t> image(kPlane, 65300);
    uint16_t *row2 = image.data() + 2 * kW;
    row2[0] = 7000;  // diff / stepLSB = 60: step 49
    row2[1] = 990;   // just below offsetDRNU: diff wraps to 29990, step 49 (not step 0)
    row2[2] = 65500;
    row2[3] = 30;    // 30 - 130 = -100: a phase, 29900 (not 65436)
    row2[4] = 2049;  // diff 1049: step round(10.49) = 10
    calculationCorrectDRNU(e, image.data());
    EXPECT_EQ(row2[0], 6950);
    EXPECT_EQ(row2[1], 940);
    EXPECT_EQ(row2[2], 65500);
    EXPECT_EQ(row2[3], 29900);
    EXPECT_EQ(row2[4], 2074);
    EXPECT_EQ(image[0], 65300);
}

class Drnu2Test : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        unit_range();
        e->chip.currentFreq = 1;
        e->calibration.gStepCalMM = 100;  // stepLSB 100
        e->correction.enableDRNU = 2;
        // Pixel 0: reference k at 400 + 200 k (steps 3 and 4 at 1000 and 1200); pixel 1: flat.
        std::vector<std::vector<uint16_t>> images(10, std::vector<uint16_t>(kPlane, 0));
        for (int k = 0; k < 10; ++k) {
            images[k][0] = uint16_t(400 + 200 * k);
            images[k][1] = 500;
            images[k][2] = uint16_t(400 + 200 * k);
        }
        images[5][2] = 5000;  // a reference that breaks the monotonic walk
        const auto bytes = image_bytes(images);
        ASSERT_EQ(calibrationParseDistanceImages(e, 1, bytes.data(), bytes.size()), 0);
        ASSERT_EQ(calibrateGetNumDistances(e), 10);
    }
    uint16_t correct(int pixel, uint16_t value) {
        std::vector<uint16_t> image(kPlane, 65300);
        image[pixel] = value;
        calculationCorrectDRNU2_opt(e, image.data(), image.data());
        return image[pixel];
    }
};

TEST_F(Drnu2Test, InterpolatesBetweenReferenceSteps) {
    EXPECT_EQ(correct(0, 1100), 350);
    EXPECT_EQ(correct(0, 1000), 300);
    EXPECT_EQ(correct(0, 1001), 301);     // 300.5 rounds away from zero
    EXPECT_EQ(correct(0, 400), 65300);    // at the minimum
    EXPECT_EQ(correct(0, 2200), 65500);   // at the maximum
    EXPECT_EQ(correct(1, 777), 777);      // flat pixel: lo = hi
    EXPECT_EQ(correct(0, 65300), 65300);  // markers are not written
}

TEST_F(Drnu2Test, FailedSearchKeepsTheValueAndLogs) {
    // v = 4900 predicts step 9 (of the span 400 .. 5000 the broken reference makes); it lies
    // above step 9's reference and the walk leaves the images without a bracket.
    EXPECT_EQ(correct(2, 4900), 4900);
    EXPECT_TRUE(log_.has(
        "DBG", "[calculationCorrectDRNU2_opt]  cannot find proper dist in calibration: 4900.00"));
}

TEST_F(Drnu2Test, TemperatureShiftAndNegativeRounding) {
    e->correction.enableTemperature = 1;
    e->calibration.gTempCal = 361;
    set_temps(e, 381, 381, 381, 381);  // D 20, shift 34
    EXPECT_EQ(correct(0, 1134), 350);
    EXPECT_EQ(correct(1, 10), 29976);  // 10 - 34 = -24: a phase
}

// A calibration record may carry any 32-bit calibration temperature: the difference to a
// reading is taken in 64 bits on every path (no signed overflow), and what follows from it is
// the arithmetic of that difference.
TEST_F(Drnu2Test, ExtremeCalibrationTemperatureOnEveryPath) {
    e->correction.enableTemperature = 1;
    e->calibration.gTempCal = INT32_MIN;
    set_temps(e, 381, 381, 381, 381);
    const double d = 381.0 + 2147483648.0;
    const auto kept = [](double v) { return calculationKeepCode(calculationRound(v)); };

    // Temperature compensation alone (tempFactor 1.7 in this range).
    e->correction.enableDRNU = 0;
    std::vector<uint16_t> image(kPlane, 5000);
    calculationTemperatureCompensation(e, image.data());
    EXPECT_EQ(image[0], kept(5000 - double(calculationRound(1.7 * d))));

    // DRNU method 2: the shift moves the value far below the pixel's references.
    e->correction.enableDRNU = 2;
    EXPECT_EQ(correct(0, 1100), 65300);
    EXPECT_EQ(correct(1, 1100), kept(1100 - 1.7 * d));  // a flat pixel: the shifted value

    // DRNU method 1 takes the camera's temperature (no camera here: the analogue inputs).
    e->correction.enableDRNU = 1;
    const double dCamera = double(temperatureGetTemperature(e)) + 2147483648.0;
    e->calibration.gOffsetDRNU = 0;
    std::vector<uint16_t> method1(kPlane, 7000);
    calculationCorrectDRNU(e, method1.data());
    EXPECT_EQ(method1[0], kept(7000 - dCamera * 3.12262));

    // The ambient-light correction keeps the difference in 16 bits: saturated, not wrapped.
    e->correction.enableDRNU = 0;
    e->correction.enableTemperature = 0;
    calculationSetEnableAmbientLight(e, 1);
    std::vector<uint16_t> raw = raw_frame(kW, kH, 4, [](int, int) {
        return Dcs{{1500, 2000, 2500, 2000}};
    });
    EXPECT_EQ(decode(raw, true).size(), size_t(kPlane));
    EXPECT_EQ(e->correction.gTempDiff, INT16_MAX);
    e->calibration.gTempCal = INT32_MAX;
    EXPECT_EQ(decode(raw, true).size(), size_t(kPlane));
    EXPECT_EQ(e->correction.gTempDiff, INT16_MIN);
}

TEST_F(EngineTest, AmbientLightSample) {
    calculationSetAmbientLightFactor(e, 250.0);
    EXPECT_EQ(calculationAmbientDCSCorrectionPixel(e, 1000, 2048), 1000);
    EXPECT_EQ(calculationAmbientDCSCorrectionPixel(e, 1000, 3048), 996);
    EXPECT_EQ(calculationAmbientDCSCorrectionPixel(e, 1000, 1048), 1004);
    configSetPartType(e, 4);  // epc635: gray >> 4, correction << 4
    calculationSetAmbientLightFactor(e, 2.0);
    EXPECT_EQ(calculationAmbientDCSCorrectionPixel(e, 1000, 2048 * 16 + 16 * 10), 1000 - 5 * 16);
}

TEST_F(EngineTest, DrnuSwitchSetsOffsets) {
    unit_range();
    e->calibration.gOffsetDRNU = 100;
    calibrationSetOffsetPhase(e, 1234);
    calibrationSetDefaultOffsetPhase(e, 55);
    calculationSetEnableDRNU(e, 0);
    EXPECT_EQ(e->calibration.offsetPhaseDefault, 0);
    EXPECT_EQ(calibrationGetOffsetPhase(e), 1234);
    calculationSetEnableDRNU(e, 2);
    EXPECT_EQ(e->calibration.offsetPhaseDefault, 195);  // trunc(295 - 100)
    EXPECT_EQ(calibrationGetOffsetPhase(e), 195);
    // A frequency change with DRNU off changes nothing.
    e->correction.enableDRNU = 0;
    calibrationSetOffsetPhase(e, 7);
    EXPECT_EQ(calibrationUpdateFrequency(e), 0);
    EXPECT_EQ(calibrationGetOffsetPhase(e), 7);
    EXPECT_EQ(e->calibration.offsetPhaseDefault, 195);
}

}  // namespace

namespace {

// The byte entries of the file readers take any bytes: random bytes, number-like text, long
// lines, truncated images. Nothing is read or written out of bounds (the sanitizer builds
// check) and the dimensions stay within the tables.
TEST_F(EngineTest, ReadersTakeAnyBytes) {
    uint32_t seed = 99;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    const char alphabet[] = "0123456789 -+.xXeE\t\n\r0x7fffffff nan inf 999999999999999999";
    calibrateSetNumDistances(e, 3);
    std::vector<double> gain(kMaxPixels), offset(kMaxPixels);
    for (int round = 0; round < 60; ++round) {
        std::string text(next() % 5000, ' ');
        for (char &c : text)
            c = round % 3 == 0 ? char(next() & 0xFF) : alphabet[next() % (sizeof alphabet - 1)];
        if (round % 7 == 0) text += std::string(100000, '7');  // one very long line
        EXPECT_EQ(configParseParameters(e, text.data(), text.size()), 0);
        EXPECT_EQ(calibrationParseDRNU_LUT(e, round % 2, text.data(), text.size()), 0);
        calculateParseGainOffset(e, text.data(), text.size(), gain.data(), offset.data(), "fuzz");
        const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
        int32_t o, t;
        double s;
        calibrationParseParamRecord(bytes, text.size(), &o, &t, &s);
        calibrationParseDistanceImages(e, 1, bytes, text.size());
        EXPECT_GE(calibrateGetNumDistances(e), 0);
        EXPECT_LE(calibrateGetNumDistances(e), 50);
        calibrateSetNumDistances(e, 3);
    }
    // A table of more values than the largest set holds stops at its end.
    calibrateSetNumDistances(e, 50);
    calibrateSetWidth(e, 10000);  // limited to the table's 328 columns
    calibrateSetHeight(e, 10000);
    EXPECT_EQ(calibrateGetWidth(e), kMaxCols);
    EXPECT_EQ(calibrateGetHeight(e), kMaxRows);
    std::string big = "1\n2\n3.0\n";
    std::string line;
    for (int i = 0; i < 400; ++i) line += "5 ";
    line += "\n";
    for (int i = 0; i < 60; ++i) big += line;
    EXPECT_EQ(calibrationParseDRNU_LUT(e, 1, big.data(), big.size()), 0);
    EXPECT_EQ(e->calibration.drnuLutTemp[size_t(kMaxDistances) * kMaxPixels + 59 * 328 + 327], 5);
    EXPECT_EQ(configParseParameters(e, nullptr, 0), 0);
    EXPECT_EQ(calibrationParseDistanceImages(e, 1, nullptr, 0), -1);
}

}  // namespace
