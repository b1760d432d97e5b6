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

// Runs the tool with the cameras described by vcam plugged into the drop-in bus.
// The tool runs in cwd when given (its output files stay in the test's folder).
inline ToolRun run_tool(const std::vector<std::string> &args, const std::string &vcam,
                        const std::vector<std::string> &extra_env = {}, const fs::path &cwd = {}) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        const std::string kv = *e;
        if (kv.rfind("LD_LIBRARY_PATH=", 0) == 0 || kv.rfind("YVTOF_VCAM=", 0) == 0) continue;
        env_text.push_back(kv);
    }
    env_text.push_back(std::string("LD_LIBRARY_PATH=") + YVTOF_VCAM_DIR);
    env_text.push_back("YVTOF_VCAM=" + vcam);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> envp;
    for (auto &s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = {YVTOF_TOOL};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "tool.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "tool.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    ToolRun r;
    if (posix_spawn(&pid, YVTOF_TOOL, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = slurp("tool.out");
    r.err = slurp("tool.err");
    return r;
}

}  // namespace tooltest
