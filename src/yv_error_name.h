// Names of the capture result codes (YVTOF_OK, YVTOF_ERR_CAP_*), for logs and for the public
// yvtof_error_name. No state; any thread.
#pragma once

#include "yvtof.h"

inline const char *yv_error_name(int code) {
    switch (code) {
        case YVTOF_ERR_CAP_UNKNOWN:
            return "YVTOF_ERR_CAP_UNKNOWN";
        case YVTOF_ERR_CAP_ERROR:
            return "YVTOF_ERR_CAP_ERROR";
        case YVTOF_ERR_CAP_STALL:
            return "YVTOF_ERR_CAP_STALL";
        case YVTOF_ERR_CAP_TIMEOUT:
            return "YVTOF_ERR_CAP_TIMEOUT";
        case YVTOF_OK:
            return "OK";
        case YVTOF_ERR_CAP_FRAME_DISCARD:
            return "YVTOF_ERR_CAP_FRAME_DISCARD";
        default:
            return "**UNKNOWN**";
    }
}
