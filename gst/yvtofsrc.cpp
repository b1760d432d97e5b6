// yvtofsrc: a live GStreamer source element that streams one camera through the public C API:
// distance in millimetres or gray as GRAY16_LE, or the camera's raw frames. Buffers carry the
// frame's arrival on the monotonic clock as their PTS (mapped onto the pipeline clock), so
// that downstream elements and other machines see when a frame was taken, not when it was
// fetched.
//
// Threads: GStreamer's streaming thread runs create(); unlock() comes from another thread
// and only sets a flag that the fetch loop looks at between its short waits.
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <yvtof.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// These numbers are also the values of the "stream" property's enum type, so a new stream needs an
// entry here, one in the registered value table, a caps structure in the pad template and a branch
// in set_caps and create.
enum Stream { kStreamDepth = 0, kStreamGray = 1, kStreamRaw = 2 };

// GObject reserves property id 0, so PROP_0 only takes up that number and the installed properties
// start at 1.
enum Prop {
    PROP_0,
    PROP_SERIAL,
    PROP_BUS,
    PROP_PORT,
    PROP_STREAM,
    PROP_UNDISTORT,
    PROP_MIN_AMPLITUDE,
    PROP_SATURATION_RATIO,
    PROP_GRAY_SCALE,
    PROP_TIMEOUT
};

// A flush is seen within this many milliseconds of waiting for a frame.
constexpr uint32_t kStepMs = 50;
// Frames up to 6 MB (the largest the library delivers whole to a callback).
constexpr uint32_t kRawCapacity = 6220800;
// Distances at or beyond this are markers (amplitude too low, saturation, ADC overflow) or
// the undistortion's fill: no measurement, 0 in the depth image.
constexpr float kFirstMarkerMetres = 30.0f;

}  // namespace

// Declared early because start() calls it, while its body stands near the end of the file.
static void init_library_once();

// GObject hands out instance memory zeroed and runs no C++ constructors on it. The vectors and the
// atomic are therefore held by pointer, created in init and deleted in finalize. The parent must
// stay the first member, since the casts between GstBaseSrc, GObject and this type rely on a
// shared address.
struct GstYvtofSrc {
    GstPushSrc parent;
    // Properties (set while stopped).
    gchar *serial;
    gint bus;
    gint port;
    gint stream;
    // The three filter settings from here on reach the camera once, in apply_filters during
    // start(). The gray scale and the time-out are read again for each frame.
    gboolean undistort;
    gint min_amplitude;
    gint saturation_ratio;
    gfloat gray_scale;
    guint timeout_ms;
    // Streaming state.
    yvtof_dev_t rec;
    // Null while no camera is open. After a successful start it is the record that yvtof_dev_open
    // returned for rec, so rec has to live, unmoved, as long as this pointer is in use.
    yvtof_dev_t *dev;
    // Fetch buffer allocated once at kRawCapacity and overwritten by each fetch, so create()
    // copies or decodes its contents before the next one.
    std::vector<uint8_t> *raw;
    // Decoded floats, one per pixel. It grows to the largest image seen and is not shrunk again.
    std::vector<float> *values;
    // False from each start until the first frame has set caps. Afterwards caps_info holds the
    // frame description that those caps were built from, and create() compares each new frame with
    // it.
    gboolean caps_set;
    yvtof_frame_info_t caps_info;
    // Set by unlock(), cleared by unlock_stop() and start(). It is atomic because the streaming
    // thread reads it while another thread writes it.
    std::atomic<bool> *flushing;
    GstClockTime last_pts;
};

struct GstYvtofSrcClass {
    GstPushSrcClass parent_class;
};

// Also generates gst_yvtof_src_get_type() and the gst_yvtof_src_parent_class pointer that finalize
// uses to chain up.
G_DEFINE_TYPE(GstYvtofSrc, gst_yvtof_src, GST_TYPE_PUSH_SRC)

GST_DEBUG_CATEGORY_STATIC(yvtof_src_debug);
#define GST_CAT_DEFAULT yvtof_src_debug

