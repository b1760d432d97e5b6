#include "adapter.h"

#include "adapter_config.h"
#include "api.h"
#include "calibration.h"
#include "work_folder.h"
#include "yv_le.h"

using namespace epc;

EpcEngine *epc_adapter_init(const EpcBinding &binding) {
    EpcEngine *e = engineCreate();
    if (!e) return nullptr;
    e->port = binding.port;
    workFolderSet(e, binding.workFolder);
    configSetPartType(e, binding.partType);
    yvtof_param_item_t sensor{};
    sensor.param_id = PARAM_INFO_SENSOR;
    if (!portGetParameters(e->port, &sensor, 1)) {
        print(e, 1, 0, "Get chip info failed\n");
        e->port = CameraPort{};
        engineDestroy(e);
        return nullptr;
    }
    // Bytes the camera did not give count as 0.
    uint8_t value[6] = {};
    for (int i = 0; i < 6 && i < sensor.param_vsize; ++i) value[i] = sensor.param_val[i];
    const auto le16 = [&value](int at) { return yv_get_le16(value + at); };
    configSetPartVersion(e, le16(0));
    configSetIcVersion(e, le16(0));
    configSetWaferID(e, le16(4));
    configSetChipID(e, le16(2));
    configSetDeviceAddress(e, 0x20);
    configInit(e, 0x20);
    calibrationSetDefaultOffsetPhase(e, -6600);
    apiEnableDefaultOffset(e, 1);
    apiEnableABS(e, 1, 0x20);
    apiEnableAdcOverflow(e, 1);
    apiSetModulationFrequency(e, 1, 0x20);
    apiSetMinAmplitude(e, 30);
    apiSetROI(e, 4, 323, 6, 125, 0x20);
    apiSetHysteresis(e, 20);
    return e;
}

void epc_adapter_uninit(EpcEngine *e) {
    if (!e) return;
    e->port = CameraPort{};
    engineDestroy(e);
}
