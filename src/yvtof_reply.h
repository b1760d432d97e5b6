// Replies of the camera, parsed: pure functions over the bytes a read phase delivered, with
// no knowledge of USB. The transport and the device calls use them, and the fuzz targets feed
// them bytes directly. Any thread; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "yvtof.h"

// What a status reply says about the command the caller is waiting for.
enum class yvtof_status_kind { done, busy, failed, other_cmd };

struct yvtof_status_reply_t {
    yvtof_status_kind kind;
    uint8_t request;  // bRequest of the last command the camera received
    uint8_t value;    // low byte of its wValue
    char text[61];    // on failed: the camera's error text, at most 60 characters, NUL-ended
};

// reply: the 63 bytes of a status reply; request/value: the command waited for.
yvtof_status_reply_t yvtof_reply_status(const uint8_t *reply, uint8_t request, uint16_t value);

// One 20-byte parameter record of a get reply into item (its identifier is left as it is):
// the value size is taken at most as 18, the 18 value bytes as they came.
void yvtof_reply_param(const uint8_t *record, yvtof_param_item_t *item);

// A parameter's value as text: at most its 18 bytes, ended at a NUL, zero-padded to 32.
void yvtof_reply_info_text(char (&dst)[32], const yvtof_param_item_t &item);

// count register values of a read reply (4 bytes each, little-endian) into values.
void yvtof_reply_registers(const uint8_t *bytes, int count, uint32_t *values);
