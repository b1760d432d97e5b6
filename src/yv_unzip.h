// Unpacking of a ZIP archive (bytes in memory, or a file) into a folder, treating the
// archive as outside input: names that leave the folder, links and other non-regular
// entries, damaged entries and archives larger than the limits are refused.
//
// Threads: any; no process-wide state.
#pragma once

#include <cstddef>
#include <cstdint>

// Limits of an unpacking: a bomb must not fill the disk, nor the folder with folders.
struct yv_unzip_limits_t {
    uint64_t max_total = uint64_t{256} << 20;  // bytes unpacked in all
    uint32_t max_entries = 1024;
    uint32_t max_depth = 16;     // folders above a file, below the target folder
    uint32_t max_folders = 256;  // distinct folders the files need
    uint32_t max_name = 255;     // bytes of one name in an entry's path
    uint32_t max_path = 1024;    // bytes of an entry's whole path
};

// Called for every file written whole, with its path; a negative result stops the unpacking.
typedef int (*yv_unzip_entry_cb)(const char *file_name, void *arg);

// Unpacks every regular entry of a ZIP archive (bytes in memory, or a file) into the existing
// folder dir. An entry that would land outside dir (absolute, "..", through a symbolic link),
// a link, device or other non-regular entry, and an entry whose CRC or size does not match is
// skipped and logged at ERR; each file is written under a temporary name and renamed into
// place when whole. Folders are made only for files written whole (folder entries make none).
// Returns the number of files written, or -1 when the archive cannot be read, exceeds the
// limits (a file's depth, its names' lengths, the folders or entries in all, the announced
// bytes: nothing is written; the bytes really unpacked: nothing more is written) or dir cannot
// be opened.
int yv_unzip_bytes(const uint8_t *data, size_t len, const char *dir, const yv_unzip_limits_t &lim,
                   yv_unzip_entry_cb cb, void *arg);
int yv_unzip_file(const char *zip_path, const char *dir, const yv_unzip_limits_t &lim,
                  yv_unzip_entry_cb cb, void *arg);
