// The engine's one way to its camera: a table of five slots (register read and write,
// parameter get and set, reset) and the context they are called with. The epc driver fills it
// when it binds a camera, with the device's internal batches on the camera's state; tests fill
// it with their own. Every register, parameter and reset the engine sends passes through here,
// so its camera traffic during a start-up or a decode can be watched in one place.
//
// Threads: the engine calls the slots on the thread that runs it: the open that binds the
// camera, then decodes, reloads and filter changes, which the driver serialises with its
// per-camera lock (held around every slot call then, never at bind). A slot never calls back
// into the engine. An empty slot fails the engine's request as a failed transfer does.
#pragma once

#include <cstdint>

#include "yvtof.h"

namespace epc {

struct CameraPort {
    // Handed to every slot as it is; the driver's is the bound camera's device state, alive
    // while the engine is bound (the engine runs only inside a call on that camera).
    void *camera = nullptr;
    // Reads count registers of target from first on into values. Blocks on one control
    // command and its status (under the camera link's command lock, taken and released by the
    // slot). 1 on success, 0 on failure (values then undefined).
    int (*readRegisters)(void *camera, uint8_t target, uint32_t first, uint32_t *values,
                         int count) = nullptr;
    // Writes count registers of target from first on. Blocks as readRegisters; 1 or 0.
    int (*writeRegisters)(void *camera, uint8_t target, uint32_t first, const uint32_t *values,
                          int count) = nullptr;
    // Fills items (param_id set by the caller) with the camera's values. Blocks on one command
    // and its status under the command lock; 1 on success, 0 on failure (items then
    // untouched).
    int (*getParameters)(void *camera, yvtof_param_item_t *items, int count) = nullptr;
    // Sends items to the camera. Blocks as getParameters; 1 or 0.
    int (*setParameters)(void *camera, const yvtof_param_item_t *items, int count) = nullptr;
    // Resets one part of the camera (DEV_RST_*). Blocks on the reset command and its status
    // under the command lock; 1 or 0. Only resets that keep the camera on the bus are asked
    // for (the engine resets the imager, DEV_RST_TFC).
    int (*reset)(void *camera, uint32_t target) = nullptr;
};

// The engine's requests through a port: false when the slot is empty or the camera failed.
inline bool portReadRegisters(const CameraPort &port, uint8_t target, uint32_t first,
                              uint32_t *values, int count) {
    return port.readRegisters && port.readRegisters(port.camera, target, first, values, count);
}
inline bool portWriteRegisters(const CameraPort &port, uint8_t target, uint32_t first,
                               const uint32_t *values, int count) {
    return port.writeRegisters && port.writeRegisters(port.camera, target, first, values, count);
}
inline bool portGetParameters(const CameraPort &port, yvtof_param_item_t *items, int count) {
    return port.getParameters && port.getParameters(port.camera, items, count);
}
inline bool portSetParameters(const CameraPort &port, const yvtof_param_item_t *items, int count) {
    return port.setParameters && port.setParameters(port.camera, items, count);
}
inline bool portReset(const CameraPort &port, uint32_t target) {
    return port.reset && port.reset(port.camera, target);
}

}  // namespace epc
