// YVTOF_WORK_DIR and paths inside the folder it names (see yv_work_dir.h).
#include "yv_work_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "yv_log.h"

std::string yv_work_dir() {
    const char *named = std::getenv("YVTOF_WORK_DIR");
    if (!named || !*named) return "";
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::absolute(named, ec);
    if (ec) folder = named;
    folder = folder.lexically_normal();
    fs::create_directories(folder, ec);
    if (ec)
        yv_log(YV_WRN, "[%s] working folder %s cannot be made: %s\n", "yv_work_dir", folder.c_str(),
               ec.message().c_str());
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string yv_work_path(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    const size_t skip = name.rfind("./", 0) == 0 ? 2 : 0;
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap (-Wrestrict) in a chain of
    // string concatenations.
    std::string path = folder;
    if (path.back() != '/') path += '/';
    path.append(name, skip, std::string::npos);
    return path;
}