#define GST_TYPE_YVTOF_SRC_STREAM (gst_yvtof_src_stream_get_type())
static GType gst_yvtof_src_stream_get_type() {
    static GType type = 0;
    // GLib keeps a pointer to this table instead of copying it, so it must be static. The all-zero
    // last entry ends it.
    static const GEnumValue values[] = {
        {kStreamDepth, "Distance in millimetres (GRAY16_LE, 0 = no measurement)", "depth"},
        {kStreamGray, "Gray (amplitude) image (GRAY16_LE, value x gray-scale)", "gray"},
        {kStreamRaw, "The camera's raw frames (application/x-yvtof-raw)", "raw"},
        {0, nullptr, nullptr}};
    // A type name can be registered once per process, so the id is kept and later calls return it.
    if (!type) type = g_enum_register_static("GstYvtofSrcStream", values);
    return type;
}

// Caps set later must fit one of these two structures. A framerate of 0/1 is GStreamer's notation
// for a variable rate, which suits frames that are stamped with their own arrival times.
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) GRAY16_LE, width = (int) [ 1, 4096 ], "
                    "height = (int) [ 1, 4096 ], framerate = (fraction) 0/1; "
                    "application/x-yvtof-raw, width = (int) [ 1, 4096 ], height = (int) [ 1, "
                    "4096 ], frame-size = (int) [ 1, MAX ], frame-format = (int) [ 0, 1023 ], "
                    "product = (string) ANY"));

// Turns the serial bytes into lower-case hex, the form that pick_camera compares with the "serial"
// property. Trailing zero bytes count as padding: 01 a0 followed by zeros gives "01a0", and a
// serial of nothing but zeros gives an empty string.
static std::string serial_hex(const yvtof_dev_t &d) {
    size_t n = sizeof d.serial;
    while (n > 0 && d.serial[n - 1] == 0) --n;
    std::string out;
    // Two hex digits and the terminating NUL that snprintf writes.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", d.serial[i]);
        out += two;
    }
    return out;
}

static std::string product_of(const yvtof_dev_t &d) {
    // The product field has no terminating NUL when the text fills all 32 bytes, so strnlen limits
    // the read to the field.
    return std::string(d.product, strnlen(d.product, sizeof d.product));
}

