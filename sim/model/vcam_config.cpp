// Camera descriptions: the defaults of a product and the "PRODUCT,key=value,..." parser.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "vcam_epc_calib.h"
#include "vcam_model.h"
#include "vcam_scene.h"
#include "vcam_world.h"

namespace vcam {

namespace {

// Texts travel in 18-byte parameter values, NUL included.
constexpr size_t kMaxText = 17;
constexpr uint32_t kMaxChunk = 0xFFFFF;  // largest payload a stream header can announce
constexpr uint16_t kMaxFormat = 1023;
constexpr uint16_t kMaxSide = 2048;
constexpr double kMaxFps = 10000;

// Strips only spaces and tabs. The result is a view into the caller's text, so that text must
// outlive it; a text of blanks alone comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Checks everything before writing, so a refused text leaves dst as it was. The text must be
// non-empty, within kMaxText, and short enough to leave room for the NUL in dst.
bool copy_text(char *dst, size_t cap, std::string_view s) {
    if (s.empty() || s.size() > kMaxText || s.size() >= cap) return false;
    for (char ch : s) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would
        // otherwise compare as negative and be refused as control characters.
        if (static_cast<unsigned char>(ch) < 0x20) return false;
    }
    // Clearing the whole field supplies the terminating NUL and removes the tail of a longer
    // earlier text.
    std::memset(dst, 0, cap);
    std::memcpy(dst, s.data(), s.size());
    return true;
}

// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool parse_uint(std::string_view s, uint64_t max, uint64_t *out) {
    int base = 10;
    // std::from_chars does not accept a 0x prefix itself, so it is cut off here. A bare "0x" is
    // too short to match, stays decimal and fails below because parsing stops at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The end check refuses trailing characters such as "12ab", and ec reports text that overflows
    // 64 bits. A minus sign is refused too, since v is unsigned.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return false;
    *out = v;
    return true;
}

bool parse_double(std::string_view s, double lo, double hi, bool hi_open, double *out) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // std::from_chars also reads "inf" and "nan". NaN must be stopped here, because both range
    // comparisons below are false for it and would let it through.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
        return false;
    if (v < lo || v > hi || (hi_open && v == hi)) return false;
    *out = v;
    return true;
}

bool parse_hex_bytes(std::string_view s, uint8_t *out, size_t cap, uint8_t *n) {
    // Two digits make one byte, so an odd count is refused. Empty text is accepted and gives a
    // count of 0.
    if (s.size() % 2 != 0 || s.size() / 2 > cap) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        uint8_t b = 0;
        const auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
        // The end check catches a pair such as "1g", where parsing stops after one digit without
        // an error. Earlier bytes are already written by then, so callers should pass a scratch
        // buffer.
        if (ec != std::errc() || end != s.data() + i + 2) return false;
        out[i / 2] = b;
    }
    *n = static_cast<uint8_t>(s.size() / 2);
    return true;
}

// "350:352:354": up to max signed 16-bit readings; their number, or -1 when malformed.
int parse_readings(std::string_view s, int16_t *out, int max) {
    int n = 0;
    for (;;) {
        const size_t colon = s.find(':');
        // Without a colon the count is npos and the item is the whole rest. A trailing colon, as
        // in "350:", leaves an empty item on the next round, which is malformed.
        const std::string_view item = s.substr(0, colon);
        int v = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
        if (item.empty() || ec != std::errc() || end != item.data() + item.size() || v < -32768 ||
            v > 32767 || n == max)
            return -1;
        out[n++] = static_cast<int16_t>(v);
        if (colon == std::string_view::npos) return n;
        s.remove_prefix(colon + 1);
    }
}

// Stores a number within lo..hi and leaves the field alone otherwise. The cast does no check of
// its own, so hi must fit the field's type T.
template <typename T>
bool set_uint(std::string_view v, uint64_t lo, uint64_t hi, T *field) {
    uint64_t x = 0;
    if (!parse_uint(v, hi, &x) || x < lo) return false;
    *field = static_cast<T>(x);
    return true;
}

