// What the tests that play through a private sound server share: programs
// run in process groups of their own, and the looped noise source found again
// in a recording.
#pragma once

#include "core_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program in a process group of its own, killed with the test. `env`:
// "NAME=value" to set, "NAME" to leave out, over the test's own environment.
// The engine's threads run meanwhile, so the child only makes system calls
// between fork and exec: everything it needs is made before.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
          const std::string& err) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string v(*e);
            const std::string name = v.substr(0, v.find('='));
            const auto same = [&](const std::string& o) { return o.substr(0, o.find('=')) == name; };
            if (std::none_of(env.begin(), env.end(), same))
                vars.push_back(v);
        }
        for (const std::string& v : env)
            if (v.find('=') != std::string::npos)
                vars.push_back(v);
        std::vector<char*> args, envp;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& v : vars)
            envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (o < 0 || e < 0)
                _exit(126);
            dup2(o, 1);
            dup2(e, 2);
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (m_pid > 0)
            setpgid(m_pid, m_pid);
    }
    ~Child() { kill(SIGKILL); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool running() {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_pid = -1;
        return m_pid > 0;
    }
    void kill(int sig) {
        if (m_pid <= 0)
            return;
        ::kill(-m_pid, sig);
        ::kill(m_pid, sig);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

constexpr int kRate = 44100;

inline std::size_t firstSound(const std::vector<std::int16_t>& s, std::size_t from = 0) {
    for (std::size_t i = from; i < s.size() / 2; ++i)
        if (s[2 * i] != 0 || s[2 * i + 1] != 0)
            return i;
    return s.size() / 2;
}

inline std::size_t soundEnd(const std::vector<std::int16_t>& s) {
    for (std::size_t i = s.size() / 2; i-- > 0;)
        if (s[2 * i] != 0 || s[2 * i + 1] != 0)
            return i + 1;
    return 0;
}

inline bool sourceAt(const std::vector<std::int16_t>& s, std::size_t i, std::uint64_t f) {
    return s[2 * i] == testsupport::noiseSample(f, 0) && s[2 * i + 1] == testsupport::noiseSample(f, 1);
}

// The frame of the looped noise source (`period` frames) that capture frame
// `at` and the 32 after it are; nothing when they are none.
inline std::optional<std::uint64_t> sourceFrameAt(const std::vector<std::int16_t>& s, std::size_t at,
                                                  std::uint64_t period) {
    if (at + 32 > s.size() / 2)
        return std::nullopt;
    for (std::uint64_t f = 0; f < period; ++f) {
        bool match = true;
        for (std::size_t k = 0; k < 32 && match; ++k)
            match = sourceAt(s, at + k, (f + k) % period);
        if (match)
            return f;
    }
    return std::nullopt;
}

// Frames of `s` from `at` on that continue the looped source from `f`, up to
// the first that does not. A stretch of silence is a gap the output could not
// fill in time (a starved machine, a sanitizer's slowness): the source must go
// on after it exactly where it stood, so a gap skips no frame and repeats
// none; it is counted, not judged.
struct SourceRun {
    std::size_t frames = 0;  // capture frames, gaps included
    std::size_t gaps = 0;
    std::size_t gapFrames = 0;
};
inline SourceRun runLength(const std::vector<std::int16_t>& s, std::size_t at, std::uint64_t f, std::uint64_t period) {
    SourceRun run;
    std::uint64_t source = f;
    const std::size_t end = s.size() / 2;
    while (at + run.frames < end) {
        const std::size_t i = at + run.frames;
        if (sourceAt(s, i, source % period)) {
            ++run.frames;
            ++source;
            continue;
        }
        if (s[2 * i] != 0 || s[2 * i + 1] != 0)
            break;
        const std::size_t next = firstSound(s, i);
        if (next == end) {  // silence to the end: the recorder's last write
            break;
        }
        ++run.gaps;
        run.gapFrames += next - i;
        run.frames += next - i;
    }
    if (at + run.frames < end) {
        const std::size_t i = at + run.frames;
        const auto found = sourceFrameAt(s, i, period);
        std::printf("at capture frame %zu source frame %llu was due; ", i,
                    static_cast<unsigned long long>(source % period));
        if (found)
            std::printf("source frame %llu came\n", static_cast<unsigned long long>(*found));
        else
            std::printf("what came is not the source\n");
    }
    if (run.gaps > 0)
        std::printf("%zu gap(s) of silence, %.0f ms in all, the source going on after each where it stood\n", run.gaps,
                    1000.0 * static_cast<double>(run.gapFrames) / kRate);
    return run;
}

}  // namespace testsupport
