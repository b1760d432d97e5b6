// Binary data transfer over request 0xCC. See yvtof_bin_data_handle.h for threads and results.
//
// Process-wide state: the waits of the write (tests shorten them).
#include "yvtof_bin_data_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "yv_log.h"
#include "yv_pending_file.h"
#include "yvtof.h"

namespace {

constexpr unsigned kInfoTimeoutMs = 1000;
constexpr unsigned kAnnounceTimeoutMs = 10000;
constexpr unsigned kAckTimeoutMs = 5000;
constexpr unsigned kDataTimeoutMs = 1000;
constexpr unsigned kEraseTimeoutMs = 10000;
constexpr unsigned kPayloadTimeoutMs = 1000;
// Pause between acknowledgement reads while the camera erases.
constexpr auto kErasePoll = std::chrono::milliseconds(20);
constexpr const char *kDefaultUploadFile = "calib.bin";

std::atomic<int64_t> g_restart_ms{20000};
std::atomic<int64_t> g_settle_ms{7000};
std::atomic<int64_t> g_erase_limit_ms{60000};

// One command and its status evaluation for 0xCC/action.
int bin_phase(yvtof_ll_dev_t *ll, int dir, uint16_t action, void *buf, int len, unsigned to_ms) {
    if (!yvtof_ll_exe_cmd(ll, dir, YVTOF_REQ_BIN, action, buf, len, to_ms)) return 0;
    return yvtof_ll_check_last_cmd(ll, YVTOF_REQ_BIN, action);
}

// Marks the link busy with a transfer for the life of the guard; refuses a second one.
class TransferGuard {
  public:
    explicit TransferGuard(yvtof_ll_dev_t *ll) : ll_(ll) {
        uint8_t idle = 0;
        owned_ = ll_->bin_busy.compare_exchange_strong(idle, 1);
    }
    ~TransferGuard() {
        if (owned_) ll_->bin_busy.store(0);
    }
    TransferGuard(const TransferGuard &) = delete;
    TransferGuard &operator=(const TransferGuard &) = delete;
    bool owned() const { return owned_; }

  private:
    yvtof_ll_dev_t *ll_;
    bool owned_ = false;
};

void report(const yvtof_bin_progress_t *progress, uint64_t done, uint64_t total) {
    if (progress && progress->fn) progress->fn(progress->ctx, done, total);
}

bool aborted(const yvtof_ll_dev_t *ll) {
    return ll->cmd_abort.load(std::memory_order_acquire) != 0;
}

// Sleeps, in short steps, unless the device is being closed.
void sleep_for(const yvtof_ll_dev_t *ll, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!aborted(ll) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
}

void warn_banner(const char *fn) {
    yv_log(YV_WRN, "[%s] ----------------------------------------------------------\n", fn);
    yv_log(YV_WRN, "[%s] !!! DO NOT RESET or POWER OFF the board until return !!!!\n", fn);
    yv_log(YV_WRN, "[%s] ----------------------------------------------------------\n", fn);
}

// The whole file in memory, or false (logged) when it cannot be read.
bool load_file(const char *fn, const char *name, std::unique_ptr<uint8_t[]> *data, long *size) {
    FILE *f = name ? std::fopen(name, "rb") : nullptr;
    if (!f) {
        yv_log(YV_INF, "[%s] File open failed\n", fn);
        return false;
    }
    long n = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) n = std::ftell(f);
    std::rewind(f);
    yv_log(YV_INF, "[%s] File size:%d\n", fn, static_cast<int>(n));
    // The image size travels as 32 bits and the chunk count must fit the acknowledgement.
    if (n <= 0 || static_cast<unsigned long>(n) >= AL_NO_DATA) {
        yv_log(YV_ERR, "[%s] data upgrade failed!\n", fn);
        std::fclose(f);
        return false;
    }
    data->reset(new (std::nothrow) uint8_t[static_cast<size_t>(n)]);
    if (!*data) {
        yv_log(YV_ERR, "[%s] no memory for %ld bytes\n", fn, n);
        yv_log(YV_ERR, "[%s] data upgrade failed!\n", fn);
        std::fclose(f);
        return false;
    }
    const size_t got = std::fread(data->get(), 1, static_cast<size_t>(n), f);
    std::fclose(f);
    yv_log(YV_INF, "[%s] File read ok,%d\n", fn, static_cast<int>(got));
    if (got < static_cast<size_t>(n)) {
        yv_log(YV_INF, "[%s] Firmware image file loading failed.\n", fn);
        return false;
    }
    yv_log(YV_INF, "[%s] Firmware image file loaded.\n", fn);
    *size = n;
    return true;
}

