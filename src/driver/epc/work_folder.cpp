// Where the engine's files are and how they are opened (see work_folder.h).
#include "work_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "yv_work_dir.h"

namespace epc {

namespace {

// Opens path without blocking (a FIFO without a writer would hold a plain open forever) and
// keeps the descriptor only when it is a regular file; the read and write calls then block as
// they do on any regular file.
std::FILE *openRegular(const std::string &path, int flags, const char *mode) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Truncated only once it is known to be a regular file.
    if ((flags & O_ACCMODE) != O_RDONLY && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE *f = ::fdopen(fd, mode);
    if (!f) ::close(fd);
    return f;
}

}  // namespace

void workFolderSet(EpcEngine *e, const char *folder) {
    e->workFolder = folder ? folder : "";
    while (e->workFolder.size() > 1 && e->workFolder.back() == '/') e->workFolder.pop_back();
}

const std::string &workFolder(const EpcEngine *e) {
    return e->workFolder;
}

std::string workPath(const EpcEngine *e, const char *name) {
    return yv_work_path(e->workFolder, name);
}

std::FILE *workFileOpenForReading(const EpcEngine *e, const char *name) {
    return openRegular(workPath(e, name), O_RDONLY, "rb");
}

std::FILE *workFileOpenForWriting(const EpcEngine *e, const char *name) {
    return openRegular(workPath(e, name), O_WRONLY | O_CREAT, "wb");
}

bool workFileRead(const EpcEngine *e, const char *name, std::vector<char> *bytes,
                  size_t max_bytes) {
    std::FILE *f = workFileOpenForReading(e, name);
    if (!f) return false;
    bytes->clear();
    char chunk[65536];
    while (bytes->size() < max_bytes) {
        const size_t want = std::min(sizeof chunk, max_bytes - bytes->size());
        const size_t got = std::fread(chunk, 1, want, f);
        bytes->insert(bytes->end(), chunk, chunk + got);
        if (got < want) break;
    }
    std::fclose(f);
    return true;
}

}  // namespace epc
