// Public calls of session recording: device checks and the guard around the recorder
// (src/yvtof_record.h).
#include "yvtof.h"
#include "yvtof_dev.h"
#include "yvtof_record.h"

extern "C" {

YVTOF_API int yvtof_rec_start(yvtof_dev_t *dev, const char *path) {
    yvtof_dev_guard call(dev, __func__);
    if (!call) return 0;
    return yvtof_rec_begin(call.state(), path, __func__);
}

YVTOF_API int yvtof_rec_frames(const char *path) {
    return yvtof_rec_count_frames(path, __func__);
}

YVTOF_API int yvtof_rec_stop(yvtof_dev_t *dev) {
    yvtof_dev_guard call(dev, __func__);
    if (!call) return 0;
    return yvtof_rec_finish(call.state(), __func__) ? 1 : 0;
}

}  // extern "C"
