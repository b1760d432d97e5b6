// Recording files (".yvr"): a camera session as the host received it — the camera's identity,
// the parameters and registers it answered, and the raw bulk stream with arrival times.
// Header-only, so the library (which writes recordings) and the virtual camera (which plays
// them back) share one definition.
//
// Layout, all little-endian:
//   file header  "YVTOFREC" (8 bytes), version (u32, 2; 1 is read too), flags (u32, 0)
//   records      type (u32), payload length (u32), CRC-32 of the payload (u32), payload
//     1 ident    product[32] vendor[32] serial[32] serial_len bus port speed   (100 bytes)
//     2 param    id (u8), size (u8, <= 18), value[size]
//     3 regs     target (u8), 3 zero bytes, base (u32), count (u32), count x value (u32)
//     4 data     arrival time in microseconds since the recording began (u64), bytes
//     5 end      data bytes (u64), bytes lost by the writer (u64), frames assembled (u32)
//     6 clock    (version 2) when the recording began: wall clock and monotonic clock, in
//                nanoseconds (i64 each), so that arrival times convert to both clocks
//     7 context  (version 2) time (u64, as in data), integration time in microseconds (u32),
//                modulation frequency in kHz (u32): the frame context in force from then on
// The ident record comes first, the end record last and once; data times never decrease.
#pragma once

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "yv_le.h"

