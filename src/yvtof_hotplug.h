// Hot-plug notifications: one process-wide libusb context with a thread of its own that
// hears cameras of the SDK's vendor/product pair arrive and leave and calls the registered
// application callbacks.
//
// Process-wide state: the registrations, the context and the thread (started by the first
// registration, stopped by the last deregistration or by yvtof_uninit).
#pragma once

// Ends the hot-plug thread and drops every registration (yvtof_uninit).
void yvtof_hotplug_shutdown();
