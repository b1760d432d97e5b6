// Fuzz target: the calibration bundle a camera sends (outside input): the header check and
// the unpacking of its ZIP archive. The first byte picks the step; the rest is the data.
// Whatever the archive holds, nothing may appear outside the target folder, everything
// inside it is a regular file, and the limits hold.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "yv_log.h"
#include "yvtof_calib_bundle.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxTotal = 1u << 20;
constexpr uint32_t kMaxEntries = 16;

// A private folder with the target folder inside it, made once per process.
const fs::path &sandbox() {
    static const fs::path p = [] {
        yv_log_disable();
        char tmpl[] = "/tmp/yvtof-fuzz-bundle.XXXXXX";
        const char *made = ::mkdtemp(tmpl);
        FUZZ_CHECK(made != nullptr);
        return fs::path(made);
    }();
    return p;
}

// Everything under dir: regular files only; returns their total size.
uint64_t regular_bytes(const fs::path &dir, uint32_t *files) {
    uint64_t total = 0;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const auto st = fs::symlink_status(e.path());
        FUZZ_CHECK(fs::is_regular_file(st) || fs::is_directory(st));
        if (fs::is_regular_file(st)) {
            total += fs::file_size(e.path());
            ++*files;
        }
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t how = in.u8();
    size_t len = 0;
    const uint8_t *rest = in.bytes(in.left(), &len);
    if (how & 1) {
        const uint8_t *archive = nullptr;
        size_t archive_len = 0;
        if (yv_calib_bundle_archive(rest, len, &archive, &archive_len)) {
            FUZZ_CHECK(len >= 17);
            FUZZ_CHECK(archive == rest + 17);
            FUZZ_CHECK(archive_len <= len - 17);
        }
        return 0;
    }
    const fs::path &box = sandbox();
    const fs::path target = box / "target";
    std::error_code ec;
    fs::remove_all(target, ec);
    for (const auto &e : fs::directory_iterator(box)) fs::remove_all(e.path(), ec);
    fs::create_directory(target);
    yv_unzip_limits_t lim;
    lim.max_total = kMaxTotal;
    lim.max_entries = kMaxEntries;
    const int n = yv_unzip_bytes(rest, len, target.c_str(), lim, nullptr, nullptr);
    FUZZ_CHECK(n >= -1);
    // Nothing beside the target folder: no entry escaped it.
    for (const auto &e : fs::directory_iterator(box)) FUZZ_CHECK(e.path() == target);
    uint32_t files = 0;
    const uint64_t total = regular_bytes(target, &files);
    FUZZ_CHECK(total <= kMaxTotal);
    FUZZ_CHECK(files <= kMaxEntries);
    if (n >= 0) FUZZ_CHECK(static_cast<uint32_t>(n) <= files);
    return 0;
}
