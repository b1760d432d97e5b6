// The engine's files ("config.txt" and the calibration files) live in one folder per engine,
// chosen when the camera is bound: YVTOF_WORK_DIR when it names one, else the current folder
// (the names are then used as they are). Only regular files are opened, and never so that the
// open could block: a FIFO, a device node or a folder under one of the engine's names counts as
// no file. Functions of the record; the thread that runs the engine.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "epc_engine.h"

namespace epc {

// folder: where the files are; nullptr or "" is the current folder.
void workFolderSet(EpcEngine *e, const char *folder);
// "" for the current folder.
const std::string &workFolder(const EpcEngine *e);
// Path of a file of the folder (a leading "./" of name is dropped inside a folder).
std::string workPath(const EpcEngine *e, const char *name);

// The regular file name of the folder, opened for binary reading; nullptr when there is none
// (or it is not a regular file).
std::FILE *workFileOpenForReading(const EpcEngine *e, const char *name);
// Opened for writing from its start (created, or truncated when it is a regular file);
// nullptr when something other than a regular file stands under name or it cannot be made.
std::FILE *workFileOpenForWriting(const EpcEngine *e, const char *name);
// The whole file, at most max_bytes of it; false when it cannot be opened.
bool workFileRead(const EpcEngine *e, const char *name, std::vector<char> *bytes, size_t max_bytes);

}  // namespace epc
