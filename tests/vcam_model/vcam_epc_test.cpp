// The virtual epc imager: its register file, temperatures, read-out geometry, correlation
// samples (read back in the host's read-out order) and its calibration set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "vcam_epc.h"
#include "vcam_epc_calib.h"
#include "vcam_host.h"
#include "yvtof.h"

namespace vcam_test {
namespace {

// Drives the virtual epc camera through Host's control and bulk calls and checks what comes back
// against the model's own truth. Registers and parameters are written first, then grab starts a
// capture and cuts the byte stream into frames, and pixel_at, distance_code and amplitude turn a
// frame's raw words into phase and brightness. Time moves only when a test or grab advances h.now,
// so a change made between captures is judged on the last frame grabbed. The calibration tests
// apply the generated reference images to such measurements and also check the files written to
// disk.
struct Frame {
    yv_stream_hdr_t hdr{};
    Bytes data;
};

// Starts a capture and collects whole frames (headers walked one by one).
std::vector<Frame> grab(Host &h, size_t want) {
    // A zero count means capture until stopped, so the stream goes on for as many frames as the
    // caller wants.
    EXPECT_EQ(h.command(0xC2, 4, le32(0)).code, 0x00);
    std::vector<Frame> frames;
    Bytes s;
    for (int round = 0; round < 64 && frames.size() < want; ++round) {
        // At most 64 requests per round, so that a camera which always has data ready cannot hold
        // the loop here. The bytes pile up in s from round to round.
        h.drain(&s, 1 << 20, 64);
        // The walk below starts again at the first byte of s each round, so frames found earlier
        // are dropped first or they would be counted twice.
        frames.clear();
        Frame cur;
        for (size_t off = 0; off + YV_STREAM_HDR_SIZE <= s.size();) {
            if (!header_valid(s, off)) {
                ADD_FAILURE() << "bad header at " << off;
                return frames;
            }
            const yv_stream_hdr_t hd = header_at(s, off);
            // The last chunk may be cut off by the end of the drained bytes; the next round walks
            // it again with more data behind it.
            if (off + YV_STREAM_HDR_SIZE + hd.len > s.size()) break;
            // The header kept for a frame is the one of its first chunk, and any unfinished frame
            // before it is discarded.
            if (hd.flags & YV_STREAM_FLAG_FRAME_START) cur = Frame{hd, {}};
            cur.data.insert(cur.data.end(), s.begin() + off + YV_STREAM_HDR_SIZE,
                            s.begin() + off + YV_STREAM_HDR_SIZE + hd.len);
            // A frame may span several chunks and counts as whole only when its data reaches
            // exactly the size the header announces.
            if (cur.data.size() == hd.finfo.frame_size) frames.push_back(cur);
            off += YV_STREAM_HDR_SIZE + hd.len;
        }
        h.now += 100ms;
    }
    // A shortage is recorded but the frames found are still returned, which is why callers check
    // for an empty result before indexing.
    EXPECT_GE(frames.size(), want);
    return frames;
}

// Samples of one pixel, taken the way the host reads a frame: DCS k of raw position p is
// word k x plane + p; read-out line l holds a row of the upper half (image row
// H/2 - 1 - l), then one of the lower half (image row H/2 + l); 12 bits count.
struct Pixel {
    int dcs[4] = {};
};
// x and y must lie inside the frame, and the data must hold ndcs planes. Samples beyond ndcs stay
// 0, so distance_code and amplitude make sense only with all four.
Pixel pixel_at(const Frame &f, int x, int y, int ndcs = 4) {
    const int w = f.hdr.finfo.width, hgt = f.hdr.finfo.height;
    const size_t plane = static_cast<size_t>(w) * hgt;
    const int half = hgt / 2;
    // The halves are read from the middle outwards. With 320 x 240, pixel (0,119) is raw position
    // 0, (0,120) is 320, and (0,0) is 119 x 640 = 76160.
    const size_t raw = y < half ? static_cast<size_t>(half - 1 - y) * 2 * w + x
                                : static_cast<size_t>(y - half) * 2 * w + w + x;
    Pixel p;
    for (int k = 0; k < ndcs; ++k) p.dcs[k] = yv_get_le16(&f.data[2 * (k * plane + raw)]) & 0x0FFF;
    return p;
}
// Phase in distance codes (30000 a turn) as the host reads it: phase 0 for DCS3 = DCS1 and
// DCS2 > DCS0, and the distance code is the phase plus half a turn.
double distance_code(const Pixel &p) {
    // atan2 gives at most half a turn either way, so the phase lies within -15000..15000. Adding
    // 60000, two whole turns, keeps fmod's argument positive without changing the result: an angle
    // of 0 gives 15000, and half a turn gives 30000, which wraps to 0.
    const double a = std::atan2(p.dcs[3] - p.dcs[1], p.dcs[2] - p.dcs[0]);
    const double phase = a / (2 * std::numbers::pi) * 30000.0;
    return std::fmod(phase + 15000.0 + 60000.0, 30000.0);
}
// Subtracting opposite samples cancels their common mid-scale offset and doubles the swing, hence
// the division by 2.
double amplitude(const Pixel &p) {
    return std::hypot(p.dcs[3] - p.dcs[1], p.dcs[2] - p.dcs[0]) / 2;
}
// Codes on a circle of 30000: the shorter way between them.
double code_diff(double a, double b) {
    // The result lies in -15000..15000 for codes in 0..30000. For a = 10 and b = 29990 the sum is
    // 15020, so the difference is 20 and not -29980.
    const double d = std::fmod(a - b + 45000.0, 30000.0) - 15000.0;
    return d;
}

// A failed parse is reported but does not stop the caller, since ASSERT macros cannot be used in a
// function that returns a value.
yvtof_vcam_config_t config(const char *desc) {
    yvtof_vcam_config_t c;
    EXPECT_TRUE(vcam::config_parse(&c, desc)) << desc;
    return c;
}

// Reading takes two phases: an out transfer names the block, then an in transfer with the same
// request and value fetches four bytes per register. The result is shorter if the camera delivers
// less, so callers check its size before indexing.
Bytes reg_read(Host &h, uint32_t addr, uint16_t count) {
    EXPECT_EQ(h.command(0xC2, 1, reg_request(1, addr, count)).code, 0x00);
    Bytes got;
    h.in(0xC2, 1, 4u * count, &got);
    return got;
}

// The time travels low byte first: 300 is sent as 0x2C, 0x01. The ASSERT leaves only this helper,
// not the calling test.
void set_intg(Host &h, uint16_t t) {
    ASSERT_EQ(h.command(0xC0, 3, param_record(PARAM_INTG_TIME, {uint8_t(t), uint8_t(t >> 8)})).code,
              0x00);
}

TEST(VcamEpcRegisters, DefaultsAndWhatTheHostWritesAreReadBack) {
    Host h("YV-E1-660,fps=0");
    const Bytes clock = reg_read(h, 0x81, 2);
    ASSERT_EQ(clock.size(), 8u);
    EXPECT_EQ(yv_get_le32(&clock[0]), 0x00u);
    EXPECT_EQ(yv_get_le32(&clock[4]), 0x17u);
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> writes = {
        {0x22, {0x31}},
        {0x25, {0x32}},
        {0x28, {0x33}},
        {0x2B, {0x34}},
        {0x85, {0x03}},
        {0x8B, {0x02}},
        {0x96, {0x00, 0x08, 0x01, 0x3F, 0x0A, 0x77}},
        {0xAE, {0x05}},
        {0x71, {0, 0, 0}},
    };
    // Each block is read back from the address it was written to, one little-endian 32-bit word
    // per register, so the six values at 0x96 return as 24 bytes.
    for (const auto &[addr, values] : writes) {
        ASSERT_EQ(h.command(0xC2, 0, reg_block(1, addr, values)).code, 0x00);
        const Bytes got = reg_read(h, addr, static_cast<uint16_t>(values.size()));
        ASSERT_EQ(got.size(), 4 * values.size());
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(yv_get_le32(&got[4 * i]), values[i]) << addr;
    }
}

TEST(VcamEpcParams, TemperaturesOfParameterAndStreamHeaders) {
    struct Case {
        const char *desc;
        std::vector<int16_t> devtemp;
        std::array<int16_t, 4> temps;
    };
    // The two lists are independent: devtemp appears in the parameter record and temps in the
    // stream headers. The last row sets only devtemp, and its headers keep the defaults 350 to
    // 353.
    const Case cases[] = {
        {"YV-E1-660,fps=0,devtemp=350:352,temps=350:352:354:357", {350, 352}, {350, 352, 354, 357}},
        {"YV-E1-660,fps=0,devtemp=-5,temps=1:2:3:-4", {-5}, {1, 2, 3, -4}},
        {"YV-E2-635,fps=0,devtemp=1:2:3:4", {1, 2, 3, 4}, {350, 351, 352, 353}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.desc);
        Host h(c.desc);
        h.command(0xC0, 4, param_ids({PARAM_TEMP}));
        Bytes got;
        ASSERT_EQ(h.in(0xC0, 4, 20, &got).actual, 20u);
        // The record's second byte is the length of its value, two bytes per temperature:
        // devtemp=350:352 gives 4, with the numbers at offsets 2 and 4.
        ASSERT_EQ(got[1], 2 * c.devtemp.size());
        for (size_t i = 0; i < c.devtemp.size(); ++i)
            EXPECT_EQ(static_cast<int16_t>(yv_get_le16(&got[2 + 2 * i])), c.devtemp[i]);
        const std::vector<Frame> f = grab(h, 1);
        ASSERT_FALSE(f.empty());
        for (int i = 0; i < 4; ++i) EXPECT_EQ(f[0].hdr.finfo.temps[i], c.temps[i]);
    }
    // temps needs exactly four entries, so three and five are both refused, and 40000 does not fit
    // a signed 16-bit value.
    for (const char *bad : {"YV-E1-660,temps=1:2:3", "YV-E1-660,temps=1:2:3:4:5",
                            "YV-E1-660,devtemp=", "YV-E1-660,devtemp=1:x",
                            "YV-E1-660,temps=40000:1:1:1", "YV-E1-660,plane=2"}) {
        yvtof_vcam_config_t c;
        EXPECT_FALSE(vcam::config_parse(&c, bad)) << bad;
    }
}

TEST(VcamEpcFrames, RegionOfInterestSetsTheReadOutWindow) {
    struct Case {
        const char *desc;
        std::vector<uint32_t> roi;  // tlX hi, lo, brX hi, lo, tlY, brY; empty: as powered up
        uint16_t width, height;
    };
    // Both corners are inclusive, and a row range counts twice because it is read in both halves.
    // {0, 4, 1, 0x43, 6, 125} spans columns 4 to 0x143 = 323, which is 320, and rows 6 to 125,
    // which is 120 per half and 240 in all. In the empty case the right edge, 4, lies left of the
    // left edge, 9.
    const Case cases[] = {
        {"YV-E1-660,fps=0", {}, 320, 240},
        {"YV-E1-660,fps=0", {0, 4, 1, 0x43, 6, 125}, 320, 240},
        {"YV-E1-660,fps=0", {0, 0, 1, 0x47, 0, 125}, 328, 252},
        {"YV-E1-660,fps=0", {0, 100, 0, 199, 50, 109}, 100, 120},
        {"YV-E1-660,fps=0", {0, 9, 0, 4, 6, 125}, 320, 240},  // empty: calibrated window
        {"YV-E2-635,fps=0", {}, 160, 60},
        {"YV-E2-635,fps=0", {0, 4, 1, 0x43, 6, 125}, 160, 60},  // clipped to the epc635
        {"YV-E1-660,fps=0,format=0", {}, 320, 240},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.desc);
        Host h(c.desc);
        // Rows without a region write nothing, so they show the window the camera starts with.
        if (!c.roi.empty()) {
            ASSERT_EQ(h.command(0xC2, 0, reg_block(1, 0x96, c.roi)).code, 0x00);
        }
        const std::vector<Frame> f = grab(h, 1);
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f[0].hdr.finfo.width, c.width);
        EXPECT_EQ(f[0].hdr.finfo.height, c.height);
        // Format 0 carries two samples per pixel and the epc format four, at two bytes each: 320 x
        // 240 gives 307200 or 614400 bytes.
        const uint32_t dcs = f[0].hdr.finfo.frame_fmt == 0 ? 2 : 4;
        EXPECT_EQ(f[0].hdr.finfo.frame_size, uint32_t{c.width} * c.height * 2 * dcs);
        // The model's truth must follow the window actually streamed: the last pixel is known and
        // the first column past it is not.
        EXPECT_TRUE(h.cam->expected_epc(c.width - 1, c.height - 1, nullptr, nullptr));
        EXPECT_FALSE(h.cam->expected_epc(c.width, 0, nullptr, nullptr));
    }
}

