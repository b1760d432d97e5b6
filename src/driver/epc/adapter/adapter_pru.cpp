/*
 * Holds the read-out geometry and passes one raw frame at a time from the driver to the
 * calculation without copying it. pruSetImage stores the frame record and raises a flag; taking
 * the image lowers the flag, so a hand-over can be used once. pruInit must come first, because the
 * size calculations divide by the reductions it sets.
 */
#include "adapter_pru.h"

#include "adapter_chip.h"
#include "adapter_i2c.h"

namespace epc {

// Part types 4 and 5 read 160 x 60 pixels, others 320 x 240, stored as two halves. A frame still
// waiting is dropped.
void pruInit(EpcEngine *e) {
    PruState &p = e->pru;
    p.nHalves = 2;
    p.colReduction = 1;
    p.rowReduction = 1;
    if (configGetPartType(e) == 4 || configGetPartType(e) == 5) {
        p.nColsRaw = 160;
        p.nRowsPerHalfRaw = 30;
    } else {
        p.nColsRaw = 320;
        p.nRowsPerHalfRaw = 120;
    }
    p.nCols = p.nColsRaw / p.colReduction;
    p.nRowsPerHalf = p.nRowsPerHalfRaw / p.rowReduction;
    p.g_pframe = nullptr;
    p.g_external_get_image = false;
    p.nDCS = configIsFLIM(e) ? 2 : 4;
}

// Replaces the geometry chosen by part type; the number of halves, the reductions and the DCS
// count stay.
void pruSetSize(EpcEngine *e, unsigned columns, unsigned rowsPerHalf) {
    PruState &p = e->pru;
    p.nColsRaw = static_cast<int>(columns);
    p.nRowsPerHalfRaw = static_cast<int>(rowsPerHalf);
    p.nCols = static_cast<int>(columns / static_cast<unsigned>(p.colReduction));
    p.nRowsPerHalf = static_cast<int>(rowsPerHalf / static_cast<unsigned>(p.rowReduction));
}

int pruGetNumberOfHalves(const EpcEngine *e) {
    return e->pru.nHalves;
}
int pruGetNCols(const EpcEngine *e) {
    return e->pru.nCols;
}
int pruGetNRowsPerHalf(const EpcEngine *e) {
    return e->pru.nRowsPerHalf;
}
int pruGetNDCS(const EpcEngine *e) {
    return e->pru.nDCS;
}
int pruGetColReduction(const EpcEngine *e) {
    return e->pru.colReduction;
}
int pruGetRowReduction(const EpcEngine *e) {
    return e->pru.rowReduction;
}
void pruSetMinAmplitude(EpcEngine *e, int value) {
    e->pru.minAmplitude = value;
}
int pruGetMinAmplitude(const EpcEngine *e) {
    return e->pru.minAmplitude;
}

// A frame set earlier and not yet taken is replaced.
void pruSetImage(EpcEngine *e, yvtof_frame_t *frame) {
    e->pru.g_pframe = frame;
    e->pru.g_external_get_image = true;
}

void pruClearImage(EpcEngine *e) {
    e->pru.g_pframe = nullptr;
    e->pru.g_external_get_image = false;
}

namespace {

int takeImage(EpcEngine *e, const uint16_t **samples, int dcsFrames, bool sizeMessage) {
    PruState &p = e->pru;
    yvtof_frame_t *frame = p.g_pframe;
    const bool handed = p.g_external_get_image && frame && frame->frame_data;
    // Lowered before any check, so a refused frame cannot be picked up by a later call.
    p.g_external_get_image = false;
    if (!handed || dcsFrames <= 0) return -1;
    // Counted in 16-bit samples while frame_size is in bytes, hence the factor 2 below. For 320 x
    // 240 and 4 DCS frames this is 307200 samples or 614400 bytes.
    const long wanted = long{p.nRowsPerHalf} * p.nHalves * p.nCols * dcsFrames;
    const long have = long{frame->frame_info.frame_size};
    if (sizeMessage && have != wanted * 2)
        print(e, 1, 0, " wrong frame size: expect %ld, get %ld\n", wanted * 2, have);
    // The calculation reads every sample of the read-out: a shorter frame is refused.
    const bool enough = wanted > 0 && have >= wanted * 2;
    if (enough) *samples = static_cast<const uint16_t *>(frame->frame_data);
    // Cleared even when the frame is refused, so the record yields nothing again until its data
    // pointer is refilled. The samples handed out still lie in the frame's own memory, which must
    // outlive their use.
    frame->frame_data = nullptr;
    return enough ? static_cast<int>(wanted) : -1;
}

}  // namespace

// Silent about the size, since a frame holding more DCS frames than asked for is accepted here.
int pruGetImageDCS(EpcEngine *e, const uint16_t **samples, int dcsFrames) {
    return takeImage(e, samples, dcsFrames, false);
}

int pruGetImage(EpcEngine *e, const uint16_t **samples) {
    return takeImage(e, samples, e->pru.nDCS, true);
}

// Columns are sent as 16 bits, high byte first, and rows as single bytes: column 319 (0x013F) goes
// out as 0x01, 0x3F. Values beyond these widths lose their upper bits.
void readOutSetROI(EpcEngine *e, int x1, int x2, int y1, int y2, int deviceAddress) {
    PruState &p = e->pru;
    p.tlX = static_cast<uint16_t>(x1);
    p.brX = static_cast<uint16_t>(x2);
    p.tlY = static_cast<uint8_t>(y1);
    p.brY = static_cast<uint8_t>(y2);
    unsigned char roi[6] = {static_cast<unsigned char>(p.tlX >> 8),
                            static_cast<unsigned char>(p.tlX & 0xFF),
                            static_cast<unsigned char>(p.brX >> 8),
                            static_cast<unsigned char>(p.brX & 0xFF),
                            p.tlY,
                            p.brY};
    unsigned char *buf = roi;
    i2c(e, deviceAddress, 'w', 0x96, 6, &buf);
}

int readOutGetTopLeftX(const EpcEngine *e) {
    return e->pru.tlX;
}
int readOutGetTopLeftY(const EpcEngine *e) {
    return e->pru.tlY;
}

}  // namespace epc
