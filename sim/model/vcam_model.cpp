// The virtual camera's firmware: control protocol on endpoint 0, parameters, register files,
// resets, faults and the read-back a test uses; the bulk stream lives in vcam_stream.
#include "vcam_model.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vcam_epc.h"
#include "vcam_flash.h"
#include "vcam_playback.h"
#include "vcam_stream.h"
#include "yv_le.h"
#include "yvtof.h"

namespace vcam {

namespace {

// The two request types differ only in bit 7, the USB direction bit (0x22 | 0x80 = 0xA2).
// control() stalls a request whose type is neither of them.
constexpr uint8_t kTypeOut = 0x22;
constexpr uint8_t kTypeIn = 0xA2;
constexpr uint8_t kReqDevice = 0xC0;
constexpr uint8_t kReqRegister = 0xC2;
constexpr uint8_t kReqBinary = 0xCC;
constexpr uint8_t kReqStatus = 0xB0;

constexpr uint8_t kStatusDone = 0x00;
constexpr uint8_t kStatusBusy = 0xFE;
constexpr uint8_t kStatusFailed = 0xFF;
constexpr size_t kStatusSize = 63;
constexpr size_t kErrorTextMax = 59;  // + NUL in bytes 3..62

// A parameter record is one identifier byte, one size byte and a value field of kValueMax bytes: 2
// + 18 = 20 bytes on the wire, whatever the size byte says.
constexpr size_t kRecord = 20;
constexpr size_t kValueMax = 18;
// Also bounds the stack buffer of do_param_get_reply: 3 records of 20 bytes are 60 bytes.
constexpr size_t kParamGetMax = 3;
// Target (1 byte), little-endian address (4) and little-endian length in bytes (2) make the 7
// bytes in front of register values.
constexpr size_t kRegBlockHead = 7;
constexpr uint32_t kRegReadMax = 16;
constexpr uint32_t kImagerTarget = 1;
// The imager registers live in an array indexed by address, so an address from outside has to be
// checked against this bound first.
constexpr uint32_t kImagerRegs = 256;
constexpr uint32_t kResetTargets = 9;
constexpr uint16_t kDefaultIntgTime = 700;

constexpr auto kDetachAfter = std::chrono::milliseconds(100);
constexpr auto kAbsentFor = std::chrono::milliseconds(500);

// memcpy that accepts an empty range with null pointers (a transfer without data stage).
void copy_bytes(void *dst, const void *src, size_t n) {
    // memcpy with a null pointer is undefined even for zero bytes, so the call itself has to be
    // skipped.
    if (n) std::memcpy(dst, src, n);
}

// do_param_set refuses these identifiers. param_value answers them from the configuration and the
// calibration store, so a stored value would not be read back.
bool read_only_param(uint8_t id) {
    switch (id) {
        case PARAM_INFO_VENDOR:
        case PARAM_INFO_PRODUCT:
        case PARAM_INFO_SERIAL:
        case PARAM_INFO_SENSOR:
        case PARAM_INFO_CALIB:
        case PARAM_TEMP:
            return true;
        default:
            return false;
    }
}

// Registers not named here start at 0. The function is pure, so a reset can call it again to get
// the same state as at plug.
std::array<uint32_t, kImagerRegs> imager_defaults(bool epc635) {
    std::array<uint32_t, kImagerRegs> r{};
    r[0x81] = 0x00;  // clock shift 0
    r[0x82] = 0x17;  // clock multiplier 23: 96 MHz system clock, 24 MHz top modulation
    r[0x85] = 0x01;  // modulation divider code of 12 MHz
    r[0x8B] = 0x02;  // demodulation delay
    // Region of interest: columns 4..323, rows 6..125 of each half.
    r[0x96] = 0x00;
    // The last column is split over two registers, high byte first: 0x01 and 0x43 give 0x143 =
    // 323, hence 323 - 4 + 1 = 320 columns. 0x7D = 125 gives 125 - 6 + 1 = 120 rows in each half.
    r[0x97] = 0x04;
    r[0x98] = 0x01;
    r[0x99] = 0x43;
    r[0x9A] = 0x06;
    r[0x9B] = 0x7D;
    if (epc635) {
        // columns 4..163, rows 6..35 of each half
        r[0x98] = 0x00;
        // 0xA3 = 163 gives 160 columns and 0x23 = 35 gives 30 rows in each half. The high byte has
        // to be cleared as well: with the 0x01 set above, the last column would read 0x1A3 = 419.
        r[0x99] = 0xA3;
        r[0x9B] = 0x23;
    }
    return r;
}

// Returns a corrected copy that the rest of the camera works from. It runs as the first
// initializer of Impl, so the stream and both stores are built from values already in range.
yvtof_vcam_config_t sanitized(const yvtof_vcam_config_t &in) {
    yvtof_vcam_config_t c = in;
    // The terminator is forced before the text is looked at, because param_value later runs strlen
    // on these arrays and a caller may have filled them to the last byte.
    c.product[sizeof c.product - 1] = '\0';
    if (!c.product[0]) std::strcpy(c.product, "YV-T0-320");
    c.vendor[sizeof c.vendor - 1] = '\0';
    // This length later serves as a memcpy count out of cfg.serial, so it may not exceed the
    // array.
    c.serial_len = std::min<uint8_t>(c.serial_len, sizeof c.serial);
    if (c.chunk == 0) c.chunk = 65536;
    // Zero has become 65536 on the line above; anything larger than 0xFFFFF = 1048575 is cut to
    // that.
    c.chunk = std::min<uint32_t>(c.chunk, 0xFFFFF);
    if (!std::isfinite(c.fps) || c.fps < 0) c.fps = 30;
    // An unusable value is replaced, not clamped: a distance of 2e6 becomes 1.5, not 1e6. NaN and
    // infinity take the same way.
    auto finite_or = [](double v, double fallback) {
        return std::isfinite(v) && std::fabs(v) <= 1e6 ? v : fallback;
    };
    c.distance = finite_or(c.distance, 1.5);
    c.amplitude = finite_or(c.amplitude, 0.5);
    c.tilt_x = finite_or(c.tilt_x, 0);
    c.tilt_y = finite_or(c.tilt_y, 0);
    c.format = std::min<uint16_t>(c.format, 1023);
    c.width = std::min<uint16_t>(c.width, 2048);
    c.height = std::min<uint16_t>(c.height, 2048);
    if (c.phase_set && !(std::isfinite(c.phase_ms) && c.phase_ms >= 0)) c.phase_ms = 0;
    return c;
}

}  // namespace

// Holds the state of the camera and the logic that works on it. These methods do not lock: the
// public Camera methods take mu and then call in here. As std::mutex is not recursive, code in
// here must not call a public Camera method that locks.
struct Camera::Impl {
    // The order in the body matters. The epc imager has to exist before the register defaults are
    // chosen, and temperatures and registers have to be filled before epc_state() takes its
    // snapshot of them.
    explicit Impl(const yvtof_vcam_config_t &c)
        : cfg(sanitized(c)),
          stream(frame_geometry(cfg), cfg.chunk, cfg.fps),
          flash(cfg),
          calib(cfg.chunk) {
        stream.set_scene(Scene{cfg.distance, cfg.amplitude, cfg.tilt_x, cfg.tilt_y});
        if (cfg.phase_set) stream.set_phase(cfg.phase_ms);
        // These go to the stream and into the epc state. The PARAM_TEMP answer comes from
        // cfg.devtemp instead, so the two sets can differ.
        temps = {cfg.temps[0], cfg.temps[1], cfg.temps[2], cfg.temps[3]};
        stream.set_temperatures(temps);
        if (frame_geometry(cfg).chip == Chip::Epc) epc = std::make_shared<EpcImager>(cfg);
        imager = imager_defaults(epc && epc->truth().chip().epc635);
        if (epc) stream.set_epc(epc, epc_state());
        init_storage(cfg, &calib);
        if (cfg.scene[0]) {
            std::string why;
            // A configured scene that does not load makes construction fail with its reason,
            // rather than giving a camera that quietly shows the plain plane.
            if (!set_world(cfg.scene, false, &why)) throw std::runtime_error(why);
        }
    }