// Steps of the write from the announcement to the last chunk; the caller holds cmd_lock
// (lock). While the camera erases, the lock is let go between two polls: the erase may take
// up to its limit, and each poll is a whole exchange, so other commands of the camera go
// between two polls instead of waiting for the end of the erase.
// True when every chunk was taken.
bool send_image(yvtof_ll_dev_t *ll, std::unique_lock<std::mutex> &lock, uint8_t type,
                uint16_t version, const uint8_t *data, uint32_t size,
                const yvtof_bin_progress_t *progress) {
    const char *fn = "yvtof_bin_data_write";
    yv_log(YV_INF, "[%s] send action info\n", fn);
    al_action_info_t announce{};
    announce.type = type;
    announce.version = version;
    announce.size = size;
    if (al_data_send_action_info(ll, AL_ACT_INFO, &announce, nullptr) != 1) return false;

    al_ack_t ack{};
    if (al_data_read_action_info(ll, AL_ACT_ACK, &ack) != 1) return false;
    yv_log(YV_INF, "[%s] read ack: next=%d, status=%d\n", fn, static_cast<int>(ack.next),
           ack.status);
    if (ack.next != 0 || ack.status != AL_ACK_INFO_OK) {
        yv_log(YV_ERR, "[%s] Wrong version(Target:%d,Now:%d)\n", fn, static_cast<int>(ack.next),
               version);
        return false;
    }

    yv_log(YV_INF, "[%s] INFO ack ok\n", fn);
    al_erase_info_t erase{};
    erase.type = type;
    erase.size = size;
    erase.chunk_size = AL_CHUNK_SIZE;
    yv_log(YV_INF, "[%s] Wait flash erase.....\n", fn);
    if (al_data_send_action_info(ll, AL_ACT_ERASE, &erase, nullptr) != 1) return false;

    // The erase is over when the camera stops answering "erasing"; a camera that never stops
    // must not keep the caller forever.
    const auto erase_until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_erase_limit_ms.load());
    for (;;) {
        if (al_data_read_action_info(ll, AL_ACT_ACK, &ack) != 1) {
            yv_log(YV_ERR, "[%s] DATA ACK failed\n", fn);
            return false;
        }
        if (ack.status != AL_ACK_ERASING) break;
        if (aborted(ll)) return false;
        if (std::chrono::steady_clock::now() >= erase_until) {
            yv_log(YV_ERR, "[%s] flash erase did not end within %d ms\n", fn,
                   static_cast<int>(g_erase_limit_ms.load()));
            return false;
        }
        lock.unlock();
        sleep_for(ll, kErasePoll);
        lock.lock();
    }
    yv_log(YV_INF, "[%s] Download.....\n", fn);
    // Neither busy nor ready: nothing has been sent, and nothing has been written.
    if (ack.next != 0 || ack.status != AL_ACK_READY) {
        yv_log(YV_ERR, "[%s] unexpected ack after erase: next=%d, status=%d\n", fn,
               static_cast<int>(ack.next), ack.status);
        return false;
    }

    const uint32_t chunks = (size + AL_CHUNK_SIZE - 1) / AL_CHUNK_SIZE;
    uint8_t packet[AL_DATA_HDR_SIZE + AL_CHUNK_SIZE];
    uint32_t i = 0;
    report(progress, 0, size);
    for (;;) {
        const uint32_t off = i * AL_CHUNK_SIZE;
        const uint32_t len = std::min<uint32_t>(AL_CHUNK_SIZE, size - off);
        al_data_hdr_t hdr{};
        hdr.crc = al_data_calc_crc(data + off, static_cast<uint16_t>(len));
        hdr.len = len;
        std::memcpy(packet + AL_DATA_HDR_SIZE, data + off, len);
        if (al_data_send_action_info(ll, AL_ACT_DATA, &hdr, packet + AL_DATA_HDR_SIZE) != 1) {
            yv_log(YV_INF, "[%s] Data transfer failed D.\n", fn);
            return false;
        }
        if (al_data_read_action_info(ll, AL_ACT_ACK, &ack) != 1) {
            yv_log(YV_INF, "[%s] Data transfer failed C.\n", fn);
            return false;
        }
        if (ack.next == i) {
            yv_log(YV_INF, "[%s] Data transfer failed A.indx%d, %d\n", fn, static_cast<int>(i),
                   static_cast<int>(i));
            return false;
        }
        if (ack.next != i + 1) {
            yv_log(YV_INF, "[%s] Data transfer failed B.\n", fn);
            return false;
        }
        i = ack.next;
        report(progress, std::min<uint64_t>(uint64_t{i} * AL_CHUNK_SIZE, size), size);
        if (i == chunks) {
            yv_log(YV_INF, "[%s] Data transfer finished.\n", fn);
            return true;
        }
    }
}

}  // namespace