static void gst_yvtof_src_set_property(GObject *object, guint id, const GValue *value,
                                       GParamSpec *pspec) {
    GstYvtofSrc *src = reinterpret_cast<GstYvtofSrc *>(object);
    // The same lock is held in get_property, so the old serial string cannot be freed while
    // another thread is copying it out.
    GST_OBJECT_LOCK(src);
    switch (id) {
        case PROP_SERIAL:
            g_free(src->serial);
            // g_value_dup_string returns a copy that this element owns, or null for a null value.
            // It is freed by the next set or by finalize.
            src->serial = g_value_dup_string(value);
            break;
        case PROP_BUS:
            src->bus = g_value_get_int(value);
            break;
        case PROP_PORT:
            src->port = g_value_get_int(value);
            break;
        case PROP_STREAM:
            src->stream = g_value_get_enum(value);
            break;
        case PROP_UNDISTORT:
            src->undistort = g_value_get_boolean(value);
            break;
        case PROP_MIN_AMPLITUDE:
            src->min_amplitude = g_value_get_int(value);
            break;
        case PROP_SATURATION_RATIO:
            src->saturation_ratio = g_value_get_int(value);
            break;
        case PROP_GRAY_SCALE:
            src->gray_scale = g_value_get_float(value);
            break;
        case PROP_TIMEOUT:
            src->timeout_ms = g_value_get_uint(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            break;
    }
    GST_OBJECT_UNLOCK(src);
}

static void gst_yvtof_src_get_property(GObject *object, guint id, GValue *value,
                                       GParamSpec *pspec) {
    GstYvtofSrc *src = reinterpret_cast<GstYvtofSrc *>(object);
    GST_OBJECT_LOCK(src);
    switch (id) {
        case PROP_SERIAL:
            g_value_set_string(value, src->serial);
            break;
        case PROP_BUS:
            g_value_set_int(value, src->bus);
            break;
        case PROP_PORT:
            g_value_set_int(value, src->port);
            break;
        case PROP_STREAM:
            g_value_set_enum(value, src->stream);
            break;
        case PROP_UNDISTORT:
            g_value_set_boolean(value, src->undistort);
            break;
        case PROP_MIN_AMPLITUDE:
            g_value_set_int(value, src->min_amplitude);
            break;
        case PROP_SATURATION_RATIO:
            g_value_set_int(value, src->saturation_ratio);
            break;
        case PROP_GRAY_SCALE:
            g_value_set_float(value, src->gray_scale);
            break;
        case PROP_TIMEOUT:
            g_value_set_uint(value, src->timeout_ms);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            break;
    }
    GST_OBJECT_UNLOCK(src);
}

static void gst_yvtof_src_finalize(GObject *object) {
    GstYvtofSrc *src = reinterpret_cast<GstYvtofSrc *>(object);
    g_free(src->serial);
    delete src->raw;
    delete src->values;
    delete src->flushing;
    // Chaining up comes last, because the parent's finalize ends the life of the object whose
    // fields are freed above.
    G_OBJECT_CLASS(gst_yvtof_src_parent_class)->finalize(object);
}

// Picks the camera that the properties name; false with an element error when there is none.
static bool pick_camera(GstYvtofSrc *src, yvtof_dev_t *out) {
    // At most 16 cameras are listed, so one beyond that number cannot be chosen here.
    std::vector<yvtof_dev_t> devs(16);
    const int n = yvtof_dev_list(devs.data(), int(devs.size()));
    for (int i = 0; i < n; ++i) {
        const yvtof_dev_t &d = devs[size_t(i)];
        // Each property that is set narrows the choice and an unset one matches any camera: a null
        // or empty serial, or -1 for bus or port. The first camera that passes all three tests
        // wins. The serial comparison is exact, so upper-case hex digits do not match.
        if (src->serial && *src->serial && serial_hex(d) != src->serial) continue;
        if (src->bus >= 0 && d.usb_bus_num != src->bus) continue;
        if (src->port >= 0 && d.usb_port_num != src->port) continue;
        *out = d;
        return true;
    }
    // A negative count from the listing is reported as 0 cameras and ends here too, since the loop
    // above then does not run.
    GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND,
                      ("No camera found (serial \"%s\", bus %d, port %d; %d cameras listed)",
                       src->serial ? src->serial : "", src->bus, src->port, n < 0 ? 0 : n),
                      (nullptr));
    return false;
}

// Runs between open and capture start, so the settings are in force before the first frame is
// captured. A refused setting stops the start instead of streaming images that differ from what
// the properties ask for.
static bool apply_filters(GstYvtofSrc *src) {
    // The call returns 1 when accepted, 0 when refused and -1 without a device or driver, so
    // comparing with 1 catches both kinds of failure.
    if (src->undistort && yvtof_filter_enable(src->dev, YVTOF_FILTER_UNDISTORT, nullptr, 0) != 1) {
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                          ("The camera %s has no lens undistortion (undistort=true)",
                           product_of(*src->dev).c_str()),
                          (nullptr));
        return false;
    }
    struct {
        gint value;
        int id;
        const char *name;
    } const filters[] = {
        {src->min_amplitude, YVTOF_FILTER_MIN_AMPLITUDE, "min-amplitude"},
        {src->saturation_ratio, YVTOF_FILTER_SATURATION_RATIO, "saturation-ratio"}};
    for (const auto &f : filters) {
        // -1 sends nothing and leaves the camera's own default in force. 0 is a real setting and
        // is sent.
        if (f.value < 0) continue;
        // The library takes a non-const pointer, while the table is const, so the value is passed
        // through a local copy.
        int arg = f.value;
        if (yvtof_filter_enable(src->dev, f.id, &arg, sizeof arg) != 1) {
            GST_ELEMENT_ERROR(
                src, RESOURCE, SETTINGS,
                ("The camera %s refused %s=%d", product_of(*src->dev).c_str(), f.name, f.value),
                (nullptr));
            return false;
        }
    }
    return true;
}

