// Fuzz target: the frame-file loaders. The input is a file: its first byte picks distance or
// gray and the size of the caller's buffer, the rest is the file. Frames are read until the
// loader says there is no more; it must never write past the buffer it was given, never
// report more values than that buffer holds, and never run away on a short file.
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "fuzz_support.h"
#include "yv_log.h"
#include "yvtof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        yv_log_disable();
        return true;
    }();
    (void)quiet;
    fuzz::Input in(data, size);
    const uint8_t how = in.u8();
    const bool gray = (how & 1) != 0;
    // Room for 0 to 64 K values; 320 x 240 often, where the headers of real files point.
    const int room = (how & 2) ? 320 * 240 : static_cast<int>(in.u16());
    size_t len = 0;
    const uint8_t *file = in.bytes(in.left(), &len);

    const int fd = memfd_create("fuzz_frame_file", 0);
    FUZZ_CHECK(fd >= 0);
    size_t off = 0;
    while (off < len) {
        const ssize_t n = write(fd, file + off, len - off);
        FUZZ_CHECK(n > 0);
        off += static_cast<size_t>(n);
    }
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);

    constexpr float kCanary = -12345.5f;
    std::vector<float> dst(static_cast<size_t>(room) + 16, kCanary);
    // A file of len bytes holds at most len / 1 frames of one value each.
    for (size_t frames = 0; frames <= len + 1; ++frames) {
        int width = -1, height = -1;
        const int got = gray ? yvtof_frame_load_gray(fd, dst.data(), room, &width, &height)
                             : yvtof_frame_load_distance(fd, dst.data(), room, &width, &height);
        FUZZ_CHECK(got >= 0 && got <= room);
        for (size_t i = static_cast<size_t>(room); i < dst.size(); ++i)
            FUZZ_CHECK(dst[i] == kCanary);
        if (got == 0) break;
        FUZZ_CHECK(width > 0 && height > 0);
        FUZZ_CHECK(frames < len);
    }
    close(fd);
    return 0;
}
