// Shared fixture of the transport tests: virtual cameras plugged per test, the library log
// captured at every level, and device records that are closed and unplugged afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>

#include "log_capture.h"
#include "vcam_fixture.h"
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_ll.h"
#include "yvtof_vcam.h"

class TransportTest : public VcamTest {
  protected:
    void TearDown() override {
        for (auto &d : records_) yvtof_dev_close(&d);
        VcamTest::TearDown();
    }

    // A zeroed record owned by the fixture (closed in TearDown).
    yvtof_dev_t *record() {
        records_.emplace_back();
        std::memset(&records_.back(), 0, sizeof(yvtof_dev_t));
        return &records_.back();
    }

    yvtof_dev_t *open_fresh() { return yvtof_dev_open(record()); }

    static yvtof_ll_dev_t *link(yvtof_dev_t *dev) { return &dev->h_dev->ll; }

    LogCapture log_{0};
    std::deque<yvtof_dev_t> records_;
};

// Wall-clock seconds taken by f().
template <typename F>
double seconds_of(F &&f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
