// Binary data transfer: writes a typed, versioned image into the camera's flash (announce,
// erase, chunks of 1018 bytes each carrying a CRC-16/XMODEM) and reads a stored image back
// (payload exchanges of 450 bytes), all as commands of request 0xCC.
//
// Threads: every call runs on the calling application thread and blocks for the whole
// transfer. One transfer at a time per link: a second one while one runs is refused. A
// transfer holds the link's cmd_lock for all its exchanges, so no other command of another
// thread pairs with its status queries or lands between its chunks; the waits after a write
// (and the reset of types 0 and 1) happen outside the lock. The progress callback runs on the
// calling thread with cmd_lock held: it must not issue commands to the same camera.
//
// Results: the al_ helpers return what their contract below says; the transfers 1 on success
// and -1 on failure.
#pragma once

#include <chrono>
#include <cstdint>

#include "yvtof_ll.h"

// Action codes (wValue of request 0xCC).
enum : uint16_t {
    AL_ACT_DATA_INFO = 0,
    AL_ACT_INFO = 1,
    AL_ACT_ACK = 4,
    AL_ACT_ACK_SHORT = 5,
    AL_ACT_DATA = 6,
    AL_ACT_ERASE = 7,
    AL_ACT_PAYLOAD = 17,
};

// Acknowledgement status values.
enum : uint8_t {
    AL_ACK_READY = 1,
    AL_ACK_INFO_OK = 3,
    AL_ACK_ERASING = 4,
};

constexpr uint32_t AL_CHUNK_SIZE = 1018;      // payload bytes per data packet
constexpr uint32_t AL_PAYLOAD_SIZE = 450;     // bytes per payload exchange of a read
constexpr uint32_t AL_NO_DATA = 0xFFFFFFFFu;  // stored size of a type without an image
constexpr int AL_DATA_INFO_SIZE = 16;
constexpr int AL_ACTION_INFO_SIZE = 12;
constexpr int AL_ERASE_INFO_SIZE = 13;
constexpr int AL_ACK_SIZE = 13;
constexpr int AL_ACK_SHORT_SIZE = 9;
constexpr int AL_DATA_HDR_SIZE = 6;
constexpr int AL_PAYLOAD_REQ_SIZE = 12;

#pragma pack(push, 1)
struct al_data_info_t {
    uint8_t type;
    uint8_t reserved0;
    uint16_t version;
    uint32_t size;  // AL_NO_DATA: no valid image
    uint32_t addr;
    uint32_t reserved1;
};
struct al_action_info_t {
    uint8_t type;
    uint8_t reserved0;
    uint16_t version;
    uint32_t size;
    uint32_t reserved1;
};
struct al_erase_info_t {
    uint8_t type;
    uint32_t size;
    uint32_t chunk_size;
    uint32_t reserved;
};
struct al_ack_t {
    uint32_t next;  // index of the chunk the camera expects next
    uint8_t status;
    uint8_t reserved[8];
};
struct al_data_hdr_t {
    uint16_t crc;
    uint32_t len;
};
#pragma pack(pop)
static_assert(sizeof(al_data_info_t) == AL_DATA_INFO_SIZE);
static_assert(sizeof(al_action_info_t) == AL_ACTION_INFO_SIZE);
static_assert(sizeof(al_erase_info_t) == AL_ERASE_INFO_SIZE);
static_assert(sizeof(al_ack_t) == AL_ACK_SIZE);
static_assert(sizeof(al_data_hdr_t) == AL_DATA_HDR_SIZE);

// Progress of one transfer: bytes done of bytes total, after every chunk.
struct yvtof_bin_progress_t {
    void (*fn)(void *ctx, uint64_t done, uint64_t total) = nullptr;
    void *ctx = nullptr;
};

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
uint16_t al_data_calc_crc(const uint8_t *data, uint16_t len);

// Sends action 1, 4, 6 or 7 with its record (for 6 the 6-byte header, payload the chunk) and
// checks its status: 1, or -1 (also for another action, a data packet of length 0 or above
// 1018, or a link without handle). The caller holds cmd_lock.
int al_data_send_action_info(yvtof_ll_dev_t *ll, uint16_t action, const void *record,
                             const void *payload);
// Action 4 or 5: request and read the 13 (9) byte acknowledgement into out. 1 on success, 0
// when the write phase fails or there is no handle, -1 when the read phase fails, 1 without
// any exchange for another action. The caller holds cmd_lock.
int al_data_read_action_info(yvtof_ll_dev_t *ll, uint16_t action, void *out);
// Write phase of len bytes of record, read phase of len bytes back into it. 1 or 0.
int al_get_data_info(yvtof_ll_dev_t *ll, uint16_t action, void *record, int len);
// Asks for len bytes (at most 450 in use) of the stored image and reads them into buffer,
// which holds len bytes. 1 or 0.
int al_get_data_payload(yvtof_ll_dev_t *ll, uint8_t *buffer, int len);

// Writes file name as an image of type/version (addr unused). 1 or -1.
int yvtof_bin_data_write(yvtof_ll_dev_t *ll, uint8_t type, uint16_t version, uint32_t addr,
                         const char *name, const yvtof_bin_progress_t *progress = nullptr);
// Reads the stored image of type into path ("calib.bin" when null). The file appears whole
// or not at all. 1 or -1.
int yvtof_bin_data_read(yvtof_ll_dev_t *ll, uint8_t type, const char *path,
                        const yvtof_bin_progress_t *progress = nullptr);
// The stored image of type as the camera describes it. 1, or 0 when the exchange fails.
int yvtof_bin_data_info(yvtof_ll_dev_t *ll, uint8_t type, al_data_info_t *info);

// Waits of the write: after types 0/1 (camera restart) and 2/3, and the bound of the erase.
// Tests shorten them; the defaults are 20 s, 7 s and 60 s.
struct yvtof_bin_waits_t {
    std::chrono::milliseconds restart{20000};
    std::chrono::milliseconds settle{7000};
    std::chrono::milliseconds erase_limit{60000};
};
void yvtof_bin_set_waits(const yvtof_bin_waits_t &waits);
yvtof_bin_waits_t yvtof_bin_get_waits();