// Brings the element from stopped to capturing: library set-up, camera choice, open, filters,
// capture start. Each failure posts an element error and returns FALSE with dev null, so a
// following stop() finds nothing to close.
static gboolean gst_yvtof_src_start(GstBaseSrc *base) {
    GstYvtofSrc *src = reinterpret_cast<GstYvtofSrc *>(base);
    init_library_once();
    // State left by an earlier run is cleared: a flushing flag still set would make the first
    // create() return at once, and old caps would keep a new camera's caps from being set.
    src->flushing->store(false);
    src->caps_set = FALSE;
    src->last_pts = GST_CLOCK_TIME_NONE;
    if (!pick_camera(src, &src->rec)) return FALSE;
    // Makes open take exactly the camera at the chosen bus and port. Without it the library may
    // open the first camera that responds, which need not be the one the properties picked.
    src->rec.usb_loc_valid = 1;
    src->dev = yvtof_dev_open(&src->rec);
    if (!src->dev) {
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                          ("Cannot open the camera at bus %u port %u (is another program using "
                           "it, or are the udev rules missing?)",
                           unsigned(src->rec.usb_bus_num), unsigned(src->rec.usb_port_num)),
                          (nullptr));
        return FALSE;
    }
    if (!apply_filters(src) || yvtof_cap_start(src->dev) != 1) {
        if (src->dev)
            GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("The camera did not start capturing"),
                              (nullptr));
        yvtof_dev_close(src->dev);
        src->dev = nullptr;
        return FALSE;
    }
    GST_INFO_OBJECT(src, "streaming %s (serial %s)", product_of(*src->dev).c_str(),
                    serial_hex(*src->dev).c_str());
    return TRUE;
}

static gboolean gst_yvtof_src_stop(GstBaseSrc *base) {
    GstYvtofSrc *src = reinterpret_cast<GstYvtofSrc *>(base);
    // dev is null when no camera was opened, and clearing it below makes a second stop() do
    // nothing.
    if (src->dev) {
        yvtof_cap_stop(src->dev);
        yvtof_dev_close(src->dev);
        src->dev = nullptr;
    }
    return TRUE;
}

static gboolean gst_yvtof_src_unlock(GstBaseSrc *base) {
    // fetch_frame sees the flag at its next check, at most one wait step later, and create() then
    // returns GST_FLOW_FLUSHING.
    reinterpret_cast<GstYvtofSrc *>(base)->flushing->store(true);
    return TRUE;
}

static gboolean gst_yvtof_src_unlock_stop(GstBaseSrc *base) {
    // Without this reset every later create() would return as flushing without fetching a frame.
    reinterpret_cast<GstYvtofSrc *>(base)->flushing->store(false);
    return TRUE;
}

// Caps are known only from the first frame (its size and geometry), so negotiation happens
// in create().
static gboolean gst_yvtof_src_negotiate(GstBaseSrc *) {
    // The base class's default would fixate the size ranges of the pad template before any frame
    // has told the real width and height.
    return TRUE;
}

// Builds caps from one frame's description and pushes them downstream, which has to happen before
// the first buffer of that size. caps_info is updated only after downstream accepts, so it
// describes the caps in force.
static bool set_caps(GstYvtofSrc *src, const yvtof_frame_info_t &info) {
    GstCaps *caps = nullptr;
    if (src->stream == kStreamRaw) {
        caps = gst_caps_new_simple("application/x-yvtof-raw", "width", G_TYPE_INT, int(info.width),
                                   "height", G_TYPE_INT, int(info.height), "frame-size", G_TYPE_INT,
                                   int(info.frame_size), "frame-format", G_TYPE_INT,
                                   int(info.frame_format), "product", G_TYPE_STRING,
                                   product_of(*src->dev).c_str(), nullptr);
    } else {
        caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "GRAY16_LE", "width",
                                   G_TYPE_INT, int(info.width), "height", G_TYPE_INT,
                                   int(info.height), "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
    }
    const gboolean ok = gst_base_src_set_caps(GST_BASE_SRC(src), caps);
    // gst_base_src_set_caps does not take over the caller's reference, so it is dropped here
    // whether or not the call succeeded.
    gst_caps_unref(caps);
    if (!ok) {
        GST_ELEMENT_ERROR(src, CORE, NEGOTIATION,
                          ("Downstream refused the %s stream of %ux%u",
                           src->stream == kStreamRaw ? "raw" : "GRAY16_LE", unsigned(info.width),
                           unsigned(info.height)),
                          (nullptr));
        return false;
    }
    src->caps_info = info;
    src->caps_set = TRUE;
    return true;
}

