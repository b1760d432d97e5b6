/*
 * Fills the engine's calibration record from files in the working folder and derives the phase
 * offsets from it. DRNU data passes through two stages: the parser fills a packed staging table
 * per set, then calibrationChangeDRNU_LUT spreads the chosen set into the fixed-stride table that
 * pixel lookups index. Width, height and step count shape the packed layouts, so they have to be
 * set before parsing and kept until the spread. The step count is shared with the distance images,
 * whose loader rewrites it. Offsets also depend on the speed of light and the modulation
 * frequency, so calibrationUpdateFrequency selects the set and computes them again.
 */
#include "calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "adapter_chip.h"
#include "adapter_pru.h"
#include "epc_text.h"
#include "work_folder.h"
#include "yv_le.h"
#include "yv_log.h"

namespace epc {

namespace {

// The largest DRNU text table (50 steps of 252 rows of 328 values) stays far below this.
constexpr size_t kTextMaxBytes = size_t{256} << 20;
// Capacity of one set, and so the distance in elements from set 0 to set 1 in the staging table
// and in the distance images.
constexpr size_t kSetPixels = size_t{kMaxDistances} * kMaxPixels;

// Part types 4 and 5 take the second file name of each pair. calibrateSetTempCoef and
// calibrateGetTempCoef repeat this test, so a new part type has to be added in all three.
bool isEpc635(const EpcEngine *e) {
    const int t = configGetPartType(e);
    return t == 4 || t == 5;
}

const char *suffix(int set) {
    return set == 0 ? "_20" : "_10";
}

// Both formats take the wafer ID, then the chip ID: wafer 12 and chip 7 give "W012_C007". The part
// type picks the format. size must be at least 1, as one byte is kept for the terminator.
void buildName(const EpcEngine *e, char *buffer, size_t size, const char *epc660,
               const char *epc635, const char *tail) {
    char base[kTableNameSize];
    std::snprintf(base, sizeof base, isEpc635(e) ? epc635 : epc660, unsigned{configGetWaferID(e)},
                  unsigned{configGetChipID(e)});
    // Joined by hand: the name is cut to the buffer like snprintf would, without the
    // truncation warning optimised builds give for "%s%s".
    const size_t limit = std::min(size, sizeof base) - 1;
    // The base goes in first and the tail gets the room left, so an overlong name loses its end
    // but never its terminator. With kCalibNameSize the limit is 39 characters, just the longest
    // name.
    const size_t n = std::min(std::strlen(base), limit);
    std::memcpy(buffer, base, n);
    const size_t t = std::min(std::strlen(tail), limit - n);
    std::memcpy(buffer + n, tail, t);
    buffer[n + t] = '\0';
}

// Values separated by spaces (a run of spaces is one separator, a tab separates nothing); at
// most max values; a token that does not convert ends the line. Returns the values stored.
template <typename T, typename Parse>
size_t parseRow(std::string_view line, size_t max, T *out, Parse parse) {
    // The caller moves its write position by the returned count. "1 2 x 4" stores two values and
    // returns 2; the 4 is not looked at.
    size_t n = 0;
    size_t pos = 0;
    while (n < max) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) break;
        // For the last token find gives npos, which min turns into the end of the line.
        const size_t end = std::min(line.find(' ', pos), line.size());
        T v{};
        if (!parse(line.substr(pos, end - pos), &v)) break;
        out[n++] = v;
        pos = end;
    }
    return n;
}

// Converts through a 64-bit integer because a direct cast of a value beyond 16 bits is undefined.
// Large values wrap instead of saturating: 70000.9 becomes 70000, then 4464. The clamp keeps the
// first cast inside the 64-bit range.
uint16_t toU16Trunc(double v) {
    if (!std::isfinite(v)) return 0;
    v = std::clamp(v, -4e18, 4e18);
    return static_cast<uint16_t>(static_cast<int64_t>(v));
}

int32_t toI32Trunc(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// Frequency mode 1 selects set 1, the "_10" files; other modes select set 0.
int setInForce(const EpcEngine *e) {
    return configGetModFreqMode(e) == 1 ? 1 : 0;
}

}  // namespace

