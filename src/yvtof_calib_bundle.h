// The calibration bundle stored in an epc camera: downloaded at open when the chip driver
// reports the calibration files missing (the camera sends it as one frame in data-upload
// mode), checked, unpacked (a ZIP archive, treated as outside input) and split into the two
// calibration files the depth engine loads.
//
// The download runs over the capture engine's internal calls (start, stop, one fetch, the
// callbacks swapped out and back) and the device's parameter batch; the unpacking is
// src/yv_unzip.h.
//
// Threads: the calling application thread (the open, or yvtof_calib_fetch); the frame arrives
// on the device's event thread through the capture engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "yv_unzip.h"
#include "yvtof.h"

struct yvtof_dev_state;

// Received bundle bytes: the archive behind the 17-byte header when the header says a ZIP
// archive follows and its length fits the bytes received; else false (logged at ERR).
bool yv_calib_bundle_archive(const uint8_t *data, size_t received, const uint8_t **archive,
                             size_t *archive_len);

// The download at open (the driver's calib_save check was negative), then the driver's
// calib_load. No result: the open returns the record whatever happens here. The caller holds
// the device guard.
void _load_calib_data(yvtof_dev_state *st);
// Per-file callback of the unpacking; arg points to the number of entries expected.
int on_extract_to_folder_entry(const char *file_name, void *arg);
// Finds "calib_and_param.bin" in folder and splits it into the use-case-1 files of dev, in
// the same folder.
void _parase_file(yvtof_dev_t *dev, const char *folder);
// Splits the combined file path into the parameter record (first 16 bytes) param_name and
// the distance images dist_images_name, each appearing whole or not at all; path is removed
// after a split. A combined file the camera part (named by dist_images_name: epc660 or
// epc635) cannot use is refused before anything is written, logged at ERR and removed: it
// must hold the record and 1 to 50 whole distance images of the part's geometry, the
// record's fields in range. 0 on success, -1 otherwise.
int _parse_file_ex(const char *dist_images_name, const char *param_name, const char *path);

// Downloads the bundle and unpacks its files into dir (no split, no reload). Files written,
// or -1 (logged; also for a null state or no dir). The caller holds the device guard.
int yv_calib_fetch(yvtof_dev_state *st, const char *dir);
