#include "yvtof_driver_opt8xxx.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr uint8_t kPixelBytes = 4;
constexpr uint32_t kCodeMask = 0x0FFF;
constexpr float kCodeScale = 1.0f / 4096.0f;
constexpr float kDistanceFullScale = 3.122838f;
// Exact: the full scale divided by a power of two, so one rounding as in code x 2^-12 x scale.
constexpr float kDistanceScale = kDistanceFullScale * kCodeScale;

int ti_init(yvtof_driver_t *drv, yvtof_dev_t *dev) {
    if (!drv) return 0;
    drv->dev = dev;
    return 1;
}

void ti_uninit(yvtof_driver_t *) {}

int ti_frame_get_info(yvtof_driver_t *, yvtof_frame_info_t *info, const yv_stream_finfo_t *sinfo) {
    if (!info || !sinfo) return 0;
    *info = yvtof_frame_info_t{};
    info->frame_size = sinfo->frame_size;
    info->frame_format = sinfo->frame_fmt;
    info->frame_idx = sinfo->frame_idx;
    info->width = kWidth;
    info->height = kHeight;
    info->pixel_bytes = kPixelBytes;
    return 1;
}

// Pixel word: amplitude in bits 0..11 of the first little-endian 16-bit word, phase in bits
// 0..11 of the second.
inline uint32_t _pixel_word(const uint8_t *p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big)
        w = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
    return w;
}

using u32x4 = uint32_t __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using f32x4 = float __attribute__((vector_size(16)));

template <int Shift>
void _decode_codes(float *out, const uint8_t *raw, size_t count, float scale) {
    size_t p = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four pixels per step; a 12-bit code converts to float exactly, so this gives the
        // same values as the scalar loop below.
        for (; p + 4 <= count; p += 4) {
            u32x4 words;
            std::memcpy(&words, raw + p * kPixelBytes, sizeof words);
            const i32x4 codes = reinterpret_cast<i32x4>((words >> Shift) & kCodeMask);
            const f32x4 values = __builtin_convertvector(codes, f32x4) * scale;
            std::memcpy(out + p, &values, sizeof values);
        }
    }
    for (; p < count; ++p)
        out[p] =
            static_cast<float>((_pixel_word(raw + p * kPixelBytes) >> Shift) & kCodeMask) * scale;
}

int ti_frame_decode(yvtof_driver_t *, float *out, int out_bytes, int kind, const void *raw,
                    int raw_len, const yvtof_frame_info_t *info) {
    if (!raw || !info || raw_len < 0 || out_bytes < 0) return -1;
    if (!out && out_bytes > 0) return -1;
    if (kind != YVTOF_DECODE_DISTANCE && kind != YVTOF_DECODE_GRAY) return -1;
    const uint64_t full = static_cast<uint64_t>(info->width) * info->height * 4u;
    if (full > INT_MAX) return -1;

    // Only whole pixels inside the raw data (as much of it as the frame information says is
    // frame, when it says), and no more than the output holds.
    const size_t capacity = static_cast<size_t>(out_bytes) / sizeof(float);
    size_t frame_bytes = static_cast<size_t>(raw_len);
    if (info->frame_size > 0 && info->frame_size < frame_bytes) frame_bytes = info->frame_size;
    const size_t pixels = frame_bytes / kPixelBytes;
    const size_t count = pixels < capacity ? pixels : capacity;
    const auto *bytes = static_cast<const uint8_t *>(raw);
    if (kind == YVTOF_DECODE_GRAY)
        _decode_codes<0>(out, bytes, count, kCodeScale);
    else
        _decode_codes<16>(out, bytes, count, kDistanceScale);
    // The bytes written, not those of a full frame: the caller reports values it really got.
    return static_cast<int>(count * sizeof(float));
}

int ti_use_case_get_count(yvtof_driver_t *) {
    return 0;
}

int ti_use_case_get_info(yvtof_driver_t *, yvtof_use_case_info_t *, int) {
    return 0;
}

// No calibration files: b (0 at open) tells the caller the calibration is present.
int ti_calib_load(yvtof_driver_t *, void *, int b, int) {
    return b;
}
int ti_calib_save(yvtof_driver_t *, void *, int b, int) {
    return b;
}

int ti_calib_apply(yvtof_driver_t *) {
    return 1;
}

uint32_t ti_raw_frame_size(yvtof_driver_t *) {
    return kWidth * kHeight * kPixelBytes;
}

}  // namespace

const yvtof_driver_op_t g_yvtof_driver_op_ti = {
    ti_init,
    ti_uninit,
    ti_frame_get_info,
    ti_frame_decode,
    nullptr,  // lens_param_get
    ti_use_case_get_count,
    ti_use_case_get_info,
    nullptr,  // reserved
    ti_calib_load,
    ti_calib_save,
    ti_calib_apply,
    nullptr,  // filter_enable
    nullptr,  // filter_disable
    ti_raw_frame_size,
};
