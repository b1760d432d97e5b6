// ZIP unpacking. See yv_unzip.h.
#include "yv_unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "yv_log.h"

namespace {

// CRC-32 of ZIP entries (IEEE 802.3, reflected).
class Crc32 {
  public:
    Crc32() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table_[i] = c;
        }
    }
    uint32_t update(uint32_t crc, const uint8_t *p, size_t n) const {
        crc = ~crc;
        for (size_t i = 0; i < n; ++i) crc = table_[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
        return ~crc;
    }

  private:
    std::array<uint32_t, 256> table_{};
};
const Crc32 &crc32_table() {
    static const Crc32 t;
    return t;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The path components of an entry name, or false when the name must not be unpacked:
// absolute, with "..", empty. Backslashes count as separators, as an archive made elsewhere
// means them.
bool split_entry_name(const char *raw, std::vector<std::string> *parts, bool *is_dir) {
    if (!raw || !*raw) return false;
    std::string name(raw);
    for (char &c : name)
        if (c == '\\') c = '/';
    if (name[0] == '/') return false;
    *is_dir = name.back() == '/';
    parts->clear();
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        parts->push_back(part);
    }
    return !parts->empty();
}

// Opens (creating when missing) the folders of parts[0 .. n-1] below dir_fd without following
// any symbolic link. Invalid Fd on failure.
Fd open_folders(int dir_fd, const std::vector<std::string> &parts, size_t n) {
    Fd cur(::dup(dir_fd));
    for (size_t i = 0; i < n && cur.get() >= 0; ++i) {
        int next =
            ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && ::mkdirat(cur.get(), parts[i].c_str(), 0755) == 0)
            next = ::openat(cur.get(), parts[i].c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        cur = Fd(next);
    }
    return cur;
}

// A temporary file in a folder: removed unless renamed into place.
class TempEntry {
  public:
    explicit TempEntry(int dir_fd) : dir_fd_(dir_fd) {
        static std::atomic<uint32_t> seq{0};
        for (int attempt = 0; attempt < 100 && fd_.get() < 0; ++attempt) {
            name_ = ".yvtof-part-" + std::to_string(::getpid()) + "-" +
                    std::to_string(seq.fetch_add(1));
            fd_ = Fd(::openat(dir_fd_, name_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        }
        if (fd_.get() < 0) name_.clear();
    }
    ~TempEntry() {
        if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    TempEntry(const TempEntry &) = delete;
    TempEntry &operator=(const TempEntry &) = delete;

    int fd() const { return fd_.get(); }
    // Renamed (into the folder to_fd, below the temporary's) only once written whole; no fsync
    // per entry (an archive of a thousand files would otherwise take seconds), the split
    // calibration files are synced.
    bool commit(int to_fd, const std::string &final_name) {
        fd_ = Fd();
        if (::renameat(dir_fd_, name_.c_str(), to_fd, final_name.c_str()) != 0) return false;
        name_.clear();
        return true;
    }

  private:
    int dir_fd_;
    std::string name_;
    Fd fd_;
};

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

enum class EntryResult { Written, Skipped, Abort };

// How an entry would be unpacked, from its name and its attributes.
enum class EntryKind { File, Folder, Other, BadName };

EntryKind kind_of(zip_t *za, zip_uint64_t i, const zip_stat_t &st, std::vector<std::string> *parts,
                  mode_t *mode) {
    bool is_dir = false;
    *mode = 0;
    if (!split_entry_name(st.name, parts, &is_dir)) return EntryKind::BadName;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
        *mode = attr >> 16;
        const mode_t type = *mode & S_IFMT;
        if (type == S_IFDIR) is_dir = true;
        if (type != 0 && type != S_IFREG && type != S_IFDIR) return EntryKind::Other;
    }
    return is_dir ? EntryKind::Folder : EntryKind::File;
}

// Refuses (false, logged) an archive whose files would nest too deep, carry names too long or
// need too many folders, before anything is written.
bool within_folder_limits(zip_t *za, zip_int64_t n, const yv_unzip_limits_t &lim) {
    const char *fn = "yv_unzip";
    std::set<std::string> folders;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
            !(st.valid & ZIP_STAT_NAME))
            continue;
        const size_t length = std::strlen(st.name);
        if (length > lim.max_path) {
            yv_log(YV_ERR, "[%s] entry %lld has a path of %zu bytes, at most %u are taken\n", fn,
                   static_cast<long long>(i), length, lim.max_path);
            return false;
        }
        std::vector<std::string> parts;
        mode_t mode = 0;
        if (kind_of(za, static_cast<zip_uint64_t>(i), st, &parts, &mode) != EntryKind::File)
            continue;
        for (const std::string &part : parts) {
            if (part.size() > lim.max_name) {
                yv_log(YV_ERR, "[%s] entry \"%.64s...\" has a name of %zu bytes, at most %u\n", fn,
                       st.name, part.size(), lim.max_name);
                return false;
            }
        }
        if (parts.size() - 1 > lim.max_depth) {
            yv_log(YV_ERR, "[%s] entry \"%.64s...\" lies %zu folders deep, at most %u\n", fn,
                   st.name, parts.size() - 1, lim.max_depth);
            return false;
        }
        std::string folder;
        for (size_t k = 0; k + 1 < parts.size(); ++k) {
            folder += parts[k];
            folders.insert(folder);
            folder += '/';
        }
        if (folders.size() > lim.max_folders) {
            yv_log(YV_ERR, "[%s] archive needs more than %u folders\n", fn, lim.max_folders);
            return false;
        }
    }
    return true;
}

