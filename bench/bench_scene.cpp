// Rendering of scene cameras. Per frame of a 320 x 240 room with noise, depth edges and a
// moving object (rays cast anew every frame), beside the frame period of 60 frames a second:
// the OPT8241's amplitude and phase codes, and the epc660's correlation samples in read-out
// order. Then 16 cameras with noisy rooms at 60 frames a second on one virtual bus, read by
// libusb on the benchmark thread: the frame rate each holds, beside the 60 they are set to.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vcam_epc.h"
#include "vcam_model.h"
#include "vcam_render.h"
#include "vcam_world.h"
#include "yvtof_vcam.h"

namespace {

// Times virtual camera rendering in two ways. Three benchmarks call the renderer directly with no
// USB, passing a frame number that rises with each iteration, and put the time per frame beside
// the frame period. The fourth plugs in 16 virtual cameras, opens them through libusb and turns
// the bytes received in about two seconds into a frame rate. It depends on order: cameras are
// plugged in before the device list is read, and unplugged after the libusb context is gone.
constexpr double kFrameRate = 60.0;
// The sphere is the one object with an end point and a period. Without them the room would be
// static, and the cost of casting rays anew would drop out of the measurement.
constexpr const char *kMovingRoom = R"(camera pos=0,0,0 look=0,0.45,2.4
plane point=0,0.8,0 normal=0,-1,0 reflect=0.6
rect centre=0,-0.15,2.4 size=4.4,1.9 reflect=0.75
box centre=-0.45,0.575,1.85 size=0.45,0.45,0.45 rot=0,30,0 reflect=0.55
sphere centre=0.45,0.55,1.5 radius=0.25 reflect=0.35 to=-0.3,0.55,1.2 period=4
)";

// The lens comes from the camera's configuration, so one room text serves both camera families.
// Returns null when the text does not parse, which callers must check before rendering.
std::shared_ptr<vcam::WorldFrames> moving_room(const yvtof_vcam_config_t &cfg) {
    auto scene = std::make_shared<vcam::SceneDesc>();
    std::string why;
    if (!vcam::scene_parse(kMovingRoom, scene.get(), &why)) return nullptr;
    return std::make_shared<vcam::WorldFrames>(scene, vcam::config_lens(cfg), 1, 1.0);
}

void report_period(benchmark::State &state) {
    // 1000 / 60 = 16.67 ms, in the same unit as the reported time, so the two compare directly.
    state.counters["frame_period_ms"] = 1000.0 / kFrameRate;
}

void BM_RenderOptMovingNoisyRoom(benchmark::State &state) {
    yvtof_vcam_config_t cfg;
    vcam::config_parse(&cfg, "YV-T0-320");
    auto world = moving_room(cfg);
    if (!world) return state.SkipWithError("scene");
    std::vector<uint16_t> words;
    uint64_t frame = 0;
    for (auto _ : state) {
        world->render_opt(frame++, kFrameRate, vcam::kOptIntgTime, words);
        benchmark::DoNotOptimize(words.data());
    }
    report_period(state);
}
BENCHMARK(BM_RenderOptMovingNoisyRoom)->Unit(benchmark::kMillisecond);

void BM_RenderEpcMovingNoisyRoom(benchmark::State &state) {
    yvtof_vcam_config_t cfg;
    vcam::config_parse(&cfg, "YV-E1-660");
    auto world = moving_room(cfg);
    if (!world) return state.SkipWithError("scene");
    const vcam::EpcImager imager(cfg);
    vcam::EpcState s;
    // The camera's start-up registers: 12 MHz, the calibrated window.
    s.regs[0x82] = 0x17;
    s.regs[0x85] = 0x01;
    const uint8_t roi[6] = {0x00, 0x04, 0x01, 0x43, 0x06, 0x7D};
    for (int i = 0; i < 6; ++i) s.regs[vcam::kEpcRegRoi + i] = roi[i];
    std::vector<uint16_t> words;
    uint64_t frame = 0;
    for (auto _ : state) {
        // The imager borrows the world through a plain pointer, so the shared pointer above must
        // stay alive throughout the loop.
        imager.render(vcam::Scene{}, s, words, world.get(), frame++, kFrameRate);
        benchmark::DoNotOptimize(words.data());
    }
    report_period(state);
}
BENCHMARK(BM_RenderEpcMovingNoisyRoom)->Unit(benchmark::kMillisecond);

// The noise of a static room on the rays traced once: what a noisy camera costs per frame.
void BM_RenderOptStaticNoisyRoom(benchmark::State &state) {
    yvtof_vcam_config_t cfg;
    vcam::config_parse(&cfg, "YV-T0-320");
    auto scene = std::make_shared<vcam::SceneDesc>();
    std::string why;
    vcam::scene_load("room", vcam::SceneParams{}, scene.get(), &why);
    vcam::WorldFrames world(scene, vcam::config_lens(cfg), 1, 1.0);
    std::vector<uint16_t> words;
    uint64_t frame = 0;
    for (auto _ : state) {
        world.render_opt(frame++, kFrameRate, vcam::kOptIntgTime, words);
        benchmark::DoNotOptimize(words.data());
    }
    report_period(state);
}
BENCHMARK(BM_RenderOptStaticNoisyRoom)->Unit(benchmark::kMillisecond);