namespace yvrec {

constexpr char kMagic[8] = {'Y', 'V', 'T', 'O', 'F', 'R', 'E', 'C'};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kOldestVersion = 1;
constexpr size_t kFileHeaderSize = 16;
constexpr size_t kRecordHeaderSize = 12;
constexpr uint32_t kMaxDataBytes = 1u << 20;  // one record: more than one bulk transfer
constexpr uint32_t kMaxRegs = 65535;

enum RecordType : uint32_t {
    kIdent = 1,
    kParam = 2,
    kRegs = 3,
    kData = 4,
    kEnd = 5,
    kClock = 6,
    kContext = 7
};

constexpr size_t kIdentSize = 100;
constexpr size_t kEndSize = 20;
constexpr size_t kClockSize = 16;
constexpr size_t kContextSize = 16;

struct Ident {
    char product[32] = {};
    char vendor[32] = {};
    uint8_t serial[32] = {};
    uint8_t serial_len = 0;
    uint8_t bus = 0, port = 0, speed = 0;
};

struct Param {
    uint8_t id = 0;
    std::vector<uint8_t> value;
};

struct Regs {
    uint8_t target = 0;
    uint32_t base = 0;
    std::vector<uint32_t> values;
};

struct Data {
    uint64_t t_us = 0;
    size_t offset = 0;  // into Recording::bytes
    uint32_t len = 0;
};

struct Context {
    uint64_t t_us = 0;
    uint32_t intg_time_us = 0;
    uint32_t mod_freq_khz = 0;
};

struct Recording {
    uint32_t version = kVersion;
    Ident ident;
    bool has_clock = false;  // version 2: start_wall_ns and start_mono_ns are known
    int64_t start_wall_ns = 0;
    int64_t start_mono_ns = 0;
    std::vector<Context> contexts;
    std::vector<Param> params;
    std::vector<Regs> regs;
    std::vector<Data> data;
    std::vector<uint8_t> bytes;  // every data record's bytes, back to back
    uint64_t lost_bytes = 0;
    uint32_t frames = 0;
};

inline uint32_t crc32(const uint8_t *p, size_t n, uint32_t crc = 0) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

inline std::vector<uint8_t> file_header() {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    yv_append_le32(out, kVersion);
    yv_append_le32(out, 0);
    return out;
}

// One record: its 12-byte header followed by the payload.
inline std::vector<uint8_t> record(uint32_t type, const uint8_t *payload, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(kRecordHeaderSize + n);
    yv_append_le32(out, type);
    yv_append_le32(out, static_cast<uint32_t>(n));
    yv_append_le32(out, crc32(payload, n));
    out.insert(out.end(), payload, payload + n);
    return out;
}

inline std::vector<uint8_t> ident_payload(const Ident &id) {
    std::vector<uint8_t> p(kIdentSize);
    std::memcpy(p.data(), id.product, 32);
    std::memcpy(p.data() + 32, id.vendor, 32);
    std::memcpy(p.data() + 64, id.serial, 32);
    p[96] = id.serial_len;
    p[97] = id.bus;
    p[98] = id.port;
    p[99] = id.speed;
    return p;
}

inline std::vector<uint8_t> param_payload(uint8_t id, const uint8_t *value, uint8_t size) {
    std::vector<uint8_t> p(2u + size);
    p[0] = id;
    p[1] = size;
    if (size) std::memcpy(p.data() + 2, value, size);
    return p;
}

inline std::vector<uint8_t> regs_payload(uint8_t target, uint32_t base, const uint32_t *values,
                                         uint32_t count) {
    std::vector<uint8_t> p{target, 0, 0, 0};
    yv_append_le32(p, base);
    yv_append_le32(p, count);
    for (uint32_t i = 0; i < count; ++i) yv_append_le32(p, values[i]);
    return p;
}

inline std::vector<uint8_t> clock_payload(int64_t wall_ns, int64_t mono_ns) {
    std::vector<uint8_t> p;
    yv_append_le64(p, static_cast<uint64_t>(wall_ns));
    yv_append_le64(p, static_cast<uint64_t>(mono_ns));
    return p;
}

inline std::vector<uint8_t> context_payload(uint64_t t_us, uint32_t intg_time_us,
                                            uint32_t mod_freq_khz) {
    std::vector<uint8_t> p;
    yv_append_le64(p, t_us);
    yv_append_le32(p, intg_time_us);
    yv_append_le32(p, mod_freq_khz);
    return p;
}

inline std::vector<uint8_t> end_payload(uint64_t data_bytes, uint64_t lost, uint32_t frames) {
    std::vector<uint8_t> p;
    yv_append_le64(p, data_bytes);
    yv_append_le64(p, lost);
    yv_append_le32(p, frames);
    return p;
}

// Sets *err to the formatted reason; always false.
__attribute__((format(printf, 2, 3))) inline bool fail_with(std::string *err, const char *fmt,
                                                            ...) {
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (err) *err = text;
    return false;
}

// Reads a whole recording, checking every length, checksum and the order of the records.
// On failure *err says what is wrong and where.
inline bool parse(const uint8_t *file, size_t size, Recording *rec, std::string *err) {
    *rec = Recording{};
    if (size < kFileHeaderSize || std::memcmp(file, kMagic, sizeof kMagic) != 0)
        return fail_with(err, "not a yvtof recording (no \"YVTOFREC\" header)");
    const uint32_t version = yv_get_le32(file + 8);
    if (version < kOldestVersion || version > kVersion)
        return fail_with(err, "recording version %u is not supported (this reads %u to %u)",
                         unsigned(version), unsigned(kOldestVersion), unsigned(kVersion));
    rec->version = version;
    size_t pos = kFileHeaderSize;
    bool have_ident = false, have_end = false;
    uint64_t last_t = 0;
    while (pos < size) {
        if (have_end) return fail_with(err, "data after the end record at byte %zu", pos);
        if (size - pos < kRecordHeaderSize)
            return fail_with(err, "truncated recording: record header cut at byte %zu", pos);
        const uint32_t type = yv_get_le32(file + pos);
        const uint32_t len = yv_get_le32(file + pos + 4);
        const uint32_t crc = yv_get_le32(file + pos + 8);
        const size_t at = pos;
        pos += kRecordHeaderSize;
        if (len > size - pos)
            return fail_with(err,
                             "truncated recording: record at byte %zu needs %u bytes, %zu left", at,
                             unsigned(len), size - pos);
        const uint8_t *p = file + pos;
        if (crc32(p, len) != crc)
            return fail_with(err, "corrupted recording: bad checksum of the record at byte %zu",
                             at);
        pos += len;
        if (!have_ident && type != kIdent)
            return fail_with(
                err,
                "corrupted recording: the first record (byte %zu) is not the camera's identity",
                at);
        switch (type) {
            case kIdent:
                if (have_ident || len != kIdentSize)
                    return fail_with(err, "corrupted recording: bad identity record at byte %zu",
                                     at);
                std::memcpy(rec->ident.product, p, 32);
                std::memcpy(rec->ident.vendor, p + 32, 32);
                std::memcpy(rec->ident.serial, p + 64, 32);
                rec->ident.serial_len = p[96] > 32 ? 32 : p[96];
                rec->ident.bus = p[97];
                rec->ident.port = p[98];
                rec->ident.speed = p[99];
                have_ident = true;
                break;
            case kParam:
                if (len < 2 || p[1] > 18 || len != 2u + p[1])
                    return fail_with(err, "corrupted recording: bad parameter record at byte %zu",
                                     at);
                rec->params.push_back({p[0], std::vector<uint8_t>(p + 2, p + len)});
                break;
            case kRegs: {
                if (len < 12)
                    return fail_with(err, "corrupted recording: bad register record at byte %zu",
                                     at);
                const uint32_t count = yv_get_le32(p + 8);
                if (count > kMaxRegs || len != 12u + 4u * count)
                    return fail_with(err, "corrupted recording: bad register record at byte %zu",
                                     at);
                Regs r;
                r.target = p[0];
                r.base = yv_get_le32(p + 4);
                for (uint32_t i = 0; i < count; ++i)
                    r.values.push_back(yv_get_le32(p + 12 + 4 * i));
                rec->regs.push_back(std::move(r));
                break;
            }
            case kData: {
                if (len < 8 || len - 8 > kMaxDataBytes)
                    return fail_with(err, "corrupted recording: bad data record at byte %zu", at);
                const uint64_t t = yv_get_le64(p);
                if (t < last_t)
                    return fail_with(err, "corrupted recording: time runs backwards at byte %zu",
                                     at);
                last_t = t;
                rec->data.push_back({t, rec->bytes.size(), len - 8});
                rec->bytes.insert(rec->bytes.end(), p + 8, p + len);
                break;
            }
            case kEnd: {
                if (len != kEndSize)
                    return fail_with(err, "corrupted recording: bad end record at byte %zu", at);
                const uint64_t data_bytes = yv_get_le64(p);
                if (data_bytes != rec->bytes.size())
                    return fail_with(err,
                                     "corrupted recording: the end record counts %llu data bytes, "
                                     "the file holds %zu",
                                     static_cast<unsigned long long>(data_bytes),
                                     rec->bytes.size());
                rec->lost_bytes = yv_get_le64(p + 8);
                rec->frames = yv_get_le32(p + 16);
                have_end = true;
                break;
            }
            case kClock:
                if (version < 2 || rec->has_clock || len != kClockSize)
                    return fail_with(err, "corrupted recording: bad clock record at byte %zu", at);
                rec->start_wall_ns = static_cast<int64_t>(yv_get_le64(p));
                rec->start_mono_ns = static_cast<int64_t>(yv_get_le64(p + 8));
                rec->has_clock = true;
                break;
            case kContext: {
                if (version < 2 || len != kContextSize)
                    return fail_with(err, "corrupted recording: bad context record at byte %zu",
                                     at);
                Context c;
                c.t_us = yv_get_le64(p);
                c.intg_time_us = yv_get_le32(p + 8);
                c.mod_freq_khz = yv_get_le32(p + 12);
                if (!rec->contexts.empty() && c.t_us < rec->contexts.back().t_us)
                    return fail_with(err, "corrupted recording: time runs backwards at byte %zu",
                                     at);
                rec->contexts.push_back(c);
                break;
            }
            default:
                return fail_with(err, "corrupted recording: record of unknown type %u at byte %zu",
                                 unsigned(type), at);
        }
    }
    if (!have_ident) return fail_with(err, "corrupted recording: no identity record");
    if (!have_end)
        return fail_with(err, "truncated recording: no end record (the recording was cut short)");
    return true;
}

inline bool load(const char *path, Recording *rec, std::string *err) {
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        if (err) *err = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) {
        if (err) *err = std::string("cannot read ") + path;
        return false;
    }
    return parse(bytes.data(), bytes.size(), rec, err);
}

}  // namespace yvrec