// Waits for one frame in short steps, watching the flushing flag between them. Returns 1
// with a frame, 0 when flushing or timed out (*timed_out), or the library's negative error.
static int fetch_frame(GstYvtofSrc *src, yvtof_frame_info_t *info, yvtof_frame_meta_t *meta,
                       bool *timed_out) {
    *timed_out = false;
    // The limit is in microseconds: a time-out of 5000 ms lies 5,000,000 ahead. It is worked out
    // anew on each call, so it measures the wait for one frame and not the age of the stream.
    const gint64 limit = g_get_monotonic_time() + gint64(src->timeout_ms) * 1000;
    while (!src->flushing->load()) {
        const int n = yvtof_cap_get_frames_timed(src->dev, 1, src->raw->data(),
                                                 uint32_t(src->raw->size()), info, kStepMs);
        // A library error goes back to create() as it is, which turns the code into text for the
        // element error.
        if (n < 0) return n;
        if (n == 1) {
            meta->size = sizeof *meta;
            // Without metadata the record is zeroed. Its arrival time of 0 then makes frame_pts
            // give no time stamp, and its loss count of 0 leaves the buffer without a
            // discontinuity flag.
            if (yvtof_cap_get_meta(src->dev, meta, 1) != 1) std::memset(meta, 0, sizeof *meta);
            return 1;
        }
        // Checked after a wait step has ended without a frame, so the failure can come up to about
        // 50 ms after the limit. A time-out of 0 skips the check, and the loop then ends with a
        // frame, an error or a flush.
        if (src->timeout_ms > 0 && g_get_monotonic_time() >= limit) {
            *timed_out = true;
            return 0;
        }
    }
    return 0;
}

// A frame that arrived before the pipeline ran has no running time.
constexpr GstClockTime kBeforeRunning = GST_CLOCK_TIME_NONE - 1;

// The frame's arrival (monotonic clock) as running time of the pipeline's clock.
static GstClockTime frame_pts(GstYvtofSrc *src, const yvtof_frame_meta_t &meta) {
    GstClock *clock = gst_element_get_clock(GST_ELEMENT(src));
    // The element has no clock until the pipeline gives it one, and a zeroed record has no arrival
    // time. Either way the frame is kept and goes out without a time stamp, unlike one that yields
    // kBeforeRunning.
    if (!clock || meta.first_byte_mono_ns <= 0) {
        if (clock) gst_object_unref(clock);
        return GST_CLOCK_TIME_NONE;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The two clocks may have unrelated origins, so they are read one right after the other and
    // treated as the same instant. Work put between the two reads would shift the time stamp by
    // its duration.
    const gint64 mono_now = gint64(now.tv_sec) * GST_SECOND + now.tv_nsec;
    const GstClockTime clock_now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(src));
    // Subtracts the frame's age from the pipeline clock. With the clock at 100 s, monotonic time
    // 50 s and arrival at 49.98 s, the age is 0.02 s and the frame arrived at 99.98 s; a base time
    // of 99 s gives a PTS of 0.98 s.
    const gint64 at = gint64(clock_now) - (mono_now - meta.first_byte_mono_ns);
    // Compared as signed values before the subtraction below, which would wrap to a huge unsigned
    // time for a frame older than the base time.
    if (at < gint64(base)) return kBeforeRunning;
    return GstClockTime(at) - base;
}

static void to_millimetres(const float *in, uint16_t *out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const float m = in[i];
        // 1.5 m becomes 1500. The largest result is 30000, which fits 16 bits. NaN fails both
        // comparisons and becomes 0, as do negative distances and the markers. A distance under
        // half a millimetre also rounds to 0.
        out[i] = (m > 0.0f && m < kFirstMarkerMetres) ? uint16_t(std::lround(m * 1000.0f)) : 0;
    }
}

