/*
 * Translates one-letter register operations into calls on the engine's camera port. The addresses
 * are checked first, then the buffer, and only then is the operation carried out. Reads and writes
 * pass through the staging buffer in the engine record, one element per register, in pieces of
 * limited size. That buffer is shared by both directions, so calls for one engine must not
 * overlap.
 */
#include "adapter_i2c.h"

#include <algorithm>

#include "adapter_chip.h"

namespace epc {

namespace {

// Transfers are addressed to this target; the device address given by the caller is range-checked
// but does not select anything.
constexpr uint8_t kImagerTarget = 1;
constexpr int kImagerAddress = 0x20;

}  // namespace

int i2c(EpcEngine *e, int deviceAddress, char operation, int registerAddress, unsigned count,
        unsigned char **buffer) {
    if (deviceAddress < 0 || deviceAddress >= 128) {
        print(e, 1, 0, "Device address is out of range.\n");
        return -1;
    }
    if (registerAddress < 0 || registerAddress >= 256) {
        print(e, 1, 0, "Register address is out of range.\n");
        return -1;
    }
    const bool transfer = operation == 'r' || operation == 'w';
    // Only a notice: the transfer still goes ahead, split into pieces.
    if (transfer && count > 257) print(e, 1, 0, "rw much data: %u", count);
    // A transfer of 0 registers needs no buffer and succeeds without touching the port.
    if ((transfer && count > 0) || operation == 'd') {
        if (!buffer || !*buffer) return -1;
    }
    unsigned char *bytes = buffer ? *buffer : nullptr;
    switch (operation) {
        case 'r': {
            // Piece by piece through the staging buffer; a piece that fails leaves its part of
            // the caller's buffer untouched.
            for (unsigned done = 0; done < count;) {
                // With the 260-register limit, a count of 600 runs as 260, 260 and 80, and the
                // register address advances by the part already done.
                const unsigned n = std::min<unsigned>(count - done, kI2cStaging);
                if (!portReadRegisters(e->port, kImagerTarget,
                                       static_cast<uint32_t>(registerAddress) + done, e->i2cStaging,
                                       static_cast<int>(n))) {
                    print(e, 1, 0, "reg read faild!\n");
                    return -1;
                }
                for (unsigned i = 0; i < n; ++i)
                    bytes[done + i] = static_cast<unsigned char>(e->i2cStaging[i] & 0xFF);
                done += n;
            }
            return 0;
        }
        case 'w': {
            // Pieces sent before a failing one stay written; -1 does not mean that nothing
            // changed.
            for (unsigned done = 0; done < count;) {
                const unsigned n = std::min<unsigned>(count - done, kI2cStaging);
                for (unsigned i = 0; i < n; ++i) e->i2cStaging[i] = bytes[done + i];
                if (!portWriteRegisters(e->port, kImagerTarget,
                                        static_cast<uint32_t>(registerAddress) + done,
                                        e->i2cStaging, static_cast<int>(n))) {
                    print(e, 1, 0, "reg write fail!\n");
                    return -1;
                }
                done += n;
            }
            return 0;
        }
        case 's':
            if (!portReset(e->port, DEV_RST_TFC)) {
                print(e, 1, 0, "reset tfc device failed!\n");
                return -1;
            }
            return 0;
        case 'd':
            // Answered from constants without asking the camera, which is why the caller must
            // provide two bytes whatever count says.
            bytes[0] = kImagerAddress;
            bytes[1] = 0xFF;
            return 0;
        case 'l':
            print(e, 1, 0, "uncompleted function : %s!\n", "<i2c device reload>");
            return 0;
        default:
            print(e, 1, 0,
                  "Invalid operation: Only 'd' (devices), 'r' (read), 'w' (write) and 's' "
                  "(software reset) are allowed.\n");
            return -1;
    }
}

}  // namespace epc