void calibrationGetDistanceImagesName(const EpcEngine *e, char *buffer, int set) {
    // "_20.bin" and its terminator fill these eight bytes exactly; a longer extension needs a
    // larger array.
    char tail[8];
    std::snprintf(tail, sizeof tail, "%s.bin", suffix(set));
    buildName(e, buffer, kCalibNameSize, "epc660_images_drnu_W%03i_C%03i",
              "epc635_images_drnu_W%03i_C%03i", tail);
}

void calibrationGetParamName(const EpcEngine *e, char *buffer, int set) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%s.bin", suffix(set));
    buildName(e, buffer, kCalibNameSize, "epc660_drnu_param_W%03i_C%03i",
              "epc635_drnu_param_W%03i_C%03i", tail);
}

void calibrationGetDRNU_LUTName(const EpcEngine *e, char *buffer, int set) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%s.csv", suffix(set));
    buildName(e, buffer, kCalibNameSize, "epc660_drnu_W%03i_C%03i", "epc635_drnu_W%03i_C%03i",
              tail);
}

// These formats already carry their extension, so the tail is empty, and there is one table for
// both sets.
void calibrationGetGrayscaleName(const EpcEngine *e, char *buffer) {
    buildName(e, buffer, kTableNameSize, "./grayscale660_gain_offset_W%03i_C%03i.txt",
              "./grayscale635_gain_offset_W%03i_C%03i.txt", "");
}

void calibrationGetFlimName(const EpcEngine *e, char *buffer, int set) {
    if (set == 0)
        buildName(e, buffer, kTableNameSize, "./epc502_mga_gain_offset_W%03i_C%03i.txt",
                  "./epc503_mga_gain_offset_W%03i_C%03i.txt", "");
    else
        buildName(e, buffer, kTableNameSize, "./epc502_mgb_gain_offset_W%03i_C%03i.txt",
                  "./epc503_mgb_gain_offset_W%03i_C%03i.txt", "");
}

// With a speed of 150000 and a frequency of 10, rangeMM is 15000, maxDistanceCM is 1500 and boxLSB
// is 590. A step of 298.2 mm then gives a stepLSB of 596.4, as the full range spans 30000 units.
RangeTerms calibrationRangeTerms(const EpcEngine *e) {
    const CalibrationState &c = e->calibration;
    RangeTerms t{};
    const int f = configGetModulationFrequency(e);
    if (f <= 0 || !std::isfinite(c.gSpeedOfLightDiv2) || c.gSpeedOfLightDiv2 <= 0) return t;
    t.rangeMM = toU16Trunc(c.gSpeedOfLightDiv2 / f);
    t.maxDistanceCM = toU16Trunc(c.gSpeedOfLightDiv2 / (10.0 * f));
    // Truncation can reach zero: speed 150000 at frequency 20000 gives 7 mm but 0 cm. Leaving here
    // avoids dividing by zero; valid stays false although rangeMM may be set.
    if (t.rangeMM == 0 || t.maxDistanceCM == 0) return t;
    t.boxLSB = 885000.0 / t.maxDistanceCM;
    t.stepLSB = c.gStepCalMM * 30000.0 / t.rangeMM;
    t.tempFactor = calibrateGetTempCoef(e, configGetPartType(e)) * 30000.0 / t.rangeMM;
    // The step may come from raw file bytes and the coefficient from a setter, so either can be
    // infinite or not a number.
    t.valid = std::isfinite(t.stepLSB) && std::isfinite(t.tempFactor);
    return t;
}

// Tests maxDistanceCM and not valid, so an unusable step or temperature term does not suppress the
// offset. A boxLSB of 590 and a gOffsetDRNU of 8364 give -7774.
int calibrationNewOffsetLSB(const EpcEngine *e) {
    const RangeTerms t = calibrationRangeTerms(e);
    if (t.maxDistanceCM == 0) return 0;
    return toI32Trunc(t.boxLSB - e->calibration.gOffsetDRNU);
}

