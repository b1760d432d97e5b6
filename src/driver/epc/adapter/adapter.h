// Binding of the epc depth engine to an opened camera: creates the camera's engine record,
// reads the imager identity and configures the imager through the camera port (start-up
// sequence). Called by the epc driver on the thread that opens or closes the camera.
#pragma once

#include "camera_port.h"
#include "epc_engine.h"

// What an engine is bound to.
struct EpcBinding {
    epc::CameraPort port;  // the camera (copied into the record)
    // The imager's part type: 2 for an epc660, 4 for an epc635; the file names, the
    // calibration geometry, the temperature rules and coefficient follow it.
    int partType = 2;
    // Folder of "config.txt" and the calibration files; nullptr or "": the current folder.
    const char *workFolder = nullptr;
};

// The engine record bound to the camera and configured, or nullptr when the sensor identity
// cannot be read or memory runs out (nothing stays allocated then).
epc::EpcEngine *epc_adapter_init(const EpcBinding &binding);
// Unbinds and frees the record; touches neither the imager nor the camera.
void epc_adapter_uninit(epc::EpcEngine *e);