static void to_gray16(const float *in, uint16_t *out, size_t n, float scale) {
    for (size_t i = 0; i < n; ++i) {
        // NaN would pass through the clamp, and converting it to an integer is undefined, so
        // non-finite values become 0 first.
        const float v = std::isfinite(in[i]) ? in[i] * scale : 0.0f;
        // Clamping keeps the conversion within 16 bits, and the fraction is cut off rather than
        // rounded. With scale 4096, 0.5 gives 2048 and 20 gives 65535.
        out[i] = uint16_t(std::clamp(v, 0.0f, 65535.0f));
    }
}

// Produces one buffer per call: fetch a frame, work out its time stamp, renew the caps if the size
// changed, then copy or decode into a new buffer. The raw vector, info and meta all describe the
// frame fetched last, so no other fetch may come between these steps.
static GstFlowReturn gst_yvtof_src_create(GstPushSrc *push, GstBuffer **out) {
    GstYvtofSrc *src = reinterpret_cast<GstYvtofSrc *>(push);
    yvtof_frame_info_t info{};
    yvtof_frame_meta_t meta{};
    bool timed_out = false;
    int got = 0;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    // Frames taken while the pipeline was still starting are stale for a live source.
    do {
        // Capturing begins in start(), but a live source's create() runs only once the pipeline
        // plays, so frames can be waiting from before that. Each pass takes one of them until a
        // frame with a usable time arrives or the fetch ends without one.
        got = fetch_frame(src, &info, &meta, &timed_out);
        if (got == 1) pts = frame_pts(src, meta);
        if (got == 1 && pts == kBeforeRunning)
            GST_DEBUG_OBJECT(src, "frame %u arrived before the pipeline ran: skipped",
                             unsigned(info.frame_idx));
    } while (got == 1 && pts == kBeforeRunning);
    if (got < 0) {
        GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Capture failed: %s", yvtof_error_name(got)),
                          ("yvtof_cap_get_frame returned %d (the camera may be unplugged)", got));
        return GST_FLOW_ERROR;
    }
    if (got == 0) {
        // fetch_frame returns 0 for two reasons. A flush is a normal request to stop waiting and
        // posts no error, while a time-out ends the stream with one.
        if (!timed_out) return GST_FLOW_FLUSHING;
        GST_ELEMENT_ERROR(src, RESOURCE, READ,
                          ("No frame from the camera within %u ms", src->timeout_ms), (nullptr));
        return GST_FLOW_ERROR;
    }
    // The first frame sets the caps, and a later change of size sets new ones before the buffer
    // goes out. Downstream would otherwise read the new buffer with the old dimensions.
    if (!src->caps_set || info.width != src->caps_info.width ||
        info.height != src->caps_info.height || info.frame_size != src->caps_info.frame_size) {
        if (!set_caps(src, info)) return GST_FLOW_NOT_NEGOTIATED;
    }

    const size_t pixels = size_t(info.width) * info.height;
    GstBuffer *buf = nullptr;
    if (src->stream == kStreamRaw) {
        // frame_size is the size of the whole frame, while a fetch cuts the data to the buffer
        // given to it, so the smaller of the two bounds the copy.
        const size_t bytes = std::min<size_t>(info.frame_size, src->raw->size());
        buf = gst_buffer_new_allocate(nullptr, bytes, nullptr);
        // Copies the bytes, so the buffer stays valid downstream while the next fetch overwrites
        // raw.
        gst_buffer_fill(buf, 0, src->raw->data(), bytes);
    } else {
        if (src->values->size() < pixels) src->values->resize(pixels);
        const int raw_len = int(std::min<size_t>(info.frame_size, src->raw->size()));
        const int n = src->stream == kStreamDepth
                          ? yvtof_frame_get_distance(src->dev, src->values->data(), int(pixels),
                                                     src->raw->data(), raw_len, &info)
                          : yvtof_frame_get_gray(src->dev, src->values->data(), int(pixels),
                                                 src->raw->data(), raw_len, &info);
        // Both decoders return how many values they wrote, 0 on failure. Anything short of a full
        // image is refused, because the remaining values would be left over from an earlier frame.
        if (n != int(pixels)) {
            GST_ELEMENT_ERROR(src, STREAM, DECODE,
                              ("Frame %u could not be decoded (%d of %zu values)",
                               unsigned(info.frame_idx), n, pixels),
                              (nullptr));
            return GST_FLOW_ERROR;
        }
        // Two bytes per GRAY16 pixel, rows packed without padding: a 320 x 240 image takes 153,600
        // bytes.
        buf = gst_buffer_new_allocate(nullptr, pixels * 2, nullptr);
        GstMapInfo map;
        gst_buffer_map(buf, &map, GST_MAP_WRITE);
        auto *px = reinterpret_cast<uint16_t *>(map.data);
        if (src->stream == kStreamDepth) {
            to_millimetres(src->values->data(), px, pixels);
        } else {
            float scale = src->gray_scale;
            // A gray-scale of 0 chooses the factor from the product text: "YV-T0-320" contains
            // "-T0-" and gets 4096, other products get 1. A positive property value overrides this
            // for any camera.
            if (scale <= 0.0f)
                scale = product_of(*src->dev).find("-T0-") != std::string::npos ? 4096.0f : 1.0f;
            to_gray16(src->values->data(), px, pixels, scale);
        }
        gst_buffer_unmap(buf, &map);
    }
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
    // The camera's index has 16 bits, so the offset goes from 65535 back to 0 and does not count
    // the frames of a long stream.
    GST_BUFFER_OFFSET(buf) = info.frame_idx;
    // Tells downstream that frames were discarded or dropped between this one and the frame
    // delivered before it.
    if (meta.lost_before > 0) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
    src->last_pts = pts;
    *out = buf;
    return GST_FLOW_OK;
}