int calibrationChangeDRNU_LUT(EpcEngine *e, int set) {
    CalibrationState &c = e->calibration;
    const int s = set == 0 ? 0 : 1;
    const int32_t *packed = c.drnuLutTemp + size_t(s) * kSetPixels;
    // Source rows follow each other at gWidth, destination rows at kMaxCols. For 320 by 240
    // pixels, step 1 row 2 is read from element 77440 and written to element 83312. Cells outside
    // the current dimensions keep their earlier contents.
    for (int d = 0; d < c.gNumDist; ++d)
        for (int y = 0; y < c.gHeight; ++y)
            std::memcpy(c.drnuLut + (size_t(d) * kMaxRows + size_t(y)) * kMaxCols,
                        packed + (size_t(d) * c.gHeight + size_t(y)) * c.gWidth,
                        size_t(c.gWidth) * sizeof(int32_t));
    // The three header values move with the table, so offset and step belong to the same set.
    // calibrationNewOffsetLSB reads them, and therefore has to run after this function.
    c.gTempCal = c.gTempCal_Temp[s];
    c.gStepCalMM = c.gStepCalMM_Temp[s];
    c.gOffsetDRNU = c.gOffsetDRNU_Temp[s];
    return c.gOffsetDRNU;
}

int calibrationParseParamRecord(const uint8_t *data, size_t len, int32_t *offsetDRNU,
                                int32_t *tempCal, double *stepCalMM) {
    if (!data || len < 16) return -1;
    *offsetDRNU = static_cast<int32_t>(yv_get_le32(data));
    *tempCal = static_cast<int32_t>(yv_get_le32(data + 4));
    // Bytes 8 to 15 hold a little-endian double. Building the integer from the highest byte down
    // gives the same value on any host byte order, and memcpy moves the bits without an aliasing
    // violation.
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | data[8 + i];
    std::memcpy(stepCalMM, &bits, sizeof bits);
    return 0;
}

int calibrationParseDRNU_LUT(EpcEngine *e, int set, const char *data, size_t len) {
    static const char *const fn = "calibrationLoadDRNU_LUT";
    CalibrationState &c = e->calibration;
    const int s = set == 0 ? 0 : 1;
    LineReader lines(data, len);
    std::string_view line;
    // Header: offset, calibration temperature, step. A missing or unreadable line leaves its
    // entry as it was.
    if (lines.next(&line)) parseInt(line, &c.gOffsetDRNU_Temp[s]);
    if (lines.next(&line)) parseInt(line, &c.gTempCal_Temp[s]);
    if (lines.next(&line)) parseReal(line, &c.gStepCalMM_Temp[s]);
    // Only the staging table is written; pixel lookups see the new values after
    // calibrationChangeDRNU_LUT.
    int32_t *table = c.drnuLutTemp + size_t(s) * kSetPixels;
    // Counts the values stored, not rows times width. A row of 318 values makes the next one start
    // at element 318.
    size_t pos = 0;
    const long rows = long{c.gNumDist} * c.gHeight;
    for (long r = 0; r < rows; ++r) {
        // A missing line stores nothing and leaves pos alone, so the end of the table keeps what
        // it held. Each missing row is logged.
        if (!lines.next(&line)) {
            yv_log(YV_DBG, "[%s] error calibrationLoadDRNU_LUT\n", fn);
            continue;
        }
        // Limits the row to what is left of this set, so set 0 cannot run into set 1.
        const size_t room = kSetPixels - pos;
        pos += parseRow(line, std::min<size_t>(size_t(c.gWidth), room), table + pos,
                        [](std::string_view t, int32_t *v) { return parseInt(t, v); });
    }
    return 0;
}