    // The scene is read completely before the stream is touched, so on failure the current world
    // stays in use. The configured distance, tilts and reflectance are passed on only when the
    // scene is loaded by name; scene text is parsed without them.
    bool set_world(const std::string &scene, bool as_text, std::string *why) {
        SceneDesc desc;
        const SceneParams params{cfg.distance, cfg.tilt_x, cfg.tilt_y, cfg.reflect};
        if (!(as_text ? scene_parse(scene, &desc, why) : scene_load(scene, params, &desc, why)))
            return false;
        auto shared = std::make_shared<const SceneDesc>(std::move(desc));
        stream.images().set_world(
            std::make_shared<WorldFrames>(shared, config_lens(cfg), cfg.seed, cfg.noise));
        return true;
    }
    // Truth of image pixel (x, y) of frame n.
    bool pixel_truth(uint64_t n, int x, int y, PixelTruth *t) const {
        // Without a world there is no per-pixel truth. Callers take the false as a sign to fall
        // back to the plane scene or to report nothing.
        WorldFrames *w = stream.images().world();
        if (!w) return false;
        const double fps = stream.images().frame_rate();
        if (epc) {
            // Prefers the state the images hold to the live registers, so a register written since
            // then does not alter the truth of frames already made. The live state stands in only
            // when there is none yet.
            const EpcState *sent = stream.images().epc_state();
            return epc->expected_world(*w, sent ? *sent : epc_state(), n, fps, x, y, t);
        }
        const FrameGeometry &g = stream.geometry();
        if (x < 0 || y < 0 || x >= g.width || y >= g.height) return false;
        *t = w->truth(n, fps, x, y, kOptFullScaleM, kOptLightGain * kOptIntgTime);
        return true;
    }

    // What the host set that the imager renders with; pushed to the stream after every
    // command that may change it.
    EpcState epc_state() const {
        // A snapshot by value, each register narrowed to its low byte. Later changes to imager,
        // intg_time or temps reach the stream only when a new snapshot is pushed.
        EpcState s;
        for (uint32_t i = 0; i < kImagerRegs; ++i) s.regs[i] = static_cast<uint8_t>(imager[i]);
        s.intg_time = intg_time;
        s.temps = temps;
        return s;
    }
    // Does nothing for a camera without an epc imager. Skipping this call after a change would
    // leave the stream rendering with the previous snapshot.
    void sync_epc() {
        if (epc) stream.set_epc_state(epc_state());
    }

    CtrlResult control(const uint8_t *setup, uint8_t *data, size_t len, Clock::time_point now,
                       bool *wake);
    BulkResult bulk_in(uint8_t *buf, size_t len, Clock::time_point now);

    // Control protocol.
    size_t status_reply(uint8_t *out, size_t n);
    // The format string is argument 2 for the compiler's check because the hidden this pointer
    // counts as argument 1.
    void fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Keeps only the latest payload of a kind. An empty transfer stores an empty vector, so
    // last_payload then reports 0 bytes and not the data of an earlier command.
    void keep_payload(yvtof_vcam_cmd_kind_t kind, const uint8_t *p, size_t n) {
        payloads[kind].assign(p, p + n);
    }
    void do_reset(const uint8_t *p, size_t n);
    void do_param_set(const uint8_t *p, size_t n);
    void do_param_get_request(const uint8_t *p, size_t n);
    size_t do_param_get_reply(uint8_t *out, size_t n);
    void do_reg_write(const uint8_t *p, size_t n);
    void do_reg_read_request(const uint8_t *p, size_t n);
    size_t do_reg_read_reply(uint8_t *out, size_t n);
    void do_cap_start(const uint8_t *p, size_t n, Clock::time_point now, bool *wake);
    void do_cap_stop(const uint8_t *p, size_t n);
    bool check_reg_range(const char *what, uint32_t target, uint32_t addr, uint32_t count);
    // Each register or parameter reply uses up one queued entry, in order. An entry of 3 turns a
    // 40-byte reply into 37 bytes; an entry larger than the reply gives 0 instead of wrapping
    // around.
    size_t shorten(size_t n) {
        if (short_reads.empty()) return n;
        const size_t by = short_reads.front();
        short_reads.pop_front();
        return n > by ? n - by : 0;
    }

    int param_value(uint8_t id, uint8_t *val) const;
    // A recorded camera's registers, also after a reset brought back the defaults.
    void apply_recorded_regs() {
        if (!playback) return;
        for (const yvrec::Regs &r : playback->recording().regs) {
            for (size_t i = 0; i < r.values.size(); ++i) {
                const uint32_t addr = r.base + static_cast<uint32_t>(i);
                if (r.target == kImagerTarget) {
                    // Imager registers past the array are dropped: a block of four values at base
                    // 0xFE sets 0xFE and 0xFF and ignores the other two.
                    if (addr < kImagerRegs) imager[addr] = r.values[i];
                } else {
                    regs[{r.target, addr}] = r.values[i];
                }
            }
        }
    }
    uint32_t reg(uint32_t target, uint32_t addr) const;
    void count_frames();

    // Mutable so that the const read-back methods can lock it too.
    mutable std::mutex mu;
    // Must stay declared ahead of stream, flash and calib: members are initialized in declaration
    // order, and those three are built from the sanitized values.
    const yvtof_vcam_config_t cfg;
    Streamer stream;
    std::shared_ptr<const EpcImager> epc;  // epc cameras only
    std::array<int16_t, 4> temps{};
    std::unique_ptr<Playback> playback;  // a recorded camera: its stream replaces the scene
    FlashStore flash;                    // images by type (vcam_flash)
    mutable CalibStore calib;  // the calibration bundle sent in data-upload mode (made lazily)
    // Copied while mu is held and called after it is released.
    std::function<void()> wake;

