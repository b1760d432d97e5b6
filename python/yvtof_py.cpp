// The Python module yvtof: cameras, capture, frames as numpy arrays, frame files and the
// colour map over the public C interface of libyvtof, and the virtual camera (yvtof.vcam).
//
// Threads: every call that may wait (open, close, reset, register and parameter exchanges,
// frame fetches, waits) releases the GIL, so other Python threads run meanwhile. The
// library's frame-ready and error callbacks run inside the fetch calls on the fetching
// thread; they take the GIL before they touch Python. Decoding holds the GIL: decodes of one
// camera must not overlap.
#include <dlfcn.h>
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yvtof.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Types and signatures of the virtual camera only: its calls are looked up at run time in the
// libusb that the process has loaded (the drop-in of the virtual bus, when it is that one).
#include "yvtof_vcam.h"

namespace py = pybind11;

namespace {

// ---- errors ----

PyObject *g_error_type = nullptr;    // yvtof.Error
// Both types are made in the module init and these references are kept for the life of the
// process. raise_lib_error picks between them by LibError::timeout. Timeout lists Error first
// among its bases, so "except yvtof.Error" catches a timeout as well, and so does "except
// TimeoutError".
PyObject *g_timeout_type = nullptr;  // yvtof.Timeout (also a TimeoutError)

// A failure on its way to Python: name is the library's error name (or the call that
// failed), code the library's result code when it has one.
struct LibError {
    std::string name;
    std::string message;
    // An empty code reaches Python as None in the exception's code attribute, so a handler can
    // tell "the library gave no number" from a real result such as 0 or -2.
    std::optional<int> code;
    // Selects yvtof.Timeout. fail() passes false here, so code that reports a timeout throws a
    // LibError built by hand, as Capture::next and the borrow binding do.
    bool timeout = false;
};

// Forgets the library's reason for an earlier failure of this thread: a call starts afresh.
void fresh_reason() {
    // Called without a buffer, purely to drop the stored text. If this were left out, fail() could
    // append the reason of an older, unrelated failure to the message of a new one.
    yvtof_last_error(nullptr, 0);
}

// The library's reason for the failure of the call just made on this thread, or "".
std::string take_reason() {
    char text[512];
    const int n = yvtof_last_error(text, int(sizeof text));
    // The buffer is not initialised, so it is read only when the library reports a positive count.
    // Zero and negative results both give an empty string, which fail() takes as "no reason to
    // add".
    return n > 0 ? std::string(text) : std::string();
}

// Raises yvtof.Error: the message, then the library's own reason when it logged one (the
// console is off by default, so the reason travels in the exception).
[[noreturn]] void fail(const std::string &name, const std::string &message,
                       std::optional<int> code = std::nullopt) {
    // The reason belongs to the thread that made the library call, so this must run on that same
    // thread and before another library scope clears it. With a reason "busy", the message "the
    // reset failed" becomes "the reset failed: busy"; without one it stays as it is.
    const std::string reason = take_reason();
    throw LibError{name, reason.empty() ? message : message + ": " + reason, code, false};
}

// Name of a fetch result below zero.
std::string fetch_error_name(int code) {
    // These two results get their names here and other codes are named by the library. The string
    // becomes the exception's name in Capture and the second item of the tuples in
    // MultiCapture.errors, so scripts may compare against it.
    if (code == -1) return "wrong arguments";
    if (code == -2) return "not capturing";
    return yvtof_error_name(code);
}

// Runs inside the exception translator with the GIL held. The exception is built from the message
// alone, so str(e) is that message; name and code are then set as plain attributes on the instance
// before it is made the current error.
void raise_lib_error(const LibError &e) {
    PyObject *type = e.timeout ? g_timeout_type : g_error_type;
    py::object exc =
        py::reinterpret_steal<py::object>(PyObject_CallFunction(type, "s", e.message.c_str()));
    if (!exc) return;  // the call set its own Python error
    exc.attr("name") = e.name;
    // Both branches are wrapped in py::object because the conditional operator needs one common
    // type for an int and None.
    exc.attr("code") = e.code ? py::object(py::int_(*e.code)) : py::object(py::none());
    PyErr_SetObject(type, exc.ptr());
}

// ---- the GIL and interpreter exit ----
//
// At exit the interpreter ends a daemon thread that asks for the GIL by unwinding its stack;
// an unwind that meets a noexcept frame (a destructor, a C library call) aborts the process.
// So once the exit handler has run (g_exiting), a thread coming back from a library call never
// asks for the GIL again: it parks until the process ends; and the library's callbacks leave
// Python alone. g_exit_gate closes the window between a thread's look at g_exiting and its
// request for the GIL: the handler sets the word, then waits for the gate's exclusive side.

std::atomic<bool> g_exiting{false};
// Holds the id of the thread running the exit handler; before that it is the default id, which
// matches no running thread. That thread must be let through by parks_at_exit, since it still
// closes cameras through GilReleased and would otherwise park itself and hang the exit.
std::atomic<std::thread::id> g_exit_thread{};
std::shared_mutex g_exit_gate;

bool parks_at_exit() {
    // The flag is read first and the thread id second, the reverse of the order in which the exit
    // handler writes them. A thread that sees the flag set therefore also sees the valid id.
    return g_exiting.load() && std::this_thread::get_id() != g_exit_thread.load();
}

// pause() returns whenever a signal handler has run, so the loop goes back to sleep. The caller's
// stack stays as it is: its destructors do not run, and nothing on it touches Python again.
[[noreturn]] void park_forever() {
    for (;;) ::pause();
}

// Releases the GIL for a library call that may wait, and takes it back after (a scope).
class GilReleased {
  public:
    // The GIL is given up first and then the reason is cleared, so what fail() finds after the
    // scope comes from the call made inside it. Until the scope ends no Python object may be
    // touched: callers fetch raw pointers such as mutable_data() beforehand and keep results in
    // variables declared outside.
    GilReleased() : state_(PyEval_SaveThread()) { fresh_reason(); }
    // May end the thread (the interpreter's unwind, in the rare race the gate cannot close:
    // a thread waiting for the GIL when finalisation begins): noexcept(false) lets it pass.
    ~GilReleased() noexcept(false) {
        // The shared side is held from the look at g_exiting until the GIL has been taken. The
        // exit handler asks for the exclusive side after it sets the flag, so it cannot go on
        // while a thread that saw the old value is still waiting for the GIL.
        std::shared_lock gate(g_exit_gate);
        if (parks_at_exit()) {
            // The gate must be released before parking. A parked thread that kept the shared side
            // would block the exit handler's exclusive lock for good, and the process would never
            // end.
            gate.unlock();
            park_forever();
        }
        // The gate is still held here and is released when the destructor returns, that is, once
        // this thread owns the GIL.
        PyEval_RestoreThread(state_);
    }
    // Copying is forbidden because two scopes with the same saved state would restore it twice.
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

  private:
    // The thread state saved at construction. It belongs to the constructing thread, so the object
    // has to be destroyed on that thread; used as a local variable this holds by itself.
    PyThreadState *state_;
};

// The GIL for a callback that the library runs on a thread without it; empty (taken() false)
// once the interpreter exits.
class GilForCallback {
  public:
    // Takes the GIL under the shared gate for the same reason as ~GilReleased, but a thread that
    // comes too late is not parked: it leaves gil_ empty and the trampoline returns to the library
    // without touching Python.
    GilForCallback() {
        std::shared_lock gate(g_exit_gate);
        if (!parks_at_exit() && Py_IsInitialized()) gil_.emplace();
    }
    // Must be checked before a callback uses any Python object. When it is false the callback has
    // no GIL and returns a plain result at once.
    bool taken() const { return gil_.has_value(); }

  private:
    // Optional because the GIL is taken under a condition. The GIL goes back when this object is
    // destroyed, so callbacks declare it ahead of their Python objects, which are then released
    // while it is still held.
    std::optional<py::gil_scoped_acquire> gil_;
};

// ---- the virtual bus, found in the loaded libusb ----

struct VcamApi {
    // True only when each lookup gave an address. A partly filled table counts as not found, so
    // code that has passed need_vcam() can call an entry without testing it for null.
    bool found = false;
    // decltype only takes the type from the header and does not use the function, so the module
    // needs no link-time symbol for these calls, while a changed signature in the header changes
    // the pointer type here too.
    decltype(&yvtof_vcam_config_parse) config_parse = nullptr;
    decltype(&yvtof_vcam_plug) plug = nullptr;
    decltype(&yvtof_vcam_unplug) unplug = nullptr;
    decltype(&yvtof_vcam_unplug_all) unplug_all = nullptr;
    decltype(&yvtof_vcam_move) move = nullptr;
    decltype(&yvtof_vcam_set_scene) set_scene = nullptr;
    decltype(&yvtof_vcam_set_fps) set_fps = nullptr;
    decltype(&yvtof_vcam_set_silent) set_silent = nullptr;
    decltype(&yvtof_vcam_inject) inject = nullptr;
    decltype(&yvtof_vcam_cmd_count) cmd_count = nullptr;
    decltype(&yvtof_vcam_last_payload) last_payload = nullptr;
    decltype(&yvtof_vcam_get_reg) get_reg = nullptr;
    decltype(&yvtof_vcam_set_reg) set_reg = nullptr;
    decltype(&yvtof_vcam_get_param) get_param = nullptr;
    decltype(&yvtof_vcam_dev_mode) dev_mode = nullptr;
    decltype(&yvtof_vcam_intg_time) intg_time = nullptr;
    decltype(&yvtof_vcam_reset_count) reset_count = nullptr;
    decltype(&yvtof_vcam_frames_sent) frames_sent = nullptr;
    decltype(&yvtof_vcam_is_streaming) is_streaming = nullptr;
    decltype(&yvtof_vcam_address) address = nullptr;
    decltype(&yvtof_vcam_claimed_interface) claimed_interface = nullptr;
    decltype(&yvtof_vcam_frame_check) frame_check = nullptr;
    decltype(&yvtof_vcam_expected_codes) expected_codes = nullptr;
    decltype(&yvtof_vcam_plug_recording) plug_recording = nullptr;
};

// The lookup runs once, on the first call, and a static local makes that first call thread-safe.
// The outcome is kept either way: if the virtual bus is not found then, it counts as absent for
// the rest of the process.
const VcamApi &vcam_api() {
    static const VcamApi api = [] {
        VcamApi a;
        // libyvtof has loaded libusb-1.0.so.0 already; RTLD_NOLOAD only finds that one.
        void *lib = ::dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_NOLOAD);
        // No libusb under this name is loaded, so the table goes back with found still false and
        // its pointers null.
        if (lib == nullptr) return a;
        bool all = true;
        // Fills one entry and notes whether it was there. The cast takes its type from the slot,
        // so the compiler cannot notice a name that belongs to a different entry: field and string
        // must be kept in step by hand.
        auto load = [&](auto &slot, const char *name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
            // One missing name makes this false for good, although the remaining names are still
            // looked up.
            all = all && slot != nullptr;
        };
        load(a.config_parse, "yvtof_vcam_config_parse");
        load(a.plug, "yvtof_vcam_plug");
        load(a.unplug, "yvtof_vcam_unplug");
        load(a.unplug_all, "yvtof_vcam_unplug_all");
        load(a.move, "yvtof_vcam_move");
        load(a.set_scene, "yvtof_vcam_set_scene");
        load(a.set_fps, "yvtof_vcam_set_fps");
        load(a.set_silent, "yvtof_vcam_set_silent");
        load(a.inject, "yvtof_vcam_inject");
        load(a.cmd_count, "yvtof_vcam_cmd_count");
        load(a.last_payload, "yvtof_vcam_last_payload");
        load(a.get_reg, "yvtof_vcam_get_reg");
        load(a.set_reg, "yvtof_vcam_set_reg");
        load(a.get_param, "yvtof_vcam_get_param");
        load(a.dev_mode, "yvtof_vcam_dev_mode");
        load(a.intg_time, "yvtof_vcam_intg_time");
        load(a.reset_count, "yvtof_vcam_reset_count");
        load(a.frames_sent, "yvtof_vcam_frames_sent");
        load(a.is_streaming, "yvtof_vcam_is_streaming");
        load(a.address, "yvtof_vcam_address");
        load(a.claimed_interface, "yvtof_vcam_claimed_interface");
        load(a.frame_check, "yvtof_vcam_frame_check");
        load(a.expected_codes, "yvtof_vcam_expected_codes");
        load(a.plug_recording, "yvtof_vcam_plug_recording");
        // The library handle is deliberately left open for the life of the process, because the
        // stored addresses are valid only while the library stays loaded.
        a.found = all;
        return a;
    }();
    return api;
}

// Every use of the table that needs an entry goes through here, so a process without the virtual
// bus gets one clear error telling how to start Python, in place of a call through a null pointer.
const VcamApi &need_vcam() {
    const VcamApi &api = vcam_api();
    if (!api.found) {
        fail("virtual bus not loaded",
             "the virtual camera needs the drop-in libusb of the SDK: start Python with "
             "LD_LIBRARY_PATH=<build>/vcam (or <prefix>/lib/yvtof/vcam)");
    }
    return api;
}

// ---- frames ----

// Raw bytes of one frame, owned here and shared with the numpy views of them.
// Or the bytes of a frame the library lent (Capture.borrow): given back, not freed.
struct RawBuffer {
    uint8_t *data = nullptr;
    // The bytes in use. It starts as the capacity, which the fetch calls hand to the library as
    // the limit, and falls to the frame's real size in shrink() or, in frame_copy, by assignment.
    size_t size = 0;
    std::function<void()> give_back;  // set for a lent frame
    // The block comes from malloc, not new, because shrink() resizes it with realloc and the
    // destructor frees it with free. A capacity of 0 may make malloc return null, which would be
    // taken for lack of memory, so callers ask for at least one byte.
    explicit RawBuffer(size_t capacity) : data(static_cast<uint8_t *>(std::malloc(capacity))) {
        if (data == nullptr) throw std::bad_alloc();
        size = capacity;
    }
    // Wraps a block that belongs to the library. The destructor then calls back instead of
    // freeing, once, when the last Frame or numpy view sharing this buffer is gone. The callback
    // changes GIL-guarded counts, so that last reference has to be dropped with the GIL held.
    RawBuffer(void *lent, size_t n, std::function<void()> back)
        : data(static_cast<uint8_t *>(lent)), size(n), give_back(std::move(back)) {}
    ~RawBuffer() {
        if (give_back) {
            give_back();
        } else {
            std::free(data);
        }
    }
    // A copy would free the block, or give it back, a second time. Sharing goes through
    // std::shared_ptr.
    RawBuffer(const RawBuffer &) = delete;
    RawBuffer &operator=(const RawBuffer &) = delete;
    // Gives back what a frame does not use (for large blocks no copy: the pages are unmapped).
    void shrink(size_t used) {
        // Lent blocks did not come from malloc and must not reach realloc. A size of 0 is skipped
        // since realloc may then free the block, and a size not below the present one leaves
        // nothing to give back. For example, a 6220800-byte buffer holding a 153600-byte frame is
        // cut to 153600.
        if (give_back || used == 0 || used >= size) return;
        // realloc may move the block, so this has to happen before a numpy view of data exists;
        // the fetch paths shrink first and hand out the Frame afterwards. If realloc fails the old
        // block is still valid and both fields stay as they were.
        if (auto *p = static_cast<uint8_t *>(std::realloc(data, used))) {
            data = p;
            size = used;
        }
    }
};

// The largest raw frame the library hands out.
constexpr size_t kMaxRawFrame = 6220800;

// Declared ahead because Frame::cam() returns a Camera, which itself comes later; the bodies of
// cam() and decode() therefore follow the definition of Camera.
struct Camera;

// The metadata of the frames the last retrieval on dev delivered (or, inside the frame-ready
// callback, of its frame); nullopt when the library has none.
std::optional<yvtof_frame_meta_t> delivered_meta(yvtof_dev_t *dev) {
    // The record starts zeroed with its size filled in before the call. The answer describes the
    // latest retrieval on the device, so callers ask right after their fetch, before another fetch
    // on the same camera replaces it.
    yvtof_frame_meta_t m{};
    m.size = sizeof m;
    if (yvtof_cap_get_meta(dev, &m, 1) != 1) return std::nullopt;
    return m;
}

