/*
 * Checks the driver table and the search that picks an entry from a device's product text, then
 * runs the OPT8241 operations through their function table. The search tests build a zeroed device
 * with a chosen product and compare the returned pointer with the table entry, so identity counts
 * and not just the name. The decode tests make raw pixels from a formula, decode them into a
 * buffer filled with a sentinel, and check both the values and the reported byte count. The
 * fixture works on its own copy of the table entry, because init writes the device into it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "yvtof_driver.h"
#include "yvtof_driver_epc.h"
#include "yvtof_driver_opt8xxx.h"

namespace {

// The device starts zeroed, so a product shorter than the field keeps a terminator behind it. One
// that fills the field, or is cut to it, has none; ProductFillingAll32BytesIsReadWithinTheField
// relies on that.
yvtof_dev_t device_with_product(const std::string &product) {
    yvtof_dev_t dev{};
    std::memcpy(dev.product, product.data(), std::min(product.size(), sizeof dev.product));
    return dev;
}

TEST(DriverRegistry, TableHoldsTheThreeEntriesInSearchOrder) {
    EXPECT_STREQ(g_yvtof_drivers[0].name, "TI OP8241 chip driver");
    EXPECT_STREQ(g_yvtof_drivers[0].tag, "T0");
    EXPECT_EQ(g_yvtof_drivers[0].op, &g_yvtof_driver_op_ti);
    // E1 and E2 share both the name and the operation table, so the tag is what tells the two
    // entries apart.
    for (int i : {1, 2}) {
        EXPECT_STREQ(g_yvtof_drivers[i].name, "EPC chip driver");
        EXPECT_EQ(g_yvtof_drivers[i].op, &g_yvtof_driver_op_epc);
    }
    EXPECT_STREQ(g_yvtof_drivers[1].tag, "E1");
    EXPECT_STREQ(g_yvtof_drivers[2].tag, "E2");
}

TEST(DriverRegistry, MiddleFieldOfProductSelectsTheEntry) {
    const std::string f16(16, 'A'), f17(17, 'A');
    struct find_case {
        std::string product;
        int entry;  // -1: none
    };
    // A match needs three non-empty fields between the dashes: "YV-E2-0001" splits into YV, E2 and
    // 0001, and E2 picks entry 2.
    const find_case cases[] = {
        {"YV-T0-0001", 0},
        {"YV-E1-0001", 1},
        {"YV-E2-0001", 2},
        {"YV-E3-0001", -1},
        {"YV-t0-0001", -1},   // exact compare, case counts
        {"YV-T00-0001", -1},  // no prefix match
        {"YV-T-0001", -1},
        {"YV-T0", -1},  // two fields only
        {"T0", -1},
        {"", -1},
        {"YV--T0-0001", -1},  // an empty field ends the split
        {"YV-T0-", -1},       // empty third field
        {f16 + "-T0-1", 0},   // 16 characters is the longest field
        {f17 + "-T0-1", -1},  // a 17th character is not the separator
        {"YV-" + f17 + "-1", -1},
        {"YV-E2-" + f17, 2},  // a long third field is cut and does not matter
        {"YV-T0-a-b", 0},     // a fourth field is ignored
    };
    for (const find_case &c : cases) {
        SCOPED_TRACE("product \"" + c.product + "\"");
        const yvtof_dev_t dev = device_with_product(c.product);
        yvtof_driver_t *want = c.entry < 0 ? nullptr : &g_yvtof_drivers[c.entry];
        EXPECT_EQ(yvtof_drv_find(&dev), want);
    }
    EXPECT_EQ(yvtof_drv_find(nullptr), nullptr);
}

TEST(DriverRegistry, ProductFillingAll32BytesIsReadWithinTheField) {
    // No terminator inside product; the vendor text right behind it must be neither parsed
    // nor logged as part of the product.
    const std::string product = std::string(16, 'P') + "-E1-" + std::string(12, 'Q');
    ASSERT_EQ(product.size(), 32u);
    yvtof_dev_t dev = device_with_product(product);
    // Eight bytes are the seven characters and their terminator. A split that ran on into the
    // vendor would still find E1 in the middle, so the returned pointer cannot show the overrun;
    // the log checks below do.
    std::memcpy(dev.vendor, "-VENDOR", 8);
    LogCapture log(0);
    EXPECT_EQ(yvtof_drv_find(&dev), &g_yvtof_drivers[1]);
    EXPECT_TRUE(log.has("DBG", " device " + product + " : EPC chip driver")) << log.text();
    EXPECT_FALSE(log.contains("VENDOR"));
}

TEST(DriverRegistry, FoundDriverIsLoggedAtDebug) {
    LogCapture log(0);
    const yvtof_dev_t dev = device_with_product("ACME-T0-42");
    ASSERT_EQ(yvtof_drv_find(&dev), &g_yvtof_drivers[0]);
    EXPECT_TRUE(log.has("DBG",
                        "[yvtof_drv_find]  find driver for device ACME-T0-42 : TI OP8241 "
                        "chip driver"))
        << log.text();
    log.clear();
    const yvtof_dev_t none = device_with_product("ACME-X9-42");
    EXPECT_EQ(yvtof_drv_find(&none), nullptr);
    // The log was cleared after the first search, so this shows that a search without a match
    // returns null and writes no message.
    EXPECT_EQ(log.text(), "");
}

// ---- OPT8241 driver ----

constexpr int kPixels = 320 * 240;
// Two 16-bit words a pixel: 320 x 240 x 4 = 307200 bytes. The decoded image, one float a pixel,
// has the same size, so the constant also serves as the output size.
constexpr int kFrameBytes = kPixels * 4;
// Decoded values are never negative, so a sentinel left in the output can only mean that the pixel
// was not written.
constexpr float kSentinel = -5.0f;

yvtof_frame_info_t full_frame_info() {
    yvtof_frame_info_t info{};
    info.frame_size = kFrameBytes;
    info.width = 320;
    info.height = 240;
    info.pixel_bytes = 4;
    return info;
}

// A pixel is two little-endian words, amplitude first: the words 0x1234 and 0x0800 become the
// bytes 34 12 00 08.
void put_pixel(std::vector<uint8_t> &raw, int p, uint16_t amplitude_word, uint16_t phase_word) {
    raw[p * 4 + 0] = amplitude_word & 0xFF;
    raw[p * 4 + 1] = amplitude_word >> 8;
    raw[p * 4 + 2] = phase_word & 0xFF;
    raw[p * 4 + 3] = phase_word >> 8;
}

// A frame whose pixels all differ, with junk in the upper four bits of every word.
std::vector<uint8_t> patterned_frame(int pixels) {
    std::vector<uint8_t> raw(static_cast<size_t>(pixels) * 4);
    for (int p = 0; p < pixels; ++p) {
        // The low 12 bits carry the value and the decoder has to mask off the rest: pixel 1 gets
        // the words 0x1007 and 0xA012, which must decode as 7 and 18.
        const uint16_t amp = static_cast<uint16_t>((p * 7) & 0xFFF) | uint16_t((p & 0xF) << 12);
        const uint16_t phase = static_cast<uint16_t>((p * 13 + 5) & 0xFFF) | 0xA000;
        put_pixel(raw, p, amp, phase);
    }
    return raw;
}

float expected_gray(int p) {
    return static_cast<float>((p * 7) & 0xFFF) / 4096.0f;
}
// A 12-bit value divided by 4096 is exact in a float, so only the multiplication rounds. Keeping
// the operations in this order lets the tests compare for equality instead of within a tolerance.
float expected_distance(int p) {
    return static_cast<float>((p * 13 + 5) & 0xFFF) / 4096.0f * 3.122838f;
}

// Calls the operations directly, without an open camera. gtest builds a new fixture for each test,
// so a test may change info or bind drv without touching the next one.
class Opt8241 : public testing::Test {
  protected:
    yvtof_driver_t drv = g_yvtof_drivers[0];  // a copy: the tests must not bind the shared entry
    const yvtof_driver_op_t &op = g_yvtof_driver_op_ti;
    yvtof_frame_info_t info = full_frame_info();

    // The output size goes in as bytes, four for each float. raw_len is separate from the vector
    // so that a test can state a length of its own; it must not exceed raw.size().
    int decode(std::vector<float> &out, int kind, const std::vector<uint8_t> &raw, int raw_len) {
        return op.frame_decode(&drv, out.data(), static_cast<int>(out.size() * 4), kind, raw.data(),
                               raw_len, &info);
    }
};

TEST_F(Opt8241, KnownPixelGivesGrayAndDistance) {
    std::vector<uint8_t> raw(kFrameBytes, 0);
    // The amplitude word is 0x1234; its low 12 bits are 0x234 = 564, and 564 / 4096 =
    // 0.1376953125. The phase word 0x0800 is 2048, half of the range, so the distance is half of
    // 3.122838.
    const uint8_t pixel[4] = {0x34, 0x12, 0x00, 0x08};
    std::memcpy(raw.data(), pixel, 4);
    std::vector<float> out(kPixels, kSentinel);
    ASSERT_EQ(decode(out, YVTOF_DECODE_GRAY, raw, kFrameBytes), 307200);
    EXPECT_EQ(out[0], 0.1376953125f);
    EXPECT_EQ(out[1], 0.0f);
    ASSERT_EQ(decode(out, YVTOF_DECODE_DISTANCE, raw, kFrameBytes), 307200);
    EXPECT_FLOAT_EQ(out[0], 1.561419f);
    EXPECT_EQ(out[0], 2048.0f / 4096.0f * 3.122838f);
}

TEST_F(Opt8241, FullFrameDecodesEveryPixelIgnoringUpperBits) {
    const std::vector<uint8_t> raw = patterned_frame(kPixels);
    std::vector<float> gray(kPixels, kSentinel), dist(kPixels, kSentinel);
    ASSERT_EQ(decode(gray, YVTOF_DECODE_GRAY, raw, kFrameBytes), 307200);
    ASSERT_EQ(decode(dist, YVTOF_DECODE_DISTANCE, raw, kFrameBytes), 307200);
    // Mismatches are counted and checked once, so a broken decoder gives one failure instead of up
    // to 76800.
    int wrong = 0;
    for (int p = 0; p < kPixels; ++p) {
        if (gray[p] != expected_gray(p) || dist[p] != expected_distance(p)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    // Extremes of the 12-bit range.
    std::vector<uint8_t> edge(8);
    // With every upper bit set, pixel 0 must still mask to 4095 and pixel 1 to 0. The distance
    // therefore stays just below 3.122838 and never reaches it.
    put_pixel(edge, 0, 0xFFFF, 0xFFFF);
    put_pixel(edge, 1, 0xF000, 0xF000);
    std::vector<float> out(2, kSentinel);
    decode(out, YVTOF_DECODE_GRAY, edge, 8);
    EXPECT_EQ(out[0], 4095.0f / 4096.0f);
    EXPECT_EQ(out[1], 0.0f);
    decode(out, YVTOF_DECODE_DISTANCE, edge, 8);
    EXPECT_EQ(out[0], 4095.0f / 4096.0f * 3.122838f);
    EXPECT_EQ(out[1], 0.0f);
}

TEST_F(Opt8241, SmallOutputTakesLeadingPixelsAndReportsWhatItWrote) {
    const std::vector<uint8_t> raw = patterned_frame(kPixels);
    std::vector<float> out(101, kSentinel);
    // Room for 100 values only; the 101st stays as it was.
    EXPECT_EQ(
        op.frame_decode(&drv, out.data(), 400, YVTOF_DECODE_GRAY, raw.data(), kFrameBytes, &info),
        400);
    for (int p = 0; p < 100; ++p) EXPECT_EQ(out[p], expected_gray(p)) << p;
    EXPECT_EQ(out[100], kSentinel);
    // A byte count that is not a whole number of values rounds down.
    std::fill(out.begin(), out.end(), kSentinel);
    // 403 / 4 leaves 100 whole values; the 101st would need 404 bytes.
    op.frame_decode(&drv, out.data(), 403, YVTOF_DECODE_GRAY, raw.data(), kFrameBytes, &info);
    EXPECT_EQ(out[100], kSentinel);
}

TEST_F(Opt8241, ShortRawDataStopsAtItsEnd) {
    // Exactly sized buffers: reading past the raw data shows in the address build.
    struct short_case {
        int raw_len;
        int pixels;  // whole pixels inside raw_len
    };
    // 102 pixels end in a partial block of four; 3 bytes hold no whole pixel.
    const short_case cases[] = {{400, 100}, {402, 100}, {410, 102}, {3, 0}, {0, 0}};
    for (const short_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "raw_len " << c.raw_len);
        const std::vector<uint8_t> full = patterned_frame(103);
        // Even for length 0 the array form of new gives a non-null pointer, so that case tests an
        // empty frame and not a missing one.
        const std::unique_ptr<uint8_t[]> raw(new uint8_t[c.raw_len]);
        std::memcpy(raw.get(), full.data(), c.raw_len);
        std::vector<float> out(kPixels, kSentinel);
        EXPECT_EQ(op.frame_decode(&drv, out.data(), kFrameBytes, YVTOF_DECODE_DISTANCE, raw.get(),
                                  c.raw_len, &info),
                  c.pixels * 4);
        for (int p = 0; p < c.pixels; ++p) EXPECT_EQ(out[p], expected_distance(p)) << p;
        EXPECT_EQ(std::count(out.begin() + c.pixels, out.end(), kSentinel), kPixels - c.pixels);
    }
}

TEST_F(Opt8241, ResultIsWhatWasWrittenNotTheFrameInformation) {
    const std::vector<uint8_t> raw = patterned_frame(16);
    std::vector<float> out(16, kSentinel);
    // 4 x 2 is 8 pixels, or 32 bytes of output, while the buffers hold 16 pixels; a result of 64
    // shows which of the two bounds the decode.
    info.width = 4;
    info.height = 2;
    // All 16 pixels were within both buffers: the decode is bounded by them, not by w x h,
    // and says so.
    EXPECT_EQ(decode(out, YVTOF_DECODE_GRAY, raw, 64), 64);
    EXPECT_EQ(out[15], expected_gray(15));
}

TEST_F(Opt8241, BadArgumentsAndUnknownKindWriteNothing) {
    const std::vector<uint8_t> raw = patterned_frame(8);
    std::vector<float> out(8, kSentinel);
    const yvtof_frame_info_t huge = [] {
        yvtof_frame_info_t i = full_frame_info();
        i.width = i.height = 65536;  // w x h x 4 does not fit the result
        return i;
    }();
    struct bad_case {
        const char *what;
        float *out;
        int out_bytes, kind;
        const void *raw;
        int raw_len;
        const yvtof_frame_info_t *info;
    };
    // Each row spoils one argument of a call that would otherwise decode 8 pixels, 32 bytes in and
    // 32 out, so a refusal can be put down to that argument.
    const bad_case cases[] = {
        {"kind 0", out.data(), 32, 0, raw.data(), 32, &info},
        {"kind 3", out.data(), 32, 3, raw.data(), 32, &info},
        {"kind -1", out.data(), 32, -1, raw.data(), 32, &info},
        {"no raw data", out.data(), 32, YVTOF_DECODE_GRAY, nullptr, 32, &info},
        {"negative raw length", out.data(), 32, YVTOF_DECODE_GRAY, raw.data(), -4, &info},
        {"negative output size", out.data(), -32, YVTOF_DECODE_GRAY, raw.data(), 32, &info},
        {"no output", nullptr, 32, YVTOF_DECODE_GRAY, raw.data(), 32, &info},
        {"no frame information", out.data(), 32, YVTOF_DECODE_GRAY, raw.data(), 32, nullptr},
        {"frame too large", out.data(), 32, YVTOF_DECODE_GRAY, raw.data(), 32, &huge},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(op.frame_decode(&drv, c.out, c.out_bytes, c.kind, c.raw, c.raw_len, c.info), 0);
        EXPECT_EQ(std::count(out.begin(), out.end(), kSentinel), 8);
    }
}

TEST_F(Opt8241, FrameInfoIsFixedSizeWithStreamIdentity) {
    yv_stream_finfo_t sinfo{};
    sinfo.frame_size = 123456;
    sinfo.frame_idx = 0xBEEF;
    sinfo.frame_fmt = 7;
    sinfo.width = 640;  // the stream's size and temperatures are not used
    sinfo.height = 480;
    sinfo.temps[0] = 300;
    yvtof_frame_info_t out;
    // Filled with 0xCC first, so that the zero checks on the reserved fields prove that the call
    // sets them.
    std::memset(&out, 0xCC, sizeof out);
    ASSERT_TRUE(op.frame_get_info(&drv, &out, &sinfo));
    EXPECT_EQ(out.frame_size, 123456u);
    EXPECT_EQ(out.frame_idx, 0xBEEF);
    EXPECT_EQ(out.frame_format, 7);
    EXPECT_EQ(out.width, 320u);
    EXPECT_EQ(out.height, 240u);
    EXPECT_EQ(out.pixel_bytes, 4);
    EXPECT_EQ(out.reserved0, 0);
    EXPECT_EQ(out.reserved1, 0);
    EXPECT_FALSE(op.frame_get_info(&drv, nullptr, &sinfo));
    EXPECT_FALSE(op.frame_get_info(&drv, &out, nullptr));
}

TEST_F(Opt8241, RemainingOperations) {
    yvtof_dev_t dev{};
    EXPECT_TRUE(op.init(&drv, &dev));
    EXPECT_EQ(drv.dev, &dev);
    op.uninit(&drv);
    EXPECT_EQ(op.use_case_get_count(&drv), 0);

    char dist_name[256] = "unchanged", param_name[256] = "unchanged";
    yvtof_use_case_info_t uc{};
    uc.dist_images_name = dist_name;
    uc.param_name = param_name;
    // The use case count is 0, so index 0 is already out of range, and the refused call must leave
    // the caller's name buffers as they were.
    EXPECT_FALSE(op.use_case_get_info(&drv, &uc, 0));
    EXPECT_STREQ(dist_name, "unchanged");
    EXPECT_STREQ(param_name, "unchanged");

    // Calibration is always "present": open never downloads a bundle for this camera.
    EXPECT_EQ(op.calib_save(&drv, nullptr, 0, 2), 0);
    // Both calibration calls hand back their third argument: 5 gives 5 here and -3 gives -3 below,
    // with a null second argument accepted.
    EXPECT_EQ(op.calib_save(&drv, nullptr, 5, 2), 5);
    EXPECT_EQ(op.calib_load(&drv, nullptr, 0, 2), 0);
    EXPECT_EQ(op.calib_load(&drv, nullptr, -3, 2), -3);
    EXPECT_TRUE(op.calib_apply(&drv));

    // These entries are null in the table, so a caller has to test the pointer before calling
    // through it.
    EXPECT_EQ(op.lens_param_get, nullptr);
    EXPECT_EQ(op.reserved, nullptr);
    EXPECT_EQ(op.filter_enable, nullptr);
    EXPECT_EQ(op.filter_disable, nullptr);
}

}  // namespace