    // Status of the last command.
    uint8_t last_req = 0;
    uint8_t last_val = 0;
    uint8_t status = kStatusDone;
    std::string error;

    // Scripted faults.
    uint32_t busy_queries = 0;
    std::deque<std::string> fail_texts;
    std::deque<uint16_t> other_cmds;  // 0: the next sub-command of the same group
    std::deque<size_t> short_reads;
    uint32_t hangs = 0;
    bool stalled = false;
    uint32_t bulk_errors = 0;
    // Frames left until the scripted unplug, negative when none is armed. Zero is a real value and
    // means at once.
    int64_t unplug_after = -1;
    bool silent = false;
    // A single slot: a newer event replaces one that has not been fetched.
    BusEvent event;

    // Camera state.
    std::array<uint32_t, kImagerRegs> imager{};
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> regs;  // (target, address) -> value
    uint8_t dev_mode = DEV_MODE_NORMAL;
    uint16_t intg_time = kDefaultIntgTime;
    std::map<uint8_t, std::vector<uint8_t>> params;  // identifiers the camera only stores
    std::vector<uint8_t> param_request;              // identifiers of the last get request
    struct RegRequest {
        uint32_t target, addr, count;
    };
    // Filled only after every check of the request has passed, so the reply can index registers
    // without checking again.
    std::optional<RegRequest> reg_request;