// A value type whose copies share one raw buffer through the shared pointer. It holds Python
// references, so it may be copied, moved and destroyed only with the GIL held. Its camera
// reference keeps the Camera object alive, but not open: a first decode after close() fails.
struct Frame {
    yvtof_frame_info_t info{};
    std::optional<yvtof_frame_meta_t> meta;
    std::shared_ptr<RawBuffer> raw;
    py::object camera;  // the Camera that delivered it (decoding needs its driver)

    Camera &cam() const;
    // The width is widened first so that the product is computed as size_t. A 320 x 240 frame
    // gives 76800.
    size_t pixels() const { return size_t(info.width) * info.height; }

    py::array raw_array() const {
        // The array gets its own heap-made copy of the shared pointer, held by a capsule as the
        // array's base object. The bytes therefore outlive the Frame when a caller keeps only the
        // array, and the capsule drops this share when the array dies.
        auto keep = new std::shared_ptr<RawBuffer>(raw);
        py::capsule owner(keep,
                          [](void *p) { delete static_cast<std::shared_ptr<RawBuffer> *>(p); });
        // Passing a base object makes pybind11 wrap the memory instead of copying it. The length
        // is the frame size the library reported, with one byte from item to item.
        return py::array_t<uint8_t>({py::ssize_t(info.frame_size)}, {py::ssize_t(1)}, raw->data,
                                    owner);
    }
    // The decoded images, made on first use: a decode of an epc frame also steps the
    // camera's automatic exposure, which must happen once per frame, as it does in C.
    mutable py::object distance_image, gray_image;
    py::array_t<float> image(bool distance) const {
        // Distance and gray are kept apart, and the reference lets the next lines fill the right
        // slot. If decode() throws, the slot stays empty and the next call tries again.
        py::object &kept = distance ? distance_image : gray_image;
        if (!kept) kept = decode(distance);
        // Callers share the one stored array, so a change made in place through distance() is also
        // seen by color() and by point_cloud() when no distance is passed.
        return py::reinterpret_borrow<py::array_t<float>>(kept);
    }
    py::array_t<float> decode(bool distance) const;
};

// ---- point clouds ----

// (cx, cy, fx, fy[, scale]) as a sequence or a dict with those keys; scale defaults to 1.
yvtof_cam_param_t cam_param_of(py::handle obj) {
    yvtof_cam_param_t p{};
    // Set before either form is read, because the zeroed record would otherwise leave the scale at
    // 0 when the caller gives four values or a dict without "scale".
    p.scale = 1.0f;
    if (py::isinstance<py::dict>(obj)) {
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        // The keys are checked up front so that a missing one gives a ValueError that names it,
        // for example "cam_params: no fx".
        for (const char *key : {"cx", "cy", "fx", "fy"})
            if (!d.contains(key)) throw py::value_error(std::string("cam_params: no ") + key);
        p.cx = d["cx"].cast<float>();
        p.cy = d["cy"].cast<float>();
        p.fx = d["fx"].cast<float>();
        p.fy = d["fy"].cast<float>();
        if (d.contains("scale")) p.scale = d["scale"].cast<float>();
        return p;
    }
    std::vector<float> v = obj.cast<std::vector<float>>();
    if (v.size() != 4 && v.size() != 5)
        throw py::value_error("cam_params: (cx, cy, fx, fy) or (cx, cy, fx, fy, scale)");
    p.cx = v[0];
    p.cy = v[1];
    p.fx = v[2];
    p.fy = v[3];
    // With (160, 120, 230, 230) the scale stays 1; with (160, 120, 230, 230, 0.5) it becomes 0.5.
    // Other lengths have been refused above.
    if (v.size() == 5) p.scale = v[4];
    return p;
}

// Lets point_cloud tell two empty results apart: an image without a valid pixel rightly has no
// points, while a valid pixel without points means that the lens model is missing. It stops at the
// first valid pixel.
bool any_valid_distance(const float *d, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (yvtof_pcl_has_point(d[i])) return true;
    return false;
}

// Pixels of a distance image that give a point in the point-cloud calls.
py::array_t<bool> point_mask(py::array_t<float, py::array::c_style | py::array::forcecast> dist) {
    // The shape is copied dimension by dimension, so the mask fits an input with any number of
    // dimensions, a single image as well as a stack of them.
    std::vector<py::ssize_t> shape(dist.shape(), dist.shape() + dist.ndim());
    py::array_t<bool> mask(shape);
    const float *src = dist.data();
    bool *dst = mask.mutable_data();
    // One flat index serves both arrays: the argument type forces the input into contiguous C
    // order and the mask was just made in C order, so item i is the same pixel in both.
    for (py::ssize_t i = 0; i < dist.size(); ++i) dst[i] = yvtof_pcl_has_point(src[i]) == 1;
    return mask;
}

// The first n rows of a (capacity, k) array: a view, the points are not copied again.
py::array first_rows(py::array_t<float> all, int n) {
    // The slice is a numpy view based on the full array, so the memory for the full capacity stays
    // in use while the view lives. For example, 50000 points of a 76800-pixel image give shape
    // (50000, 3) on top of 76800 rows.
    return all[py::slice(0, n, 1)].cast<py::array>();
}

// ---- cameras ----

// Python callables of one camera, reached from the library's callbacks (which carry only the
// device record) through the record's address.
struct CallbackSlot {
    // A default py::object is a null pointer, whereas a removed callback is stored as None, so the
    // trampolines test for both before they call.
    py::object on_frame;
    py::object on_error;
    py::object camera;       // the Camera, set only while a fetch runs (no cycle otherwise)
    py::object first_error;  // exception raised by a callback, re-raised after the fetch
};

// Guards the map and not the slots it points to. A lock of its own is needed because the
// trampolines look up their slot before they hold the GIL.
std::mutex g_slots_lock;
// Keyed by the address of Camera::dev, which stays put because the record sits on the heap behind
// a unique_ptr. Camera::open adds the entry and close_device removes it.
std::unordered_map<const yvtof_dev_t *, CallbackSlot *> g_slots;

// Gives null for a record that no Camera opened, such as the short-lived probe in list(). The lock
// is released on return, so the pointer is good only as long as the Camera stays registered.
CallbackSlot *slot_of(const yvtof_dev_t *dev) {
    std::lock_guard lock(g_slots_lock);
    auto it = g_slots.find(dev);
    return it == g_slots.end() ? nullptr : it->second;
}