// A tilted scene read back in the host's read-out order puts every pixel's phase where the
// scene and the camera's response say, at the modulation frequency of the divider.
TEST(VcamEpcFrames, SamplesCarryTheScenePhaseInReadOutOrder) {
    // The frequency is 24000 kHz divided by the register value plus one: 0 gives 24000, 1 gives
    // 12000 and 3 gives 6000.
    struct Case {
        uint32_t divider;
        double f_khz;
    };
    for (const Case c : {Case{1, 12000}, Case{0, 24000}, Case{3, 6000}}) {
        SCOPED_TRACE(c.divider);
        const yvtof_vcam_config_t cfg =
            config("YV-E1-660,fps=0,distance=1.2,tiltx=0.004,tilty=0.002,amplitude=0.3");
        Host h(cfg);
        ASSERT_EQ(h.command(0xC2, 0, reg_block(1, 0x85, {c.divider})).code, 0x00);
        const std::vector<Frame> f = grab(h, 1);
        ASSERT_FALSE(f.empty());
        const vcam::EpcTruth truth(cfg);
        // Corners plus rows 119 and 120, where the read-out changes from the upper to the lower
        // half. The tilt differs per axis, so a mirrored row or swapped halves would land on the
        // wrong distance.
        for (const auto &[x, y] :
             {std::pair{0, 0}, {319, 0}, {0, 119}, {0, 120}, {160, 239}, {319, 239}, {77, 131}}) {
            const double d = 1.2 + 0.004 * x + 0.002 * y;
            double m = 0;
            ASSERT_TRUE(h.cam->expected_epc(x, y, &m, nullptr));
            EXPECT_NEAR(m, d, 1e-9);
            // Drift enters through the mean of the four header temperatures, 351.5 for the
            // defaults this description leaves in place.
            const double want = truth.raw_code(x, y, d, c.f_khz, (350 + 351 + 352 + 353) / 4.0);
            const Pixel p = pixel_at(f[0], x, y);
            EXPECT_NEAR(code_diff(distance_code(p), want), 0, 5) << x << "," << y;
            // 700 is the integration time of a camera on which none has been set; the expected
            // amplitude is 860.16.
            EXPECT_NEAR(amplitude(p), 0.3 * 4.096 * 700, 1.5);
        }
    }
}

