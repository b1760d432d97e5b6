// Stream parser throughput against a plain memcpy of the same bytes in the same pieces.
//
// The stream carries 614400-byte frames (the 320 x 240 raw frame of the epc cameras), either
// one header per frame or in 65536-byte chunks as the virtual camera sends them; it is fed in
// 131072-byte pieces, the size of one bulk transfer, and the frames are taken out as they
// complete so the ready list never fills.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "yv_le.h"
#include "yv_log.h"
#include "yv_stream.h"

namespace {

constexpr uint32_t kFrameSize = 614400;
constexpr size_t kPiece = 131072;
constexpr uint32_t kFrames = 8;

// kFrames frames in chunks of at most chunk payload bytes.
std::vector<uint8_t> make_stream(uint32_t chunk) {
    std::vector<uint8_t> out;
    uint16_t idx = 0;
    for (uint32_t f = 0; f < kFrames; ++f) {
        for (uint32_t off = 0; off < kFrameSize; off += chunk) {
            const uint32_t n = std::min(chunk, kFrameSize - off);
            uint8_t h[YV_STREAM_HDR_SIZE] = {};
            yv_put_le16(h + 0, YV_STREAM_SYNC);
            yv_put_le16(h + 2, idx++);
            yv_put_le32(h + 4, n);
            yv_put_le32(h + 8, kFrameSize);
            yv_put_le16(h + 12, static_cast<uint16_t>(f));
            yv_put_le16(h + 16, 320);
            yv_put_le16(h + 18, 240);
            h[32] = off == 0 ? YV_STREAM_FLAG_FRAME_START : 0;
            yv_put_le16(h + 34, yv_stream_cksum(h, 34));
            out.insert(out.end(), h, h + sizeof h);
            for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>((off + i) % 251));
        }
    }
    return out;
}

void BM_stream_feed(benchmark::State &state, uint32_t chunk) {
    yv_log_disable();  // the wrap of the looped stream is reported as a frame jump
    const std::vector<uint8_t> bytes = make_stream(chunk);
    const yv_stream_cfg_t cfg{10};
    yv_stream_t *s = yv_stream_create(&cfg);
    int64_t frames = 0;
    for (auto _ : state) {
        for (size_t off = 0; off < bytes.size(); off += kPiece) {
            const size_t n = std::min(kPiece, bytes.size() - off);
            yv_stream_feed_input(s, bytes.data() + off, static_cast<int32_t>(n));
            frames += yv_stream_fetch_frames(s, nullptr, 0, 10, nullptr, 0);
        }
    }
    yv_stream_state_t st{};
    yv_stream_get_state(s, &st);
    yv_stream_destroy(s);
    if (st.frames_discarded != 0 || frames != static_cast<int64_t>(state.iterations()) * kFrames)
        state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
    state.counters["frames"] = static_cast<double>(frames);
}

// The same total bytes in the same pieces, each copied once into frame-sized destinations:
// one destination (stays in cache), or two used in turn, as the parser must, since the frame
// just completed is still held when the next one starts in the same piece.
void memcpy_into_frames(benchmark::State &state, uint32_t chunk, size_t destinations) {
    const std::vector<uint8_t> bytes = make_stream(chunk);
    std::vector<std::vector<uint8_t>> frames(destinations, std::vector<uint8_t>(kFrameSize));
    for (auto _ : state) {
        size_t pos = 0, which = 0;
        for (size_t off = 0; off < bytes.size(); off += kPiece) {
            size_t n = std::min(kPiece, bytes.size() - off);
            const uint8_t *src = bytes.data() + off;
            while (n > 0) {
                const size_t k = std::min<size_t>(n, kFrameSize - pos);
                std::memcpy(frames[which].data() + pos, src, k);
                benchmark::ClobberMemory();
                src += k;
                n -= k;
                pos += k;
                if (pos == kFrameSize) {
                    pos = 0;
                    which = (which + 1) % destinations;
                }
            }
        }
        benchmark::DoNotOptimize(frames[which].data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
}

void BM_memcpy_reference(benchmark::State &state, uint32_t chunk) {
    memcpy_into_frames(state, chunk, 1);
}
void BM_memcpy_reference_two_frames(benchmark::State &state, uint32_t chunk) {
    memcpy_into_frames(state, chunk, 2);
}

}  // namespace

BENCHMARK_CAPTURE(BM_memcpy_reference, header_per_frame, kFrameSize);
BENCHMARK_CAPTURE(BM_memcpy_reference_two_frames, header_per_frame, kFrameSize);
BENCHMARK_CAPTURE(BM_stream_feed, header_per_frame, kFrameSize);
BENCHMARK_CAPTURE(BM_memcpy_reference, chunks_of_65536, 65536u);
BENCHMARK_CAPTURE(BM_memcpy_reference_two_frames, chunks_of_65536, 65536u);
BENCHMARK_CAPTURE(BM_stream_feed, chunks_of_65536, 65536u);

BENCHMARK_MAIN();