static void gst_yvtof_src_class_init(GstYvtofSrcClass *klass) {
    GObjectClass *gobject = G_OBJECT_CLASS(klass);
    GstElementClass *element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass *base = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass *push = GST_PUSH_SRC_CLASS(klass);

    gobject->set_property = gst_yvtof_src_set_property;
    gobject->get_property = gst_yvtof_src_get_property;
    gobject->finalize = gst_yvtof_src_finalize;
    // The flags are shared by all properties. The static-strings flag lets GLib keep pointers to
    // the names and texts without copying, which requires string literals. The ready flag
    // documents that changes belong to the stopped states.
    const auto flags =
        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    // The defaults given in these specifications are not written into the object by GLib, so each
    // has to match the value that gst_yvtof_src_init assigns.
    g_object_class_install_property(
        gobject, PROP_SERIAL,
        g_param_spec_string("serial", "Serial",
                            "Serial of the camera to stream, as 'yvtof list' prints it "
                            "(empty: any)",
                            nullptr, flags));
    g_object_class_install_property(
        gobject, PROP_BUS,
        g_param_spec_int("bus", "USB bus", "USB bus of the camera (-1: any)", -1, 255, -1, flags));
    g_object_class_install_property(
        gobject, PROP_PORT,
        g_param_spec_int("port", "USB port", "USB port of the camera (-1: any)", -1, 255, -1,
                         flags));
    g_object_class_install_property(
        gobject, PROP_STREAM,
        g_param_spec_enum("stream", "Stream", "What each buffer holds", GST_TYPE_YVTOF_SRC_STREAM,
                          kStreamDepth, flags));
    g_object_class_install_property(
        gobject, PROP_UNDISTORT,
        g_param_spec_boolean("undistort", "Undistort",
                             "Lens undistortion of distance and gray images (epc cameras)", FALSE,
                             flags));
    g_object_class_install_property(
        gobject, PROP_MIN_AMPLITUDE,
        g_param_spec_int("min-amplitude", "Minimum amplitude",
                         "Pixels of lower amplitude are marked invalid (epc cameras; -1: the "
                         "camera's default)",
                         -1, 65535, -1, flags));
    g_object_class_install_property(
        gobject, PROP_SATURATION_RATIO,
        g_param_spec_int("saturation-ratio", "Saturation ratio",
                         "Saturated pixels per thousand above which automatic exposure shortens "
                         "the integration time (epc cameras; 0: no automatic exposure; -1: "
                         "the camera's default)",
                         -1, 1000, -1, flags));
    g_object_class_install_property(
        gobject, PROP_GRAY_SCALE,
        g_param_spec_float("gray-scale", "Gray scale",
                           "Factor from gray values to GRAY16 (0: 4096 for T0 cameras, else 1)",
                           0.0f, 65535.0f, 0.0f, flags));
    g_object_class_install_property(
        gobject, PROP_TIMEOUT,
        g_param_spec_uint("timeout", "Timeout",
                          "Milliseconds without a frame before the stream fails (0: wait for "
                          "ever)",
                          0, G_MAXUINT, 5000, flags));

    gst_element_class_set_static_metadata(
        element, "yvtof time-of-flight camera source", "Source/Video",
        "Streams distance (millimetres), gray or raw frames of a yvtof USB time-of-flight "
        "camera, time-stamped by the frames' arrival",
        "yvtof developers");
    gst_element_class_add_static_pad_template(element, &src_template);

    // The base class drives these: start and stop once per run, unlock and unlock_stop around a
    // flush, and create repeatedly on the streaming thread.
    base->start = gst_yvtof_src_start;
    base->stop = gst_yvtof_src_stop;
    base->unlock = gst_yvtof_src_unlock;
    base->unlock_stop = gst_yvtof_src_unlock_stop;
    base->negotiate = gst_yvtof_src_negotiate;
    push->create = gst_yvtof_src_create;
}