    // Read-back.
    std::array<uint32_t, YVTOF_VCAM_CMD_KINDS> counts{};
    std::array<std::vector<uint8_t>, YVTOF_VCAM_CMD_KINDS> payloads;
    std::array<uint32_t, kResetTargets> resets{};
};

// Records the failure for later status queries; it does not end the command, hence the "return
// fail(...)" in the handlers. vsnprintf cuts the text to 59 characters plus terminator, and a
// second failure replaces the first.
void Camera::Impl::fail(const char *fmt, ...) {
    char text[kErrorTextMax + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    status = kStatusFailed;
    error = text;
}

// Reading the status does not clear it: repeated queries report the same command and text until
// the next command arrives. The reply is built at its full 63 bytes and then cut to what the host
// asked for.
size_t Camera::Impl::status_reply(uint8_t *out, size_t n) {
    uint8_t reply[kStatusSize] = {};
    reply[0] = status;
    // Busy overrides byte 0 of this reply only. The stored status is untouched, so the real result
    // appears once the count has run out.
    if (busy_queries) {
        --busy_queries;
        reply[0] = kStatusBusy;
    }
    reply[1] = last_req;
    reply[2] = last_val;
    // One entry is used per query. 0xC003 makes the reply name request 0xC0 with value 3; an entry
    // of 0 keeps the request and names the next value, so 3 is reported as 4.
    if (!other_cmds.empty()) {
        const uint16_t other = other_cmds.front();
        other_cmds.pop_front();
        if (other) {
            reply[1] = static_cast<uint8_t>(other >> 8);
            reply[2] = static_cast<uint8_t>(other);
        } else {
            reply[2] = static_cast<uint8_t>(last_val + 1);
        }
    }
    // Tests the stored status, not reply[0], so the text is present even in a reply that says
    // busy. At most 59 bytes from offset 3 leave byte 62 as the terminator.
    if (status == kStatusFailed) {
        const size_t t = std::min(error.size(), kErrorTextMax);
        std::memcpy(reply + 3, error.data(), t);
    }
    const size_t actual = std::min(n, kStatusSize);
    copy_bytes(out, reply, actual);
    return actual;
}

// Runs one command in a fixed order: hang, status query, classification, bookkeeping, scripted
// failure, checks of the setup fields, then the handler. Most errors do not break the transfer;
// they set a status that the host reads with its next status query.
CtrlResult Camera::Impl::control(const uint8_t *setup, uint8_t *data, size_t len,
                                 Clock::time_point now, bool *wake_up) {
    CtrlResult r;
    if (hangs) {
        // Lost inside the camera: not executed, not counted, never answered.
        --hangs;
        r.outcome = CtrlOutcome::Hang;
        return r;
    }
    const uint8_t type = setup[0];
    const uint8_t req = setup[1];
    const uint16_t value = yv_get_le16(setup + 2);
    const uint16_t index = yv_get_le16(setup + 4);
    const uint16_t wlength = yv_get_le16(setup + 6);
    // A null buffer counts as an empty one, so n becomes 0 and the handlers' length checks refuse
    // the payload before it is dereferenced.
    if (!data) len = 0;
    const size_t n = std::min<size_t>(len, wlength);
    const bool in = type == kTypeIn;
    const bool out = type == kTypeOut;

    // Answered before last_req, last_val and status are touched; otherwise a query would report on
    // itself and wipe the result it was sent to fetch. It also leaves the queued command failures
    // alone.
    if (in && req == kReqStatus) {
        ++counts[YVTOF_VCAM_CMD_STATUS];
        r.actual = status_reply(data, n);
        keep_payload(YVTOF_VCAM_CMD_STATUS, data, r.actual);
        return r;
    }

    yvtof_vcam_cmd_kind_t kind = YVTOF_VCAM_CMD_UNKNOWN;
    // Binary requests are taken in both directions with any wValue, because the flash store
    // decodes the action itself. In the branches below, an unmatched wValue leaves the kind at
    // unknown.
    if (req == kReqBinary && (in || out)) {
        kind = YVTOF_VCAM_CMD_BIN;
    } else if (out && req == kReqDevice) {
        if (value == 0) kind = YVTOF_VCAM_CMD_RESET;
        if (value == 3) kind = YVTOF_VCAM_CMD_PARAM_SET;
        if (value == 4) kind = YVTOF_VCAM_CMD_PARAM_GET_WRITE;
    } else if (out && req == kReqRegister) {
        if (value == 0) kind = YVTOF_VCAM_CMD_REG_WRITE;
        if (value == 1) kind = YVTOF_VCAM_CMD_REG_READ_WRITE;
        if (value == 4) kind = YVTOF_VCAM_CMD_CAP_START;
        if (value == 5) kind = YVTOF_VCAM_CMD_CAP_STOP;
    } else if (in && req == kReqDevice && value == 4) {
        kind = YVTOF_VCAM_CMD_PARAM_GET_READ;
    } else if (in && req == kReqRegister && value == 1) {
        kind = YVTOF_VCAM_CMD_REG_READ_READ;
    }
    // Counted before any check, so commands that are refused or made to fail are in the count as
    // well.
    ++counts[kind];
    if (kind != YVTOF_VCAM_CMD_BIN) flash.note_other_command();
    // The status reply has one byte for the value, so only the low byte of wValue is kept: 0x0104
    // is reported as 0x04.
    last_req = req;
    last_val = static_cast<uint8_t>(value);
    // Success is assumed here and handlers only ever report failure. This also drops the error of
    // the previous command.
    status = kStatusDone;
    error.clear();

    if (!in && !out) {
        keep_payload(kind, data, n);
        fail("unsupported request type 0x%02X", type);
        r.outcome = CtrlOutcome::Stall;
        return r;
    }
    // The data stage of an out request counts as taken in full even if the command fails below;
    // the host learns of that from the status.
    if (out) {
        keep_payload(kind, data, n);
        r.actual = n;
    }
    // The scripted failure takes the place of the command, which is not executed. An in request
    // still moves n zero bytes, so the transfer looks normal and only the status shows the
    // failure.
    if (!fail_texts.empty()) {
        fail("%s", fail_texts.front().c_str());
        fail_texts.pop_front();
        if (in) {
            if (n) std::memset(data, 0, n);
            r.actual = n;
            keep_payload(kind, data, n);
        }
        return r;
    }
    // An in request stalls because there is no reply to give; an out request has already delivered
    // its data and fails through the status alone.
    if (index != 0) {
        fail("request 0x%02X/%u: wIndex %u is not 0", req, value, index);
        if (in) r.outcome = CtrlOutcome::Stall;
        return r;
    }
    // Fewer bytes than announced is an error: 10 bytes for a wLength of 20 fail here. Bytes beyond
    // wLength were already cut off when n was computed.
    if (out && len < wlength) {
        fail("request 0x%02X/%u: %zu data bytes for wLength %u", req, value, len, wlength);
        return r;
    }

    switch (kind) {
        case YVTOF_VCAM_CMD_RESET:
            do_reset(data, n);
            sync_epc();
            break;
        case YVTOF_VCAM_CMD_PARAM_SET:
            do_param_set(data, n);
            sync_epc();
            break;
        case YVTOF_VCAM_CMD_PARAM_GET_WRITE:
            do_param_get_request(data, n);
            break;
        case YVTOF_VCAM_CMD_REG_WRITE:
            do_reg_write(data, n);
            sync_epc();
            break;
        case YVTOF_VCAM_CMD_REG_READ_WRITE:
            do_reg_read_request(data, n);
            break;
        case YVTOF_VCAM_CMD_CAP_START:
            do_cap_start(data, n, now, wake_up);
            break;
        case YVTOF_VCAM_CMD_CAP_STOP:
            do_cap_stop(data, n);
            break;
        case YVTOF_VCAM_CMD_PARAM_GET_READ:
            r.actual = do_param_get_reply(data, n);
            keep_payload(kind, data, r.actual);
            break;
        case YVTOF_VCAM_CMD_REG_READ_READ:
            r.actual = do_reg_read_reply(data, n);
            keep_payload(kind, data, r.actual);
            break;
        case YVTOF_VCAM_CMD_BIN: {
            const FlashStore::Reply fr = flash.control(in, value, data, n, now);
            r.actual = fr.actual;
            if (in) keep_payload(kind, data, r.actual);
            if (!fr.error.empty()) fail("%s", fr.error.c_str());
            if (fr.unplug) {
                stream.stop();
                // Starting from a fresh event keeps the delays of a pending re-enumeration from
                // carrying over into the unplug.
                event = BusEvent{};
                event.kind = BusEvent::Kind::Unplug;
            }
            break;
        }
        default:
            fail("unknown request 0x%02X/%u", req, value);
            if (in) {
                r.outcome = CtrlOutcome::Stall;
                keep_payload(kind, data, 0);
            }
            break;
    }
    return r;
}

// A valid reset of any target stops the scene stream and the calibration upload and drops both
// pending read requests. Stored parameters and the registers of other targets are not cleared. A
// bad target changes nothing and is not counted.
void Camera::Impl::do_reset(const uint8_t *p, size_t n) {
    if (n != 4) return fail("reset: %zu payload bytes, expected 4", n);
    const uint32_t target = yv_get_le32(p);
    if (target >= kResetTargets) return fail("reset: target %u out of range 0..8", target);
    ++resets[target];
    stream.stop();
    calib.stop();
    param_request.clear();
    reg_request.reset();
    if (target == 0 || target == kImagerTarget) {
        imager = imager_defaults(epc && epc->truth().chip().epc635);
        apply_recorded_regs();
    }
    // Mode and integration time belong to the full reset only; resetting just the imager leaves
    // them as the host set them.
    if (target == 0) {
        dev_mode = DEV_MODE_NORMAL;
        intg_time = kDefaultIntgTime;
    }
    if (target == 0 || target == 3) {
        // Leave the bus only after the host had time to read the status of the reset.
        event.kind = BusEvent::Kind::Reenumerate;
        event.detach_after = kDetachAfter;
        event.absent_for = kAbsentFor;
    }
}

void Camera::Impl::do_param_set(const uint8_t *p, size_t n) {
    // The payload has to be whole records and at least one: 40 bytes are two records, while 0 or
    // 41 bytes fail.
    if (n == 0 || n % kRecord != 0)
        return fail("param set: %zu bytes, not a multiple of %zu", n, kRecord);
    // The batch is checked whole before any record takes effect.
    for (size_t off = 0; off < n; off += kRecord) {
        const uint8_t id = p[off], vsize = p[off + 1];
        // A larger size would make the second loop read past the 18-byte value field into the next
        // record or beyond the payload.
        if (vsize > kValueMax) return fail("param set: param %u value size %u above 18", id, vsize);
        if (read_only_param(id)) return fail("param set: param %u is read-only", id);
        // These minimum sizes guarantee the bytes that the second loop reads unconditionally: one
        // for the mode, two for the integration time.
        if (id == PARAM_DEV_MODE && vsize < 1) return fail("param set: param 0 without value");
        if (id == PARAM_INTG_TIME && vsize < 2)
            return fail("param set: param 13 value size %u, need 2", vsize);
    }
    // Records are applied in order, so when an identifier occurs twice the last one wins. Stored
    // parameters keep exactly vsize bytes, and a later get reports that size.
    for (size_t off = 0; off < n; off += kRecord) {
        const uint8_t id = p[off], vsize = p[off + 1];
        const uint8_t *v = p + off + 2;
        if (id == PARAM_DEV_MODE)
            dev_mode = v[0];
        else if (id == PARAM_INTG_TIME)
            intg_time = yv_get_le16(v);
        else
            params[id].assign(v, v + vsize);
    }
}

void Camera::Impl::do_param_get_request(const uint8_t *p, size_t n) {
    // Cleared first so that after a refused request the read phase fails too, instead of answering
    // an older one.
    param_request.clear();
    if (n == 0 || n % kRecord != 0)
        return fail("param get: %zu bytes, not a multiple of %zu", n, kRecord);
    if (n / kRecord > kParamGetMax)
        return fail("param get: %zu records, at most %zu", n / kRecord, kParamGetMax);
    // Only the identifier of each record matters; its size and value bytes are ignored.
    for (size_t off = 0; off < n; off += kRecord) param_request.push_back(p[off]);
}

// Second half of a parameter get. The request is kept, so the host may read the reply again, and
// values are looked up now, not when the request came in.
size_t Camera::Impl::do_param_get_reply(uint8_t *out, size_t n) {
    if (param_request.empty()) {
        fail("param get: read phase without request");
        return 0;
    }
    uint8_t reply[kParamGetMax * kRecord] = {};
    for (size_t i = 0; i < param_request.size(); ++i) {
        uint8_t *rec = reply + i * kRecord;
        rec[0] = param_request[i];
        const int vsize = param_value(rec[0], rec + 2);
        // An unknown identifier does not fail the command: its record comes back with size 0 and a
        // zeroed value.
        rec[1] = static_cast<uint8_t>(vsize < 0 ? 0 : vsize);
    }
    const size_t actual = shorten(std::min(n, param_request.size() * kRecord));
    copy_bytes(out, reply, actual);
    return actual;
}

// Writes the value into val, which needs room for kValueMax bytes, and returns its size, or -1 for
// an identifier that was never stored. Both the host's get and Camera::get_param use it.
int Camera::Impl::param_value(uint8_t id, uint8_t *val) const {
    // Clears the whole field first: unused bytes then read as zero, and text() below relies on it
    // for its terminator.
    std::memset(val, 0, kValueMax);
    auto text = [val](const char *s) {
        // NUL included; a longer text is cut to keep its terminator.
        const size_t n = std::min(std::strlen(s) + 1, kValueMax);
        std::memcpy(val, s, n - 1);
        return static_cast<int>(n);
    };
    switch (id) {
        case PARAM_DEV_MODE:
            val[0] = dev_mode;
            return 1;
        case PARAM_INFO_VENDOR:
            return text(cfg.vendor);
        case PARAM_INFO_PRODUCT:
            return text(cfg.product);
        case PARAM_INFO_SERIAL:
            std::memcpy(val, cfg.serial, cfg.serial_len);
            return cfg.serial_len;
        case PARAM_INFO_SENSOR:
            yv_put_le16(val + 0, cfg.version);
            yv_put_le16(val + 2, cfg.chip);
            yv_put_le16(val + 4, cfg.wafer);
            return 6;
        case PARAM_INFO_CALIB:
            return calib.info(val);
        case PARAM_INTG_TIME:
            yv_put_le16(val, intg_time);
            return 2;
        case PARAM_TEMP: {
            // At least one temperature is reported even for a count of 0 and at most four, so the
            // value is 2 to 8 bytes.
            const int n = std::clamp<int>(cfg.devtemp_count, 1, 4);
            for (int i = 0; i < n; ++i)
                yv_put_le16(val + 2 * i, static_cast<uint16_t>(cfg.devtemp[i]));
            return 2 * n;
        }
        default: {
            const auto it = params.find(id);
            if (it == params.end()) return -1;
            copy_bytes(val, it->second.data(), it->second.size());
            return static_cast<int>(it->second.size());
        }
    }
}

bool Camera::Impl::check_reg_range(const char *what, uint32_t target, uint32_t addr,
                                   uint32_t count) {
    // Added in 64 bits because a 32-bit sum could wrap: 0xFFFFFFFF + 2 would become 1 and pass.
    // For the imager, 0xF0 + 16 = 256 is still allowed and 0xF0 + 17 is not.
    const uint64_t end = static_cast<uint64_t>(addr) + count;
    if (target == kImagerTarget && end > kImagerRegs) {
        fail("%s: imager registers 0x%X+%u beyond 0xFF", what, addr, count);
        return false;
    }
    if (end > (uint64_t{1} << 32)) {
        fail("%s: registers 0x%X+%u beyond the address space", what, addr, count);
        return false;
    }
    return true;
}

// A register never written reads as 0 for the host, and find() keeps the lookup from creating it.
// Imager addresses must have passed check_reg_range.
uint32_t Camera::Impl::reg(uint32_t target, uint32_t addr) const {
    if (target == kImagerTarget) return imager[addr];
    const auto it = regs.find({target, addr});
    return it == regs.end() ? 0 : it->second;
}

void Camera::Impl::do_reg_write(const uint8_t *p, size_t n) {
    if (n < kRegBlockHead) return fail("reg write: block of %zu bytes, header is 7", n);
    const uint32_t target = p[0], addr = yv_get_le32(p + 1), vlen = yv_get_le16(p + 5);
    // The length field has to match the transfer exactly: two registers need a length of 8 and 7 +
    // 8 = 15 bytes in all.
    if (vlen % 4 != 0 || kRegBlockHead + vlen != n)
        return fail("reg write: length field %u disagrees with %zu bytes", vlen, n);
    const uint32_t count = vlen / 4;
    // Checked for the whole block before the first write, so a block that runs out of range
    // changes no register.
    if (!check_reg_range("reg write", target, addr, count)) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = yv_get_le32(p + kRegBlockHead + 4 * i);
        // Imager registers are one byte wide, so 0x123 is stored as 0x23; other targets keep all
        // 32 bits.
        if (target == kImagerTarget)
            imager[addr + i] = v & 0xFF;
        else
            regs[{target, addr + i}] = v;
    }
}

void Camera::Impl::do_reg_read_request(const uint8_t *p, size_t n) {
    // As with parameters, a refused request leaves nothing for the read phase to answer.
    reg_request.reset();
    if (n != kRegBlockHead) return fail("reg read: request of %zu bytes, expected 7", n);
    const uint32_t target = p[0], addr = yv_get_le32(p + 1), vlen = yv_get_le16(p + 5);
    if (vlen % 4 != 0) return fail("reg read: length field %u not a multiple of 4", vlen);
    const uint32_t count = vlen / 4;
    // The reply buffer holds 16 values of 4 bytes. A count of 0 is accepted and gives an empty
    // reply.
    if (count > kRegReadMax) return fail("reg read: %u registers, at most 16", count);
    if (!check_reg_range("reg read", target, addr, count)) return;
    reg_request = RegRequest{target, addr, count};
}

size_t Camera::Impl::do_reg_read_reply(uint8_t *out, size_t n) {
    if (!reg_request) {
        fail("reg read: read phase without request");
        return 0;
    }
    uint8_t reply[kRegReadMax * 4] = {};
    // Registers are read at reply time, so a write between request and reply shows. The request
    // stays and can be read again.
    for (uint32_t i = 0; i < reg_request->count; ++i)
        yv_put_le32(reply + 4 * i, reg(reg_request->target, reg_request->addr + i));
    const size_t actual = shorten(std::min<size_t>(n, 4 * reg_request->count));
    copy_bytes(out, reply, actual);
    return actual;
}

void Camera::Impl::do_cap_start(const uint8_t *p, size_t n, Clock::time_point now, bool *wake_up) {
    // Returning here leaves *wake_up false, so a malformed start neither changes the stream nor
    // wakes anyone.
    if (n != 4) return fail("capture start: %zu payload bytes, expected 4", n);
    // In data-upload mode the capture carries the stored calibration bundle, once.
    if (dev_mode == DEV_MODE_DATA_UP) {
        stream.stop();
        calib.start();
    } else {
        // bulk_in serves the calibration store for as long as it is sending, so an unfinished
        // upload has to be stopped or it would hide the frames.
        calib.stop();
        if (playback)
            playback->start(now);
        else
            stream.start(yv_get_le32(p), now);
    }
    *wake_up = true;
}

void Camera::Impl::do_cap_stop(const uint8_t *p, size_t n) {
    // The payload is a single byte, 0xC2. The stop then reaches every source, whichever of them is
    // running.
    if (n != 1 || p[0] != 0xC2) return fail("capture stop: bad payload (%zu bytes)", n);
    stream.stop();
    if (playback) playback->stop();
    calib.stop();
}

void Camera::Impl::count_frames() {
    // Fetched even when no unplug is armed, so that frames finished earlier are not charged to a
    // count armed later. Armed with 3, one finished frame leaves 2, and two more trigger the
    // unplug.
    const uint32_t done = stream.take_completed();
    if (unplug_after < 0) return;
    if (done >= unplug_after) {
        unplug_after = -1;
        stream.stop();
        event = BusEvent{};
        event.kind = BusEvent::Kind::Unplug;
    } else {
        unplug_after -= done;
    }
}

// Conditions are tested by precedence: a stall lasts until clear_halt, an error is used up by one
// read, and a silent or unplugged camera returns the default result without touching any stream.
BulkResult Camera::Impl::bulk_in(uint8_t *buf, size_t len, Clock::time_point now) {
    BulkResult r;
    if (stalled) {
        r.outcome = BulkOutcome::Stall;
        return r;
    }
    if (bulk_errors) {
        --bulk_errors;
        r.outcome = BulkOutcome::Error;
        return r;
    }
    if (silent || event.kind == BusEvent::Kind::Unplug) return r;
    if (!buf) len = 0;
    // The mode alone is enough: in data-upload mode reads go to the calibration store even when no
    // upload runs. An upload already started also continues after the mode has changed.
    if (dev_mode == DEV_MODE_DATA_UP || calib.streaming()) return calib.read(buf, len);
    r = playback ? playback->read(buf, len, now) : stream.read(buf, len, now);
    // Must follow the read so that a frame completed by this very transfer counts towards the
    // scripted unplug.
    count_frames();
    return r;
}

// ---- Camera ----

Camera::Camera(const yvtof_vcam_config_t &cfg) : impl_(new Impl(cfg)) {}
Camera::~Camera() {
    delete impl_;
}

// Returns a reference without locking, which works because cfg is const once constructed. The
// reference is valid as long as the camera is.
const yvtof_vcam_config_t &Camera::config() const {
    return impl_->cfg;
}

CtrlResult Camera::control(const uint8_t setup[8], uint8_t *data, size_t len,
                           Clock::time_point now) {
    if (!setup) return CtrlResult{CtrlOutcome::Stall, 0};
    bool wake_up = false;
    std::function<void()> wake;
    CtrlResult r;
    {
        std::lock_guard lock(impl_->mu);
        r = impl_->control(setup, data, len, now, &wake_up);
        // The callback is copied under the lock and called after it, because it may call back into
        // the camera, which would deadlock on the non-recursive mutex. The other methods that wake
        // follow the same pattern.
        if (wake_up) wake = impl_->wake;
    }
    if (wake) wake();
    return r;
}

BulkResult Camera::bulk_in(uint8_t *buf, size_t len, Clock::time_point now) {
    std::lock_guard lock(impl_->mu);
    return impl_->bulk_in(buf, len, now);
}

void Camera::clear_halt(unsigned char endpoint) {
    std::function<void()> wake;
    {
        std::lock_guard lock(impl_->mu);
        // 0x81 is IN endpoint 1. Other endpoints, or an endpoint that is not stalled, change
        // nothing and wake nobody.
        if (endpoint != 0x81 || !impl_->stalled) return;
        impl_->stalled = false;
        wake = impl_->wake;
    }
    if (wake) wake();
}

// Reading clears the slot, so an event is handed out once; with none pending the result is a
// default BusEvent.
BusEvent Camera::take_bus_event() {
    std::lock_guard lock(impl_->mu);
    BusEvent e = impl_->event;
    impl_->event = BusEvent{};
    return e;
}

// An empty function turns waking off, since callers test it first. A copy taken just before the
// change may still be called once afterwards.
void Camera::set_wakeup(std::function<void()> wake) {
    std::lock_guard lock(impl_->mu);
    impl_->wake = std::move(wake);
}

void Camera::set_scene(double distance, double amplitude, double tilt_x, double tilt_y) {
    // A scene that cannot be coded (NaN, infinity) is refused; the old one stays.
    for (double v : {distance, amplitude, tilt_x, tilt_y}) {
        // One bad value refuses all four, so a scene is never half applied. The lock is not needed
        // yet because only arguments are looked at.
        if (!std::isfinite(v) || std::fabs(v) > 1e6) return;
    }
    std::lock_guard lock(impl_->mu);
    // The plane of these values replaces a world.
    impl_->stream.images().set_world(nullptr);
    impl_->stream.set_scene(Scene{distance, amplitude, tilt_x, tilt_y});
}

bool Camera::set_world(const std::string &scene, bool as_text, std::string *why) {
    std::lock_guard lock(impl_->mu);
    return impl_->set_world(scene, as_text, why);
}

bool Camera::lens(yvtof_vcam_lens_t *lens) const {
    std::lock_guard lock(impl_->mu);
    const WorldFrames *w = impl_->stream.images().world();
    if (!w) return false;
    // lens may be null when the caller only wants to know whether a world is set.
    if (lens) *lens = w->lens();
    return true;
}

// Fills the arrays that are not null, row by row, and returns the number of pixels. It returns 0
// without a world, for too little room or for a frame not built yet.
int Camera::truth(int64_t frame, float *distance, float *amplitude, float *points, int32_t *objects,
                  int pixels, int *width, int *height) const {
    std::lock_guard lock(impl_->mu);
    const FrameImages &im = impl_->stream.images();
    if (!im.world()) return 0;
    const FrameGeometry &g = impl_->stream.geometry();
    const int w = g.width, h = g.height;
    // Set before the room is checked, so a call with pixels = 0 can be used to learn the size.
    if (width) *width = w;
    if (height) *height = h;
    if (pixels < w * h) return 0;
    // A negative frame means the latest one. Otherwise only the low 16 bits are used, as the
    // counter in a frame has no more: 65541 asks for counter 5.
    const uint64_t n =
        frame < 0 ? im.frame_number() : im.frame_number(static_cast<uint16_t>(frame & 0xFFFF));
    // A counter of no frame built yet (it would lie before the first).
    if (n > im.frame_number()) return 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            PixelTruth t;
            impl_->pixel_truth(n, x, y, &t);
            // Row-major index; points hold three floats per pixel. At a width of 320, pixel (2, 1)
            // has index 322 and its point starts at 966.
            const size_t i = static_cast<size_t>(y) * w + x;
            if (distance) distance[i] = static_cast<float>(t.distance);
            if (amplitude) amplitude[i] = static_cast<float>(t.amplitude);
            if (points) {
                points[3 * i] = static_cast<float>(t.point.x);
                points[3 * i + 1] = static_cast<float>(t.point.y);
                points[3 * i + 2] = static_cast<float>(t.point.z);
            }
            if (objects) objects[i] = t.object;
        }
    }
    return w * h;
}