// One entry of the archive into the folder.
EntryResult unpack_entry(zip_t *za, zip_uint64_t i, int dir_fd, const std::string &dir,
                         const yv_unzip_limits_t &lim, uint64_t *total, std::string *path_out) {
    const char *fn = "yv_unzip";
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
        yv_log(YV_ERR, "[%s] entry %u unreadable: %s\n", fn, unsigned(i), zip_strerror(za));
        return EntryResult::Skipped;
    }
    std::vector<std::string> parts;
    mode_t mode = 0;
    switch (kind_of(za, i, st, &parts, &mode)) {
        case EntryKind::BadName:
            yv_log(YV_ERR, "[%s] entry \"%s\" leaves the folder: skipped\n", fn, st.name);
            return EntryResult::Skipped;
        case EntryKind::Other:
            yv_log(YV_ERR, "[%s] entry \"%s\" is not a regular file (mode 0%o): skipped\n", fn,
                   st.name, unsigned(mode));
            return EntryResult::Skipped;
        case EntryKind::Folder:
            // Made only where a file needs it.
            yv_log(YV_DBG, "[%s] folder entry \"%s\": nothing to make\n", fn, st.name);
            return EntryResult::Skipped;
        case EntryKind::File:
            break;
    }
    zip_file_t *zf = zip_fopen_index(za, i, 0);
    if (!zf) {
        yv_log(YV_ERR, "[%s] entry \"%s\" cannot be opened: %s\n", fn, st.name, zip_strerror(za));
        return EntryResult::Skipped;
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> zf_owner(zf, zip_fclose);
    // Written in the target folder itself and moved into its own folder once whole, so that
    // no folder is made for a file that does not come.
    TempEntry tmp(dir_fd);
    if (tmp.fd() < 0) {
        yv_log(YV_ERR, "[%s] entry \"%s\" cannot be written: %s\n", fn, st.name,
               std::strerror(errno));
        return EntryResult::Skipped;
    }
    std::vector<uint8_t> buf(65536);
    uint64_t bytes = 0;
    uint32_t crc = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
        if (n < 0) {
            yv_log(YV_ERR, "[%s] entry \"%s\" is damaged: %s\n", fn, st.name,
                   zip_file_strerror(zf));
            return EntryResult::Skipped;
        }
        if (n == 0) break;
        *total += static_cast<uint64_t>(n);
        if (*total > lim.max_total) {
            yv_log(YV_ERR, "[%s] archive unpacks to more than %llu bytes: stopped\n", fn,
                   static_cast<unsigned long long>(lim.max_total));
            return EntryResult::Abort;
        }
        bytes += static_cast<uint64_t>(n);
        crc = crc32_table().update(crc, buf.data(), static_cast<size_t>(n));
        if (!write_all(tmp.fd(), buf.data(), static_cast<size_t>(n))) {
            yv_log(YV_ERR, "[%s] entry \"%s\" cannot be written: %s\n", fn, st.name,
                   std::strerror(errno));
            return EntryResult::Skipped;
        }
    }
    if (((st.valid & ZIP_STAT_SIZE) && bytes != st.size) ||
        ((st.valid & ZIP_STAT_CRC) && crc != st.crc)) {
        yv_log(YV_ERR, "[%s] entry \"%s\" fails its CRC or size check: skipped\n", fn, st.name);
        return EntryResult::Skipped;
    }
    Fd parent = open_folders(dir_fd, parts, parts.size() - 1);
    if (parent.get() < 0) {
        yv_log(YV_ERR, "[%s] entry \"%s\": its folder cannot be made (%s): skipped\n", fn, st.name,
               std::strerror(errno));
        return EntryResult::Skipped;
    }
    if (!tmp.commit(parent.get(), parts.back())) {
        yv_log(YV_ERR, "[%s] entry \"%s\" cannot be put in place: %s\n", fn, st.name,
               std::strerror(errno));
        return EntryResult::Skipped;
    }
    std::string path = dir;
    for (const auto &p : parts) path += "/" + p;
    *path_out = path;
    return EntryResult::Written;
}

