// The calibration bundle stored in an epc camera: downloaded at open when the chip driver
// reports the calibration files missing (the camera sends it as one frame in data-upload
// mode), checked, unpacked (a ZIP archive, treated as outside input) and split into the two
// calibration files the depth engine loads.
//
// Threads: the calling application thread (the open, or yvtof_calib_fetch); the frame arrives
// on the device's event thread through the capture engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "yvtof.h"

// Limits of an unpacking: a bomb must not fill the disk.
struct yv_unzip_limits_t {
    uint64_t max_total = uint64_t{256} << 20;  // bytes unpacked in all
    uint32_t max_entries = 1024;
};

// Called for every file written whole, with its path; a negative result stops the unpacking.
typedef int (*yv_unzip_entry_cb)(const char *file_name, void *arg);

// Unpacks every regular entry of a ZIP archive (bytes in memory, or a file) into the existing
// folder dir. An entry that would land outside dir (absolute, "..", through a symbolic link),
// a link, device or other non-regular entry, and an entry whose CRC or size does not match is
// skipped and logged at ERR; each file is written under a temporary name and renamed into
// place when whole. Returns the number of files written, or -1 when the archive cannot be
// read, exceeds the limits (nothing more is written then) or dir cannot be opened.
int yv_unzip_bytes(const uint8_t *data, size_t len, const char *dir, const yv_unzip_limits_t &lim,
                   yv_unzip_entry_cb cb, void *arg);
int yv_unzip_file(const char *zip_path, const char *dir, const yv_unzip_limits_t &lim,
                  yv_unzip_entry_cb cb, void *arg);

// Received bundle bytes: the archive behind the 17-byte header when the header says a ZIP
// archive follows and its length fits the bytes received; else false (logged at ERR).
bool yv_calib_bundle_archive(const uint8_t *data, size_t received, const uint8_t **archive,
                             size_t *archive_len);

// The download at open (the driver's calib_save check was negative). No result: the open
// returns the record whatever happens here.
void _load_calib_data(yvtof_dev_t *dev);
// Per-file callback of the unpacking; arg points to the number of entries expected.
int on_extract_to_folder_entry(const char *file_name, void *arg);
// Finds "calib_and_param.bin" in the configuration folder and splits it.
void _parase_file(yvtof_dev_t *dev);
// Splits the combined file path into the parameter record (first 16 bytes) param_name and
// the distance images dist_images_name, each appearing whole or not at all; path is removed
// after a split. 0 on success, -1 otherwise.
int _parse_file_ex(const char *dist_images_name, const char *param_name, const char *path);

// Downloads the bundle and unpacks its files into dir (no split, no reload). Files written,
// or -1 (logged).
int yv_calib_fetch(yvtof_dev_t *dev, const char *dir);