// Unlike copy_text, this has no limit but the field's size and does not look at the characters. A
// path cannot contain a comma, because config_parse has already split the description there.
bool copy_path(char *dst, size_t cap, std::string_view s) {
    if (s.empty() || s.size() >= cap) return false;
    std::memset(dst, 0, cap);
    std::memcpy(dst, s.data(), s.size());
    return true;
}

// "TYPE:VERSION[:SIZE]": a stored image of a generated pattern (4096 bytes by default); the
// same type again replaces the earlier one.
bool add_image(yvtof_vcam_config_t *cfg, std::string_view v) {
    // For "2:0x103:8192" the colons are at 1 and 7, so the version is the five characters from 2,
    // "0x103" or 259, and the size is 8192. A third colon would end up in the size text and fail
    // to parse.
    const size_t c1 = v.find(':');
    if (c1 == std::string_view::npos) return false;
    const size_t c2 = v.find(':', c1 + 1);
    uint64_t type = 0, version = 0, size = 4096;
    if (!parse_uint(v.substr(0, c1), 0xFF, &type)) return false;
    const std::string_view ver =
        v.substr(c1 + 1, c2 == std::string_view::npos ? v.npos : c2 - c1 - 1);
    if (!parse_uint(ver, 0xFFFF, &version)) return false;
    if (c2 != std::string_view::npos && !parse_uint(v.substr(c2 + 1), 64u << 20, &size))
        return false;
    uint8_t slot = 0;
    while (slot < cfg->fw_count && cfg->fw[slot].type != type) ++slot;
    // The search stops at an entry of the same type, so replacing works even when the table is
    // full; only a new type is then refused.
    if (slot == sizeof cfg->fw / sizeof cfg->fw[0]) return false;
    if (slot == cfg->fw_count) ++cfg->fw_count;
    cfg->fw[slot].type = static_cast<uint8_t>(type);
    cfg->fw[slot].version = static_cast<uint16_t>(version);
    cfg->fw[slot].size = static_cast<uint32_t>(size);
    return true;
}

// fx=... k3=: the first of them starts from the product's lens.
bool set_lens(yvtof_vcam_config_t *cfg, std::string_view key, std::string_view v) {
    // The lens must be filled before the flag is set: config_lens returns cfg->lens once lens_set
    // is 1, which would be the zeroed lens from config_default instead of the product's.
    if (!cfg->lens_set) {
        cfg->lens = config_lens(*cfg);
        cfg->lens_set = 1;
    }
    yvtof_vcam_lens_t &l = cfg->lens;
    const bool focal = key == "fx" || key == "fy";
    // Any key not listed falls through to k3, so the caller must pass only the nine lens keys, as
    // apply_key does.
    double *field = key == "fx"   ? &l.fx
                    : key == "fy" ? &l.fy
                    : key == "cx" ? &l.cx
                    : key == "cy" ? &l.cy
                    : key == "k1" ? &l.k1
                    : key == "k2" ? &l.k2
                    : key == "p1" ? &l.p1
                    : key == "p2" ? &l.p2
                                  : &l.k3;
    return parse_double(v, focal ? 1 : -1e4, 1e4, false, field);
}