// Loads the parameter record first, then both text tables, whose header lines replace the record's
// values where they can be read. A missing record is replaced by defaults, while a missing text
// table fails the load.
int calibrationLoadDRNU_LUT(EpcEngine *e) {
    const char *fn = __func__;
    CalibrationState &c = e->calibration;
    char name[kCalibNameSize];
    // Only the record named for set 1 is read; its values are copied to both sets below.
    calibrationGetParamName(e, name, 1);
    // Read only: a read-only calibration file must still count.
    std::FILE *f = workFileOpenForReading(e, name);
    uint8_t record[16];
    if (f && std::fread(record, 1, sizeof record, f) == sizeof record) {
        calibrationParseParamRecord(record, sizeof record, &c.gOffsetDRNU_Temp[0],
                                    &c.gTempCal_Temp[0], &c.gStepCalMM_Temp[0]);
        c.gOffsetDRNU_Temp[1] = c.gOffsetDRNU_Temp[0];
        c.gTempCal_Temp[1] = c.gTempCal_Temp[0];
        c.gStepCalMM_Temp[1] = c.gStepCalMM_Temp[0];
        yv_log(YV_DBG, "[%s] gOffsetDRNU_Temp0:%d\n", fn, c.gOffsetDRNU_Temp[0]);
        yv_log(YV_DBG, "[%s] gTempCal0:%d\n", fn, c.gTempCal_Temp[0]);
        yv_log(YV_DBG, "[%s] gStepCalMM0:%2.4f\n", fn, c.gStepCalMM_Temp[0]);
    } else {
        // No record (or a short one, which is no record): the defaults for both sets.
        for (int s = 0; s < 2; ++s) {
            c.gOffsetDRNU_Temp[s] = 8364;
            c.gTempCal_Temp[s] = 361;
            c.gStepCalMM_Temp[s] = 298.2;
        }
    }
    if (f) std::fclose(f);

    // Done before the text tables are read, so that the record's values are in force and the
    // default offset is computed even if a missing table ends the load early.
    calibrationChangeDRNU_LUT(e, setInForce(e));
    c.offsetPhaseDefault = calibrationNewOffsetLSB(e);

    for (int s = 0; s < 2; ++s) {
        calibrationGetDRNU_LUTName(e, name, s);
        std::vector<char> text;
        // If set 1 is missing, set 0 has already reached the staging table, but the table in use
        // is not switched again.
        if (!workFileRead(e, name, &text, kTextMaxBytes)) {
            yv_log(YV_DBG, "[%s] Can not open %s file\n", fn, name);
            return -1;
        }
        yv_log(YV_DBG, "[%s] %s\n", fn, name);
        calibrationParseDRNU_LUT(e, s, text.data(), text.size());
    }
    yv_log(YV_DBG, "[%s] FILE LOAD OK\n", fn);

    // Repeated because the text tables have just changed both the staged values and the header
    // entries.
    calibrationChangeDRNU_LUT(e, setInForce(e));
    const RangeTerms t = calibrationRangeTerms(e);
    const int newOffset = calibrationNewOffsetLSB(e);
    print(e, 1, 2,
          "offsetDRNU= %d  maxDistanceCM= %d  boxLSB= %2.4f newOffsetLSB= %d gStepCalMM = "
          "%2.4f\n",
          c.gOffsetDRNU, t.maxDistanceCM, t.boxLSB, newOffset, c.gStepCalMM);
    // Changes the default only. The phase in use follows through calibrationEnableDefaultOffset or
    // calibrationUpdateFrequency.
    c.offsetPhaseDefault = newOffset;
    return 0;
}

// Call after the modulation frequency has changed. With the DRNU correction switched off, the set
// and both offsets stay as they are.
int calibrationUpdateFrequency(EpcEngine *e) {
    // The correction switch read from the record: the calculation sits above this module.
    if (e->correction.enableDRNU == 0) return 0;
    CalibrationState &c = e->calibration;
    calibrationChangeDRNU_LUT(e, setInForce(e));
    const RangeTerms t = calibrationRangeTerms(e);
    const int newOffset = calibrationNewOffsetLSB(e);
    print(e, 1, 1,
          "offsetDRNU= %d  maxDistanceCM= %d  boxLSB= %2.4f newOffsetLSB= %d gStepCalMM = "
          "%2.4f\n",
          c.gOffsetDRNU, t.maxDistanceCM, t.boxLSB, newOffset, c.gStepCalMM);
    // Replaces the phase in use as well, including one stored by calibrationSetOffset, whatever
    // the state of the default-enabled flag.
    c.offsetPhase = newOffset;
    c.offsetPhaseDefault = newOffset;
    return 0;
}

