// A minimal host for the camera model: builds setup packets, runs the two directions of a
// control transfer, reads the status, and pulls the bulk stream at chosen time points.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vcam_model.h"
#include "yv_le.h"
#include "yv_stream.h"

namespace vcam_test {

using vcam::Clock;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

inline Bytes le32(uint32_t v) {
    Bytes b(4);
    yv_put_le32(b.data(), v);
    return b;
}

// 20-byte parameter records.
inline Bytes param_record(uint8_t id, const Bytes &value) {
    Bytes r(20, 0);
    r[0] = id;
    r[1] = static_cast<uint8_t>(value.size());
    std::copy_n(value.begin(), std::min<size_t>(value.size(), 18), r.begin() + 2);
    return r;
}
inline Bytes param_ids(std::initializer_list<uint8_t> ids) {
    Bytes b;
    for (uint8_t id : ids) {
        Bytes r = param_record(id, {});
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// Register block: target, first address, 4 x count, then the values.
inline Bytes reg_block(uint8_t target, uint32_t addr, const std::vector<uint32_t> &values) {
    Bytes b(7 + 4 * values.size());
    b[0] = target;
    yv_put_le32(b.data() + 1, addr);
    yv_put_le16(b.data() + 5, static_cast<uint16_t>(4 * values.size()));
    for (size_t i = 0; i < values.size(); ++i) yv_put_le32(b.data() + 7 + 4 * i, values[i]);
    return b;
}
inline Bytes reg_request(uint8_t target, uint32_t addr, uint16_t count) {
    Bytes b(7);
    b[0] = target;
    yv_put_le32(b.data() + 1, addr);
    yv_put_le16(b.data() + 5, static_cast<uint16_t>(4 * count));
    return b;
}

struct Status {
    uint8_t code = 0;
    uint8_t request = 0;
    uint8_t value = 0;
    std::string text;
    size_t size = 0;
};

class Host {
  public:
    explicit Host(const yvtof_vcam_config_t &cfg) : cam(std::make_unique<vcam::Camera>(cfg)) {}
    explicit Host(const char *desc = "YV-T0-320") {
        yvtof_vcam_config_t cfg;
        EXPECT_TRUE(vcam::config_parse(&cfg, desc)) << desc;
        cam = std::make_unique<vcam::Camera>(cfg);
    }

    vcam::CtrlResult out(uint8_t request, uint16_t value, Bytes payload) {
        return transfer(0x22, request, value, payload, payload.size());
    }
    // A read phase of wLength n; `got` receives the bytes the camera delivered.
    vcam::CtrlResult in(uint8_t request, uint16_t value, size_t n, Bytes *got = nullptr) {
        Bytes buf(n, 0xEE);
        vcam::CtrlResult r = transfer(0xA2, request, value, buf, n);
        if (got) got->assign(buf.begin(), buf.begin() + std::min(r.actual, n));
        return r;
    }
    vcam::CtrlResult transfer(uint8_t type, uint8_t request, uint16_t value, Bytes &data,
                              size_t wlength, uint16_t index = 0) {
        uint8_t setup[8] = {type, request};
        yv_put_le16(setup + 2, value);
        yv_put_le16(setup + 4, index);
        yv_put_le16(setup + 6, static_cast<uint16_t>(wlength));
        return cam->control(setup, data.data(), data.size(), now);
    }
    Status status() {
        Bytes got;
        vcam::CtrlResult r = in(0xB0, 0, 63, &got);
        EXPECT_EQ(r.outcome, vcam::CtrlOutcome::Ok);
        Status s;
        s.size = got.size();
        if (got.size() < 3) return s;
        s.code = got[0];
        s.request = got[1];
        s.value = got[2];
        if (s.code == 0xFF) {
            const char *t = reinterpret_cast<const char *>(got.data() + 3);
            s.text.assign(t, strnlen(t, got.size() - 3));
        }
        return s;
    }
    // A command and its status, as the host's simple commands do.
    Status command(uint8_t request, uint16_t value, Bytes payload) {
        vcam::CtrlResult r = out(request, value, std::move(payload));
        EXPECT_EQ(r.outcome, vcam::CtrlOutcome::Ok);
        return status();
    }

    // One bulk request of up to len bytes at the current time.
    vcam::BulkResult bulk(size_t len, Bytes *got) {
        Bytes buf(len);
        vcam::BulkResult r = cam->bulk_in(buf.data(), len, now);
        if (got) got->assign(buf.begin(), buf.begin() + r.actual);
        return r;
    }
    // Pulls everything that is ready now (requests of len bytes), appending to stream;
    // returns the number of bulk requests that delivered data.
    int drain(Bytes *stream, size_t len = 131072, int max_requests = 100000) {
        int n = 0;
        Bytes got;
        while (n < max_requests) {
            vcam::BulkResult r = bulk(len, &got);
            if (r.outcome != vcam::BulkOutcome::Data || r.actual == 0) break;
            stream->insert(stream->end(), got.begin(), got.end());
            ++n;
        }
        return n;
    }

    std::unique_ptr<vcam::Camera> cam;
    Clock::time_point now = Clock::time_point{} + 1000s;
};

// A parsed stream header.
inline yv_stream_hdr_t header_at(const Bytes &b, size_t off) {
    yv_stream_hdr_t h;
    std::memcpy(&h, b.data() + off, sizeof h);
    return h;
}
inline bool header_valid(const Bytes &b, size_t off) {
    if (off + YV_STREAM_HDR_SIZE > b.size()) return false;
    const yv_stream_hdr_t h = header_at(b, off);
    return h.sync == YV_STREAM_SYNC && h.cksum == yv_stream_cksum(b.data() + off, 34) &&
           h.len <= 0xFFFFF && h.finfo.frame_size <= 0x7FFFFFF && h.finfo.frame_fmt <= 1023;
}

}  // namespace vcam_test
