// The storage sub-commands of the yvtof tool: flash images in and out of the camera, firmware,
// and the calibration bundle. Each returns the process exit code and prints its own error
// message on standard error; progress goes to standard error too. Ctrl-C or SIGTERM ends a
// transfer, leaves no partial file, puts the camera back in normal mode and exits 130 / 143.
#pragma once

#include <string>

#include "commands.h"

namespace yvtool {

enum StorageExit : int {
    EXIT_TRANSFER = 6,  // the transfer failed (camera, cable, or a damaged bundle)
    EXIT_REFUSED = 7,   // nothing stored of that type, or a version not newer than the stored
    EXIT_INPUT = 8,     // an input file is missing, unreadable, truncated or damaged
};

struct FlashOptions {
    CameraChoice camera;
    int type = 0;
    int version = 0;
    std::string file;  // image to write, or file to read into
    int max_type = 15;
};

int cmd_flash_info(const FlashOptions &opt);
int cmd_flash_read(const FlashOptions &opt);
// firmware: the same transfer through yvtof_firmware_upgrade (types 0 and 1 restart the
// camera, 2 and 3 make it wait).
int cmd_flash_write(const FlashOptions &opt, bool firmware);
int cmd_calib_fetch(const CameraChoice &camera, const std::string &out_dir);

}  // namespace yvtool