void yvtof_bin_set_waits(const yvtof_bin_waits_t &waits) {
    g_restart_ms.store(waits.restart.count());
    g_settle_ms.store(waits.settle.count());
    g_erase_limit_ms.store(waits.erase_limit.count());
}

yvtof_bin_waits_t yvtof_bin_get_waits() {
    yvtof_bin_waits_t w;
    w.restart = std::chrono::milliseconds(g_restart_ms.load());
    w.settle = std::chrono::milliseconds(g_settle_ms.load());
    w.erase_limit = std::chrono::milliseconds(g_erase_limit_ms.load());
    return w;
}

uint16_t al_data_calc_crc(const uint8_t *data, uint16_t len) {
    uint16_t crc = 0;
    for (uint16_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (uint16_t{data[i]} << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

int al_data_send_action_info(yvtof_ll_dev_t *ll, uint16_t action, const void *record,
                             const void *payload) {
    if (!ll || !ll->handle || !record) return -1;
    uint8_t buf[AL_DATA_HDR_SIZE + AL_CHUNK_SIZE];
    int len = 0;
    unsigned to_ms = 0;
    switch (action) {
        case AL_ACT_INFO: {
            al_action_info_t info;
            std::memcpy(&info, record, sizeof info);
            yv_log(YV_INF, "[%s] type = %hu, version = %hu, size = %d\n", __func__,
                   static_cast<unsigned short>(info.type), info.version,
                   static_cast<int>(info.size));
            len = AL_ACTION_INFO_SIZE;
            to_ms = kAnnounceTimeoutMs;
            break;
        }
        case AL_ACT_ACK:
            len = AL_ACK_SIZE;
            to_ms = kInfoTimeoutMs;
            break;
        case AL_ACT_ERASE:
            len = AL_ERASE_INFO_SIZE;
            to_ms = kEraseTimeoutMs;
            break;
        case AL_ACT_DATA: {
            al_data_hdr_t hdr;
            std::memcpy(&hdr, record, sizeof hdr);
            if (hdr.len == 0 || hdr.len > AL_CHUNK_SIZE || !payload) return -1;
            std::memcpy(buf + AL_DATA_HDR_SIZE, payload, hdr.len);
            len = AL_DATA_HDR_SIZE + static_cast<int>(hdr.len);
            to_ms = kDataTimeoutMs;
            break;
        }
        default:
            return -1;
    }
    const int head = action == AL_ACT_DATA ? AL_DATA_HDR_SIZE : len;
    std::memcpy(buf, record, static_cast<size_t>(head));
    return bin_phase(ll, 1, action, buf, len, to_ms) ? 1 : -1;
}

int al_data_read_action_info(yvtof_ll_dev_t *ll, uint16_t action, void *out) {
    if (action != AL_ACT_ACK && action != AL_ACT_ACK_SHORT) return 1;
    if (!ll || !ll->handle) return 0;
    const int len = action == AL_ACT_ACK ? AL_ACK_SIZE : AL_ACK_SHORT_SIZE;
    uint8_t buf[AL_ACK_SIZE] = {};
    if (!bin_phase(ll, 1, action, buf, len, kAckTimeoutMs)) return 0;
    if (!bin_phase(ll, 0, action, buf, len, kAckTimeoutMs)) return -1;
    if (out) std::memcpy(out, buf, static_cast<size_t>(len));
    return 1;
}

int al_get_data_info(yvtof_ll_dev_t *ll, uint16_t action, void *record, int len) {
    if (!ll || !record || len <= 0) return 0;
    if (!bin_phase(ll, 1, action, record, len, kInfoTimeoutMs)) return 0;
    return bin_phase(ll, 0, action, record, len, kInfoTimeoutMs) ? 1 : 0;
}

int al_get_data_payload(yvtof_ll_dev_t *ll, uint8_t *buffer, int len) {
    const char *fn = "al_get_data_payload";
    if (!ll || !buffer || len <= 0 || len > 0xFFFF) return 0;
    uint8_t req[AL_PAYLOAD_REQ_SIZE] = {};
    req[4] = static_cast<uint8_t>(len);
    req[5] = static_cast<uint8_t>(len >> 8);
    if (!bin_phase(ll, 1, AL_ACT_PAYLOAD, req, AL_PAYLOAD_REQ_SIZE, kPayloadTimeoutMs)) {
        yv_log(YV_ERR, "[%s] write phase failed\n", fn);
        return 0;
    }
    if (!bin_phase(ll, 0, AL_ACT_PAYLOAD, buffer, len, kPayloadTimeoutMs)) {
        yv_log(YV_ERR, "[%s] read phase failed\n", fn);
        return 0;
    }
    return 1;
}

int yvtof_bin_data_info(yvtof_ll_dev_t *ll, uint8_t type, al_data_info_t *info) {
    if (!ll || !ll->handle || !info) return 0;
    al_data_info_t rec{};
    rec.type = type;
    int ok;
    {
        std::lock_guard<std::mutex> lock(ll->cmd_lock);
        ok = al_get_data_info(ll, AL_ACT_DATA_INFO, &rec, AL_DATA_INFO_SIZE);
    }
    if (ok) *info = rec;
    return ok;
}

int yvtof_bin_data_write(yvtof_ll_dev_t *ll, uint8_t type, uint16_t version, uint32_t addr,
                         const char *name, const yvtof_bin_progress_t *progress) {
    const char *fn = "yvtof_bin_data_write";
    (void)addr;  // the camera places the image itself
    if (!ll || !ll->handle) {
        yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return -1;
    }
    yv_log(YV_INF, "[%s] name:%s, type:%hu, version:%hu\n", fn, name ? name : "(null)",
           static_cast<unsigned short>(type), version);
    TransferGuard guard(ll);
    if (!guard.owned()) {
        yv_log(YV_ERR, "[%s] another data transfer is running on this device\n", fn);
        return -1;
    }
    std::unique_ptr<uint8_t[]> data;
    long size = 0;
    if (!load_file(fn, name, &data, &size)) return -1;

    bool sent;
    {
        std::unique_lock<std::mutex> lock(ll->cmd_lock);
        yv_log(YV_DBG, "[%s] Get info\n", fn);
        // Asked about the type being written: the version to beat is that of the same type.
        // Without an answer there is no version to compare with: nothing is sent.
        al_data_info_t info{};
        info.type = type;
        const bool described = al_get_data_info(ll, AL_ACT_DATA_INFO, &info, AL_DATA_INFO_SIZE);
        if (!described) {
            yv_log(YV_ERR, "[%s] the camera does not describe its stored image\n", fn);
        } else {
            yv_log(YV_INF, "[%s] Version:%hu,type:%hu, addr:0x%x,data size:%d\n", fn, info.version,
                   static_cast<unsigned short>(info.type), info.addr, static_cast<int>(info.size));
        }
        // No stored image (size 0xFFFFFFFF) has no version to beat.
        if (described && info.size != AL_NO_DATA && info.version >= version) {
            yv_log(YV_ERR, "[%s] Wrong version(Target:%d,Now:%d)\n", fn, info.version, version);
            return -1;
        }
        sent = described && send_image(ll, lock, type, version, data.get(),
                                       static_cast<uint32_t>(size), progress);
    }
    if (!sent) {
        yv_log(YV_ERR, "[%s] data upgrade failed!\n", fn);
        return -1;
    }
    if (type == 2 || type == 3) {
        warn_banner(fn);
        sleep_for(ll, std::chrono::milliseconds(g_settle_ms.load()));
    } else if (type == 0 || type == 1) {
        yvtof_ll_dev_reset(ll, DEV_RST_SYS);
        yv_log(YV_WRN, "[%s]  * Wait board to reset...\n", fn);
        warn_banner(fn);
        sleep_for(ll, std::chrono::milliseconds(g_restart_ms.load()));
        // The restarted camera is a new device on the bus: take it up again where it was, so
        // that the caller's device goes on working.
        if (!aborted(ll) && !yvtof_ll_dev_reopen(ll))
            yv_log(YV_WRN, "[%s] camera did not come back after the restart\n", fn);
    }
    return 1;
}

int yvtof_bin_data_read(yvtof_ll_dev_t *ll, uint8_t type, const char *path,
                        const yvtof_bin_progress_t *progress) {
    const char *fn = "yvtof_bin_data_read";
    if (!ll || !ll->handle) {
        yv_log(YV_ERR, "[%s]  Device handler Is NULL!\r\n", fn);
        return -1;
    }
    TransferGuard guard(ll);
    if (!guard.owned()) {
        yv_log(YV_ERR, "[%s] another data transfer is running on this device\n", fn);
        return -1;
    }
    std::lock_guard<std::mutex> lock(ll->cmd_lock);
    yv_log(YV_DBG, "[%s] Get info\n", fn);
    al_data_info_t info{};
    info.type = type;
    // Without the description there is no size to read: no file (an empty one would pass
    // for a stored image of 0 bytes).
    if (!al_get_data_info(ll, AL_ACT_DATA_INFO, &info, AL_DATA_INFO_SIZE)) {
        yv_log(YV_ERR, "[%s] the camera does not describe its stored image\n", fn);
        return -1;
    }
    yv_log(YV_INF, "[%s] Version:%hu,type:%hu, addr:0x%x,data size:%d\n", fn, info.version,
           static_cast<unsigned short>(info.type), info.addr, static_cast<int>(info.size));
    if (info.size == AL_NO_DATA) {
        yv_log(YV_ERR, "[%s] No valid data to read, please check\n", fn);
        return -1;
    }
    // Written beside the target and renamed into place when whole: a failed read leaves no
    // half image behind, nor does it destroy an earlier good one.
    yv_pending_file out(path ? path : kDefaultUploadFile);
    if (!out.file()) {
        yv_log(YV_ERR, "[%s] File open failed: %s\n", fn, out.error().c_str());
        return -1;
    }
    uint8_t buf[AL_PAYLOAD_SIZE > AL_PAYLOAD_REQ_SIZE ? AL_PAYLOAD_SIZE : AL_PAYLOAD_REQ_SIZE];
    uint64_t left = info.size;
    report(progress, 0, info.size);
    while (left > 0) {
        const int n = static_cast<int>(std::min<uint64_t>(left, AL_PAYLOAD_SIZE));
        if (!al_get_data_payload(ll, buf, n)) return -1;
        if (std::fwrite(buf, 1, static_cast<size_t>(n), out.file()) != static_cast<size_t>(n)) {
            yv_log(YV_ERR, "[%s] File write failed: %s\n", fn, std::strerror(errno));
            return -1;
        }
        left -= static_cast<uint64_t>(n);
        report(progress, info.size - left, info.size);
    }
    if (!out.commit()) {
        yv_log(YV_ERR, "[%s] File write failed: %s\n", fn, std::strerror(errno));
        return -1;
    }
    return 1;
}