int calibrationParseDistanceImages(EpcEngine *e, int set, const uint8_t *data, size_t len) {
    static const char *const fn = "calibrationLoadDistanceImages";
    CalibrationState &c = e->calibration;
    const int s = set == 0 ? 0 : 1;
    const size_t plane = size_t(c.gHeight) * size_t(c.gWidth);
    // Counts whole images of two bytes per pixel. At 320 by 240 an image takes 153600 bytes, so
    // 400000 bytes give 2 images and the rest is ignored. A zero plane is tested first to avoid
    // dividing by zero.
    const size_t images = plane ? std::min<size_t>(len / (plane * 2), kMaxDistances) : 0;
    // Stored before the check, so input without a whole image leaves the step count at 0.
    c.gNumDist = static_cast<int32_t>(images);
    if (images == 0 || !data) {
        yv_log(YV_ERR, "[%s] Loading failed\n", fn);
        return -1;
    }
    uint16_t *dst = c.distImagesDRNU + size_t(s) * kSetPixels;
    const size_t values = images * plane;
    for (size_t i = 0; i < values; ++i) dst[i] = yv_get_le16(data + 2 * i);
    uint16_t *lo = c.distImagesDRNUMin + size_t(s) * kMaxPixels;
    uint16_t *hi = c.distImagesDRNUMax + size_t(s) * kMaxPixels;
    // Opposite extremes as seeds let the first image set both bounds of each pixel.
    std::fill(lo, lo + plane, uint16_t{0xFFFF});
    std::fill(hi, hi + plane, uint16_t{0});
    for (size_t k = 0; k < images; ++k) {
        const uint16_t *img = dst + k * plane;
        for (size_t p = 0; p < plane; ++p) {
            lo[p] = std::min(lo[p], img[p]);
            hi[p] = std::max(hi[p], img[p]);
        }
    }
    return 0;
}

int calibrationLoadDistanceImages(EpcEngine *e, int set) {
    const char *fn = __func__;
    CalibrationState &c = e->calibration;
    char name[kCalibNameSize];
    calibrationGetDistanceImagesName(e, name, set);
    const size_t plane = size_t(c.gHeight) * size_t(c.gWidth);
    std::FILE *f = workFileOpenForReading(e, name);
    if (!f) {
        // A file that does not open counts as the largest size.
        c.gNumDist = kMaxDistances;
        yv_log(YV_DBG, "[%s] Can not open %s file\n", fn, name);
        return -1;
    }
    long size = -1;
    // A failed seek or tell leaves size at -1, which gives no images and takes the failure path
    // below.
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::rewind(f);
    // The cap bounds the buffer as well: bytes beyond kMaxDistances images are never read.
    const size_t images =
        plane && size > 0 ? std::min<size_t>(size_t(size) / (plane * 2), kMaxDistances) : 0;
    yv_log(YV_DBG, "[%s] %s\n", fn, name);
    std::vector<uint8_t> bytes(images * plane * 2);
    const bool complete =
        images > 0 && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    if (!complete) {
        // The stored images are untouched here, but the step count already takes the number worked
        // out from the file size.
        c.gNumDist = static_cast<int32_t>(images);
        yv_log(YV_ERR, "[%s] Loading failed\n", fn);
        return -1;
    }
    return calibrationParseDistanceImages(e, set, bytes.data(), bytes.size());
}

// Tells only whether the file opens; its size and contents are not examined, and the calibration
// record is not changed.
int calibrationDataFileCheck(EpcEngine *e, int set) {
    const char *fn = __func__;
    char name[kCalibNameSize];
    calibrationGetDistanceImagesName(e, name, set);
    std::FILE *f = workFileOpenForReading(e, name);
    if (!f) {
        yv_log(YV_DBG, "[%s] Can not open %s file\n", fn, name);
        return -1;
    }
    std::fclose(f);
    yv_log(YV_DBG, "[%s] Find %s\n", fn, name);
    return 0;
}

namespace {

// Gain 1 and offset 0 over the read-out's pixels: the tables of a camera without a file.
void defaultGainOffset(const EpcEngine *e, double *gain, double *offset) {
    // Negative counts become zero, and the product is capped at the capacity of one table. Values
    // are packed by read-out columns, the layout calculateParseGainOffset writes.
    const size_t cols = size_t(std::max(0, pruGetNCols(e)));
    const long rows = long{pruGetNRowsPerHalf(e)} * pruGetNumberOfHalves(e);
    const size_t pixels = std::min<size_t>(cols * size_t(std::max(0L, rows)), kMaxPixels);
    std::fill(offset, offset + pixels, 0.0);
    std::fill(gain, gain + pixels, 1.0);
}

}  // namespace