// Returns false for an unknown key and for a bad value alike. Keys apply in the order given, so a
// repeated one overrides the earlier: "distance=1,distance=2" leaves 2.
bool apply_key(yvtof_vcam_config_t *cfg, std::string_view key, std::string_view v) {
    if (key == "vendor") return copy_text(cfg->vendor, sizeof cfg->vendor, v);
    if (key == "serial") {
        // Parsing into a zeroed scratch array keeps the old serial on failure and clears its tail
        // on success: "0A0B" gives length 2 with zeros after it, not the default's remaining
        // bytes.
        uint8_t bytes[sizeof cfg->serial] = {};
        uint8_t n = 0;
        if (!parse_hex_bytes(v, bytes, sizeof bytes, &n)) return false;
        std::memcpy(cfg->serial, bytes, sizeof bytes);
        cfg->serial_len = n;
        return true;
    }
    if (key == "bus") return set_uint(v, 1, 255, &cfg->bus);
    if (key == "port") return set_uint(v, 1, 255, &cfg->port);
    if (key == "speed") {
        if (v == "high")
            cfg->speed = YVTOF_VCAM_SPEED_HIGH;
        else if (v == "full")
            cfg->speed = YVTOF_VCAM_SPEED_FULL;
        else
            return false;
        return true;
    }
    if (key == "fps") return parse_double(v, 0, kMaxFps, false, &cfg->fps);
    if (key == "phase") {
        if (!parse_double(v, 0, 60000, false, &cfg->phase_ms)) return false;
        // The flag tells an explicit "phase=0" from a description with no phase key.
        cfg->phase_set = 1;
        return true;
    }
    if (key == "chunk") return set_uint(v, 1, kMaxChunk, &cfg->chunk);
    if (key == "distance") return parse_double(v, 0, 1000, false, &cfg->distance);
    if (key == "amplitude") return parse_double(v, 0, 1, true, &cfg->amplitude);
    if (key == "tiltx") return parse_double(v, -1, 1, false, &cfg->tilt_x);
    if (key == "tilty") return parse_double(v, -1, 1, false, &cfg->tilt_y);
    if (key == "format") return set_uint(v, 0, kMaxFormat, &cfg->format);
    if (key == "width") return set_uint(v, 0, kMaxSide, &cfg->width);
    if (key == "height") return set_uint(v, 0, kMaxSide, &cfg->height);
    if (key == "wafer") return set_uint(v, 0, 0xFFFF, &cfg->wafer);
    if (key == "chip") return set_uint(v, 0, 0xFFFF, &cfg->chip);
    if (key == "version") return set_uint(v, 0, 0xFFFF, &cfg->version);
    if (key == "iface0busy") return set_uint(v, 0, 1, &cfg->iface0busy);
    if (key == "noaccess") return set_uint(v, 0, 1, &cfg->noaccess);
    if (key == "temps") {
        int16_t t[4];
        // All four readings are required here, while devtemp below takes one to four and records
        // how many.
        if (parse_readings(v, t, 4) != 4) return false;
        std::memcpy(cfg->temps, t, sizeof t);
        return true;
    }
    if (key == "devtemp") {
        int16_t t[4] = {};
        const int n = parse_readings(v, t, 4);
        // This covers the -1 of malformed text; unused readings stay zero.
        if (n < 1) return false;
        std::memcpy(cfg->devtemp, t, sizeof t);
        cfg->devtemp_count = static_cast<uint8_t>(n);
        return true;
    }
    if (key == "plane") return set_uint(v, 0, 1, &cfg->plane);
    if (key == "unplug") return set_uint(v, 0, 0xFFFFFFFFu, &cfg->unplug_after);
    if (key == "fw") return add_image(cfg, v);
    if (key == "flash") return copy_path(cfg->flash_dir, sizeof cfg->flash_dir, v);
    if (key == "erase_ms") return set_uint(v, 0, 3600000, &cfg->erase_ms);
    if (key == "calib") return copy_path(cfg->calib_file, sizeof cfg->calib_file, v);
    if (key == "scene") return copy_path(cfg->scene, sizeof cfg->scene, v);
    if (key == "seed") return set_uint(v, 0, UINT64_MAX, &cfg->seed);
    if (key == "noise") return parse_double(v, 0, 100, false, &cfg->noise);
    if (key == "reflect") return parse_double(v, 0, 1, false, &cfg->reflect);
    if (key == "fx" || key == "fy" || key == "cx" || key == "cy" || key == "k1" || key == "k2" ||
        key == "p1" || key == "p2" || key == "k3")
        return set_lens(cfg, key, v);
    return false;
}

}  // namespace