std::string hex_of(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first, two digits for each byte, so leading zeros are kept: the bytes 0x0a
        // 0xff give "0aff".
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string text_of(const char *field, size_t cap) {
    // A field that is filled to its last byte has no terminating NUL, so the length is bounded by
    // the field's size instead of trusting strlen.
    return std::string(field, strnlen(field, cap));
}

// A camera as the listing reports it.
struct CameraRecord {
    yvtof_dev_t dev{};  // location only (h_dev NULL)
    // Left empty when the caller did not ask for identification, when the camera did not open, and
    // in hot-plug records, which carry the location alone. Python sees None in these cases.
    std::optional<std::string> vendor, product, serial;

    std::string repr() const {
        std::string s = "CameraRecord(bus=" + std::to_string(dev.usb_bus_num) +
                        ", port=" + std::to_string(dev.usb_port_num) +
                        ", address=" + std::to_string(dev.usb_addr) +
                        ", speed=" + std::to_string(dev.usb_speed);
        // An absent value prints as None without quotes, so it cannot be mistaken for a camera
        // whose product text is "None".
        s += ", product=" + (product ? "'" + *product + "'" : std::string("None"));
        s += ", serial=" + (serial ? "'" + *serial + "'" : std::string("None")) + ")";
        return s;
    }
};

struct Camera;
// The set holds plain pointers. close(), which the destructor runs too, takes the camera out
// before the object goes away.
std::set<Camera *> g_open_cameras;  // closed by the exit handler; guarded by the GIL

// The frames a camera has lent out (Capture.borrow), guarded by the GIL. Their blocks belong
// to the open device, so while one is out a close only stops the capture and the device
// closes when the last one comes back: no numpy view of a lent block outlives the block.
struct Lent {
    // Capture::borrow raises it and Camera::given_back lowers it. With two frames out, close()
    // stops the capture and sets close_when_back; the first return brings the count to 1, and the
    // second brings it to 0 and closes the device.
    int count = 0;
    bool close_when_back = false;
    bool device_gone = false;  // closed regardless (interpreter exit): nothing to give back
};

struct Camera {
    // On the heap so that its address never changes: the library calls receive it and g_slots uses
    // it as the key that leads callbacks back to this object.
    std::unique_ptr<yvtof_dev_t> dev = std::make_unique<yvtof_dev_t>();
    CallbackSlot slot;
    // Says whether Python may still use the camera, not whether the device is closed. It turns
    // false at the start of close(), even when lent frames keep the device open for a while.
    bool is_open = false;
    std::shared_ptr<Lent> lent = std::make_shared<Lent>();

    Camera() { std::memset(dev.get(), 0, sizeof(yvtof_dev_t)); }
    ~Camera() {
        // An exception leaving a destructor would end the process, and close() can throw because
        // the scope that takes the GIL back may do so; hence the try block around it.
        try {
            close();
        } catch (...) {
        }
    }
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    // Every call on a camera starts here: a failure after it has the reason of its own.
    yvtof_dev_t *need_open(const char *what) const {
        // Cleared before the check so that "the camera is closed" is not followed by the library's
        // text about some earlier failure.
        fresh_reason();
        if (!is_open) fail("camera closed", std::string(what) + ": the camera is closed");
        return dev.get();
    }

    void open() {
        yvtof_dev_t *got;
        {
            GilReleased unlocked;
            got = yvtof_dev_open(dev.get());
        }
        if (got == nullptr) {
            // The location is put into the message only when the caller asked for a certain
            // camera. Without a record the library was free to choose, so there is no bus or port
            // to name.
            std::string where = dev->usb_loc_valid
                                    ? " at bus " + std::to_string(dev->usb_bus_num) + " port " +
                                          std::to_string(dev->usb_port_num)
                                    : "";
            fail("yvtof_dev_open", "no camera opened" + where);
        }
        // Set only once the device is open. After a failed open the destructor's close() therefore
        // finds false and does not touch the device.
        is_open = true;
        lent = std::make_shared<Lent>();
        g_open_cameras.insert(this);
        // The callbacks are found through this entry, so it has to exist before a capture starts.
        // The lock is taken last and held only for the insertion.
        std::lock_guard lock(g_slots_lock);
        g_slots[dev.get()] = &slot;
    }

    void close() {
        if (!is_open) return;
        // Cleared while the GIL is still held. Later steps release the GIL, and another thread
        // that then calls close() returns at the check above, while need_open() refuses new work
        // on the camera.
        is_open = false;
        g_open_cameras.erase(this);
        // At interpreter exit the waiting is skipped and the device is closed even with frames
        // out; device_gone then tells given_back not to return their blocks to a closed device.
        if (lent->count > 0 && !g_exiting) {
            // Frames are still lent: the device closes when the last one comes back.
            lent->close_when_back = true;
            GilReleased unlocked;
            yvtof_cap_stop(dev.get());
            return;
        }
        close_device();
    }

    void close_device() {
        // Both flags change before the GIL is released below. A frame that comes back during the
        // close then neither releases its block into the device nor starts a second close.
        lent->device_gone = true;
        lent->close_when_back = false;
        {
            GilReleased unlocked;
            yvtof_dev_close(dev.get());  // stops a running capture
        }
        {
            // Removed after the close and not before, since closing stops a running capture and a
            // callback arriving until then still finds its slot.
            std::lock_guard lock(g_slots_lock);
            g_slots.erase(dev.get());
        }
        // Dropping the callables breaks the reference loop that arises when a callback itself
        // refers to the camera; Python's collector cannot see a loop that runs through these C++
        // fields. The GIL is held again here, as releasing Python objects requires.
        slot.on_frame = py::none();
        slot.on_error = py::none();
    }

    // A lent frame came back (its Frame and every view of its bytes are gone; GIL held).
    void given_back(const yvtof_frame_t &frame) {
        // After a forced close the block has gone with the device, so only the count is brought
        // down.
        if (!lent->device_gone) yvtof_cap_release_frame(dev.get(), &frame);
        // The decrement comes first and happens in each case; the second condition is looked at
        // only by the call that brings the count to zero.
        if (--lent->count == 0 && lent->close_when_back) close_device();
    }

    std::string serial() const {
        // Only zero bytes at the end are dropped, zeros between other bytes stay: 12 34 00 56 00
        // 00 gives "12340056". A field of zeros alone gives an empty string.
        size_t n = sizeof dev->serial;
        while (n > 0 && dev->serial[n - 1] == 0) --n;
        return hex_of(dev->serial, n);
    }

    // Re-raises what a callback raised during the last library call.
    void rethrow_callback_error() {
        if (slot.first_error && !slot.first_error.is_none()) {
            py::object e = slot.first_error;
            // Emptied before the exception is raised, so the next library call on this camera does
            // not raise the same one again.
            slot.first_error = py::none();
            // The stored object is already an exception instance, so it is raised again as itself,
            // with its own type and traceback, and the caller sees the callback's original error.
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
            throw py::error_already_set();
        }
    }
};

Camera &Frame::cam() const {
    // The reference points into the Python Camera object, so it is good as long as this Frame, or
    // another owner, holds on to it.
    return camera.cast<Camera &>();
}

py::array_t<float> Frame::decode(bool distance) const {
    Camera &c = cam();
    // Decoding needs the open device even though the bytes are already here. A frame whose image
    // was decoded before close() can still return it, because image() finds the stored array and
    // does not come here.
    yvtof_dev_t *dev = c.need_open(distance ? "distance" : "gray");
    py::array_t<float> out({py::ssize_t(info.height), py::ssize_t(info.width)});
    // The capacity is passed in values, not in bytes: 76800 for a 320 x 240 frame, which fills the
    // array made above exactly. The GIL stays held for the whole call, unlike in the fetch calls.
    const int n = distance ? yvtof_frame_get_distance(dev, out.mutable_data(), int(pixels()),
                                                      raw->data, int(info.frame_size), &info)
                           : yvtof_frame_get_gray(dev, out.mutable_data(), int(pixels()), raw->data,
                                                  int(info.frame_size), &info);
    if (n <= 0) {
        fail(distance ? "yvtof_frame_get_distance" : "yvtof_frame_get_gray",
             "the frame does not decode");
    }
    return out;
}

// Python frame object delivered to a frame-ready callback: the library's frame is valid only
// during the call, so it is copied.
py::object frame_copy(yvtof_dev_t *dev, const yvtof_frame_t *f, py::object camera) {
    Frame fr;
    fr.info = f->frame_info;
    fr.meta = delivered_meta(dev);
    // At least one byte is requested because a null result from malloc(0) would be reported as
    // lack of memory. The size is set back to the true frame size after the copy, so an empty
    // frame stays empty.
    fr.raw = std::make_shared<RawBuffer>(std::max<size_t>(f->frame_info.frame_size, 1));
    std::memcpy(fr.raw->data, f->frame_data, f->frame_info.frame_size);
    fr.raw->size = f->frame_info.frame_size;
    fr.camera = std::move(camera);
    return py::cast(std::move(fr));
}

int frame_ready_trampoline(yvtof_dev_t *dev, yvtof_frame_t *frame) {
    CallbackSlot *slot = slot_of(dev);
    // The lookup needs only the slot lock, so devices without a slot cost no wait for the GIL.
    if (slot == nullptr || frame == nullptr) return 0;
    // Declared before the Python objects this function creates, so that it is destroyed after them
    // and their references are dropped under the GIL.
    GilForCallback locked;
    if (!locked.taken()) return 0;
    if (!slot->on_frame || slot->on_frame.is_none()) return 0;
    try {
        slot->on_frame(frame_copy(dev, frame, slot->camera));
    } catch (py::error_already_set &e) {
        // A Python exception must not pass through the library's C frames, so it is parked in the
        // slot and raised by rethrow_callback_error once the library call is over. Only the first
        // is kept: one wait can run the callback for many frames.
        if (!slot->first_error || slot->first_error.is_none()) slot->first_error = e.value();
    }
    return 0;
}

int error_trampoline(yvtof_dev_t *dev, int err, int arg) {
    CallbackSlot *slot = slot_of(dev);
    // The result tells the library whether to go on: 1 continues the capture and 0 stops it.
    // Without a slot or a callable the answer is 1, as if no callback had been set; at interpreter
    // exit it is 0.
    if (slot == nullptr) return 1;
    GilForCallback locked;
    if (!locked.taken()) return 0;
    if (!slot->on_error || slot->on_error.is_none()) return 1;
    try {
        py::object go_on = slot->on_error(err, yvtof_error_name(err), arg);
        // A callback that returns nothing yields None, which counts as "go on", so only an
        // explicit false value stops the capture: None gives 1, True gives 1, False and 0 give 0.
        return go_on.is_none() || py::bool_(go_on) ? 1 : 0;
    } catch (py::error_already_set &e) {
        // An exception also stops the capture, through the 0 below, and it reaches the caller
        // after the library call as one from the frame callback does.
        if (!slot->first_error || slot->first_error.is_none()) slot->first_error = e.value();
        return 0;
    }
}

// Runs a library call that may call back into Python, with the GIL released; the camera is
// reachable from the callbacks for its duration.
template <typename F>
auto with_callbacks(py::object camera_obj, F &&call) {
    Camera &c = camera_obj.cast<Camera &>();
    // The frame trampoline reads this to give each copied Frame its camera. It makes the Camera
    // refer to itself, so it has to be reset after the call or the object would never be freed.
    c.slot.camera = camera_obj;
    // Declared outside the scope below so that the value survives it. This requires the call to
    // return a type that can be default-initialised, such as the int of the fetch functions.
    decltype(call()) result;
    {
        GilReleased unlocked;
        result = call();
    }
    c.slot.camera = py::none();
    // Comes before the caller looks at the result, so an exception from a callback wins over a
    // library error code or a timeout of the same call.
    c.rethrow_callback_error();
    return result;
}

// ---- register and parameter views: cam.registers, cam.params ----

py::array_t<uint32_t> read_regs(Camera &c, uint8_t target, uint32_t base, int count) {
    yvtof_dev_t *dev = c.need_open("read registers");
    // The upper limit keeps the request within one batch. The range is tested after need_open(),
    // so a closed camera is reported first even when the count is wrong as well.
    if (count <= 0 || count > 0xFFFF) throw py::value_error("count: 1 to 65535 registers");
    py::array_t<uint32_t> out(count);
    // The array is made and its data pointer fetched while the GIL is held; inside the scope below
    // only the raw pointer is used.
    uint32_t *dst = out.mutable_data();
    int ok;
    {
        GilReleased unlocked;
        ok = yvtof_reg_batch_read(dev, target, base, dst, count);
    }
    if (!ok) fail("yvtof_reg_batch_read", "the registers are not read");
    return out;
}

void write_regs(Camera &c, uint8_t target, uint32_t base,
                py::array_t<uint32_t, py::array::c_style | py::array::forcecast> values) {
    yvtof_dev_t *dev = c.need_open("write registers");
    // Exactly one dimension is accepted, so a table of values is refused instead of being
    // flattened silently. An empty array is refused too, since there would be nothing to write.
    if (values.ndim() != 1 || values.size() == 0 || values.size() > 0xFFFF)
        throw py::value_error("values: 1 to 65535 registers");
    // values may be a converted temporary, because the argument type turns other inputs into
    // contiguous uint32. The by-value parameter keeps that array, and so this pointer, alive while
    // the GIL is released.
    const uint32_t *src = values.data();
    const int count = int(values.size());
    int ok;
    {
        GilReleased unlocked;
        ok = yvtof_reg_batch_write(dev, target, base, src, count);
    }
    if (!ok) fail("yvtof_reg_batch_write", "the registers are not written");
}

std::vector<py::bytes> get_params(Camera &c, const std::vector<uint32_t> &ids) {
    yvtof_dev_t *dev = c.need_open("get parameters");
    // An empty request returns at once and does not trouble the camera, but the check above still
    // reports a closed one.
    if (ids.empty()) return {};
    std::vector<yvtof_param_item_t> items(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) items[i].param_id = ids[i];
    int ok;
    {
        GilReleased unlocked;
        ok = yvtof_param_batch_get(dev, items.data(), int(items.size()));
    }
    if (!ok) fail("yvtof_param_batch_get", "the parameters are not read");
    std::vector<py::bytes> values;
    for (const auto &it : items) {
        // The length comes from the camera's answer, so it is limited to the size of the value
        // field before that many bytes are copied out.
        const size_t n = std::min<size_t>(it.param_vsize, sizeof it.param_val);
        values.emplace_back(reinterpret_cast<const char *>(it.param_val), n);
    }
    return values;
}

void set_params(Camera &c, const std::vector<std::pair<uint32_t, py::bytes>> &pairs) {
    yvtof_dev_t *dev = c.need_open("set parameters");
    if (pairs.empty()) return;
    std::vector<yvtof_param_item_t> items(pairs.size());
    // Every value is checked and copied before the library is called, so one value that is too
    // long raises ValueError and none of the batch is sent.
    for (size_t i = 0; i < pairs.size(); ++i) {
        const std::string v = pairs[i].second;
        if (v.size() > sizeof items[i].param_val)
            throw py::value_error("a parameter value has at most 18 bytes");
        items[i].param_id = pairs[i].first;
        // The narrowing is harmless after the length check above: at most 18 fits easily into
        // eight bits. The rest of the field stays zero from the vector's initialisation.
        items[i].param_vsize = uint8_t(v.size());
        std::memcpy(items[i].param_val, v.data(), v.size());
    }
    int ok;
    {
        GilReleased unlocked;
        ok = yvtof_param_batch_set(dev, items.data(), int(items.size()));
    }
    if (!ok) fail("yvtof_param_batch_set", "the parameters are not set");
}

// The 32-bit registers of one register space: indexed by address or address slice, each
// access one batch.
struct Registers {
    // Holds a Python reference, so regs = cam.registers stays usable when the name cam is gone.
    // Being open is checked on each access and not here.
    py::object camera;
    uint8_t target = 0;
    Camera &cam() const { return camera.cast<Camera &>(); }

    // Start and count of a slice of addresses (step 1 only: a batch is contiguous).
    static std::pair<uint32_t, int> span(const py::slice &sl) {
        // The parts of the slice are read as written, without the usual clamping to a length,
        // because a register space has no length to clamp to. Negative addresses are therefore
        // refused below and do not count from the end.
        py::object start = sl.attr("start"), stop = sl.attr("stop"), step = sl.attr("step");
        if (start.is_none() || stop.is_none())
            throw py::value_error("register slices need a start and a stop address");
        if (!step.is_none() && step.cast<long long>() != 1)
            throw py::value_error("register slices are contiguous (step 1)");
        // 64-bit values are needed because the stop may be 0x100000000, one past the highest
        // 32-bit address, which itself does not fit in 32 bits.
        const long long a = start.cast<long long>(), b = stop.cast<long long>();
        if (a < 0 || b <= a || b - a > 0xFFFF || b > 0x100000000LL)
            throw py::value_error("register slice: 1 to 65535 addresses from 0 up");
        // regs[0x10:0x14] gives base 16 and count 4, the addresses 0x10 to 0x13. The casts lose
        // nothing after the range check: the start is below the stop and the distance is at most
        // 65535.
        return {uint32_t(a), int(b - a)};
    }
};

// The device parameters: indexed by identifier (bytes values), get/set in one batch.
struct Params {
    py::object camera;
    Camera &cam() const { return camera.cast<Camera &>(); }
};

// ---- camera storage ----

// The Python progress callable of one transfer, reached through the library's user pointer.
struct ProgressSlot {
    // Lives on the stack of with_progress, and the library holds its address during the transfer,
    // which is why the callback is removed before that function returns.
    py::object fn;
    py::object first_error;
};

void progress_trampoline(yvtof_dev_t *, uint64_t done, uint64_t total, void *user) {
    auto *slot = static_cast<ProgressSlot *>(user);
    GilForCallback locked;
    if (!locked.taken()) return;
    // After an exception the callable is left alone, but the transfer itself goes on: this
    // callback returns nothing and so cannot stop it. The stored exception is raised when the
    // transfer has ended.
    if (slot->first_error) return;  // one report of a failing callable is enough
    try {
        slot->fn(done, total);
    } catch (py::error_already_set &e) {
        slot->first_error = e.value();
    }
}

// Runs one transfer with the GIL released and progress reported to a Python callable.
template <typename F>
void with_progress(Camera &c, py::object progress, const char *call_name, F &&call) {
    // Taken without a check, as the callers have already been through need_open() with their own
    // name for the error text.
    yvtof_dev_t *dev = c.dev.get();
    ProgressSlot slot{progress, py::object()};
    const bool report = !progress.is_none();
    if (report && !yvtof_data_set_progress_callback(dev, &progress_trampoline, &slot))
        fail("yvtof_data_set_progress_callback", "the progress callback is not set");
    int r;
    {
        GilReleased unlocked;
        r = call();
    }
    // Must run before any of the exits below, because the slot leaves the stack with this function
    // and the library would keep a pointer to it.
    if (report) yvtof_data_set_progress_callback(dev, nullptr, nullptr);
    // The callable's exception is raised even when the transfer succeeded, so an exception here
    // does not mean that the data was not transferred.
    if (slot.first_error) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(slot.first_error.ptr())),
                        slot.first_error.ptr());
        throw py::error_already_set();
    }
    // Only 1 counts as success. The result goes into the exception's code, and the call's name is
    // used both for its name and in its message.
    if (r != 1) fail(call_name, std::string(call_name) + " failed", r);
}

// ---- capture ----

struct Capture {
    py::object camera;
    // Checked by next() alone, so it bounds iteration and fetch(), whereas poll() and borrow() are
    // not held back by it.
    std::optional<int64_t> limit;  // frames the iteration yields, none: no limit
    // Raised by next() and by the borrow binding but not by poll(). Borrowed frames therefore use
    // up the limit: with frames=10 and 3 frames borrowed, iteration yields 7 more.
    int64_t delivered = 0;
    uint32_t buffer_frames = 0;
    // Records that start() succeeded and stop() has not run. A capture that ended by itself leaves
    // it true, so the Python property "running" asks the library instead.
    bool running = false;

    Camera &cam() const { return camera.cast<Camera &>(); }

    void start() {
        yvtof_dev_t *dev = cam().need_open("capture");
        // 0 skips the call and leaves the library's buffer as it is. Otherwise the size asked for
        // is buffer_frames times 307200, for example 1228800 for 4, and it is set before the
        // capture starts.
        if (buffer_frames > 0 &&
            !yvtof_cap_set_frame_buffer(dev, nullptr, buffer_frames * 307200u)) {
            fail("yvtof_cap_set_frame_buffer", "the frame buffer cannot be set");
        }
        int ok;
        {
            GilReleased unlocked;
            ok = yvtof_cap_start(dev);
        }
        if (!ok) fail("yvtof_cap_start", "the capture does not start");
        running = true;
    }

    void stop() {
        if (!running) return;
        // Cleared while the GIL is held, so a second stop(), for instance from the end of a with
        // block after an explicit one, returns at the check above.
        running = false;
        Camera &c = cam();
        // Closing a camera already stops its capture, so leaving the with block after close() has
        // nothing to do and must not touch the closed device.
        if (!c.is_open) return;
        GilReleased unlocked;
        yvtof_cap_stop(c.dev.get());
    }

    // One frame: waits (wait true) or only takes a ready one. None when nothing came.
    std::optional<Frame> fetch_one(bool wait) {
        yvtof_dev_t *dev = cam().need_open("fetch");
        // A new buffer of the largest size for each fetch, since the size of the coming frame is
        // not known and the Frame keeps the buffer afterwards. It is cut down once the size is
        // known.
        auto raw = std::make_shared<RawBuffer>(kMaxRawFrame);
        yvtof_frame_info_t info{};
        const int n = with_callbacks(camera, [&] {
            // Both calls store into the same buffer and report the same way: below zero an error,
            // zero no frame, above zero a frame. raw->size still holds the full capacity here.
            return wait ? yvtof_cap_get_frames(dev, 1, raw->data, uint32_t(raw->size), &info)
                        : yvtof_cap_get_frame(dev, raw->data, uint32_t(raw->size), &info);
        });
        // Closed by another thread while this fetch waited.
        if (!cam().is_open) fail("camera closed", "fetch: the camera was closed");
        if (n < 0) {
            fail(fetch_error_name(n),
                 "capture failed: " + fetch_error_name(n) + " (" + std::to_string(n) + ")", n);
        }
        if (n == 0) return std::nullopt;
        // Done before the Frame is built, while no array points into the buffer that realloc might
        // move.
        raw->shrink(info.frame_size);
        Frame f;
        f.info = info;
        f.meta = delivered_meta(dev);
        f.raw = std::move(raw);
        f.camera = camera;
        return f;
    }

    // The oldest frame, lent by the library without a copy; nullopt when none came within
    // timeout_ms.
    std::optional<Frame> borrow(uint32_t timeout_ms) {
        yvtof_dev_t *dev = cam().need_open("borrow");
        yvtof_frame_t lent{};
        const int n =
            with_callbacks(camera, [&] { return yvtof_cap_borrow_frame(dev, &lent, timeout_ms); });
        if (n < 0) {
            fail(fetch_error_name(n),
                 "capture failed: " + fetch_error_name(n) + " (" + std::to_string(n) + ")", n);
        }
        if (n == 0) return std::nullopt;
        Camera &c = cam();
        // From here the camera owes the library one block. The count rises with the GIL held, so a
        // close() that follows puts off closing the device until given_back has run for this
        // frame.
        ++c.lent->count;
        // The Camera outlives the block: the Frame holds it, and the block's owner the Frame's
        // camera object.
        py::object owner = camera;
        // The lent record is copied into the callback below, because the release call needs it
        // long after this function's local variable is gone.
        Frame f;
        f.info = lent.frame_info;
        f.meta = delivered_meta(dev);
        f.raw = std::shared_ptr<RawBuffer>(
            new RawBuffer(lent.frame_data, lent.frame_info.frame_size,
                          [owner, lent] { owner.cast<Camera &>().given_back(lent); }));
        f.camera = camera;
        return f;
    }

    Frame next() {
        // Once the limit is reached no further fetch is made. A limit of 0 ends the iteration
        // before the first frame, and fetch(), which shares this code, raises StopIteration at
        // that point as well.
        if (limit && delivered >= *limit) throw py::stop_iteration();
        std::optional<Frame> f = fetch_one(true);
        if (!f) {
            throw LibError{"timeout", "no frame arrived within the fetch's wait", std::nullopt,
                           true};
        }
        // Counted after the frame is in hand, so a timeout does not use up the limit and a caller
        // that catches Timeout can ask again for the same number of frames.
        ++delivered;
        return std::move(*f);
    }
};

// ---- several cameras in step ----

// Sets of frames of several open cameras whose first bytes arrived within a tolerance of each
// other (the library's yvtof_multi_* helper); each set is a list with one Frame per camera,
// None for a camera that is not in it. A camera's capture error is kept in errors and that
// camera drops out while the others go on.
struct MultiCapture {
    // The order here is the meaning of each index: frame i of a set, status i and key i of errors
    // all belong to cameras[i]. The references keep the Camera objects alive as long as the
    // capture object.
    std::vector<py::object> cameras;
    // Non-null from a successful create until destroy(); get_set and stats take null to mean that
    // the capture is over.
    yvtof_multi_t *multi = nullptr;
    // The size of the receive buffer for each camera. The binding refuses 0 and uses the largest
    // raw frame when the caller gives nothing.
    uint32_t frame_bytes = 0;
    bool running = false;
    py::dict errors;  // camera index -> (code, name), once each

