// The end-to-end harness (harness.h): scheduling.
#include "harness.h"

#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace e2e {
namespace fs = std::filesystem;

WakeLateness::WakeLateness() {
    // Each nap's overrun beyond 5 ms is measured in whole microseconds and the largest is kept: a
    // nap that took 7.3 ms counts as 2300. The separate load and store are enough as long as this
    // thread is the only writer.
    m_thread = std::thread([this] {
        constexpr auto kNap = std::chrono::milliseconds(5);
        while (!m_stop.load(std::memory_order_relaxed)) {
            auto before = Clock::now();
            std::this_thread::sleep_for(kNap);
            auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before - kNap).count();
            if (late > m_worstUs.load(std::memory_order_relaxed))
                m_worstUs.store(late, std::memory_order_relaxed);
        }
    });
}

WakeLateness::~WakeLateness() {
    // Must come before the join, or the loop would never end; the join then waits for about one
    // nap at most.
    m_stop = true;
    m_thread.join();
}

// Each tool execs what follows its "--", so the command keeps the pid of the process started. The
// zero limits do not bind a process that has CAP_SYS_NICE, so setpriv takes that away as well.
std::vector<std::string> WithPriorityDenied(const std::vector<std::string>& argv) {
    std::vector<std::string> out = {
        "prlimit", "--rtprio=0", "--nice=0", "--", "setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void CutOffDBus(Environment& env, const TempDir& dir) {
    // D-Bus clients fall back to default addresses when these variables are unset, so both are
    // pointed at a dead path instead.
    const std::string nowhere = "unix:path=" + dir.File("no-dbus-here");
    SetVar(env, "DBUS_SESSION_BUS_ADDRESS", nowhere);
    SetVar(env, "DBUS_SYSTEM_BUS_ADDRESS", nowhere);
}

std::vector<ThreadScheduling> ThreadsOf(pid_t pid) {
    std::vector<ThreadScheduling> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string stat = ReadFile(t.path().string() + "/stat");
        // A thread name may itself hold spaces and parentheses, so it reaches from the first '('
        // to the last ')': "7 (a) b) S" gives "a) b".
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;  // ended meanwhile
        ThreadScheduling th;
        th.tid = static_cast<pid_t>(std::atol(t.path().filename().c_str()));
        th.name = stat.substr(open + 1, close - open - 1);
        // Fields after the name, numbered as in proc(5): 19 nice, 40 rt_priority, 41 policy.
        std::istringstream in(stat.substr(close + 2));
        std::string field;
        // Starts at 3 because the pid and the name are fields 1 and 2.
        for (int i = 3; i <= 41 && in >> field; ++i) {
            if (i == 19)
                th.nice = std::atoi(field.c_str());
            if (i == 40)
                th.rtPriority = std::atoi(field.c_str());
            if (i == 41)
                th.policy = std::atoi(field.c_str());
        }
        out.push_back(th);
    }
    return out;
}

std::string RaisedThreads(pid_t pid, int baseNice) {
    std::ostringstream out;
    for (const auto& t : ThreadsOf(pid)) {
        bool realtime = t.policy == SCHED_FIFO || t.policy == SCHED_RR || t.policy == 6;  // 6: SCHED_DEADLINE
        // A lower nice value means a higher priority: with baseNice 0, nice -5 is listed and nice
        // 5 is not.
        if (realtime || t.nice < baseNice)
            out << "thread " << t.tid << " \"" << t.name << "\": policy " << t.policy << ", real-time priority "
                << t.rtPriority << ", nice " << t.nice << "\n";
    }
    return out.str();
}

}  // namespace e2e