// Resets every field, so it must run before any key is applied. A null or empty product selects
// the built-in name, and a longer one than the field holds is cut, with the NUL kept by the
// memset.
void config_default(yvtof_vcam_config_t *cfg, const char *product) {
    if (!cfg) return;
    std::memset(cfg, 0, sizeof *cfg);
    const char *name = product && *product ? product : "YV-T0-320";
    std::strncpy(cfg->product, name, sizeof cfg->product - 1);
    std::strncpy(cfg->vendor, "yvtof", sizeof cfg->vendor - 1);
    for (uint8_t i = 0; i < 8; ++i) cfg->serial[i] = static_cast<uint8_t>(i + 1);
    cfg->serial_len = 8;
    cfg->bus = 1;
    cfg->port = 1;
    cfg->speed = YVTOF_VCAM_SPEED_HIGH;
    cfg->fps = 30;
    cfg->chunk = 65536;
    cfg->distance = 1.5;
    cfg->amplitude = 0.5;
    cfg->wafer = 1;
    cfg->chip = 1;
    cfg->version = 2;
    // epc cameras stream four correlation samples per pixel, which the host decodes as
    // distance under format 2; the OPT8241 ignores the format.
    const auto tag = product_tag(cfg->product);
    const bool t0 = tag[0] == 'T' && tag[1] == '0';
    cfg->format = t0 ? 0 : 2;
    // Imager temperature readings: epc imagers read about 350 at room temperature.
    const int16_t temps[2][4] = {{350, 351, 352, 353}, {30, 31, 32, 33}};
    // The flag serves as the row index: false picks the epc readings near 350, true the row
    // starting at 30.
    std::memcpy(cfg->temps, temps[t0], sizeof cfg->temps);
    std::memcpy(cfg->devtemp, temps[t0], sizeof cfg->devtemp);
    cfg->devtemp_count = 4;
    cfg->noise = 1;
    cfg->reflect = 0.5;
}

// For epc cameras the grid is the whole calibrated window, both halves, whatever region is read
// out. It must agree with EpcImager::grid_width and grid_height, since grid_index addresses the
// world's returns by that size.
void world_grid(const yvtof_vcam_config_t &cfg, int *width, int *height) {
    const FrameGeometry g = frame_geometry(cfg);
    if (g.chip == Chip::Opt8241) {
        *width = g.width;
        *height = g.height;
        return;
    }
    const EpcChip chip = epc_chip(cfg);
    *width = chip.cal_width;
    *height = 2 * chip.cal_rows_per_half;
}

// Width and height always come from the grid, even for a lens set by keys, which can change only
// the focal lengths, centre and distortion terms.
Lens config_lens(const yvtof_vcam_config_t &cfg) {
    int w = 0, h = 0;
    world_grid(cfg, &w, &h);
    Lens l =
        cfg.lens_set ? cfg.lens : default_lens(frame_geometry(cfg).chip == Chip::Opt8241, w, h);
    l.width = w;
    l.height = h;
    return l;
}

bool config_parse(yvtof_vcam_config_t *cfg, const std::string &desc) {
    return config_parse(cfg, desc, nullptr);
}

// Works on a local copy and assigns *cfg only at the end, so a refused description leaves the
// caller's configuration unchanged.
bool config_parse(yvtof_vcam_config_t *cfg, const std::string &desc, std::string *why) {
    std::string ignored;
    // With no place for a reason given, it goes to a local string, so the code below can write
    // through why unconditionally.
    if (!why) why = &ignored;
    if (!cfg) return false;
    std::string_view rest(desc);
    const size_t comma = rest.find(',');
    const std::string_view product = trim(rest.substr(0, comma));
    yvtof_vcam_config_t c;
    char name[sizeof c.product] = {};
    if (!copy_text(name, sizeof name, product)) {
        *why = "bad product \"" + std::string(product) + "\"";
        return false;
    }
    config_default(&c, name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // The condition never changes within the loop: it only skips a description that is a product
    // alone. The break after the last item ends it.
    while (comma != std::string_view::npos) {
        const size_t next = rest.find(',');
        const std::string_view item = trim(rest.substr(0, next));
        // Splits at the first equals sign, so a value may contain more of them. An empty item, as
        // after a trailing comma, has none and is refused.
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            *why = "\"" + std::string(item) + "\" is not key=value";
            return false;
        }
        if (!apply_key(&c, trim(item.substr(0, eq)), trim(item.substr(eq + 1)))) {
            *why = "bad value or unknown key in \"" + std::string(item) + "\"";
            return false;
        }
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
    }
    // This waits until all keys are applied, because distance, tilt and reflect may follow the
    // scene key and are passed to the loader.
    if (c.scene[0]) {
        // A scene file is read now, so that a bad one is refused with its line.
        SceneDesc scene;
        const SceneParams params{c.distance, c.tilt_x, c.tilt_y, c.reflect};
        if (!scene_load(c.scene, params, &scene, why)) return false;
    }
    *cfg = c;
    return true;
}

}  // namespace vcam
