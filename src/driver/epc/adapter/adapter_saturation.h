// Automatic exposure: after each distance image, the share of overflowing pixels moves the
// integration time (up by 50 to at most 1500 while it stays at or below the threshold, down
// by 10 to 90 per frame, not below 10, while it is above), and the camera is sent the new
// PARAM_INTG_TIME. Decode thread only; the parameter send blocks on USB.
#pragma once

#include "epc_engine.h"

namespace epc {

// Per mille; 0 switches the automatic exposure off.
void calculationSetSaturationRatioThreshold(EpcEngine *e, int threshold);
int calculationGetSaturationRatioThreshold(const EpcEngine *e);
// -1 when off, 0 few overflowing pixels, 1..9 the overflow level of the image.
int calculationIsSaturation(const EpcEngine *e, const uint16_t *result);
// The level calculationIsSaturation gives when over of the image's n codes are above 65399.
int calculationSaturationLevel(const EpcEngine *e, long over, long n);
// The codes calculationIsSaturation counts: those of nCols x nRowsPerHalf x 2.
long calculationSaturationPixels(const EpcEngine *e);
// Applies one exposure step for a level of calculationIsSaturation.
void calculationAutoExposureLevel(EpcEngine *e, int level);
// Applies one exposure step for the distance image result.
void calculationAutoExposure(EpcEngine *e, const uint16_t *result);

}  // namespace epc