void Camera::set_fps(double fps) {
    // A rate of 0 is accepted. Only the stream changes: config() goes on reporting the rate given
    // at construction.
    if (!std::isfinite(fps) || fps < 0) return;
    std::function<void()> wake;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stream.set_fps(fps);
        wake = impl_->wake;
    }
    if (wake) wake();
}

void Camera::set_silent(bool silent) {
    std::function<void()> wake;
    {
        std::lock_guard lock(impl_->mu);
        // Only the change from silent to talking wakes a reader; the other cases give it nothing
        // new to fetch.
        if (impl_->silent && !silent) wake = impl_->wake;
        impl_->silent = silent;
    }
    if (wake) wake();
}

// Arms one fault and wakes the reader so that it takes effect without delay. A negative argument,
// an unknown kind or a refused calibration fault returns false and wakes nobody.
bool Camera::inject(yvtof_vcam_fault_t fault, int arg, const char *text) {
    if (arg < 0) return false;
    // For the faults that use it, an argument of 0 counts as 1; the others look at arg itself.
    const uint32_t times = arg > 0 ? static_cast<uint32_t>(arg) : 1;
    std::function<void()> wake;
    {
        std::lock_guard lock(impl_->mu);
        Impl &m = *impl_;
        // A C caller may pass any number: look at it as the int it is.
        static_assert(sizeof(fault) == sizeof(int));
        int kind = 0;
        std::memcpy(&kind, &fault, sizeof kind);
        switch (kind) {
            case YVTOF_VCAM_FAULT_STATUS_BUSY:
                m.busy_queries += times;
                break;
            case YVTOF_VCAM_FAULT_CMD_FAIL:
                m.fail_texts.emplace_back(text && *text ? text : "command failed");
                break;
            case YVTOF_VCAM_FAULT_STATUS_OTHER_CMD:
                // The argument is request and value packed into 16 bits. 0 is passed through, as
                // it stands for the next sub-command.
                if (arg > 0xFFFF) return false;
                m.other_cmds.push_back(static_cast<uint16_t>(arg));
                break;
            case YVTOF_VCAM_FAULT_SHORT_READ:
                // Here the number is how many bytes the next reply is short, not how many replies.
                m.short_reads.push_back(times);
                break;
            case YVTOF_VCAM_FAULT_CTRL_HANG:
                ++m.hangs;
                break;
            case YVTOF_VCAM_FAULT_BULK_STALL:
                m.stalled = true;
                break;
            case YVTOF_VCAM_FAULT_BULK_ERROR:
                ++m.bulk_errors;
                break;
            case YVTOF_VCAM_FAULT_CORRUPT_BYTE:
            case YVTOF_VCAM_FAULT_INVERT_BYTE:
                m.stream.corrupt_at(static_cast<uint64_t>(arg),
                                    kind == YVTOF_VCAM_FAULT_CORRUPT_BYTE);
                break;
            case YVTOF_VCAM_FAULT_DROP_CHUNK:
                m.stream.drop_next_chunk();
                break;
            case YVTOF_VCAM_FAULT_BAD_CHECKSUM:
                m.stream.bad_next_checksum();
                break;
            case YVTOF_VCAM_FAULT_SKIP_HEADER_INDEX:
                m.stream.skip_next_index();
                break;
            case YVTOF_VCAM_FAULT_GARBAGE:
                m.stream.add_garbage(arg > 0 ? arg : 16);
                break;
            case YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES:
                // Uses arg, not times: with 0 the count_frames call below unplugs at once instead
                // of waiting for a frame.
                m.unplug_after = arg;
                m.count_frames();
                break;
            case YVTOF_VCAM_FAULT_FLASH_WRONG_ACK_INDEX:
                m.flash.fault_wrong_ack_index(static_cast<uint32_t>(arg));
                break;
            case YVTOF_VCAM_FAULT_FLASH_ERASE_FOREVER:
                m.flash.fault_erase_forever();
                break;
            case YVTOF_VCAM_FAULT_FLASH_CORRUPT_CHUNK:
                m.flash.fault_corrupt_chunk(static_cast<uint32_t>(arg));
                break;
            case YVTOF_VCAM_FAULT_FLASH_CORRUPT_PAYLOAD:
                m.flash.fault_corrupt_payload();
                break;
            case YVTOF_VCAM_FAULT_FLASH_UNPLUG_AFTER_CHUNKS:
                m.flash.fault_unplug_after_chunks(times);
                break;
            case YVTOF_VCAM_FAULT_CALIB_INVALID:
            case YVTOF_VCAM_FAULT_CALIB_WRONG_TYPE:
            case YVTOF_VCAM_FAULT_CALIB_TRUNCATED:
            case YVTOF_VCAM_FAULT_CALIB_LENGTH_BEYOND:
            case YVTOF_VCAM_FAULT_CALIB_HOSTILE:
            case YVTOF_VCAM_FAULT_CALIB_BOMB:
            case YVTOF_VCAM_FAULT_CALIB_NO_FRAME:
                if (!m.calib.fault(fault, arg)) return false;
                break;
            default:
                return false;
        }
        wake = m.wake;
    }
    if (wake) wake();
    return true;
}