int calculateParseGainOffset(EpcEngine *e, const char *data, size_t len, double *gain,
                             double *offset, const char *fn) {
    // Defaults go in first, so pixels the text does not reach keep gain 1 and offset 0.
    defaultGainOffset(e, gain, offset);
    const size_t cols = size_t(std::max(0, pruGetNCols(e)));
    const long rows = long{pruGetNRowsPerHalf(e)} * pruGetNumberOfHalves(e);
    if (rows <= 0) return 0;
    LineReader lines(data, len);
    std::string_view line;
    const auto real = [](std::string_view t, double *v) { return parseReal(t, v); };
    // The text holds all gain rows, then all offset rows, read by one continuing line reader. The
    // second pass therefore starts at line rows + 1.
    for (int part = 0; part < 2; ++part) {
        double *table = part == 0 ? gain : offset;
        size_t pos = 0;
        int failures = 0;
        for (long r = 0; r < rows; ++r) {
            if (!lines.next(&line)) {
                ++failures;
                yv_log(YV_DBG, part == 0 ? "[%s] error gain: %d\n" : "[%s] error offset: %d\n", fn,
                       failures);
                continue;
            }
            // pos never exceeds kMaxPixels, so the subtraction cannot wrap, and a full table takes
            // no more values.
            pos += parseRow(line, std::min(cols, kMaxPixels - pos), table + pos, real);
        }
    }
    return 0;
}

// On -1 the tables are still usable, as they hold the defaults.
int calculateLoadGrayscaleGainOffset(EpcEngine *e) {
    const char *fn = __func__;
    CalibrationState &c = e->calibration;
    char name[kTableNameSize];
    calibrationGetGrayscaleName(e, name);
    std::vector<char> text;
    if (!workFileRead(e, name, &text, kTextMaxBytes)) {
        // The defaults, and the one record of the missing file (not one per table row).
        defaultGainOffset(e, c.grayScaleGain, c.grayScaleOffset);
        yv_log(YV_DBG, "[%s] Could not open %s file.\n", fn, name);
        return -1;
    }
    yv_log(YV_DBG, "[%s] %s\n", fn, name);
    calculateParseGainOffset(e, text.data(), text.size(), c.grayScaleGain, c.grayScaleOffset, fn);
    return 0;
}

int calculateLoadFlimGainOffset(EpcEngine *e, int set) {
    const char *fn = __func__;
    CalibrationState &c = e->calibration;
    const int s = set == 0 ? 0 : 1;
    // Each set has its own kMaxPixels block in both arrays, so loading one leaves the other alone.
    double *gain = c.flimGain + size_t(s) * kMaxPixels;
    double *offset = c.flimOffset + size_t(s) * kMaxPixels;
    char name[kTableNameSize];
    calibrationGetFlimName(e, name, s);
    std::vector<char> text;
    if (!workFileRead(e, name, &text, kTextMaxBytes)) {
        defaultGainOffset(e, gain, offset);
        yv_log(YV_DBG, "[%s] Could not open %s file.\n", fn, name);
        return -1;
    }
    yv_log(YV_DBG, "[%s] %s\n", fn, name);
    calculateParseGainOffset(e, text.data(), text.size(), gain, offset, fn);
    // Raised only after a file has been read; falling back to the defaults leaves the flag as it
    // was.
    c.availableFlimCorrection = 1;
    return 0;
}

// Converts centimetres to phase units. With speed 150000 and frequency 10 the range is 1500 cm, so
// one centimetre is 20 units and 25 cm store 500. Without a usable frequency or speed the old
// phase stays.
void calibrationSetOffset(EpcEngine *e, int offsetCM, int) {
    const int f = configGetModulationFrequency(e);
    const double speed = e->calibration.gSpeedOfLightDiv2;
    if (f <= 0 || speed == 0) return;
    e->calibration.offsetPhase = toI32Trunc(offsetCM * (30000.0 / ((speed / f) / 10.0)));
}

// Converts the default phase, not the one in use. With speed 150000 and frequency 10, a default of
// 510 is 25.5 cm and returns 25.
int calibrationGetOffset(const EpcEngine *e, int) {
    const int f = configGetModulationFrequency(e);
    if (f <= 0) return 0;
    const CalibrationState &c = e->calibration;
    return toI32Trunc(((c.offsetPhaseDefault / 30000.0) * c.gSpeedOfLightDiv2 / f) / 10.0);
}