TEST(VcamEpcFrames, AmplitudeGrowsWithIntegrationTimeAndClipsAtTheAdcLimits) {
    Host h("YV-E1-660,fps=0,amplitude=0.6,tiltx=0.01");
    double last = 0;
    for (uint16_t t : {100, 300, 600, 800}) {
        SCOPED_TRACE(t);
        set_intg(h, t);
        EXPECT_EQ(h.cam->intg_time(), t);
        // Two frames are asked for and the last one is measured, so a frame begun under the
        // previous time is not the one judged.
        const std::vector<Frame> f = grab(h, 2);
        ASSERT_FALSE(f.empty());
        const Frame &fr = f.back();
        int clipped = 0;
        double amp = 0;
        // The tilt gives each sampled column its own distance, and so its own phase, instead of
        // testing one phase 46 times.
        for (int x = 0; x < 320; x += 7) {
            const Pixel p = pixel_at(fr, x, 100);
            bool clip = false;
            for (int k = 0; k < 4; ++k) clip |= p.dcs[k] == 0 || p.dcs[k] == 4095;
            clipped += clip;
            if (!clip) amp = amplitude(p);
        }
        double a = 0;
        ASSERT_TRUE(h.cam->expected_epc(0, 100, nullptr, &a));
        // The amplitude is 2.4576 per unit of time: 245.76 at 100 and 1966.08 at 800.
        EXPECT_NEAR(a, 0.6 * 4.096 * t, 1e-6);
        if (a < 2047) {
            EXPECT_EQ(clipped, 0);
            EXPECT_NEAR(amp, a, 1.5);
            EXPECT_GT(amp, last);
            last = amp;
        } else {
            EXPECT_GT(clipped, 0) << "too bright for this time: samples must clip";
        }
    }
}