uint32_t Camera::cmd_count(yvtof_vcam_cmd_kind_t kind) const {
    // Checked because the value indexes an array and a C caller can pass any integer as the enum.
    if (kind < 0 || kind >= YVTOF_VCAM_CMD_KINDS) return 0;
    std::lock_guard lock(impl_->mu);
    return impl_->counts[kind];
}

// Returns the full size of the payload even when cap is smaller, so a null buffer can be used to
// ask for it; -1 means an invalid kind.
int Camera::last_payload(yvtof_vcam_cmd_kind_t kind, uint8_t *buf, int cap) const {
    if (kind < 0 || kind >= YVTOF_VCAM_CMD_KINDS) return -1;
    std::lock_guard lock(impl_->mu);
    const auto &p = impl_->payloads[kind];
    if (buf && cap > 0) copy_bytes(buf, p.data(), std::min<size_t>(p.size(), cap));
    return static_cast<int>(p.size());
}

// Unlike a read by the host, which gets 0, this returns false for a register that was never
// written. Imager registers within range always have a value.
bool Camera::get_reg(uint8_t target, uint32_t addr, uint32_t *value) const {
    std::lock_guard lock(impl_->mu);
    uint32_t v = 0;
    if (target == kImagerTarget) {
        if (addr >= kImagerRegs) return false;
        v = impl_->imager[addr];
    } else {
        const auto it = impl_->regs.find({target, addr});
        if (it == impl_->regs.end()) return false;
        v = it->second;
    }
    if (value) *value = v;
    return true;
}