    ~MultiCapture() { destroy(); }

    std::vector<yvtof_dev_t *> devices() const {
        std::vector<yvtof_dev_t *> devs;
        // need_open() throws for the first camera that is closed, so callers get either a device
        // for each camera or an exception.
        for (const py::object &c : cameras) devs.push_back(c.cast<Camera &>().need_open("multi"));
        return devs;
    }

    void start() {
        const std::vector<yvtof_dev_t *> devs = devices();
        {
            GilReleased unlocked;
            multi = yvtof_multi_create(devs.data(), int(devs.size()), frame_bytes, tolerance);
        }
        if (multi == nullptr) fail("yvtof_multi_create", "the cameras cannot be captured together");
        int ok;
        {
            GilReleased unlocked;
            ok = yvtof_multi_start(multi);
        }
        if (!ok) {
            // This also sets multi back to null, so the destructor, which runs when the exception
            // leaves the Python constructor, finds nothing left to destroy.
            destroy();
            fail("yvtof_multi_start", "a camera's capture did not start");
        }
        running = true;
    }

    void destroy() {
        if (multi == nullptr) return;
        // The pointer is moved to a local and the member cleared while the GIL is held. A second
        // destroy(), from another thread or from the destructor, then returns at the null check
        // and the helper is destroyed once.
        yvtof_multi_t *m = multi;
        multi = nullptr;
        running = false;
        GilReleased unlocked;
        yvtof_multi_destroy(m);  // stops every camera's capture
    }

    // One set, or nullopt when none came within timeout_ms; StopIteration when no camera
    // captures any more.
    std::optional<py::list> get_set(uint32_t timeout_ms) {
        if (multi == nullptr) fail("multi closed", "the multi-camera capture is closed");
        // The returned list is not needed; the call is made for its check, which raises when a
        // camera was closed on its own since the start.
        devices();  // every camera still open
        const size_t n = cameras.size();
        std::vector<std::shared_ptr<RawBuffer>> raws;
        std::vector<void *> bufs;
        for (size_t i = 0; i < n; ++i) {
            // New buffers for each set, because the Frames handed out keep them. With three
            // cameras and the default size that is 3 x 6220800 = 18662400 bytes until the used
            // ones are cut down.
            raws.push_back(std::make_shared<RawBuffer>(frame_bytes));
            bufs.push_back(raws.back()->data);
        }
        std::vector<yvtof_frame_info_t> infos(n);
        std::vector<yvtof_frame_meta_t> metas(n);
        // Filled in for each record before the call, as in delivered_meta.
        for (auto &m : metas) m.size = sizeof m;
        std::vector<int> status(n);
        // Does by hand for several cameras what with_callbacks does for one, so that a frame
        // callback of any of them finds its camera. The loop after the call undoes it.
        for (const py::object &c : cameras) c.cast<Camera &>().slot.camera = c;
        int got;
        {
            GilReleased unlocked;
            got = yvtof_multi_get_set(multi, bufs.data(), infos.data(), metas.data(), status.data(),
                                      timeout_ms);
        }
        for (const py::object &c : cameras) c.cast<Camera &>().slot.camera = py::none();
        // Raises the error of the first camera that has one. Errors of later cameras stay in their
        // slots and come up on the next call.
        for (const py::object &c : cameras) c.cast<Camera &>().rethrow_callback_error();
        for (size_t i = 0; i < n; ++i) {
            // Negative statuses are failures, while 0 only means that the camera is not in this
            // set. The first code of a camera is kept. This runs before the result is examined, so
            // the last camera's failure is recorded even when StopIteration follows.
            if (status[i] < 0 && !errors.contains(py::int_(i)))
                errors[py::int_(i)] = py::make_tuple(status[i], fetch_error_name(status[i]));
        }
        if (got == -2) throw py::stop_iteration();
        if (got < 0) fail("yvtof_multi_get_set", "the set was not fetched", got);
        if (got == 0) return std::nullopt;
        py::list set;
        for (size_t i = 0; i < n; ++i) {
            // A placeholder keeps the positions fixed: if the second of three cameras is missing,
            // the list is [Frame, None, Frame].
            if (status[i] != 1) {
                set.append(py::none());
                continue;
            }
            // The infos entry is meaningful only for a camera whose status is 1, so the buffer is
            // cut after the check above and before a view of it can exist.
            raws[i]->shrink(infos[i].frame_size);
            Frame f;
            f.info = infos[i];
            f.meta = metas[i];
            f.raw = raws[i];
            f.camera = cameras[i];
            set.append(py::cast(std::move(f)));
        }
        return set;
    }

    int64_t tolerance = 0;
};

// ---- frame files ----

struct Fd {
    int fd = -1;
    // Closes the file on each way out of the loading and saving functions, including the
    // exceptions they throw. A failed open leaves a negative number, which is not closed.
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct FileShape {
    int width = 0, height = 0, value_bytes = 0;
    // Counts the line end too, so it is the offset of the first frame value.
    size_t header = 0;
};

// The header line of a frame file gives the frame size, so the frames load straight into one
// array; the library's loader reads and checks every frame.
FileShape read_file_shape(int fd, const char *kind, const std::string &path) {
    // Zero-filled and read one byte short of its size, so the text has a terminating NUL for
    // sscanf whatever the file contains.
    char line[64] = {};
    // pread leaves the file position alone, so the library's loader, which reads through the same
    // descriptor, still starts at the header.
    const ssize_t got = ::pread(fd, line, sizeof line - 1, 0);
    FileShape s;
    char tag[8] = {}, fmt[8] = {};
    // For "YV_DIST,F32,320,240" plus a line end, tag is DIST, fmt F32 and the size 320 x 240; the
    // header is 20 bytes long. The widths in the format keep both texts inside their arrays, and
    // sizes of zero or less are refused because load_frames divides by the frame size.
    if (got <= 0 ||
        std::sscanf(line, "YV_%4[A-Z],%3[A-Z0-9],%d,%d", tag, fmt, &s.width, &s.height) != 4 ||
        std::strcmp(tag, kind) != 0 || s.width <= 0 || s.height <= 0) {
        fail("bad frame file", path + ": not a " + kind + " frame file");
    }
    const char *nl = static_cast<const char *>(std::memchr(line, '\n', size_t(got)));
    if (nl == nullptr) fail("bad frame file", path + ": header without line end");
    s.header = size_t(nl - line) + 1;
    // Bytes for one stored value: 4 for F32 and U32, 2 for U16 and 1 for the rest. It serves only
    // to work out how many frames the file holds, while the loader delivers floats in any case.
    s.value_bytes = std::strcmp(fmt, "F32") == 0 || std::strcmp(fmt, "U32") == 0 ? 4
                    : std::strcmp(fmt, "U16") == 0                               ? 2
                                                                                 : 1;
    return s;
}

py::array_t<float> load_frames(const std::string &path, bool distance) {
    Fd f{::open(path.c_str(), O_RDONLY)};
    if (f.fd < 0) {
        // Called right after the failed open, before something else can change errno, so Python
        // raises the matching OSError with the file name.
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    const FileShape s = read_file_shape(f.fd, distance ? "DIST" : "GRAY", path);
    struct stat st {};
    ::fstat(f.fd, &st);
    const size_t frame_values = size_t(s.width) * s.height;
    // Guards the unsigned subtraction: a file no longer than its header gives 0 and not a huge
    // number.
    const size_t body = size_t(st.st_size) > s.header ? size_t(st.st_size) - s.header : 0;
    // Whole frames only. With 320 x 240 F32 a frame takes 307200 bytes, so a file of 614420 bytes
    // with a 20-byte header gives 614400 / 307200 = 2. Bytes left over at the end, too few for a
    // frame, are ignored.
    const size_t most = body / (frame_values * size_t(s.value_bytes));
    py::array_t<float> out({py::ssize_t(most), py::ssize_t(s.height), py::ssize_t(s.width)});
    // Declared outside the scope so that the check after the loop can tell a complete load from
    // one that stopped early.
    size_t loaded = 0;
    {
        float *dst = out.mutable_data();
        GilReleased unlocked;
        // Each load continues where the previous one left the file position, so the frames must be
        // read in order. A frame whose size differs from the header's ends the loop, as it would
        // not fit its place in the array.
        for (; loaded < most; ++loaded) {
            int w = 0, h = 0;
            float *at = dst + loaded * frame_values;
            const int n = distance ? yvtof_frame_load_distance(f.fd, at, int(frame_values), &w, &h)
                                   : yvtof_frame_load_gray(f.fd, at, int(frame_values), &w, &h);
            if (n != int(frame_values) || w != s.width || h != s.height) break;
        }
    }
    // One bad frame fails the whole load, so the caller does not receive an array whose tail was
    // never filled. The number in the message counts from 0.
    if (loaded < most) {
        fail("bad frame file", path + ": frame " + std::to_string(loaded) + " of " +
                                   std::to_string(most) + " does not load");
    }
    return out;
}

void save_frames(const std::string &path,
                 py::array_t<float, py::array::c_style | py::array::forcecast> frames, int format,
                 bool append, bool distance) {
    if (frames.ndim() != 2 && frames.ndim() != 3) {
        throw py::value_error("frames: an array of shape (height, width) or (n, height, width)");
    }
    // Counting the axes from the end works for both accepted shapes: (240, 320) and (5, 240, 320)
    // both give height 240 and width 320, with a count of 1 and 5.
    const int height = int(frames.shape(frames.ndim() - 2));
    const int width = int(frames.shape(frames.ndim() - 1));
    const size_t count = frames.ndim() == 3 ? size_t(frames.shape(0)) : 1;
    const size_t frame_values = size_t(width) * height;
    // Appending leaves out O_TRUNC but keeps O_CREAT, so appending to a file that does not exist
    // yet creates it.
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | (append ? 0 : O_TRUNC), 0644)};
    if (f.fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    // The descriptor starts at the beginning of the file, so without this seek an append would
    // start from the frames already there.
    if (append) ::lseek(f.fd, 0, SEEK_END);
    const float *src = frames.data();
    // Starts as success because the gray loop does not run at all for an array of zero frames.
    int ok = 1;
    {
        GilReleased unlocked;
        // The distance call takes the whole stack in one go, while gray frames go one by one. The
        // gray loop ends at the first failure, and the frames written before it remain in the
        // file.
        if (distance) {
            ok = yvtof_frame_save_distance(f.fd, format, src, int(frame_values * count), width,
                                           height);
        } else {
            for (size_t i = 0; i < count && ok; ++i)
                ok = yvtof_frame_save_gray(f.fd, format, src + i * frame_values, int(frame_values),
                                           width, height);
        }
    }
    if (!ok) {
        fail(distance ? "yvtof_frame_save_distance" : "yvtof_frame_save_gray",
             path +
                 ": the frames are not written (format, size, or a file already holding "
                 "frames of another kind)");
    }
}

// ---- colour map ----

py::array_t<uint8_t> colorize(py::array_t<float, py::array::c_style | py::array::forcecast> dist,
                              float lower, float upper, bool bgr) {
    if (dist.ndim() != 2) throw py::value_error("distance: an array of shape (height, width)");
    const py::ssize_t h = dist.shape(0), w = dist.shape(1);
    py::array_t<uint8_t> out({h, w, py::ssize_t(3)});
    const int n = int(h * w);
    // The output capacity is given in bytes, three for each pixel, and the result is compared with
    // the number of pixels: 230400 and 76800 for a 320 x 240 image.
    const int done = yvtof_cmap_float(out.mutable_data(), n * 3, dist.data(), n,
                                      bgr ? YVTOF_CMAP_BGR : YVTOF_CMAP_RGB, lower, upper);
    // An image without pixels is not an error and returns an empty array; otherwise a count that
    // differs from the number of pixels raises.
    if (n > 0 && done != n) fail("yvtof_cmap_float", "the distances are not coloured");
    return out;
}

// ---- virtual cameras ----

struct VirtualCamera;
std::set<VirtualCamera *> g_vcams;  // plugged through this module; guarded by the GIL

struct VirtualCamera {
    // Null once unplugged, either by this object or by unplug_all. Methods get the handle through
    // need(), which turns null into an exception.
    yvtof_vcam_t *cam = nullptr;
    yvtof_vcam_config_t cfg{};

    // Only takes the object out of the set that unplug_all walks. Letting go of the Python object
    // does not unplug the camera; call unplug() for that.
    ~VirtualCamera() { g_vcams.erase(this); }

