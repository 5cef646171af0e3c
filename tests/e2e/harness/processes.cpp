// The end-to-end harness (harness.h): processes.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;
namespace e2e {

std::string ExitStatus::Describe() const {
    if (exited)
        return "exit status " + std::to_string(code);
    return std::string("killed by signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

Environment CurrentEnvironment() {
    Environment env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    return env;
}

void UnsetVar(Environment& env, const std::string& name) {
    std::string prefix = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
              env.end());
}

void SetVar(Environment& env, const std::string& name, const std::string& value) {
    UnsetVar(env, name);
    env.push_back(name + "=" + value);
}

static ExitStatus FromWaitStatus(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

Process::Process(const Options& options) {
    if (options.argv.empty())
        throw std::runtime_error("empty command");
    std::vector<char*> argv, envp;
    for (const auto& a : options.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : options.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        // Child: own process group, dies with the test, plain signal state.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = open("/dev/null", O_RDONLY);
        int out = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != options.passFd)
                close(fd);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so the group exists before the caller signals it
    m_pid = pid;
}

Process::~Process() {
    if (m_pid <= 0)
        return;
    if (!m_status) {
        KillGroup();
    } else {
        kill(-m_pid, SIGKILL);  // whatever the process left behind in its group
    }
}

std::optional<ExitStatus> Process::Wait(milliseconds timeout) {
    if (m_status)
        return m_status;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = FromWaitStatus(status);
            return m_status;
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

bool Process::Running() { return !Wait(milliseconds(0)); }

void Process::KillGroup(milliseconds grace) {
    if (m_status) {
        kill(-m_pid, SIGKILL);
        return;
    }
    kill(-m_pid, SIGTERM);
    if (!Wait(grace)) {
        kill(-m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
        m_status = FromWaitStatus(status);
    }
    kill(-m_pid, SIGKILL);
}

RunResult Run(const std::vector<std::string>& argv, milliseconds timeout, const Environment& env) {
    TempDir dir;
    Process::Options o;
    o.argv = argv;
    o.env = env;
    o.stdoutPath = dir.File("out");
    o.stderrPath = dir.File("err");
    Process p(o);
    RunResult r;
    if (auto s = p.Wait(timeout)) {
        r.status = *s;
    } else {
        r.timedOut = true;
        p.KillGroup();
    }
    r.out = ReadFile(o.stdoutPath);
    r.err = ReadFile(o.stderrPath);
    return r;
}

CpuLoad::CpuLoad(int loops, std::chrono::seconds limit) {
    const std::string secs = std::to_string(limit.count());
    // A loop uses at most one CPU second per second, so 5 s more than the wall
    // limit leave the ending to timeout whenever the timer is alive.
    const std::string cpuSecs = std::to_string(limit.count() + 5);
    for (int i = 0; i < loops; ++i) {
        Process::Options o;
        // prlimit execs timeout in this process (which dies with the test); the
        // CPU-time limit is inherited by the loop that timeout forks.
        o.argv = {"prlimit", "--cpu=" + cpuSecs, "--", "timeout", secs, "sh", "-c", "while :; do :; done"};
        o.env = CurrentEnvironment();
        m_loops.push_back(std::make_unique<Process>(o));
    }
}

CpuLoad::~CpuLoad() {
    // All at once: one SIGTERM to each group, then each is waited for.
    for (auto& p : m_loops)
        kill(-p->Pid(), SIGTERM);
    m_loops.clear();
}

}  // namespace e2e