TEST(VcamEpcFrames, GrayFormatCarriesTheFirstTwoSamples) {
    Host four("YV-E1-660,fps=0,tilty=0.003");
    Host two("YV-E1-660,fps=0,tilty=0.003,format=0");
    const std::vector<Frame> f4 = grab(four, 1), f2 = grab(two, 1);
    ASSERT_FALSE(f4.empty());
    ASSERT_FALSE(f2.empty());
    for (const auto &[x, y] : {std::pair{3, 5}, {300, 200}, {160, 119}}) {
        // Format 0 holds only two planes, so pixel_at is told to stop after two; asking for four
        // would read past the end of the data.
        const Pixel p4 = pixel_at(f4[0], x, y), p2 = pixel_at(f2[0], x, y, 2);
        EXPECT_EQ(p4.dcs[0], p2.dcs[0]);
        EXPECT_EQ(p4.dcs[1], p2.dcs[1]);
        // Two samples and mid-scale give the same amplitude.
        EXPECT_NEAR(std::hypot(2048 - p2.dcs[0], 2048 - p2.dcs[1]), 0.5 * 4.096 * 700, 1.5);
    }
}

TEST(VcamEpcFrames, TemperatureDriftsTheDistance) {
    const yvtof_vcam_config_t cfg = config("YV-E1-660,fps=0,temps=340:340:340:340");
    Host h(cfg);
    // at() throws on an empty result, which fails the test instead of reading a frame that is not
    // there.
    const Pixel cold = pixel_at(grab(h, 1).at(0), 100, 100);
    const int16_t warm[4] = {380, 380, 380, 380};
    h.cam->set_temperatures(warm);
    h.now += 1s;
    const std::vector<Frame> f = grab(h, 3);
    ASSERT_FALSE(f.empty());
    // Confirms that the frame being measured was taken at the new temperature before its phase is
    // compared.
    EXPECT_EQ(f.back().hdr.finfo.temps[0], 380);
    // Warming by 40 units moves the distance by 68 mm, which is about 163 codes.
    const Pixel hot = pixel_at(f.back(), 100, 100);
    // 1.7 mm per unit over 40 units, in codes of a 12.49 m turn.
    EXPECT_NEAR(code_diff(distance_code(hot), distance_code(cold)), 68.0 * 30000 / 12491.35, 3);
}