void calibrationSetOffsetPhase(EpcEngine *e, int value) {
    e->calibration.offsetPhase = value;
}
int calibrationGetOffsetPhase(const EpcEngine *e) {
    return e->calibration.offsetPhase;
}
// The phase in use does not follow until the default is enabled again.
void calibrationSetDefaultOffsetPhase(EpcEngine *e, int value) {
    e->calibration.offsetPhaseDefault = value;
}
void calibrationEnableDefaultOffset(EpcEngine *e, int enable) {
    CalibrationState &c = e->calibration;
    if (enable) {
        // The default is copied once, at this moment. Disabling clears only the flag and keeps the
        // phase in use.
        c.offsetPhase = c.offsetPhaseDefault;
        c.offsetPhaseDefaultEnabled = 1;
    } else {
        c.offsetPhaseDefaultEnabled = 0;
    }
}
int calibrationIsDefaultEnabled(const EpcEngine *e) {
    return e->calibration.offsetPhaseDefaultEnabled;
}
int calibrationGetOffsetDRNU(const EpcEngine *e) {
    return e->calibration.gOffsetDRNU;
}
int calibrateGetoffsetPhaseDefaultFPN(const EpcEngine *) {
    return 0;
}

// The limit keeps a row inside its kMaxCols stride. Tables already staged are not repacked, so set
// the dimensions before loading.
void calibrateSetWidth(EpcEngine *e, int n) {
    e->calibration.gWidth = std::clamp(n, 0, kMaxCols);
}
int calibrateGetWidth(const EpcEngine *e) {
    return e->calibration.gWidth;
}
void calibrateSetHeight(EpcEngine *e, int n) {
    e->calibration.gHeight = std::clamp(n, 0, kMaxRows);
}
int calibrateGetHeight(const EpcEngine *e) {
    return e->calibration.gHeight;
}
// Loading distance images overwrites this value with the count found in the file.
void calibrateSetNumDistances(EpcEngine *e, int n) {
    e->calibration.gNumDist = std::clamp(n, 0, kMaxDistances);
}
int calibrateGetNumDistances(const EpcEngine *e) {
    return e->calibration.gNumDist;
}
int calibrateGetTempCalib(const EpcEngine *e) {
    return e->calibration.gTempCal;
}
double calibrateGetStepCalMM(const EpcEngine *e) {
    return e->calibration.gStepCalMM;
}
// Stored unchecked; calibrationRangeTerms rejects values that are not finite or not positive.
void calibrateSetSpeedOfLightDiv2(EpcEngine *e, double v) {
    e->calibration.gSpeedOfLightDiv2 = v;
}
double calibrateGetSpeedOfLightDiv2(const EpcEngine *e) {
    return e->calibration.gSpeedOfLightDiv2;
}
void calibrateSetTempCoef(EpcEngine *e, double coefficient, int partType) {
    if (partType == 4 || partType == 5)
        e->calibration.gEpc635_TempCoef = coefficient;
    else
        e->calibration.gEpc660_TempCoef = coefficient;
}
double calibrateGetTempCoef(const EpcEngine *e, int partType) {
    return partType == 4 || partType == 5 ? e->calibration.gEpc635_TempCoef
                                          : e->calibration.gEpc660_TempCoef;
}
void calibrateSetDRNUAverage(EpcEngine *e, int n) {
    e->calibration.gNumAveragedFrames = n;
}
int calibrateGetDRNUAverage(const EpcEngine *e) {
    return e->calibration.gNumAveragedFrames;
}
void calibrateSetDRNUCalibrateDelay(EpcEngine *e, int n) {
    e->calibration.gDRNUCalibrateDelay = n;
}
int calibrateGetDRNUCalibrateDelay(const EpcEngine *e) {
    return e->calibration.gDRNUCalibrateDelay;
}
void calibrateSetDRNUDiffTemp(EpcEngine *e, int n) {
    e->calibration.gDiffTemp = n;
}
int calibrateGetDRNUDiffTemp(const EpcEngine *e) {
    return e->calibration.gDiffTemp;
}

}  // namespace epc
