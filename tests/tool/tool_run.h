// Runs the yvtof tool as a separate process with virtual cameras on the drop-in libusb.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace tooltest {

namespace fs = std::filesystem;

struct ToolRun {
    int status = -1;  // exit code, or 128 + signal
    std::string out, err;
};

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The tool started in the background; finish() waits for it and collects its output.
struct ToolProcess {
    pid_t pid = -1;
    std::string out_file, err_file;
    ToolRun finish() const {
        ToolRun r;
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, 0) == pid)
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = slurp(out_file);
        r.err = slurp(err_file);
        return r;
    }
};

// Starts the tool with the cameras described by vcam plugged into the drop-in bus; its
// standard output and error go to out_file and err_file. The tool runs in cwd when given
// (its output files stay in the test's folder). Its cache folder (XDG_CACHE_HOME) is one of
// the test's, "xdg_cache" in the test's folder, unless extra_env names another.
inline ToolProcess start_tool(const std::vector<std::string> &args, const std::string &vcam,
                              const std::vector<std::string> &extra_env, const fs::path &cwd,
                              const std::string &out_file, const std::string &err_file) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        const std::string kv = *e;
        if (kv.rfind("LD_LIBRARY_PATH=", 0) == 0 || kv.rfind("YVTOF_VCAM=", 0) == 0 ||
            kv.rfind("XDG_CACHE_HOME=", 0) == 0 || kv.rfind("YVTOF_WORK_DIR=", 0) == 0)
            continue;
        env_text.push_back(kv);
    }
    env_text.push_back(std::string("LD_LIBRARY_PATH=") + YVTOF_VCAM_DIR);
    env_text.push_back("YVTOF_VCAM=" + vcam);
    env_text.push_back("XDG_CACHE_HOME=" + (fs::current_path() / "xdg_cache").string());
    for (const std::string &kv : extra_env) {
        // The first of two entries of a name is the one a program sees: the test's wins.
        const std::string key = kv.substr(0, kv.find('=') + 1);
        std::erase_if(env_text, [&](const std::string &e) { return e.rfind(key, 0) == 0; });
        env_text.push_back(kv);
    }
    std::vector<char *> envp;
    for (auto &s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = {YVTOF_TOOL};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    ToolProcess p;
    p.out_file = fs::absolute(out_file).string();
    p.err_file = fs::absolute(err_file).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, p.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, p.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (posix_spawn(&p.pid, YVTOF_TOOL, &actions, nullptr, argv.data(), envp.data()) != 0)
        p.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return p;
}

// Runs the tool to its end (see start_tool).
inline ToolRun run_tool(const std::vector<std::string> &args, const std::string &vcam,
                        const std::vector<std::string> &extra_env = {}, const fs::path &cwd = {}) {
    return start_tool(args, vcam, extra_env, cwd, "tool.out", "tool.err").finish();
}

}  // namespace tooltest