// Writes directly, without counting a command or touching the status. Only imager registers are
// part of the epc state, so other targets need no push.
bool Camera::set_reg(uint8_t target, uint32_t addr, uint32_t value) {
    std::lock_guard lock(impl_->mu);
    if (target == kImagerTarget) {
        if (addr >= kImagerRegs) return false;
        impl_->imager[addr] = value & 0xFF;
        impl_->sync_epc();
    } else {
        impl_->regs[{target, addr}] = value;
    }
    return true;
}

int Camera::get_param(uint8_t id, uint8_t *val, int cap) const {
    std::lock_guard lock(impl_->mu);
    uint8_t v[kValueMax];
    const int n = impl_->param_value(id, v);
    if (n > 0 && val && cap > 0) std::memcpy(val, v, std::min(n, cap));
    return n;
}

uint8_t Camera::dev_mode() const {
    std::lock_guard lock(impl_->mu);
    return impl_->dev_mode;
}

uint16_t Camera::intg_time() const {
    std::lock_guard lock(impl_->mu);
    return impl_->intg_time;
}

uint32_t Camera::reset_count(uint32_t target) const {
    if (target >= kResetTargets) return 0;
    std::lock_guard lock(impl_->mu);
    return impl_->resets[target];
}

uint32_t Camera::frames_sent() const {
    std::lock_guard lock(impl_->mu);
    return impl_->stream.frames_sent();
}

