// Throughput of the yvtofsrc element beside the library's own capture of the same camera, in
// one process, through the shipped library and the drop-in virtual libusb: frames per second
// of (a) yvtof_cap_get_frames + the conversion the element makes, (b) yvtofsrc into a
// fakesink, for the depth and the raw stream. The element's extra work per frame is one copy
// into its buffer (raw) or the millimetre conversion into it (depth).
//
// The program re-runs itself with LD_LIBRARY_PATH naming the drop-in and YVTOF_VCAM a camera
// that streams as fast as the host takes frames, unless they are set.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <unistd.h>
#include <yvtof.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 300;
constexpr const char *kCamera = "YV-T0-320,fps=0,distance=1.5,tiltx=0.002";

// The library alone: fetch and convert each frame as the element does.
void BM_LibraryCapture(benchmark::State &state) {
    const bool depth = state.range(0) != 0;
    yvtof_dev_t list[4];
    if (yvtof_dev_list(list, 4) < 1) {
        state.SkipWithError("no camera");
        return;
    }
    yvtof_dev_t *dev = yvtof_dev_open(&list[0]);
    if (!dev || yvtof_cap_set_frame_buffer(dev, nullptr, 40 * 307200) != 1 ||
        yvtof_cap_start(dev) != 1) {
        state.SkipWithError("camera does not start");
        return;
    }
    std::vector<uint8_t> raw(307200), copy(307200);
    std::vector<float> dist(320 * 240);
    std::vector<uint16_t> mm(320 * 240);
    yvtof_frame_info_t info{};
    int64_t frames = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            if (yvtof_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &info) != 1) {
                state.SkipWithError("fetch failed");
                break;
            }
            if (depth) {
                yvtof_frame_get_distance(dev, dist.data(), int(dist.size()), raw.data(),
                                         int(info.frame_size), &info);
                for (size_t k = 0; k < dist.size(); ++k)
                    mm[k] =
                        dist[k] > 0 && dist[k] < 30.0f ? uint16_t(std::lround(dist[k] * 1000)) : 0;
                benchmark::DoNotOptimize(mm.data());
            } else {
                benchmark::DoNotOptimize(raw.data());
            }
        }
        frames += kFrames;
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    yvtof_cap_stop(dev);
    yvtof_dev_close(dev);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

struct Timing {
    int buffers = 0;
    std::chrono::steady_clock::time_point first, last;
};

GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *, gpointer user) {
    auto *t = static_cast<Timing *>(user);
    const auto now = std::chrono::steady_clock::now();
    if (t->buffers++ == 0) t->first = now;
    t->last = now;
    return GST_PAD_PROBE_OK;
}

// The element: from its first buffer to its last (the camera's open is not counted).
void BM_Element(benchmark::State &state) {
    const char *stream = state.range(0) != 0 ? "depth" : "raw";
    int64_t frames = 0;
    for (auto _ : state) {
        const std::string desc = std::string("yvtofsrc stream=") + stream +
                                 " num-buffers=" + std::to_string(kFrames + 1) +
                                 " ! fakesink name=sink sync=false";
        GError *err = nullptr;
        GstElement *pipe = gst_parse_launch(desc.c_str(), &err);
        if (!pipe) {
            state.SkipWithError(err ? err->message : "no pipeline");
            if (err) g_error_free(err);
            return;
        }
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        Timing t;
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &t, nullptr);
        gst_element_set_state(pipe, GST_STATE_PLAYING);
        GstBus *bus = gst_element_get_bus(pipe);
        GstMessage *msg = gst_bus_timed_pop_filtered(
            bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
        if (msg) gst_message_unref(msg);
        gst_object_unref(bus);
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(pad);
        gst_object_unref(sink);
        gst_object_unref(pipe);
        if (!ok || t.buffers < 2) {
            state.SkipWithError("the pipeline failed");
            return;
        }
        // The first buffer starts the clock: kFrames buffers after it.
        frames += t.buffers - 1;
        state.SetIterationTime(std::chrono::duration<double>(t.last - t.first).count());
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LibraryCapture)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("depth")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Element)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("depth")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (!std::getenv("YVTOF_BENCH_GST_CHILD")) {
        setenv("YVTOF_BENCH_GST_CHILD", "1", 1);
        setenv("LD_LIBRARY_PATH", YVTOF_VCAM_DIR, 1);
        setenv("GST_PLUGIN_PATH", YVTOF_GST_DIR, 1);
        setenv("YVTOF_VCAM", kCamera, 0);
        setenv("YVTOF_LOG_FILE", "none", 0);
        setenv("YVTOF_LOG_CONSOLE", "stderr", 0);
        char registry[] = "/tmp/yvtof_bench_gst_XXXXXX";
        const int fd = mkstemp(registry);
        if (fd >= 0) close(fd);
        setenv("GST_REGISTRY", registry, 1);
        execv("/proc/self/exe", argv);
        std::perror("bench_gst: re-running with the drop-in libusb");
        return 1;
    }
    gst_init(&argc, &argv);
    yvtof_init(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    yvtof_uninit();
    if (const char *reg = std::getenv("GST_REGISTRY")) std::remove(reg);
    return 0;
}
