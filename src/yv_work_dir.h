// The folder of a camera's working files: the epc engine's "config.txt" and calibration
// files, and the calibration bundle unpacked at open. YVTOF_WORK_DIR names it; unset or empty,
// the files stay in the current folder as they always have. Read at each open, so a camera
// keeps the folder it was opened with; nothing changes the process's current folder.
//
// Process-wide state: none (reads the environment). Any thread.
#pragma once

#include <string>

// "" for the current folder; else the folder YVTOF_WORK_DIR names, made absolute and created
// (with its parents) when missing. A folder that cannot be made is logged (WRN) and still
// returned: the files then fail to open there as in any unusable folder.
std::string yv_work_dir();

// name inside folder (folder "" keeps name as it is).
std::string yv_work_path(const std::string &folder, const std::string &name);