    yvtof_vcam_t *need() const {
        if (cam == nullptr) fail("unplugged", "the virtual camera is unplugged");
        return cam;
    }
    void unplug() {
        // Makes a second unplug(), or one after unplug_all, a no-op.
        if (cam == nullptr) return;
        need_vcam().unplug(cam);
        cam = nullptr;
    }
    int width() const {
        if (cfg.width) return cfg.width;
        // Used when the configuration names no size: a product containing "635" counts as 160 x
        // 60, others as 320 x 240. height() follows the same rule, and the two must agree because
        // expected_image sizes its arrays by them.
        return std::strstr(cfg.product, "635") ? 160 : 320;
    }
    int height() const {
        if (cfg.height) return cfg.height;
        return std::strstr(cfg.product, "635") ? 60 : 240;
    }
};

std::string vcam_parse_reason(const std::string &desc);  // scene cameras, below

std::unique_ptr<VirtualCamera> vcam_plug(const std::string &desc) {
    const VcamApi &api = need_vcam();
    auto v = std::make_unique<VirtualCamera>();
    // The description is checked before anything is plugged. A bad one is the caller's mistake and
    // gives ValueError, while a failing plug gives yvtof.Error.
    if (!api.config_parse(&v->cfg, desc.c_str())) {
        throw py::value_error("not a virtual camera description: '" + desc + "'" +
                              vcam_parse_reason(desc));
    }
    v->cam = api.plug(&v->cfg);
    if (v->cam == nullptr) {
        fail("yvtof_vcam_plug", "'" + desc + "' does not plug (bus and port taken or invalid)");
    }
    // Added only after the plug succeeded; the set keeps a plain pointer, which the destructor of
    // the object removes.
    g_vcams.insert(v.get());
    return v;
}

std::unique_ptr<VirtualCamera> vcam_plug_recording(const std::string &path,
                                                   const std::string &options) {
    const VcamApi &api = need_vcam();
    auto v = std::make_unique<VirtualCamera>();
    // Receives the library's explanation. It is zeroed first so that it reads as an empty text if
    // nothing is written into it.
    char why[256] = {};
    v->cam = api.plug_recording(path.c_str(), options.c_str(), why, sizeof why);
    if (v->cam == nullptr) fail("yvtof_vcam_plug_recording", why);
    g_vcams.insert(v.get());
    return v;
}

// ---- scene cameras: the calls of the world a camera sees ----

struct SceneApi {
    // Kept apart from VcamApi::found, so that a virtual bus without the scene calls can still plug
    // and drive plain cameras.
    bool found = false;
    decltype(&yvtof_vcam_config_parse_err) parse_err = nullptr;
    decltype(&yvtof_vcam_set_scene_file) set_file = nullptr;
    decltype(&yvtof_vcam_set_scene_text) set_text = nullptr;
    decltype(&yvtof_vcam_lens) lens = nullptr;
    decltype(&yvtof_vcam_expected_frame) expected = nullptr;
};

// Looks up the scene calls once in the same way as vcam_api(), with the same lasting result.
const SceneApi &scene_api() {
    static const SceneApi api = [] {
        SceneApi a;
        void *lib = ::dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (lib == nullptr) return a;
        bool all = true;
        auto load = [&](auto &slot, const char *name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
            all = all && slot != nullptr;
        };
        load(a.parse_err, "yvtof_vcam_config_parse_err");
        load(a.set_file, "yvtof_vcam_set_scene_file");
        load(a.set_text, "yvtof_vcam_set_scene_text");
        load(a.lens, "yvtof_vcam_lens");
        load(a.expected, "yvtof_vcam_expected_frame");
        a.found = all;
        return a;
    }();
    return api;
}

const SceneApi &need_scene_api() {
    // Asked first so that a process without the virtual bus gets the hint on how to load it, and
    // not the message that the bus is too old.
    need_vcam();
    const SceneApi &api = scene_api();
    if (!api.found) fail("virtual bus too old", "the virtual bus has no scene cameras");
    return api;
}

std::string vcam_parse_reason(const std::string &desc) {
    const SceneApi &api = scene_api();
    // The reason is an extra: without the scene calls the caller still raises its ValueError, just
    // without the explanation.
    if (!api.found) return "";
    yvtof_vcam_config_t cfg;
    char why[512] = {};
    // The description is parsed a second time, into a throwaway record, only to obtain the text.
    // Should this parser accept it, there is no reason to add.
    if (api.parse_err(&cfg, desc.c_str(), why, sizeof why)) return "";
    return std::string(": ") + why;
}

void add_scene_calls(py::class_<VirtualCamera> &cls) {
    cls.def(
           "load_scene",
           [](VirtualCamera &v, const std::string &scene) {
               char why[512] = {};
               // A null result of the call means that the scene was refused, and the bus has
               // written the explanation into the buffer above, which becomes the ValueError's
               // text.
               if (!need_scene_api().set_file(v.need(), scene.c_str(), why, sizeof why))
                   throw py::value_error(why);
           },
           py::arg("scene"),
           "Shows a built-in scene (room, plane, steps, far) or a scene file from the next "
           "frame on; ValueError with the file's line and reason when it is bad.")
        .def(
            "set_scene_text",
            [](VirtualCamera &v, const std::string &text) {
                char why[512] = {};
                if (!need_scene_api().set_text(v.need(), text.c_str(), why, sizeof why))
                    throw py::value_error(why);
            },
            py::arg("text"), "Shows the scene of this text (the scene file format).")
        .def(
            "lens",
            [](VirtualCamera &v) {
                yvtof_vcam_lens_t l{};
                if (!need_scene_api().lens(v.need(), &l))
                    fail("yvtof_vcam_lens", "the camera shows no scene");
                py::dict d;
                d["fx"] = l.fx;
                d["fy"] = l.fy;
                d["cx"] = l.cx;
                d["cy"] = l.cy;
                d["k1"] = l.k1;
                d["k2"] = l.k2;
                d["p1"] = l.p1;
                d["p2"] = l.p2;
                d["k3"] = l.k3;
                d["width"] = l.width;
                d["height"] = l.height;
                return d;
            },
            "The lens of a scene camera at the decoded image size: fx, fy, cx, cy, k1, k2, p1, "
            "p2, k3, width, height.")
        .def(
            "expected",
            [](VirtualCamera &v, int64_t frame) {
                const SceneApi &api = need_scene_api();
                int w = 0, h = 0;
                // The first call passes no buffers and only asks for the image size, from which
                // the arrays below are made. Zero sizes mean that the camera shows no scene.
                api.expected(v.need(), frame, nullptr, nullptr, nullptr, nullptr, 0, &w, &h);
                if (w <= 0 || h <= 0)
                    fail("yvtof_vcam_expected_frame", "the camera shows no scene");
                py::array_t<float> dist({h, w}), amp({h, w}), pts({h, w, 3});
                py::array_t<int32_t> obj({h, w});
                // The second call fills the four arrays at once. Its capacity is counted in
                // pixels, 76800 for 320 x 240, although points holds three floats for each, and
                // anything but a full image is treated as a failure.
                if (api.expected(v.need(), frame, dist.mutable_data(), amp.mutable_data(),
                                 pts.mutable_data(), obj.mutable_data(), w * h, nullptr,
                                 nullptr) != w * h)
                    fail("yvtof_vcam_expected_frame", "no truth for this frame");
                py::dict d;
                d["distance"] = dist;
                d["amplitude"] = amp;
                d["points"] = pts;
                d["objects"] = obj;
                return d;
            },
            py::arg("frame") = -1,
            "Truth of a frame (its index, or -1 for the frame being sent) as numpy arrays: "
            "distance (metres, radial), amplitude (code before the ADC clips), points (x, y, z "
            "in the camera frame) and objects (index in the scene, -1 none).");
}

// ---- hot-plug ----

// Python callables of the hot-plug registrations, by handle; guarded by the GIL.
std::map<int, py::object> &hotplug_callables() {
    // One map holds two kinds of entries: a positive key leads to a callable, and a negated
    // library handle leads to that key as a Python int. The sign keeps the two apart, so the exit
    // handler can pick out the handles.
    static auto *m = new std::map<int, py::object>;  // never destroyed: may outlive the module
    return *m;
}

void on_hotplug(int event, const yvtof_dev_t *dev, void *user) {
    GilForCallback gil;
    if (!gil.taken()) return;
    // The user pointer is no address: hotplug_register stored the key's number in it, and this
    // turns it back.
    const int handle = static_cast<int>(reinterpret_cast<intptr_t>(user));
    auto &callables = hotplug_callables();
    const auto it = callables.find(handle);
    // The registration may have been removed between the event and the moment this thread got the
    // GIL, in which case there is nobody to tell.
    if (it == callables.end()) return;
    // An own reference keeps the callable alive during the call, even if Python code running
    // meanwhile removes the entry from the map.
    py::object fn = it->second;
    CameraRecord r;
    // The record is copied because the object handed to Python may be kept after this callback
    // returns. Vendor, product and serial stay empty, as the camera is not opened here.
    r.dev = *dev;
    try {
        fn(event == YVTOF_HOTPLUG_ARRIVED ? "arrived" : "left", r);
    } catch (py::error_already_set &e) {
        // Nobody can catch it on the library's thread: report it as Python reports an
        // exception raised in a thread.
        e.discard_as_unraisable("yvtof hot-plug callback");
    }
}

int hotplug_register(py::object fn) {
    if (!PyCallable_Check(fn.ptr())) throw py::type_error("the hot-plug callback must be callable");
    // Counted up under the GIL, which is held here, so two threads do not get the same key.
    static int next = 1;
    const int key = next++;
    // Stored before the library is told, because cameras already present are reported as arrivals
    // and the first callback may come before the register call returns.
    hotplug_callables()[key] = fn;
    int handle;
    {
        GilReleased unlocked;
        handle = yvtof_hotplug_register(on_hotplug, reinterpret_cast<void *>(intptr_t(key)));
    }
    if (handle < 0) {
        // Takes the callable out again, so a failed registration leaves nothing behind in the map.
        hotplug_callables().erase(key);
        fail("yvtof_hotplug_register", "hot-plug notifications are not available", handle);
    }
    // The library's handle and ours differ; keep them together for deregistration.
    hotplug_callables()[-handle] = py::int_(key);
    return handle;
}

bool hotplug_deregister(int handle) {
    int r;
    {
        // A callback waiting for the GIL must be able to finish: deregistration waits for it.
        GilReleased unlocked;
        // Must finish before the entries are removed below: a callback that is under way may still
        // look up its callable.
        r = yvtof_hotplug_deregister(handle);
    }
    auto &callables = hotplug_callables();
    // If key 1 was registered and the library gave handle 7, the map holds 1 -> callable and -7 ->
    // 1. Deregistering 7 finds -7, removes entry 1 and then the link itself. An unknown handle
    // finds nothing here.
    const auto key_it = callables.find(-handle);
    if (key_it != callables.end()) {
        // Erasing one map entry leaves iterators to the others valid, so key_it can still be used
        // on the next line.
        callables.erase(key_it->second.cast<int>());
        callables.erase(key_it);
    }
    return r == 1;
}

const uint8_t *bytes_of(const py::buffer_info &b) {
    return static_cast<const uint8_t *>(b.ptr);
}

// Raw frame bytes of a Frame or anything that exposes a buffer.
py::buffer_info raw_bytes_of(py::handle obj) {
    // A Frame offers no buffer of its own, so its raw array is used. The returned buffer_info
    // holds on to the object that exports the memory, which keeps the temporary array alive as
    // long as the caller needs the pointer.
    if (py::isinstance<Frame>(obj)) return obj.cast<Frame &>().raw_array().request();
    return py::reinterpret_borrow<py::buffer>(obj).request();
}

// Sets an environment variable for the library's start, unless the user set it (or in any
// case, with force); puts back what stood before.
struct EnvDefault {
    const char *name;
    // A copy of the text, since the pointer that getenv returns may go stale as soon as the
    // variable is set again. Empty means that the variable did not exist.
    std::optional<std::string> was;
    bool changed;
    EnvDefault(const char *n, const char *value, bool force = false) : name(n) {
        if (const char *v = std::getenv(n)) was = v;
        // False only when the user had set the variable and force is off; the destructor then has
        // nothing to put back.
        changed = force || !was;
        if (changed) ::setenv(name, value, 1);
    }
    ~EnvDefault() {
        // Restores the exact earlier state: a variable with an old value gets it back, and one
        // that did not exist is removed and not left as an empty string.
        if (!changed) return;
        if (was) {
            ::setenv(name, was->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    EnvDefault(const EnvDefault &) = delete;
    EnvDefault &operator=(const EnvDefault &) = delete;
};

void init_library() {
    // No log file in the user's folder unless asked for (YVTOF_LOG_FILE, yvtof.log_to); the
    // console is silent (a failure's reason is in its exception) and, once turned on, writes
    // to standard error, as the program's output is its own. The environment wins.
    EnvDefault file("YVTOF_LOG_FILE", "none");
    EnvDefault console("YVTOF_LOG_LEVEL", "none");
    EnvDefault stream("YVTOF_LOG_CONSOLE", "stderr");
    // The three objects above stay alive until this function returns, so the start sees their
    // values, and afterwards the process environment is as it was before.
    yvtof_init(nullptr);
}

void set_log_stream(const std::string &stream) {
    // Checked here so that a misspelt name raises and does not fall through to standard error in
    // the line below.
    if (stream != "stdout" && stream != "stderr")
        throw py::value_error("stream: 'stdout' or 'stderr'");
    yvtof_log_console(stream == "stdout" ? YVTOF_LOG_STDOUT : YVTOF_LOG_STDERR);
}

}  // namespace

// The compiled half of the package yvtof (python/yvtof/__init__.py checks the interpreter
// and numpy, then takes every name from here).
PYBIND11_MODULE(_yvtof, m) {
    m.doc() =
        "yvtof: USB time-of-flight cameras. list() the cameras, open() one, capture() frames, "
        "turn them into numpy arrays; yvtof.vcam plugs virtual cameras for tests.";

    // pybind11 finds numpy's C interface on the first array it makes, inside a function-local
    // static: two threads making their first arrays at once then deadlock (one holds the
    // static's guard and waits for the GIL, the other the reverse). Found here, under the
    // import lock, it is found once.
    py::module_::import("numpy");
    (void)py::detail::npy_api::get();
    (void)py::dtype::of<float>();

    g_error_type = PyErr_NewExceptionWithDoc(
        "yvtof.Error",
        "A failed library call. name: the library's error name (or the call that failed); "
        "code: the library's result code, or None.",
        nullptr, nullptr);
    // Timeout derives from both, so code that knows only Python's TimeoutError can catch it
    // without importing yvtof.
    py::tuple timeout_bases =
        py::make_tuple(py::handle(g_error_type), py::handle(PyExc_TimeoutError));
    g_timeout_type = PyErr_NewExceptionWithDoc("yvtof.Timeout", "No frame arrived within the wait.",
                                               timeout_bases.ptr(), nullptr);
    m.attr("Error") = py::handle(g_error_type);
    m.attr("Timeout") = py::handle(g_timeout_type);
    // Turns LibError into the Python exceptions made above. Other C++ exceptions are not caught
    // here, so they leave the function and pybind11 tries its remaining translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const LibError &e) {
            raise_lib_error(e);
        }
    });

    // Runs at import, before any call on the library can be made from Python.
    init_library();

    m.attr("VERSION") = YVTOF_VERSION;
    m.attr("DISTANCE_FILL") = YVTOF_DISTANCE_FILL;
    m.attr("PCL_EXACT") = YVTOF_PCL_EXACT;
    m.attr("PCL_RAYS") = YVTOF_PCL_RAYS;
    m.attr("LOG_TRC") = YVTOF_LOG_TRC;
    m.attr("LOG_DBG") = YVTOF_LOG_DBG;
    m.attr("LOG_INF") = YVTOF_LOG_INF;
    m.attr("LOG_WRN") = YVTOF_LOG_WRN;
    m.attr("LOG_ERR") = YVTOF_LOG_ERR;
    m.attr("LOG_NONE") = YVTOF_LOG_NONE;
    // Constants of the C interface.
    m.attr("PARAM_DEV_MODE") = int(PARAM_DEV_MODE);
    m.attr("PARAM_INFO_VENDOR") = int(PARAM_INFO_VENDOR);
    m.attr("PARAM_INFO_PRODUCT") = int(PARAM_INFO_PRODUCT);
    m.attr("PARAM_INFO_SERIAL") = int(PARAM_INFO_SERIAL);
    m.attr("PARAM_INFO_SENSOR") = int(PARAM_INFO_SENSOR);
    m.attr("PARAM_INFO_CALIB") = int(PARAM_INFO_CALIB);
    m.attr("PARAM_INTG_TIME") = int(PARAM_INTG_TIME);
    m.attr("PARAM_TEMP") = int(PARAM_TEMP);
    m.attr("DEV_RST_SYS") = DEV_RST_SYS;
    m.attr("DEV_RST_TFC") = DEV_RST_TFC;
    m.attr("DEV_RST_USB") = DEV_RST_USB;
    m.attr("FRAME_SAVE_F32") = YVTOF_FRAME_SAVE_F32;
    m.attr("FRAME_SAVE_U32") = YVTOF_FRAME_SAVE_U32;
    m.attr("FRAME_SAVE_U16") = YVTOF_FRAME_SAVE_U16;
    m.attr("FRAME_SAVE_U8") = YVTOF_FRAME_SAVE_U8;
    m.attr("FILTER_UNDISTORT") = YVTOF_FILTER_UNDISTORT;
    m.attr("FILTER_CALIB_MODE") = YVTOF_FILTER_CALIB_MODE;
    m.attr("FILTER_MIN_AMPLITUDE") = YVTOF_FILTER_MIN_AMPLITUDE;
    m.attr("FILTER_SATURATION_RATIO") = YVTOF_FILTER_SATURATION_RATIO;
    m.attr("ERR_CAP_UNKNOWN") = YVTOF_ERR_CAP_UNKNOWN;
    m.attr("ERR_CAP_ERROR") = YVTOF_ERR_CAP_ERROR;
    m.attr("ERR_CAP_STALL") = YVTOF_ERR_CAP_STALL;
    m.attr("ERR_CAP_TIMEOUT") = YVTOF_ERR_CAP_TIMEOUT;
    m.attr("ERR_CAP_FRAME_DISCARD") = YVTOF_ERR_CAP_FRAME_DISCARD;

    m.def("error_name", &yvtof_error_name, py::arg("code"), "Name of a capture result code.");
    m.def(
        "log_config",
        [](int console, int file, int usb, std::optional<std::string> stream) {
            // Done first because it raises on a wrong name; the thresholds then stay unchanged.
            if (stream) set_log_stream(*stream);
            yvtof_log_cfg(console, file, usb);
        },
        py::arg("console") = YVTOF_LOG_WRN, py::arg("file") = YVTOF_LOG_DBG,
        py::arg("usb") = YVTOF_LOG_NONE, py::arg("stream") = py::none(),
        "Log thresholds (LOG_TRC 0 .. LOG_ERR 4, LOG_NONE 5) of the console and the log file, "
        "and the libusb level; stream 'stderr' or 'stdout' moves the console (None keeps it: "
        "standard error unless YVTOF_LOG_CONSOLE says otherwise). The console is off "
        "(LOG_NONE) after import unless YVTOF_LOG_LEVEL is set: log_config() turns it on at "
        "warnings.");
    m.def(
        "log_to",
        [](const std::string &path) {
            // The environment would win over the name: it names this file for the restart.
            EnvDefault file("YVTOF_LOG_FILE", path.c_str(), true);
            EnvDefault console("YVTOF_LOG_LEVEL", "none");
            EnvDefault stream("YVTOF_LOG_CONSOLE", "stderr");
            // The library has to be shut down before it can start again with the new file; the
            // three variables set above are in force for that second start.
            yvtof_uninit();
            yvtof_init(path.c_str());
        },
        py::arg("path"),
        "Restarts the library with its log written to path (the console as after import). "
        "Call while no camera is open.");