// The calibration set undoes the camera's errors: a pixel's code, placed between the
// reference images of its calibration steps, gives the scene's distance.
TEST(VcamEpcCalibration, SetUndoesTheCamerasDistortion) {
    // Wafer and chip select the camera's individual errors and also appear in the file names,
    // padded to three digits.
    const yvtof_vcam_config_t cfg = config("YV-E1-660,fps=0,wafer=7,chip=12,distance=0.8");
    const std::vector<vcam::CalibFile> set = vcam::epc_calibration_set(cfg);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].name, "epc660_drnu_param_W007_C012_10.bin");
    EXPECT_EQ(set[1].name, "epc660_images_drnu_W007_C012_10.bin");
    ASSERT_EQ(set[0].bytes.size(), 16u);
    // The parameter file holds the calibration temperature as a 32-bit integer at offset 4 and the
    // distance between reference images, in millimetres, as a double at offset 8.
    const int32_t temp_cal = static_cast<int32_t>(yv_get_le32(&set[0].bytes[4]));
    double step_mm = 0;
    std::memcpy(&step_mm, &set[0].bytes[8], 8);
    EXPECT_GT(step_mm, 290);
    EXPECT_LT(step_mm, 306);
    const size_t plane = 320 * 240;
    // 25 reference images, one 16-bit code per pixel: 25 x 76800 x 2 = 3840000 bytes. The combined
    // form is the 16 parameter bytes followed by these images.
    ASSERT_EQ(set[1].bytes.size(), 25 * plane * 2);
    EXPECT_EQ(vcam::epc_calibration_combined(cfg).size(), 16 + set[1].bytes.size());
    EXPECT_TRUE(std::equal(set[0].bytes.begin(), set[0].bytes.end(),
                           vcam::epc_calibration_combined(cfg).begin()));

    // The host's step in codes and its 29.5 cm offset at 12 MHz.
    const double step_codes = step_mm * 30000 / 12491, offset = 708;
    const int16_t at_cal[4] = {int16_t(temp_cal), int16_t(temp_cal), int16_t(temp_cal),
                               int16_t(temp_cal)};
    Host h(cfg);
    // Running the camera at the calibration temperature keeps thermal drift out of the error
    // measured below.
    h.cam->set_temperatures(at_cal);
    double worst_with = 0, worst_without = 0;
    for (double d : {0.8, 1.5, 2.4, 4.0}) {
        // With no tilt every pixel sees the same distance, so d is the truth for all four pixels
        // checked.
        h.cam->set_scene(d, 0.4, 0, 0);
        h.now += 1s;
        const Frame f = grab(h, 2).back();
        for (const auto &[x, y] : {std::pair{0, 0}, {319, 239}, {160, 120}, {33, 201}}) {
            const double code = distance_code(pixel_at(f, x, y));
            // Reference images are stored row by row in image order, unlike the raw frame, whose
            // middle-out order pixel_at has already undone.
            const size_t p = static_cast<size_t>(y) * 320 + x;
            auto ref = [&](int k) {
                return double(yv_get_le16(&set[1].bytes[2 * (k * plane + p)]));
            };
            // Finds the last reference image whose code does not exceed the measured one, which
            // relies on the codes rising from image to image.
            int k = 0;
            while (k + 1 < 25 && ref(k + 1) <= code) ++k;
            // These two checks ensure there is a reference on either side of the code, so the
            // interpolation never reads past image 24 or extrapolates below image 0.
            ASSERT_LT(k, 24);
            ASSERT_GE(code, ref(0));
            // The whole steps plus the fraction between two images give the distance in codes.
            // With a 300 mm step, about 720.5 codes, halfway from image 2 to 3 is 2.5 steps or
            // 1801 codes; adding 708 gives 2509, about 1.045 m.
            const double result = step_codes * (k + (code - ref(k)) / (ref(k + 1) - ref(k)));
            const double metres = (result + offset) * 12.5 / 30000;
            worst_with = std::max(worst_with, std::fabs(metres - d));
            // Offset only, as a host without the set decodes.
            const double plain = std::fmod(code - 6600 + 30000, 30000) * 12.5 / 30000;
            worst_without = std::max(worst_without, std::fabs(plain - d));
        }
    }
    EXPECT_LT(worst_with, 0.004);
    // Without the set at least one pixel must be off by more than 1 cm. Otherwise the camera would
    // have no distortion to undo and the 4 mm bound above would prove nothing.
    EXPECT_GT(worst_without, 0.01);
}

