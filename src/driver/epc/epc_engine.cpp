/*
 * Builds and frees the engine record together with one zeroed heap block that holds its large
 * tables. layout() first works out the offset of each table and the total size, then engineCreate
 * allocates the block and points the record's table members into it. Because those pointers are
 * only views into the block, engineDestroy releases them with a single free.
 */
#include "epc_engine.h"

#include <cstdlib>
#include <new>

#include "calculation_kernels.h"

namespace epc {

namespace {

// Offsets of the tables inside the one zero-filled block; every table starts 64-byte aligned.
struct TableLayout {
    size_t drnuLutTemp, drnuLut, distImages, distMin, distMax, grayGain, grayOffset, flimGain,
        flimOffset, grayscaleData, pMem4, pixelData4, pMem2, pixelData2, total;
};

// Rounds at up to the next multiple of 64, returns that as the table's start and moves at past the
// table: with at = 100 and bytes = 10, the start is 128 and at becomes 138.
size_t place(size_t &at, size_t bytes) {
    const size_t start = (at + 63) & ~size_t{63};
    at = start + bytes;
    return start;
}

TableLayout layout() {
    constexpr size_t px = kMaxPixels;
    TableLayout l{};
    size_t at = 0;
    l.drnuLutTemp = place(at, 2 * kMaxDistances * px * sizeof(int32_t));
    l.drnuLut = place(at, kMaxDistances * px * sizeof(int32_t));
    l.distImages = place(at, 2 * kMaxDistances * px * sizeof(uint16_t));
    l.distMin = place(at, 2 * px * sizeof(uint16_t));
    l.distMax = place(at, 2 * px * sizeof(uint16_t));
    l.grayGain = place(at, px * sizeof(double));
    l.grayOffset = place(at, px * sizeof(double));
    l.flimGain = place(at, 2 * px * sizeof(double));
    l.flimOffset = place(at, 2 * px * sizeof(double));
    l.grayscaleData = place(at, px * sizeof(uint16_t));
    l.pMem4 = place(at, 4 * px * sizeof(uint16_t));
    l.pixelData4 = place(at, 2 * px * sizeof(uint16_t));
    l.pMem2 = place(at, 2 * px * sizeof(uint16_t));
    l.pixelData2 = place(at, 2 * px * sizeof(uint16_t));
    l.total = at;
    return l;
}

template <typename T>
T *at(void *base, size_t offset) {
    return reinterpret_cast<T *>(static_cast<char *>(base) + offset);
}

}  // namespace

EpcEngine *engineCreate() {
    const TableLayout l = layout();
    // calloc: the large tables stay untouched (and unbacked) until a calibration file fills them.
    void *block = std::calloc(1, l.total);
    if (!block) return nullptr;
    // The nothrow form reports exhaustion as null, so the block can be freed below before
    // returning; the table pointers keep their null defaults until the assignments that follow.
    auto *e = new (std::nothrow) EpcEngine;
    if (!e) {
        std::free(block);
        return nullptr;
    }
    e->tables = block;
    CalibrationState &c = e->calibration;
    c.drnuLutTemp = at<int32_t>(block, l.drnuLutTemp);
    c.drnuLut = at<int32_t>(block, l.drnuLut);
    c.distImagesDRNU = at<uint16_t>(block, l.distImages);
    c.distImagesDRNUMin = at<uint16_t>(block, l.distMin);
    c.distImagesDRNUMax = at<uint16_t>(block, l.distMax);
    c.grayScaleGain = at<double>(block, l.grayGain);
    c.grayScaleOffset = at<double>(block, l.grayOffset);
    c.flimGain = at<double>(block, l.flimGain);
    c.flimOffset = at<double>(block, l.flimOffset);
    e->correction.gTemperatureGrayscaleData = at<uint16_t>(block, l.grayscaleData);
    CalculationState &k = e->calculation;
    k.pMem4 = at<uint16_t>(block, l.pMem4);
    k.pixelData4 = at<uint16_t>(block, l.pixelData4);
    k.pMem2 = at<uint16_t>(block, l.pMem2);
    k.pixelData2 = at<uint16_t>(block, l.pixelData2);
    k.kernelLevel = kernelBestLevel();
    return e;
}

void engineDestroy(EpcEngine *e) {
    if (!e) return;
    // Frees all the tables at once; none of the table pointers may be passed to free on its own.
    std::free(e->tables);
    delete e;
}

}  // namespace epc
