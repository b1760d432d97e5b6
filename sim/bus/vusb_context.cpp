// libusb library calls: contexts, options and logging, error names, version, capabilities.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "vusb_bus.h"

using vusb::bus;

namespace {

// Implements the context half of the libusb API on top of the shared vusb::Bus object, whose mutex
// guards the contexts, the default context and its count. libusb_init creates a context and seeds
// its log level and callback; the option and log calls then change these on the context that
// vusb::resolve returns. Hotplug registrations live in a list on the context, and their callbacks
// run with the bus mutex released. The name, version and capability calls touch no shared state.
// The callback kept here is copied into each context that libusb_init creates afterwards.
libusb_log_cb g_global_log_cb = nullptr;

// Returns -1 when the variable is unset or empty, so that libusb_init can tell "no wish" from
// level 0. Other values are clamped: "9" becomes LIBUSB_LOG_LEVEL_DEBUG, "-3" becomes
// LIBUSB_LOG_LEVEL_NONE, and text without a leading number reads as 0 through atoi.
int level_from_environment() {
    const char *env = getenv("LIBUSB_DEBUG");
    if (!env || !*env) return -1;
    const int level = atoi(env);
    return level < LIBUSB_LOG_LEVEL_NONE
               ? LIBUSB_LOG_LEVEL_NONE
               : (level > LIBUSB_LOG_LEVEL_DEBUG ? LIBUSB_LOG_LEVEL_DEBUG : level);
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
    // Called before the bus mutex is taken. std::mutex is not recursive, so any locking of it in
    // there would deadlock if this line moved below the guard.
    vusb::plug_from_environment();
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    // A null ctx asks for the shared default context. Once it exists, further calls only count up,
    // and each needs its own libusb_exit(nullptr).
    if (!ctx && b.default_ctx) {
        ++b.default_ctx_refs;
        return LIBUSB_SUCCESS;
    }
    auto *c = new (std::nothrow) libusb_context;
    if (!c) return LIBUSB_ERROR_NO_MEM;
    // The environment wins over a level stored earlier by set_log_level for the default context.
    // If neither is given, the context keeps the level it was constructed with.
    const int env_level = level_from_environment();
    if (env_level >= 0)
        c->log_level = env_level;
    else if (!ctx && b.default_log_level >= 0)
        c->log_level = b.default_log_level;
    c->log_cb = g_global_log_cb;
    b.contexts.insert(c);
    if (ctx) {
        *ctx = c;
    } else {
        c->is_default = true;
        b.default_ctx = c;
        b.default_ctx_refs = 1;
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    // The default context goes away with its last user: after two libusb_init(nullptr) calls the
    // count is 2, the first exit lowers it to 1 and returns, the second reaches 0 and destroys it.
    // With no default context the call does nothing, and the count is not touched.
    if (!ctx) {
        if (!b.default_ctx || --b.default_ctx_refs > 0) return;
        ctx = b.default_ctx;
    } else if (!b.contexts.count(ctx)) {
        return;
    }
    b.destroy_context(ctx);
}

// Shared by libusb_set_debug and libusb_set_option. The range is checked first, so a bad level
// changes neither a context nor the stored default. A level set on an existing context replaces
// the one that libusb_init took from the environment.
static int set_log_level(libusb_context *ctx, int level) {
    if (level < LIBUSB_LOG_LEVEL_NONE || level > LIBUSB_LOG_LEVEL_DEBUG)
        return LIBUSB_ERROR_INVALID_PARAM;
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    if (!ctx && !b.default_ctx) {
        b.default_log_level = level;  // for the default context once it is created
        return LIBUSB_SUCCESS;
    }
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return LIBUSB_ERROR_INVALID_PARAM;
    c->log_level = level;
    return LIBUSB_SUCCESS;
}

// The result is dropped because this call returns void; a level out of range leaves the old one in
// place.
void LIBUSB_CALL libusb_set_debug(libusb_context *ctx, int level) {
    set_log_level(ctx, level);
}

int LIBUSB_CALL libusb_set_option(libusb_context *ctx, enum libusb_option option, ...) {
    // A caller may pass any number: look at it as the int it is.
    int kind = 0;
    std::memcpy(&kind, &option, sizeof kind);
    switch (kind) {
        case LIBUSB_OPTION_LOG_LEVEL: {
            va_list ap;
            // The signature is libusb's; the enum is passed as the int it is, so clang's
            // warning about promotion of the last named argument does not apply.
            static_assert(sizeof(libusb_option) == sizeof(int));
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
            va_start(ap, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
            // The variable argument is read in this case alone, since the other options are
            // answered without one.
            const int level = va_arg(ap, int);
            va_end(ap);
            return set_log_level(ctx, level);
        }
        case LIBUSB_OPTION_USE_USBDK:
            return LIBUSB_ERROR_NOT_SUPPORTED;
        case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
            return LIBUSB_SUCCESS;  // nothing is scanned anyway
        default:
            return LIBUSB_ERROR_INVALID_PARAM;
    }
}

void LIBUSB_CALL libusb_set_log_cb(libusb_context *ctx, libusb_log_cb cb, int mode) {
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    // The two mode bits are independent and both may be set. The global callback reaches only
    // contexts created later, because libusb_init copies it; contexts that already exist keep
    // theirs unless the context bit names them.
    if (mode & LIBUSB_LOG_CB_GLOBAL) g_global_log_cb = cb;
    if (mode & LIBUSB_LOG_CB_CONTEXT) {
        if (libusb_context *c = vusb::resolve(ctx)) c->log_cb = cb;
    }
}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
    // Static storage keeps the returned pointer valid after the call; the caller must not free it.
    static const libusb_version version = {1, 0, 26, 0, "", "yvtof virtual USB bus"};
    return &version;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
    switch (capability) {
        case LIBUSB_CAP_HAS_CAPABILITY:
        case LIBUSB_CAP_HAS_HOTPLUG:
        case LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER:
            return 1;
        default:
            return 0;  // no HID access
    }
}

// Errors are negative and transfer states are zero or positive, so one switch can serve both. They
// meet only at 0, which is why that string carries two names. The results are string literals, not
// to be freed.
const char *LIBUSB_CALL libusb_error_name(int errcode) {
    switch (errcode) {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER:
            return "LIBUSB_ERROR_OTHER";
        // Transfer status codes share the function.
        case LIBUSB_TRANSFER_ERROR:
            return "LIBUSB_TRANSFER_ERROR";
        case LIBUSB_TRANSFER_TIMED_OUT:
            return "LIBUSB_TRANSFER_TIMED_OUT";
        case LIBUSB_TRANSFER_CANCELLED:
            return "LIBUSB_TRANSFER_CANCELLED";
        case LIBUSB_TRANSFER_STALL:
            return "LIBUSB_TRANSFER_STALL";
        case LIBUSB_TRANSFER_NO_DEVICE:
            return "LIBUSB_TRANSFER_NO_DEVICE";
        case LIBUSB_TRANSFER_OVERFLOW:
            return "LIBUSB_TRANSFER_OVERFLOW";
        default:
            return "**UNKNOWN**";
    }
}

// Knows error codes only: a transfer status such as LIBUSB_TRANSFER_ERROR, which libusb_error_name
// can name, gives "Unknown error" here.
const char *LIBUSB_CALL libusb_strerror(int errcode) {
    switch (errcode) {
        case LIBUSB_SUCCESS:
            return "Success";
        case LIBUSB_ERROR_IO:
            return "Input/Output Error";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "Invalid parameter";
        case LIBUSB_ERROR_ACCESS:
            return "Access denied (insufficient permissions)";
        case LIBUSB_ERROR_NO_DEVICE:
            return "No such device (it may have been disconnected)";
        case LIBUSB_ERROR_NOT_FOUND:
            return "Entity not found";
        case LIBUSB_ERROR_BUSY:
            return "Resource busy";
        case LIBUSB_ERROR_TIMEOUT:
            return "Operation timed out";
        case LIBUSB_ERROR_OVERFLOW:
            return "Overflow";
        case LIBUSB_ERROR_PIPE:
            return "Pipe error";
        case LIBUSB_ERROR_INTERRUPTED:
            return "System call interrupted (perhaps due to signal)";
        case LIBUSB_ERROR_NO_MEM:
            return "Insufficient memory";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "Operation not supported or unimplemented on this platform";
        case LIBUSB_ERROR_OTHER:
            return "Other error";
        default:
            return "Unknown error";
    }
}

int LIBUSB_CALL libusb_setlocale(const char *locale) {
    // Only the first two characters count, so "en" and "en_US" pass while "de" and null are
    // refused. Nothing is stored, as libusb_strerror has English texts alone.
    if (!locale || strncmp(locale, "en", 2) != 0) return LIBUSB_ERROR_INVALID_PARAM;
    return LIBUSB_SUCCESS;
}

// Events are delivered inside libusb_handle_events* of the context; with
// LIBUSB_HOTPLUG_ENUMERATE the cameras already on the bus are reported at once, on the
// registering thread, as libusb does.
int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context *ctx, int events, int flags,
                                                 int vendor_id, int product_id, int dev_class,
                                                 libusb_hotplug_callback_fn cb_fn, void *user_data,
                                                 libusb_hotplug_callback_handle *handle) {
    constexpr int kAll = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    // At least one event bit is needed and no bit outside kAll may be set; this is checked before
    // a handle number is used up.
    if (!cb_fn || events == 0 || (events & ~kAll)) return LIBUSB_ERROR_INVALID_PARAM;
    vusb::Bus &b = bus();
    // A unique_lock rather than a lock_guard, because the mutex has to be released around each
    // callback below.
    std::unique_lock<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return LIBUSB_ERROR_INVALID_PARAM;
    vusb::HotplugCallback reg;
    reg.handle = b.next_hotplug_handle++;
    reg.events = events;
    reg.vendor = vendor_id;
    reg.product = product_id;
    reg.dev_class = dev_class;
    reg.fn = cb_fn;
    reg.user = user_data;
    b.advance(vusb::Clock::now());
    std::vector<libusb_device *> present;
    // Enumeration needs both the flag and interest in arrivals. A caller registering for
    // departures only gets no immediate callback, even with the flag set.
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && (events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
        // The devices are gathered while the lock is held, so the callback loop does not depend on
        // the bus listing staying the same. Root hubs are left out. The reference that goes with
        // each entry is given back after its callback.
        for (const auto &att : b.listing())
            if (!att->hub && b.hotplug_matches(reg, *att)) present.push_back(b.device_of(c, att));
    }
    c->hotplug.push_back(reg);
    // Written before the first callback runs, so the callback can already use the handle, for
    // example to deregister itself.
    if (handle) *handle = reg.handle;
    for (libusb_device *dev : present) {
        // The callback may call libusb functions that take this same mutex, so it must run
        // unlocked.
        lk.unlock();
        const int drop = cb_fn(c, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user_data);
        lk.lock();
        b.unref_device(dev);
        if (drop) {
            // The list holds a copy of reg, so the mark has to go on the list entry, found by its
            // handle.
            for (auto &r : c->hotplug)
                if (r.handle == reg.handle) r.gone = true;
        }
    }
    c->hotplug.remove_if([](const vusb::HotplugCallback &r) { return r.gone; });
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context *ctx,
                                                    libusb_hotplug_callback_handle handle) {
    vusb::Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    libusb_context *c = vusb::resolve(ctx);
    if (!c) return;
    // An unknown handle matches nothing and changes nothing. While a handler is active the entry
    // stays in the list with gone set, and is removed by a later sweep.
    for (auto &r : c->hotplug)
        if (r.handle == handle) r.gone = true;
    // Entries are erased where no delivery holds an iterator to them.
    if (!c->handler_active)
        c->hotplug.remove_if([](const vusb::HotplugCallback &r) { return r.gone; });
    c->cv.notify_all();
}

}  // extern "C"