TEST(VcamEpcCalibration, SetsDifferByChipAndAreWrittenUnderTheirNames) {
    const yvtof_vcam_config_t a = config("YV-E1-660,wafer=7,chip=12");
    const yvtof_vcam_config_t b = config("YV-E1-660,wafer=7,chip=13");
    const yvtof_vcam_config_t e2 = config("YV-E2-635,wafer=65535,chip=3");
    // Two chips of the same wafer must differ, while the same description must produce identical
    // bytes on every call; the file comparison below depends on that.
    EXPECT_NE(vcam::epc_calibration_set(a)[1].bytes, vcam::epc_calibration_set(b)[1].bytes);
    EXPECT_EQ(vcam::epc_calibration_set(a)[1].bytes, vcam::epc_calibration_set(a)[1].bytes);
    const std::vector<vcam::CalibFile> s2 = vcam::epc_calibration_set(e2);
    EXPECT_EQ(s2[0].name, "epc635_drnu_param_W65535_C003_10.bin");
    EXPECT_EQ(s2[1].name, "epc635_images_drnu_W65535_C003_10.bin");
    EXPECT_EQ(s2[1].bytes.size(), 25u * 160 * 60 * 2);

    // "sub" is left missing while its parent exists, so the write has to create that one level
    // itself.
    const std::filesystem::path dir = std::filesystem::current_path() / "calib_out" / "sub";
    // Clears what an earlier run left behind, so the files compared below come from this one.
    std::filesystem::remove_all(dir.parent_path());
    std::filesystem::create_directories(dir.parent_path());
    EXPECT_EQ(vcam::epc_calibration_write(a, dir.string()), 2);
    for (const vcam::CalibFile &f : vcam::epc_calibration_set(a)) {
        std::ifstream in(dir / f.name, std::ios::binary);
        // The extra parentheses around the first iterator keep this line from being parsed as a
        // function declaration.
        const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, f.bytes) << f.name;
    }
    // Both failures return -1 instead of a file count: a product without an epc imager, and a
    // directory whose parent does not exist either.
    EXPECT_EQ(vcam::epc_calibration_write(config("YV-T0-320"), dir.string()), -1);
    EXPECT_EQ(vcam::epc_calibration_write(a, (dir / "no" / "such").string()), -1);
}

}  // namespace
}  // namespace vcam_test
