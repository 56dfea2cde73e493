// What the benchmarks share around processes: running a child program to its
// end with its output in a file, this process's memory figures from
// /proc/self/status, and the local HTTPS peer (tests/peers/https/server.js)
// with a fresh self-signed certificate. Not thread-safe: use from main().
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "LoggedPeer.h"

extern char** environ;

namespace pellix::bench {

// Starts `args` (looked up in PATH) with its output to `out` and its errors
// dropped; its pid, or -1.
inline pid_t spawnToFile(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Runs args[0] (looked up on PATH) to its end, its standard output written
// to `out` and its errors dropped; its exit status, or -1.
inline int run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    const pid_t pid = spawnToFile(args, out);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"), or 0.
inline double statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string name = field;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size())) * 1024;
    return 0;
}

// Resets the kernel's high-water mark of this process (VmHWM) to its
// current resident size.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The HTTPS peer in a temporary folder of its own, which also holds its
// certificate (`cert`, set as SSL_CERT_FILE: the default trust handling reads
// the same anchor as libcurl and curl) and anything the benchmark writes there.
struct LocalHttpsPeer {
    std::string dir, cert, base;  // base: "https://127.0.0.1:<port>"
    pid_t pid = -1;

    // `prefix` names the folder under /tmp.
    bool start(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(tmpl.data())) return false;
        dir = tmpl;
        cert = dir + "/cert.pem";
        const std::string key = dir + "/key.pem";
        if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "2", "-addext",
                 "subjectAltName=IP:127.0.0.1,DNS:localhost"}) != 0)
            return false;
        setenv("SSL_CERT_FILE", cert.c_str(), 1);
        const std::string log = dir + "/server.out";
        pid = spawnWithLog(
            {"node", sourceDir() + "/tests/peers/https/server.js", "--port", "0", "--cert", cert, "--key", key}, log);
        if (pid < 0) return false;
        if (auto m = waitForLogLine(log, std::regex("listening (\\d+)"), 200)) {
            base = "https://127.0.0.1:" + (*m)[1];
            return true;
        }
        return false;
    }

    // Stops the peer, if it started, and removes the folder.
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace pellix::bench
