// Binding of the epc depth engine to an opened camera: creates the camera's engine record,
// reads the imager identity and configures the imager through the camera port (start-up
// sequence). Called by the epc driver on the thread that opens or closes the camera.
#pragma once

#include "camera_port.h"
#include "epc_engine.h"

// The engine record bound to the camera behind port (copied into the record) and configured,
// or nullptr when the sensor identity cannot be read or memory runs out (nothing stays
// allocated then).
epc::EpcEngine *epc_adapter_init(const epc::CameraPort &port);
// Unbinds and frees the record; touches neither the imager nor the camera.
void epc_adapter_uninit(epc::EpcEngine *e);