int unzip_archive(zip_t *za, const char *dir, const yv_unzip_limits_t &lim, yv_unzip_entry_cb cb,
                  void *arg) {
    const char *fn = "yv_unzip";
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0 || static_cast<uint64_t>(n) > lim.max_entries) {
        yv_log(YV_ERR, "[%s] archive has %lld entries, at most %u are taken\n", fn,
               static_cast<long long>(n), lim.max_entries);
        return -1;
    }
    // What the archive itself announces is refused before anything is written; what it
    // really unpacks to is counted as it goes.
    uint64_t announced = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_SIZE))
            announced += st.size;
    }
    if (announced > lim.max_total) {
        yv_log(YV_ERR, "[%s] archive unpacks to %llu bytes, more than %llu\n", fn,
               static_cast<unsigned long long>(announced),
               static_cast<unsigned long long>(lim.max_total));
        return -1;
    }
    if (!within_folder_limits(za, n, lim)) return -1;
    Fd dir_fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) {
        yv_log(YV_ERR, "[%s] folder %s cannot be opened: %s\n", fn, dir, std::strerror(errno));
        return -1;
    }
    std::string base(dir);
    while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    uint64_t total = 0;
    int written = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        std::string path;
        const EntryResult r =
            unpack_entry(za, static_cast<zip_uint64_t>(i), dir_fd.get(), base, lim, &total, &path);
        if (r == EntryResult::Abort) return -1;
        if (r != EntryResult::Written) continue;
        ++written;
        if (cb && cb(path.c_str(), arg) < 0) break;
    }
    return written;
}

}  // namespace

int yv_unzip_bytes(const uint8_t *data, size_t len, const char *dir, const yv_unzip_limits_t &lim,
                   yv_unzip_entry_cb cb, void *arg) {
    if (!data || !dir) return -1;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *src = zip_source_buffer_create(data, len, 0, &err);
    if (!src) {
        zip_error_fini(&err);
        return -1;
    }
    zip_t *za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) {
        yv_log(YV_ERR, "[%s] not a readable archive: %s\n", "yv_unzip", zip_error_strerror(&err));
        zip_source_free(src);
        zip_error_fini(&err);
        return -1;
    }
    zip_error_fini(&err);
    const int r = unzip_archive(za, dir, lim, cb, arg);
    zip_discard(za);
    return r;
}

int yv_unzip_file(const char *zip_path, const char *dir, const yv_unzip_limits_t &lim,
                  yv_unzip_entry_cb cb, void *arg) {
    if (!zip_path || !dir) return -1;
    int errcode = 0;
    zip_t *za = zip_open(zip_path, ZIP_RDONLY | ZIP_CHECKCONS, &errcode);
    if (!za) {
        zip_error_t err;
        zip_error_init_with_code(&err, errcode);
        yv_log(YV_ERR, "[%s] %s is not a readable archive: %s\n", "yv_unzip", zip_path,
               zip_error_strerror(&err));
        zip_error_fini(&err);
        return -1;
    }
    const int r = unzip_archive(za, dir, lim, cb, arg);
    zip_discard(za);
    return r;
}