// 16 cameras streaming noisy rooms at 60 fps, every one read through a ring of 8 bulk
// transfers for two seconds.
struct Reader {
    size_t bytes = 0;
    // Set before the transfers are cancelled, because a cancelled transfer also ends in the
    // callback and would otherwise be submitted again.
    bool stop = false;
    static void LIBUSB_CALL done(libusb_transfer *t) {
        auto *r = static_cast<Reader *>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED) r->bytes += size_t(t->actual_length);
        if (!r->stop) libusb_submit_transfer(t);
    }
};

void BM_SixteenNoisyCameras(benchmark::State &state) {
    // Each ring holds 8 x 131072 bytes = 1 MiB, about 3.4 frames or 57 ms of stream at 60 fps.
    constexpr int kCameras = 16, kRing = 8, kXfer = 131072;
    constexpr double kSeconds = 2.0;
    std::vector<yvtof_vcam_t *> cams;
    for (int i = 0; i < kCameras; ++i) {
        yvtof_vcam_config_t cfg;
        const std::string desc = "YV-T0-320,bus=3,fps=60,scene=room,seed=" + std::to_string(i) +
                                 ",port=" + std::to_string(i + 1);
        yvtof_vcam_config_parse(&cfg, desc.c_str());
        cams.push_back(yvtof_vcam_plug(&cfg));
    }
    libusb_context *ctx = nullptr;
    libusb_init(&ctx);
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    std::vector<libusb_device_handle *> handles;
    // A negative count, which libusb returns on error, skips the loop and ends at the handle check
    // below.
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        libusb_device_handle *h = nullptr;
        if (d.idVendor == YVTOF_USB_VID && libusb_open(list[i], &h) == 0) {
            if (libusb_claim_interface(h, 0) == 0)
                handles.push_back(h);
            else
                libusb_close(h);
        }
    }
    libusb_free_device_list(list, 1);
    if (handles.size() != size_t(kCameras)) return state.SkipWithError("cameras missing");
    // Transfers keep raw pointers into both vectors, so neither may be resized while transfers are
    // in use.
    std::vector<Reader> readers(kCameras);
    std::vector<std::vector<uint8_t>> bufs(kCameras * kRing, std::vector<uint8_t>(kXfer));
    std::vector<libusb_transfer *> xfers;
    double fps = 0;
    for (auto _ : state) {
        for (int c = 0; c < kCameras; ++c) {
            uint32_t zero = 0;
            libusb_control_transfer(handles[c], 0x22, 0xC2, 4, 0,
                                    reinterpret_cast<unsigned char *>(&zero), 4, 1000);
            readers[c] = Reader{};
            for (int k = 0; k < kRing; ++k) {
                libusb_transfer *t = libusb_alloc_transfer(0);
                libusb_fill_bulk_transfer(t, handles[c], 0x81, bufs[c * kRing + k].data(), kXfer,
                                          Reader::done, &readers[c], 2000);
                libusb_submit_transfer(t);
                xfers.push_back(t);
            }
        }
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(kSeconds)) {
            // The 100 ms limit lets the loop recheck the clock when no data comes. The last wait
            // can overrun the two seconds, so the rate uses the measured time.
            timeval tv{0, 100000};
            libusb_handle_events_timeout(ctx, &tv);
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t bytes = 0;
        for (Reader &r : readers) {
            r.stop = true;
            bytes += r.bytes;
        }
        for (libusb_transfer *t : xfers) libusb_cancel_transfer(t);
        // Cancelling is asynchronous: the final callbacks arrive during event handling, here up to
        // 20 waits of 10 ms, ahead of the frees below. Bytes were summed earlier, so late
        // completions do not count.
        for (int i = 0; i < 20; ++i) {
            timeval tv{0, 10000};
            libusb_handle_events_timeout(ctx, &tv);
        }
        // Frames of 320 x 240 x 4 bytes plus a 36-byte header per 64 KiB chunk.
        const double frame_bytes = 320.0 * 240 * 4 * (1 + 36.0 / 65536);
        // An average over the cameras, so one slow camera only lowers it slightly. For example,
        // 590148000 bytes in 2 s from 16 cameras give 60.
        fps = bytes / frame_bytes / kCameras / secs;
        for (libusb_transfer *t : xfers) libusb_free_transfer(t);
        xfers.clear();
        for (libusb_device_handle *h : handles) {
            uint8_t stop = 0xC2;
            libusb_control_transfer(h, 0x22, 0xC2, 5, 0, &stop, 1, 1000);
        }
    }
    state.counters["fps_per_camera"] = fps;
    state.counters["fps_set"] = 60;
    for (libusb_device_handle *h : handles) {
        libusb_release_interface(h, 0);
        libusb_close(h);
    }
    libusb_exit(ctx);
    for (yvtof_vcam_t *c : cams) yvtof_vcam_unplug(c);
}
// One iteration already lasts about two seconds by design, so the result to read is the frame rate
// counter, not the time.
BENCHMARK(BM_SixteenNoisyCameras)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