    // ---- records and listing ----
    py::class_<CameraRecord>(m, "CameraRecord", "A camera found on the USB buses.")
        .def_property_readonly("bus", [](const CameraRecord &r) { return r.dev.usb_bus_num; })
        .def_property_readonly("port", [](const CameraRecord &r) { return r.dev.usb_port_num; })
        .def_property_readonly("address", [](const CameraRecord &r) { return r.dev.usb_addr; })
        .def_property_readonly(
            "speed", [](const CameraRecord &r) { return r.dev.usb_speed; },
            "libusb speed code: 1 low, 2 full, 3 high, 4 super")
        .def_readonly("vendor", &CameraRecord::vendor)
        .def_readonly("product", &CameraRecord::product)
        .def_readonly("serial", &CameraRecord::serial, "hex digits; None when it did not open")
        .def("__repr__", &CameraRecord::repr);

    m.def(
        "list",
        [](bool identify) {
            // The list is limited to 64 cameras, the room offered to the library.
            std::vector<yvtof_dev_t> found(64);
            int n;
            {
                GilReleased unlocked;
                n = yvtof_dev_list(found.data(), int(found.size()));
            }
            std::vector<CameraRecord> records;
            // A count of zero or below gives an empty list and no exception.
            for (int i = 0; i < n; ++i) {
                CameraRecord r;
                r.dev = found[size_t(i)];
                if (identify) {
                    // Vendor, product and serial come from the camera: a short open.
                    yvtof_dev_t probe = r.dev;
                    // The open works on a copy, so the record returned to Python keeps only the
                    // location and holds no device handle.
                    yvtof_dev_t *opened;
                    {
                        GilReleased unlocked;
                        opened = yvtof_dev_open(&probe);
                    }
                    if (opened) {
                        // The texts have to be copied out before the probe is closed below. If the
                        // open fails, this block is skipped and the three fields stay empty.
                        r.vendor = text_of(probe.vendor, sizeof probe.vendor);
                        r.product = text_of(probe.product, sizeof probe.product);
                        size_t len = sizeof probe.serial;
                        while (len > 0 && probe.serial[len - 1] == 0) --len;
                        r.serial = hex_of(probe.serial, len);
                        GilReleased unlocked;
                        yvtof_dev_close(&probe);
                    }
                }
                records.push_back(r);
            }
            return records;
        },
        py::arg("identify") = true,
        "The cameras on the USB buses. With identify, each is opened briefly for its vendor, "
        "product and serial (None when it does not open).");

    // ---- frames ----
    py::class_<Frame>(m, "Frame", "One raw frame with its information.")
        .def_property_readonly("width", [](const Frame &f) { return f.info.width; })
        .def_property_readonly("height", [](const Frame &f) { return f.info.height; })
        .def_property_readonly("format", [](const Frame &f) { return f.info.frame_format; })
        .def_property_readonly("index", [](const Frame &f) { return f.info.frame_idx; })
        .def_property_readonly("size", [](const Frame &f) { return f.info.frame_size; })
        .def_property_readonly("pixel_bytes", [](const Frame &f) { return f.info.pixel_bytes; })
        .def_property_readonly("raw", &Frame::raw_array, "the raw bytes (a view, no copy)")
        .def_property_readonly(
            "timestamp_ns",
            [](const Frame &f) -> std::optional<int64_t> {
                if (!f.meta) return std::nullopt;
                return f.meta->first_byte_mono_ns;
            },
            "When the frame's first byte arrived, nanoseconds on the monotonic clock "
            "(time.monotonic_ns()); None when the library has no metadata of the frame.")
        .def_property_readonly(
            "meta",
            [](const Frame &f) -> py::object {
                if (!f.meta) return py::none();
                const yvtof_frame_meta_t &m = *f.meta;
                // The values are passed by position, so their order must match the constructor of
                // FrameMeta in the Python package; a field added there needs its place here as
                // well.
                return py::module_::import("yvtof._meta")
                    .attr("FrameMeta")(
                        m.frame_idx, m.header_seq, m.lost_before, m.first_byte_mono_ns,
                        m.complete_mono_ns, m.first_byte_wall_ns, m.complete_wall_ns,
                        py::make_tuple(m.temps[0], m.temps[1], m.temps[2], m.temps[3]),
                        m.intg_time_us, m.mod_freq_khz);
            },
            "yvtof.FrameMeta of the frame: times of its first and last bytes (monotonic and "
            "wall clock), header sequence, frames lost before it, temperatures, and for epc "
            "cameras the integration time and modulation frequency it was taken with; None "
            "when the library has none.")
        .def(
            "distance", [](const Frame &f) { return f.image(true); },
            "Distances in metres: float32 array (height, width). Decoded on the first call; "
            "later calls return the same array.")
        .def(
            "gray", [](const Frame &f) { return f.image(false); },
            "Gray (amplitude) values: float32 array (height, width). Decoded on the first "
            "call; later calls return the same array.")
        .def(
            "color",
            [](const Frame &f, float lower, float upper, bool bgr) {
                // Uses the stored distance image, so colouring a frame repeatedly decodes it once.
                return colorize(f.image(true), lower, upper, bgr);
            },
            py::arg("lower") = 0.0f, py::arg("upper") = 5.0f, py::arg("bgr") = false,
            "The distances coloured by the library's colour map: uint8 (height, width, 3).")
        .def(
            "point_cloud",
            [](const Frame &f, py::object cam_params, std::optional<std::string> w,
               std::optional<py::array_t<float, py::array::c_style | py::array::forcecast>>
                   distance) {
                const bool four = w.has_value();
                if (four && *w != "distance" && *w != "color")
                    throw py::value_error("w: None, 'distance' or 'color'");
                // A distance array given by the caller is used as it is, converted to contiguous
                // float32 if needed, and then the frame is not decoded. Without one the stored or
                // freshly decoded image serves.
                py::array_t<float, py::array::c_style | py::array::forcecast> dist =
                    distance
                        ? *distance
                        : py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(
                              f.image(true));
                const int width = int(f.info.width), height = int(f.info.height);
                // The library is told the frame's width and height, not the array's, so an array
                // of another shape has to be refused before its data is read.
                if (dist.ndim() != 2 || dist.shape(0) != height || dist.shape(1) != width)
                    throw py::value_error("distance: an array of the frame's (height, width)");
                yvtof_cam_param_t param{};
                const bool given = !cam_params.is_none();
                if (given) param = cam_param_of(cam_params);
                // The open device is required even when the caller passes cam_params, because both
                // library calls take it.
                yvtof_dev_t *dev = f.cam().need_open("point_cloud");
                const size_t pixels = size_t(width) * size_t(height);
                const int k = four ? 4 : 3;
                // Room for a point from each pixel, the largest possible result; first_rows then
                // cuts it to the number delivered. For 320 x 240 that is 76800 rows and a length
                // of 230400 floats with three columns, or 307200 with four.
                py::array_t<float> out({py::ssize_t(pixels), py::ssize_t(k)});
                const int len = int(pixels * size_t(k));
                const int n =
                    four
                        ? yvtof_frame_get_pcl_xyzd(
                              dev, out.mutable_data(), len, dist.data(), int(pixels), width, height,
                              uint8_t(*w == "color" ? 1 : 0), given ? &param : nullptr)
                        : yvtof_frame_get_pcl(dev, out.mutable_data(), len, dist.data(),
                                              int(pixels), width, height, given ? &param : nullptr);
                // Without a camera model the library gives no points at all.
                if (n == 0 && !given && any_valid_distance(dist.data(), pixels)) {
                    // Reached only when the driver's lens was asked for, no point came out and at
                    // least one pixel was valid. An image without valid pixels passes the test
                    // above and returns an empty array.
                    fail(four ? "yvtof_frame_get_pcl_xyzd" : "yvtof_frame_get_pcl",
                         "no camera model: this camera's driver has no lens parameters for a " +
                             std::to_string(width) + " x " + std::to_string(height) +
                             " image; pass cam_params=(cx, cy, fx, fy[, scale])");
                }
                return first_rows(out, n);
            },
            py::arg("cam_params") = py::none(), py::arg("w") = py::none(),
            py::arg("distance") = py::none(),
            "Points of the frame's distances: float32 (N, 3) x, y, z in metres, or (N, 4) with "
            "w='distance' (the scaled distance) or w='color' (the colour map's colour word). "
            "cam_params: (cx, cy, fx, fy[, scale]) or a dict; None takes the lens of the "
            "camera's driver. distance: an already decoded distance image. Pixels without a "
            "valid distance give no point.")
        .def("__repr__", [](const Frame &f) {
            return "Frame(index=" + std::to_string(f.info.frame_idx) +
                   ", width=" + std::to_string(f.info.width) +
                   ", height=" + std::to_string(f.info.height) +
                   ", format=" + std::to_string(f.info.frame_format) +
                   ", size=" + std::to_string(f.info.frame_size) + ")";
        });