// Reports the recorded stream or the scene stream; a calibration upload in progress does not
// count.
bool Camera::is_streaming() const {
    std::lock_guard lock(impl_->mu);
    return impl_->playback ? impl_->playback->streaming() : impl_->stream.streaming();
}

// The playback must not be null. Its parameters are read before the pointer is moved into the
// camera, because the argument is empty afterwards.
void Camera::set_playback(std::unique_ptr<Playback> playback) {
    std::lock_guard lock(impl_->mu);
    Impl &m = *impl_;
    // The recorded camera answers what it answered when it was recorded.
    for (const yvrec::Param &p : playback->recording().params) {
        // The integration time has its own member, which is where param_value looks for it. Sensor
        // and temperature values are left out, so the configured ones stay in force.
        if (p.id == PARAM_INTG_TIME && p.value.size() >= 2)
            m.intg_time = yv_get_le16(p.value.data());
        else if (p.id != PARAM_INFO_SENSOR && p.id != PARAM_TEMP)
            m.params[p.id] = p.value;
    }
    m.playback = std::move(playback);
    // Has to follow the move, because it reads the registers through m.playback.
    m.apply_recorded_regs();
}

uint64_t Camera::playback_transfers() const {
    std::lock_guard lock(impl_->mu);
    return impl_->playback ? impl_->playback->transfers_sent() : 0;
}

bool Camera::expected_codes(int x, int y, uint16_t *amplitude, uint16_t *phase) const {
    std::lock_guard lock(impl_->mu);
    const FrameGeometry &g = impl_->stream.geometry();
    if (g.chip != Chip::Opt8241 || x < 0 || y < 0 || x >= g.width || y >= g.height) return false;
    PixelTruth t;
    if (impl_->pixel_truth(impl_->stream.images().frame_number(), x, y, &t)) {
        // The codes of the noise-free frame.
        double code = std::round(t.distance / kOptFullScaleM * 4096.0);
        code -= 4096.0 * std::floor(code / 4096.0);
        if (amplitude)
            *amplitude = static_cast<uint16_t>(std::min(std::round(t.amplitude), 4095.0));
        if (phase) *phase = static_cast<uint16_t>(static_cast<uint32_t>(code) & 0xFFFu);
        return true;
    }
    // Without a world the codes come from the plane scene alone.
    uint16_t a = 0, p = 0;
    opt_codes(impl_->stream.scene(), x, y, &a, &p);
    if (amplitude) *amplitude = a;
    if (phase) *phase = p;
    return true;
}

// Both copies are needed: the stream gets the values directly, and the epc state takes them from
// impl_->temps, which must be set before sync_epc().
void Camera::set_temperatures(const int16_t temps[4]) {
    std::lock_guard lock(impl_->mu);
    impl_->temps = {temps[0], temps[1], temps[2], temps[3]};
    impl_->stream.set_temperatures(impl_->temps);
    impl_->sync_epc();
}

bool Camera::expected_epc(int x, int y, double *metres, double *amplitude) const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->epc) return false;
    // The frames now being sent, or the state the next ones will have before any was sent.
    PixelTruth t;
    // With a world, the truth of the latest frame is used; otherwise the value is computed from
    // the plane scene.
    if (impl_->stream.images().world()) {
        if (!impl_->pixel_truth(impl_->stream.images().frame_number(), x, y, &t)) return false;
        if (metres) *metres = t.distance;
        if (amplitude) *amplitude = t.amplitude;
        return true;
    }
    const EpcState *sent = impl_->stream.images().epc_state();
    const EpcState now = impl_->epc_state();
    return impl_->epc->expected(impl_->stream.scene(), sent ? *sent : now, x, y, metres, amplitude);
}

StorageAccess Camera::storage() const {
    // Hands over the mutex together with the two stores it guards, as they do no locking of their
    // own. This method itself takes no lock.
    return StorageAccess(impl_->mu, impl_->flash, impl_->calib);
}

bool Camera::frame_check(const void *frame, size_t len, uint32_t *counter) {
    // Looks only at the bytes passed in; it uses no camera state and so needs no lock.
    return check_signature(frame, len, counter);
}

}  // namespace vcam