// Runs for each new element, before any property is set. It opens no camera, so an element can be
// created and inspected without hardware.
static void gst_yvtof_src_init(GstYvtofSrc *src) {
    src->serial = nullptr;
    src->bus = -1;
    src->port = -1;
    src->stream = kStreamDepth;
    src->undistort = FALSE;
    src->min_amplitude = -1;
    src->saturation_ratio = -1;
    src->gray_scale = 0.0f;
    src->timeout_ms = 5000;
    src->rec = yvtof_dev_t{};
    src->dev = nullptr;
    src->raw = new std::vector<uint8_t>(kRawCapacity);
    src->values = new std::vector<float>();
    src->caps_set = FALSE;
    src->flushing = new std::atomic<bool>(false);
    src->last_pts = GST_CLOCK_TIME_NONE;
    // A live source produces no data in the paused state, and its create() is called only while
    // playing.
    gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
    // Buffers are stamped in running time, so segments must be in time format and not in the base
    // class's default of bytes.
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
}

// The library starts with the first element that starts, not when the plugin is loaded (a
// gst-inspect must not open a log). A pipeline owns its standard output and folder: unless the
// environment says otherwise, the library's console goes to standard error and no log file is
// written; epc cameras' files go to the user's cache folder.
static void init_library_once() {
    // GOnce runs the function for the first caller and makes others wait until it is done, so two
    // elements starting together both find the library initialised.
    static GOnce once = G_ONCE_INIT;
    g_once(
        &once,
        [](gpointer) -> gpointer {
            // FALSE keeps a value the user has already set. These variables must be in place
            // before yvtof_init below, which reads the logging ones.
            g_setenv("YVTOF_LOG_CONSOLE", "stderr", FALSE);
            g_setenv("YVTOF_LOG_FILE", "none", FALSE);
            // epc cameras keep their engine and calibration files in the user's cache.
            gchar *work = g_build_filename(g_get_user_cache_dir(), "yvtof", nullptr);
            g_mkdir_with_parents(work, 0700);
            g_setenv("YVTOF_WORK_DIR", work, FALSE);
            g_free(work);
            yvtof_init(nullptr);
            return nullptr;
        },
        nullptr);
}

static gboolean plugin_init(GstPlugin *plugin) {
    // The debug category has to exist before the element's code logs to it, so it is created ahead
    // of the registration.
    GST_DEBUG_CATEGORY_INIT(yvtof_src_debug, "yvtofsrc", 0, "yvtof camera source");
    // GST_RANK_NONE keeps automatic element selection from picking this source, so a pipeline has
    // to name it.
    return gst_element_register(plugin, "yvtofsrc", GST_RANK_NONE, gst_yvtof_src_get_type());
}

// GST_PLUGIN_DEFINE uses PACKAGE as the plugin's source name and does not compile without it.
#define PACKAGE "yvtof"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, yvtof,
                  "Sources for yvtof USB time-of-flight cameras", plugin_init, YVTOF_PLUGIN_VERSION,
                  "Apache 2.0", "yvtof", "unknown")