    // ---- capture ----
    py::class_<Capture>(m, "Capture",
                        "A running capture: a context manager (stops at exit) and an iterator "
                        "of frames.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Capture &c, py::args) { c.stop(); })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Capture::next)
        .def(
            "fetch", [](Capture &c) { return c.next(); },
            "Waits for the next frame (the library's wait); raises Timeout when none comes.")
        .def(
            "poll", [](Capture &c) { return c.fetch_one(false); },
            "A frame that is ready now, or None; never waits.")
        .def(
            "borrow",
            [](Capture &c, double timeout) {
                // Rounded to the nearest millisecond, so 0.25 s becomes 250. Zero and negative
                // timeouts become 0, which takes a frame that is ready and does not wait.
                const uint32_t ms = timeout <= 0 ? 0 : uint32_t(timeout * 1000 + 0.5);
                std::optional<Frame> f = c.borrow(ms);
                if (!f) {
                    throw LibError{"timeout", "no frame arrived within the wait", std::nullopt,
                                   true};
                }
                // Counted here because Capture::borrow itself does not touch the counter.
                ++c.delivered;
                return std::move(*f);
            },
            py::arg("timeout") = 2.0,
            "The next frame without a copy: its raw bytes are the library's own block, given "
            "back when the Frame and every array of its bytes are gone (del them promptly: "
            "the library's pool lends a limited number). Closing the camera while one is out "
            "stops the capture at once and closes the device when the last comes back. "
            "Raises Timeout when none comes within timeout seconds (0: only a ready one).")
        .def(
            "wait",
            [](Capture &c, double timeout) {
                yvtof_dev_t *dev = c.cam().need_open("wait");
                // Rounded as in borrow, but here 0 has another meaning: zero or a negative timeout
                // serves the callback until the capture stops.
                const uint32_t ms = timeout <= 0 ? 0 : uint32_t(timeout * 1000 + 0.5);
                return with_callbacks(c.camera, [&] { return yvtof_cap_wait(dev, ms); }) == 1;
            },
            py::arg("timeout"),
            "Serves the frame callback until the capture stops (True) or timeout seconds pass "
            "(False); 0 waits without limit.")
        .def("stop", &Capture::stop)
        .def_property_readonly("running",
                               [](const Capture &c) {
                                   const Camera &cam = c.cam();
                                   // is_open is tested first so that the library is not asked
                                   // about a camera that has been closed.
                                   return cam.is_open && yvtof_cap_is_ongoing(cam.dev.get()) == 1;
                               })
        .def_readonly("delivered", &Capture::delivered);

    py::class_<MultiCapture>(m, "MultiCapture",
                             "Several cameras captured together: sets of frames taken at the "
                             "same time. A context manager (stops at exit) and an iterator of "
                             "sets.")
        .def(py::init([](const std::vector<py::object> &cameras, int64_t tolerance_ns,
                         std::optional<uint32_t> frame_bytes) {
                 if (cameras.empty() || cameras.size() > 16)
                     throw py::value_error("cameras: 1 to 16 open cameras");
                 for (const py::object &c : cameras)
                     if (!py::isinstance<Camera>(c))
                         throw py::type_error("cameras: Camera objects (yvtof.open())");
                 if (tolerance_ns < 0) throw py::value_error("tolerance_ns: 0 or more");
                 auto mc = std::make_unique<MultiCapture>();
                 mc->cameras = cameras;
                 mc->tolerance = tolerance_ns;
                 // Without a given size each buffer can take the largest raw frame. A smaller
                 // value saves memory for each set when the frames are known to be small.
                 mc->frame_bytes = frame_bytes ? *frame_bytes : uint32_t(kMaxRawFrame);
                 if (mc->frame_bytes == 0) throw py::value_error("frame_bytes: above 0");
                 // The capture starts inside the constructor. If that fails the exception leaves
                 // it, the half-made object is destroyed, and Python never gets hold of it.
                 mc->start();
                 return mc;
             }),
             py::arg("cameras"), py::arg("tolerance_ns") = 0, py::arg("frame_bytes") = py::none(),
             "Starts the capture of every camera (open them before, close them after). "
             "tolerance_ns: how far apart the frames of a set may have arrived (0: half the "
             "shortest frame period). frame_bytes: the largest frame kept (None: any).")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](MultiCapture &mc, py::args) { mc.destroy(); })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](MultiCapture &mc) {
                 // Iteration waits a fixed two seconds for each set and raises Timeout after that;
                 // get_set() is the way to choose another wait.
                 std::optional<py::list> set = mc.get_set(2000);
                 if (!set)
                     throw LibError{"timeout", "no set of frames within 2 s", std::nullopt, true};
                 return *set;
             })
        .def(
            "get_set",
            [](MultiCapture &mc, double timeout) -> py::object {
                const uint32_t ms = timeout <= 0 ? 0 : uint32_t(timeout * 1000 + 0.5);
                // get_set() is an ordinary method, so the end of the capture is reported as None,
                // whereas __next__ lets StopIteration through to end a for loop.
                try {
                    std::optional<py::list> set = mc.get_set(ms);
                    return set ? py::object(*set) : py::object(py::none());
                } catch (py::stop_iteration &) {
                    return py::none();
                }
            },
            py::arg("timeout") = 1.0,
            "The next set (a list: one Frame per camera, None for a camera not in it), or None "
            "when none came within timeout seconds or no camera captures any more.")
        .def("stop", &MultiCapture::destroy, "Stops every camera's capture.")
        .def_property_readonly(
            "stats",
            [](const MultiCapture &mc) {
                yvtof_multi_stats_t st{};
                py::dict d;
                // After stop() the helper is gone, so there is nothing to ask and the empty dict
                // goes back.
                if (mc.multi == nullptr || !yvtof_multi_get_stats(mc.multi, &st)) return d;
                d["sets"] = st.sets;
                d["sets_incomplete"] = st.sets_incomplete;
                d["frames_left_over"] = st.frames_left_over;
                d["cameras_live"] = st.cameras_live;
                d["tolerance_ns"] = st.tolerance_ns;
                return d;
            },
            "{sets, sets_incomplete, frames_left_over, cameras_live, tolerance_ns} so far "
            "(empty once stopped).")
        .def_readonly("errors", &MultiCapture::errors,
                      "{camera index: (code, name)} of the cameras whose capture failed; they "
                      "are out of the sets, the others go on.");

    py::class_<Registers>(m, "Registers", "The registers of one register space of a camera.")
        .def_readonly("target", &Registers::target)
        .def(
            "space",
            [](const Registers &r, uint8_t target) {
                // A new view of the same camera with another target; the view it was made from is
                // not changed.
                return Registers{r.camera, target};
            },
            py::arg("target"))
        .def(
            "read",
            [](const Registers &r, uint32_t base, int count) {
                return read_regs(r.cam(), r.target, base, count);
            },
            py::arg("base"), py::arg("count"))
        .def(
            "write",
            [](const Registers &r, uint32_t base,
               py::array_t<uint32_t, py::array::c_style | py::array::forcecast> values) {
                write_regs(r.cam(), r.target, base, values);
            },
            py::arg("base"), py::arg("values"))
        .def("__getitem__",
             [](const Registers &r, uint32_t addr) {
                 // Plain integers take this overload. A slice does not convert to an address, so
                 // pybind11 moves on to the next overload for it.
                 return read_regs(r.cam(), r.target, addr, 1).at(0);
             })
        .def("__getitem__",
             [](const Registers &r, const py::slice &sl) {
                 const auto [base, count] = Registers::span(sl);
                 return read_regs(r.cam(), r.target, base, count);
             })
        .def("__setitem__",
             [](const Registers &r, uint32_t addr, uint32_t value) {
                 // A single assignment is a batch of one register, sent through the same path as a
                 // slice.
                 py::array_t<uint32_t> one(1);
                 one.mutable_at(0) = value;
                 write_regs(r.cam(), r.target, addr, one);
             })
        .def("__setitem__",
             [](const Registers &r, const py::slice &sl,
                py::array_t<uint32_t, py::array::c_style | py::array::forcecast> values) {
                 const auto [base, count] = Registers::span(sl);
                 // The lengths must match exactly, since numpy's broadcasting is not imitated:
                 // regs[0:4] takes four values, and an array with a single value raises.
                 if (values.ndim() != 1 || values.size() != count)
                     throw py::value_error("as many values as addresses in the slice");
                 write_regs(r.cam(), r.target, base, values);
             });

    py::class_<Params>(m, "Params", "The device parameters of a camera.")
        .def(
            "get",
            [](const Params &p, const std::vector<uint32_t> &ids) {
                return get_params(p.cam(), ids);
            },
            py::arg("ids"), "Values (bytes) of the parameters ids, in one batch.")
        .def(
            "set",
            [](const Params &p, const std::map<uint32_t, py::bytes> &items) {
                // The dict is received as a std::map, so the batch goes out in ascending order of
                // identifier and not in the order of the dict. Camera.set_params takes a list of
                // pairs and keeps the order given.
                set_params(p.cam(), {items.begin(), items.end()});
            },
            py::arg("items"), "Sets {id: bytes, ...} in one batch.")
        .def("__getitem__",
             [](const Params &p, uint32_t id) { return get_params(p.cam(), {id}).at(0); })
        .def("__setitem__", [](const Params &p, uint32_t id, py::bytes value) {
            set_params(p.cam(), {{id, value}});
        });

    // ---- cameras ----
    py::class_<Camera>(m, "Camera", "An open camera; a context manager that closes it at exit.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Camera &c, py::args) { c.close(); })
        .def("close", &Camera::close)
        .def_readonly("is_open", &Camera::is_open)
        .def_property_readonly("bus", [](const Camera &c) { return c.dev->usb_bus_num; })
        .def_property_readonly("port", [](const Camera &c) { return c.dev->usb_port_num; })
        .def_property_readonly("address", [](const Camera &c) { return c.dev->usb_addr; })
        .def_property_readonly("speed", [](const Camera &c) { return c.dev->usb_speed; })
        .def_property_readonly("vendor", [](const Camera &c) { return text_of(c.dev->vendor, 32); })
        .def_property_readonly("product",
                               [](const Camera &c) { return text_of(c.dev->product, 32); })
        .def_property_readonly("serial", &Camera::serial)
        .def(
            "reset",
            [](Camera &c, uint32_t target) {
                yvtof_dev_t *dev = c.need_open("reset");
                int ok;
                {
                    GilReleased unlocked;
                    ok = yvtof_dev_reset(dev, target);
                }
                if (!ok) fail("yvtof_dev_reset", "the reset failed");
            },
            py::arg("target"))
        .def(
            "read_registers",
            [](Camera &c, uint32_t base, int count, uint8_t target) {
                return read_regs(c, target, base, count);
            },
            py::arg("base"), py::arg("count"), py::arg("target") = 0,
            "count 32-bit registers from base: uint32 array (one batch).")
        .def(
            "write_registers",
            [](Camera &c, uint32_t base,
               py::array_t<uint32_t, py::array::c_style | py::array::forcecast> values,
               uint8_t target) { write_regs(c, target, base, values); },
            py::arg("base"), py::arg("values"), py::arg("target") = 0)
        .def("get_params", &get_params, py::arg("ids"),
             "Values (bytes) of the parameters ids, in one batch.")
        .def("set_params", &set_params, py::arg("items"), "Sets [(id, bytes), ...] in one batch.")
        .def_property_readonly(
            "registers",
            [](py::object self) {
                // Passes the Python object itself, not the C++ reference, so that the view shares
                // ownership of the camera.
                return Registers{self, 0};
            },
            "Register space 0: regs[addr], regs[a:b] (uint32 array), assignment writes; "
            "regs.space(t) for space t.")
        .def_property_readonly(
            "params", [](py::object self) { return Params{self}; },
            "Device parameters: params[id] (bytes), params[id] = bytes, params.get([ids]), "
            "params.set({id: bytes}).")
        .def(
            "capture",
            [](py::object self, std::optional<int64_t> frames, uint32_t buffer_frames) {
                Capture cap;
                cap.camera = self;
                cap.limit = frames;
                cap.buffer_frames = buffer_frames;
                // Started before it is returned, so the caller either gets a running capture or an
                // exception. A with block therefore only has to stop it.
                cap.start();
                return cap;
            },
            py::arg("frames") = py::none(), py::arg("buffer_frames") = 0,
            "Starts a capture. Iterating yields frames (up to frames, when given); leaving the "
            "with block stops it. buffer_frames sets the library's frame buffer.")
        .def(
            "snapshot",
            [](py::object self) {
                Camera &c = self.cast<Camera &>();
                yvtof_dev_t *dev = c.need_open("snapshot");
                auto raw = std::make_shared<RawBuffer>(kMaxRawFrame);
                yvtof_frame_info_t info{};
                // Goes through with_callbacks because a snapshot fetches a frame and may run the
                // frame or error callback like any other fetch.
                const int ok = with_callbacks(self, [&] {
                    return yvtof_cap_snapshot(dev, raw->data, uint32_t(raw->size), &info);
                });
                if (ok != 1) fail("yvtof_cap_snapshot", "no frame");
                raw->shrink(info.frame_size);
                Frame f;
                f.info = info;
                f.meta = delivered_meta(dev);
                f.raw = std::move(raw);
                f.camera = self;
                return f;
            },
            "One frame, starting and stopping a capture when none runs.")
        .def(
            "set_frame_callback",
            [](Camera &c, py::object fn) {
                yvtof_dev_t *dev = c.need_open("set_frame_callback");
                // The library gets the trampoline and the callable stays in the slot. It is stored
                // first so that the trampoline finds it from its first call on; for None the
                // library's callback is removed.
                c.slot.on_frame = fn;
                if (!yvtof_cap_set_callback_on_frame_ready(
                        dev, fn.is_none() ? nullptr : &frame_ready_trampoline))
                    fail("yvtof_cap_set_callback_on_frame_ready", "the callback is not set");
            },
            py::arg("fn"),
            "fn(frame) for every frame the capture hands out, called on the thread that fetches "
            "(inside fetch, wait or iteration); None removes it. An exception in fn is raised "
            "by the fetch.")
        .def(
            "set_error_callback",
            [](Camera &c, py::object fn) {
                yvtof_dev_t *dev = c.need_open("set_error_callback");
                // Stored in the slot first, as for the frame callback. The library is handed a
                // trampoline or null, never the Python object.
                c.slot.on_error = fn;
                if (!yvtof_cap_set_callback_on_error(dev,
                                                     fn.is_none() ? nullptr : &error_trampoline))
                    fail("yvtof_cap_set_callback_on_error", "the callback is not set");
            },
            py::arg("fn"),
            "fn(code, name, arg) for capture errors, on the fetching thread; a false result "
            "(not None) stops the capture.")
        .def(
            "data_info",
            [](Camera &c, uint32_t type) {
                yvtof_dev_t *dev = c.need_open("data_info");
                yvtof_data_info_t info{};
                int ok;
                {
                    GilReleased unlocked;
                    ok = yvtof_data_get_info(dev, type, &info);
                }
                if (!ok) fail("yvtof_data_get_info", "the camera does not describe its image");
                py::dict d;
                d["type"] = info.type;
                d["version"] = info.version;
                // The value with all bits set stands for "no valid image" and becomes None, so a
                // caller does not mistake it for a size of about 4 GiB.
                d["size"] = info.size == 0xFFFFFFFFu ? py::object(py::none())
                                                     : py::object(py::int_(info.size));
                d["addr"] = info.addr;
                return d;
            },
            py::arg("type"),
            "The stored image of type: {type, version, size (None: no valid image), addr}.")
        .def(
            "data_download",
            [](Camera &c, const std::string &path, uint32_t type, uint32_t version,
               py::object progress) {
                yvtof_dev_t *dev = c.need_open("data_download");
                // The lambda refers to the local arguments, which is sound because with_progress
                // runs it before returning. The caller's type and version go to the library
                // unchanged.
                with_progress(c, progress, "yvtof_data_download", [&] {
                    return yvtof_data_download(dev, path.c_str(), type, version, 0);
                });
            },
            py::arg("path"), py::arg("type"), py::arg("version"), py::arg("progress") = py::none(),
            "Writes the file into the camera's flash as an image of type and version (only a "
            "newer version is written). progress(done, total) runs on this thread.")
        .def(
            "data_upload",
            [](Camera &c, uint32_t type, const std::string &path, py::object progress) {
                yvtof_dev_t *dev = c.need_open("data_upload");
                with_progress(c, progress, "yvtof_data_upload",
                              [&] { return yvtof_data_upload(dev, type, path.c_str()); });
            },
            py::arg("type"), py::arg("path"), py::arg("progress") = py::none(),
            "Reads the stored image of type into the file path (whole or not at all).")
        .def(
            "firmware_upgrade",
            [](Camera &c, const std::string &path, uint32_t type, uint32_t version,
               py::object progress) {
                yvtof_dev_t *dev = c.need_open("firmware_upgrade");
                // Note the order of the arguments: type and version come before the path here,
                // while yvtof_data_download takes the path first.
                with_progress(c, progress, "yvtof_firmware_upgrade", [&] {
                    return yvtof_firmware_upgrade(dev, type, version, path.c_str());
                });
            },
            py::arg("path"), py::arg("type"), py::arg("version"), py::arg("progress") = py::none(),
            "Writes a firmware file (yvtof_data_download without an address).")
        .def(
            "calib_fetch",
            [](Camera &c, const std::string &dir) {
                yvtof_dev_t *dev = c.need_open("calib_fetch");
                int n;
                {
                    GilReleased unlocked;
                    n = yvtof_calib_fetch(dev, dir.c_str());
                }
                // Only negative results are failures; zero is passed on as a count like any other.
                if (n < 0) fail("yvtof_calib_fetch", "no calibration bundle unpacked", n);
                return n;
            },
            py::arg("dir"),
            "Downloads the camera's calibration bundle into the existing folder dir; returns "
            "the number of files unpacked.")
        .def(
            "filter_enable",
            [](Camera &c, int filter_id, py::object arg) {
                yvtof_dev_t *dev = c.need_open("filter_enable");
                std::string bytes;
                // The argument's Python type decides its bytes, so 1 and 1.0 are sent differently:
                // the first as a 32-bit integer, the second as a 32-bit float, each four bytes in
                // the machine's byte order. True and False count as the integers 1 and 0.
                if (py::isinstance<py::bool_>(arg) || py::isinstance<py::int_>(arg)) {
                    const int32_t v = arg.cast<int32_t>();
                    bytes.assign(reinterpret_cast<const char *>(&v), sizeof v);
                } else if (py::isinstance<py::float_>(arg)) {
                    const float v = arg.cast<float>();
                    bytes.assign(reinterpret_cast<const char *>(&v), sizeof v);
                } else if (!arg.is_none()) {
                    bytes = arg.cast<std::string>();
                }
                // None and an empty bytes object both arrive as a null pointer with length 0.
                const int r = yvtof_filter_enable(
                    dev, filter_id, bytes.empty() ? nullptr : bytes.data(), int(bytes.size()));
                // Three outcomes: below zero raises, 1 gives True and the remaining results give
                // False, so a refusal by the driver is not an exception.
                if (r < 0) fail("yvtof_filter_enable", "no device or driver", r);
                return r == 1;
            },
            py::arg("filter_id"), py::arg("arg") = py::none(),
            "Switches a filter on (arg: int as int32, float as float32, bytes, or None). "
            "False when the driver refuses it.")
        .def(
            "record_start",
            [](Camera &c, const std::string &path) {
                yvtof_dev_t *dev = c.need_open("record_start");
                int r;
                {
                    GilReleased unlocked;
                    r = yvtof_rec_start(dev, path.c_str());
                }
                if (r != 1) fail("yvtof_rec_start", "the recording did not start");
            },
            py::arg("path"),
            "Starts recording the session into path (.yvr); call before capture().")
        .def(
            "record_stop",
            [](Camera &c) {
                yvtof_dev_t *dev = c.need_open("record_stop");
                int r;
                {
                    GilReleased unlocked;
                    r = yvtof_rec_stop(dev);
                }
                // Unlike record_start, this does not raise on a bad result, so the caller has to
                // look at the returned value to learn whether the recording is complete.
                return r == 1;
            },
            "Ends the recording; True when the file is whole and no byte was lost.")
        .def(
            "filter_disable",
            [](Camera &c, int filter_id) {
                const int r = yvtof_filter_disable(c.need_open("filter_disable"), filter_id);
                if (r < 0) fail("yvtof_filter_disable", "no device or driver", r);
                return r == 1;
            },
            py::arg("filter_id"));

    m.def(
        "open",
        [](std::optional<CameraRecord> record) {
            auto cam = std::make_unique<Camera>();
            if (record) {
                // Only the location is copied from the record. Marking it valid ties the open to
                // that one place, and lets Camera::open name the bus and port in its error
                // message.
                yvtof_dev_t &d = *cam->dev;
                d.usb_bus_num = record->dev.usb_bus_num;
                d.usb_port_num = record->dev.usb_port_num;
                d.usb_addr = record->dev.usb_addr;
                d.usb_speed = record->dev.usb_speed;
                d.usb_loc_valid = 1;
            }
            // If this throws, the Camera is destroyed on the way out; it was never marked open, so
            // its destructor does not try to close a device.
            cam->open();
            return cam;
        },
        py::arg("record") = py::none(),
        "Opens the camera of a record from list(), or the first camera that opens (None).");

    // ---- frame files and colours ----
    m.def(
        "save_distance",
        [](const std::string &path,
           py::array_t<float, py::array::c_style | py::array::forcecast> frames, int format,
           bool append) { save_frames(path, frames, format, append, true); },
        py::arg("path"), py::arg("frames"), py::arg("format") = YVTOF_FRAME_SAVE_F32,
        py::arg("append") = false,
        "Writes distance frames (height, width) or (n, height, width) as a frame file.");
    m.def(
        "save_gray",
        [](const std::string &path,
           py::array_t<float, py::array::c_style | py::array::forcecast> frames, int format,
           bool append) { save_frames(path, frames, format, append, false); },
        py::arg("path"), py::arg("frames"), py::arg("format") = YVTOF_FRAME_SAVE_U16,
        py::arg("append") = false, "Writes gray frames as a frame file (U8 or U16).");
    m.def(
        "load_distance", [](const std::string &path) { return load_frames(path, true); },
        py::arg("path"), "Every frame of a distance frame file: float32 (n, height, width).");
    m.def(
        "load_gray", [](const std::string &path) { return load_frames(path, false); },
        py::arg("path"), "Every frame of a gray frame file: float32 (n, height, width).");
    m.def(
        "depth_to_pcl",
        [](py::array_t<float, py::array::c_style | py::array::forcecast> depth,
           py::object cam_params) {
            if (depth.ndim() != 2) throw py::value_error("depth: an array of shape (rows, cols)");
            const yvtof_cam_param_t param = cam_param_of(cam_params);
            const int rows = int(depth.shape(0)), cols = int(depth.shape(1));
            const size_t pixels = size_t(rows) * size_t(cols);
            // Sized for a point from each pixel and cut to the real number afterwards, as in
            // point_cloud.
            py::array_t<float> out({py::ssize_t(pixels), py::ssize_t(3)});
            const int n = yvtof_depth_to_pcl(out.mutable_data(), int(pixels * 3), depth.data(),
                                             rows, cols, &param);
            return first_rows(out, n);
        },
        py::arg("depth"), py::arg("cam_params"),
        "Points (N, 3) of a distance image (rows, cols) with the camera model (cx, cy, fx, fy); "
        "no camera needed (the scale is not used).");
    m.def(
        "recording_frames",
        [](const std::string &path) {
            int n;
            {
                GilReleased unlocked;
                n = yvtof_rec_frames(path.c_str());
            }
            if (n < 0) fail("yvtof_rec_frames", path + " is not a whole recording", n);
            return n;
        },
        py::arg("path"), "Frames held by a whole recording file.");
    m.def("hotplug_register", &hotplug_register, py::arg("callback"),
          "Calls callback(event, record) with event 'arrived' or 'left' and a CameraRecord of "
          "the location, for the cameras present and then for every arrival and departure. "
          "It runs on the library's hot-plug thread (holding the GIL). Returns a handle.");
    m.def("hotplug_deregister", &hotplug_deregister, py::arg("handle"),
          "Ends a registration; once it returns its callback runs no more.");
    // At exit, before the interpreter goes away: threads coming back from library calls park
    // (see GilReleased), the hot-plug thread calls no more, and closing every camera ends the
    // waits of daemon threads (fetches, transfers) in the library.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        // The id is written before the flag, because a thread that sees the flag compares itself
        // with this id straight away. In the other order the exit thread's own callbacks and
        // scopes could be judged by an empty id.
        g_exit_thread = std::this_thread::get_id();
        g_exiting = true;
        {
            // The GIL has to be released while waiting for the gate. Threads that hold the gate's
            // shared side may be waiting for the GIL, and with it kept here neither side could go
            // on.
            PyThreadState *state = PyEval_SaveThread();
            g_exit_gate.lock();  // every thread that looked at the word before has the GIL
            g_exit_gate.unlock();
            PyEval_RestoreThread(state);
        }
        // The handles are collected first because hotplug_deregister erases entries from the very
        // map that is being walked. Negative keys are the negated library handles.
        std::vector<int> handles;
        for (const auto &[k, v] : hotplug_callables())
            if (k < 0) handles.push_back(-k);
        for (int h : handles) hotplug_deregister(h);
        // A copy of the set, since close() removes each camera from the original. With g_exiting
        // set, close() does not wait for lent frames but closes the devices now.
        const std::vector<Camera *> open(g_open_cameras.begin(), g_open_cameras.end());
        for (Camera *c : open) c->close();
    }));
    m.def("point_mask", &point_mask, py::arg("distance"),
          "True for each pixel of a distance array (any shape) that gives a point in "
          "point_cloud() and depth_to_pcl(): strictly between 0 and 60 m and not "
          "DISTANCE_FILL. Points come in pixel order, so points pair with "
          "image[point_mask(image)].");
    m.def(
        "pcl_set_mode",
        [](int mode) {
            // The previous mode is returned so that a caller can put it back; a negative result
            // means that the mode was not accepted.
            const int was = yvtof_pcl_set_mode(mode);
            if (was < 0) throw py::value_error("mode: PCL_EXACT or PCL_RAYS");
            return was;
        },
        py::arg("mode"),
        "Arithmetic of the point-cloud calls for the whole process: PCL_EXACT (the default, "
        "the documented arithmetic bit for bit) or PCL_RAYS (about three times faster, within "
        "1e-6 of the distance). Returns the previous mode.");
    m.def("colorize", &colorize, py::arg("distance"), py::arg("lower") = 0.0f,
          py::arg("upper") = 5.0f, py::arg("bgr") = false,
          "Distances (height, width) in metres coloured over [lower, upper]: uint8 "
          "(height, width, 3), RGB (or BGR).");

    // ---- virtual cameras ----
    py::module_ vm = m.def_submodule(
        "vcam",
        "Virtual cameras on the SDK's virtual USB bus. Available when the process runs with the "
        "SDK's drop-in libusb (LD_LIBRARY_PATH=<build>/vcam or <prefix>/lib/yvtof/vcam); every "
        "program then sees the plugged cameras as USB devices.");

    // Registered before VirtualCamera, so that the signatures pybind11 writes for inject() show
    // the Python name of this type. Cmd comes first for the same reason.
    py::enum_<yvtof_vcam_fault_t>(vm, "Fault")
        .value("STATUS_BUSY", YVTOF_VCAM_FAULT_STATUS_BUSY)
        .value("CMD_FAIL", YVTOF_VCAM_FAULT_CMD_FAIL)
        .value("STATUS_OTHER_CMD", YVTOF_VCAM_FAULT_STATUS_OTHER_CMD)
        .value("SHORT_READ", YVTOF_VCAM_FAULT_SHORT_READ)
        .value("CTRL_HANG", YVTOF_VCAM_FAULT_CTRL_HANG)
        .value("BULK_STALL", YVTOF_VCAM_FAULT_BULK_STALL)
        .value("BULK_ERROR", YVTOF_VCAM_FAULT_BULK_ERROR)
        .value("CORRUPT_BYTE", YVTOF_VCAM_FAULT_CORRUPT_BYTE)
        .value("DROP_CHUNK", YVTOF_VCAM_FAULT_DROP_CHUNK)
        .value("BAD_CHECKSUM", YVTOF_VCAM_FAULT_BAD_CHECKSUM)
        .value("SKIP_HEADER_INDEX", YVTOF_VCAM_FAULT_SKIP_HEADER_INDEX)
        .value("GARBAGE", YVTOF_VCAM_FAULT_GARBAGE)
        .value("UNPLUG_AFTER_FRAMES", YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES);

    py::enum_<yvtof_vcam_cmd_kind_t>(vm, "Cmd")
        .value("RESET", YVTOF_VCAM_CMD_RESET)
        .value("PARAM_SET", YVTOF_VCAM_CMD_PARAM_SET)
        .value("PARAM_GET_WRITE", YVTOF_VCAM_CMD_PARAM_GET_WRITE)
        .value("PARAM_GET_READ", YVTOF_VCAM_CMD_PARAM_GET_READ)
        .value("REG_WRITE", YVTOF_VCAM_CMD_REG_WRITE)
        .value("REG_READ_WRITE", YVTOF_VCAM_CMD_REG_READ_WRITE)
        .value("REG_READ_READ", YVTOF_VCAM_CMD_REG_READ_READ)
        .value("CAP_START", YVTOF_VCAM_CMD_CAP_START)
        .value("CAP_STOP", YVTOF_VCAM_CMD_CAP_STOP)
        .value("BIN", YVTOF_VCAM_CMD_BIN)
        .value("STATUS", YVTOF_VCAM_CMD_STATUS)
        .value("UNKNOWN", YVTOF_VCAM_CMD_UNKNOWN);

    py::class_<VirtualCamera>(vm, "VirtualCamera", "A plugged virtual camera.")
        .def("unplug", &VirtualCamera::unplug)
        .def_property_readonly("plugged", [](const VirtualCamera &v) { return v.cam != nullptr; })
        .def_property_readonly("product",
                               [](const VirtualCamera &v) { return text_of(v.cfg.product, 32); })
        .def_property_readonly("width", &VirtualCamera::width)
        .def_property_readonly("height", &VirtualCamera::height)
        .def(
            "move",
            [](VirtualCamera &v, uint8_t bus, uint8_t port) {
                // The table is checked before the handle, so without the virtual bus the caller
                // hears about that and not about an unplugged camera.
                if (!need_vcam().move(v.need(), bus, port))
                    fail("yvtof_vcam_move", "the camera does not move there");
            },
            py::arg("bus"), py::arg("port"))
        .def(
            "set_scene",
            [](VirtualCamera &v, double distance, double amplitude, double tilt_x, double tilt_y) {
                need_vcam().set_scene(v.need(), distance, amplitude, tilt_x, tilt_y);
            },
            py::arg("distance"), py::arg("amplitude") = 0.5, py::arg("tilt_x") = 0.0,
            py::arg("tilt_y") = 0.0)
        .def(
            "set_fps", [](VirtualCamera &v, double fps) { need_vcam().set_fps(v.need(), fps); },
            py::arg("fps"))
        .def(
            "set_silent",
            [](VirtualCamera &v, bool silent) { need_vcam().set_silent(v.need(), silent); },
            py::arg("silent"))
        .def(
            "inject",
            [](VirtualCamera &v, yvtof_vcam_fault_t fault, int arg,
               std::optional<std::string> text) {
                // An absent text is passed as null and not as an empty string, which keeps the two
                // apart for the bus.
                return need_vcam().inject(v.need(), fault, arg, text ? text->c_str() : nullptr) ==
                       1;
            },
            py::arg("fault"), py::arg("arg") = 0, py::arg("text") = py::none())
        .def(
            "cmd_count",
            [](VirtualCamera &v, yvtof_vcam_cmd_kind_t kind) {
                return need_vcam().cmd_count(v.need(), kind);
            },
            py::arg("kind"))
        .def(
            "last_payload",
            [](VirtualCamera &v, yvtof_vcam_cmd_kind_t kind) {
                const VcamApi &api = need_vcam();
                // Asked twice: the first call has no buffer and only gives the length, the second
                // copies that many bytes. Zero or a negative length leaves the buffer empty, and
                // Python gets b"".
                const int n = api.last_payload(v.need(), kind, nullptr, 0);
                std::string buf(size_t(std::max(n, 0)), '\0');
                if (n > 0)
                    api.last_payload(v.cam, kind, reinterpret_cast<uint8_t *>(buf.data()), n);
                return py::bytes(buf);
            },
            py::arg("kind"))
        .def(
            "reg",
            [](VirtualCamera &v, uint32_t addr, uint8_t target) -> std::optional<uint32_t> {
                uint32_t value = 0;
                // An unknown register gives None when read, whereas set_reg raises for one.
                if (!need_vcam().get_reg(v.need(), target, addr, &value)) return std::nullopt;
                return value;
            },
            py::arg("addr"), py::arg("target") = 0)
        .def(
            "set_reg",
            [](VirtualCamera &v, uint32_t addr, uint32_t value, uint8_t target) {
                if (!need_vcam().set_reg(v.need(), target, addr, value))
                    fail("yvtof_vcam_set_reg", "no such register");
            },
            py::arg("addr"), py::arg("value"), py::arg("target") = 0)
        .def(
            "param",
            [](VirtualCamera &v, uint8_t id) -> std::optional<py::bytes> {
                uint8_t val[64];
                // A negative result means that there is no such parameter and gives None. The
                // length is limited to the buffer below, so a longer report does not read past the
                // 64 bytes.
                const int n = need_vcam().get_param(v.need(), id, val, int(sizeof val));
                if (n < 0) return std::nullopt;
                return py::bytes(reinterpret_cast<const char *>(val),
                                 size_t(std::min<int>(n, int(sizeof val))));
            },
            py::arg("id"))
        .def_property_readonly("dev_mode",
                               [](VirtualCamera &v) { return need_vcam().dev_mode(v.need()); })
        .def_property_readonly("intg_time",
                               [](VirtualCamera &v) { return need_vcam().intg_time(v.need()); })
        .def(
            "resets",
            [](VirtualCamera &v, uint32_t target) {
                return need_vcam().reset_count(v.need(), target);
            },
            py::arg("target"))
        .def_property_readonly("frames_sent",
                               [](VirtualCamera &v) { return need_vcam().frames_sent(v.need()); })
        .def_property_readonly(
            "streaming", [](VirtualCamera &v) { return need_vcam().is_streaming(v.need()) == 1; })
        .def_property_readonly("address",
                               [](VirtualCamera &v) { return need_vcam().address(v.need()); })
        .def_property_readonly(
            "claimed_interface",
            [](VirtualCamera &v) { return need_vcam().claimed_interface(v.need()); })
        .def(
            "expected_codes",
            [](VirtualCamera &v, int x, int y) {
                uint16_t amp = 0, phase = 0;
                if (!need_vcam().expected_codes(v.need(), x, y, &amp, &phase))
                    fail("yvtof_vcam_expected_codes", "no expected codes for this pixel");
                return py::make_tuple(amp, phase);
            },
            py::arg("x"), py::arg("y"), "(amplitude, phase) codes of pixel (x, y) of the scene.")
        .def(
            "expected_image",
            [](VirtualCamera &v) {
                const VcamApi &api = need_vcam();
                const int w = v.width(), h = v.height();
                // One call to the bus for each pixel, 76800 for a 320 x 240 camera, with the GIL
                // held throughout. A refused pixel raises, and the partly filled arrays are
                // dropped.
                py::array_t<uint16_t> amp({h, w}), phase({h, w});
                // Both arrays are new and in C order, so pixel (x, y) sits at y * w + x: x = 5, y
                // = 2 and width 320 give index 645.
                uint16_t *a = amp.mutable_data(), *p = phase.mutable_data();
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        if (!api.expected_codes(v.need(), x, y, &a[y * w + x], &p[y * w + x]))
                            fail("yvtof_vcam_expected_codes", "no expected codes for this camera");
                return py::make_tuple(amp, phase);
            },
            "(amplitude, phase) codes of every pixel of the scene: two uint16 (height, width).")
        .def("__repr__", [](const VirtualCamera &v) {
            return "VirtualCamera('" + text_of(v.cfg.product, 32) +
                   "', bus=" + std::to_string(v.cfg.bus) + ", port=" + std::to_string(v.cfg.port) +
                   (v.cam ? ")" : ", unplugged)");
        });

    vm.def(
        "available", [] { return vcam_api().found; },
        "True when the process's libusb is the SDK's virtual bus.");
    vm.def("plug_recording", &vcam_plug_recording, py::arg("path"), py::arg("options") = "",
           "Plugs a camera that plays back a recording (.yvr): options as in YVTOF_VCAM's "
           "file= form, e.g. \"loop=1,pace=fast\".");
    vm.def("plug", &vcam_plug, py::arg("description"),
           "Plugs a camera described as in YVTOF_VCAM: \"PRODUCT,key=value,...\".");
    vm.def(
        "unplug_all",
        [] {
            need_vcam().unplug_all();
            // The handles are dead once the bus has unplugged the cameras. Setting them to null
            // makes later calls raise "unplugged" and makes a later unplug() do nothing.
            for (VirtualCamera *v : g_vcams) v->cam = nullptr;
        },
        "Unplugs every virtual camera (also those of YVTOF_VCAM).");
    vm.def(
        "frame_check",
        [](py::handle frame) -> std::optional<uint32_t> {
            const VcamApi &api = need_vcam();
            // Kept in a local variable for the whole call, because it is what holds the exported
            // memory in place.
            py::buffer_info b = raw_bytes_of(frame);
            uint32_t counter = 0;
            // The buffer counts items, so it is multiplied by the item size to get bytes: 38400
            // uint16 values make 76800 bytes.
            const size_t len = size_t(b.size) * size_t(b.itemsize);
            if (!api.frame_check(bytes_of(b), len, &counter)) return std::nullopt;
            return counter;
        },
        py::arg("frame"),
        "The counter of the frame the camera sent when a T0 frame (Frame or raw bytes) is "
        "exactly one such frame, else None.");
    // Scene cameras (their calls are defined above, with the world a camera sees).
    auto vcam_class = py::reinterpret_borrow<py::class_<VirtualCamera>>(vm.attr("VirtualCamera"));
    // The scene methods are added to the class that was registered above, through a second handle
    // to the same Python type, so they appear on VirtualCamera like its other methods.
    add_scene_calls(vcam_class);
}
