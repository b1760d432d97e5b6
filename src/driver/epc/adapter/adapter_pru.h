// Frame adapter: the read-out geometry the calculation iterates over, the region of interest,
// the ADC limits, the minimum amplitude, and the hand-over of one raw frame from the epc
// driver (pruSetImage) to the calculation (pruGetImage). Decode thread only.
#pragma once

#include "epc_engine.h"

namespace epc {

// Geometry for the part type, no frame handed in, nDCS 4 (2 in FLIM mode).
void pruInit(EpcEngine *e);
void pruSetSize(EpcEngine *e, unsigned columns, unsigned rowsPerHalf);
int pruGetNumberOfHalves(const EpcEngine *e);
int pruGetNCols(const EpcEngine *e);
int pruGetNRowsPerHalf(const EpcEngine *e);
int pruGetNDCS(const EpcEngine *e);
int pruGetColReduction(const EpcEngine *e);
int pruGetRowReduction(const EpcEngine *e);
void pruSetMinAmplitude(EpcEngine *e, int value);
int pruGetMinAmplitude(const EpcEngine *e);

// Remembers the caller's frame record; it must stay valid until pruGetImage has taken it.
void pruSetImage(EpcEngine *e, yvtof_frame_t *frame);
// Forgets a frame handed in and not taken (its record is about to go away).
void pruClearImage(EpcEngine *e);
// Hands the samples of the frame set last to the calculation and consumes the hand-over.
// Returns the number of 16-bit samples of nDCS frames of the read-out, or -1 (nothing handed
// out) when no frame was handed in or it holds fewer bytes. A frame of another size than the
// read-out's is reported (" wrong frame size"); a larger one is taken, its extra bytes unread.
int pruGetImage(EpcEngine *e, const uint16_t **samples);
// As pruGetImage for a method that needs only dcsFrames DCS frames of the read-out.
int pruGetImageDCS(EpcEngine *e, const uint16_t **samples, int dcsFrames);

// Region of interest: stores the window and writes it to registers 0x96..0x9B.
void readOutSetROI(EpcEngine *e, int x1, int x2, int y1, int y2, int deviceAddress);
int readOutGetTopLeftX(const EpcEngine *e);
int readOutGetTopLeftY(const EpcEngine *e);

}  // namespace epc
