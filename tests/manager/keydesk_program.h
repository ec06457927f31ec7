#pragma once
// keydesk started as a program for a test (offscreen, its message boxes closing themselves), with its
// standard error collected.

#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace keydesk::test {

// keydesk started as a program, its standard error collected; the environment of this process plus
// the test settings (offscreen, message boxes closing themselves).
class Program {
public:
    explicit Program(const std::vector<std::string>& env = {}) {
        // Everything the child needs is made before fork: this process has threads, so the child may
        // only call async-signal-safe functions until exec.
        std::vector<std::string> vars{"QT_QPA_PLATFORM=offscreen", "KEYDESK_AUTO_ACCEPT_MESSAGES=1"};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
                vars.emplace_back(*e);
        }
        vars.insert(vars.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>("keydesk"), nullptr};
        int errPipe[2];
        if (pipe(errPipe) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(errPipe[1], 2);
            close(errPipe[0]);
            close(errPipe[1]);
            execve(KEYDESK_PROGRAM_PATH, argv, envp.data());
            _exit(127);
        }
        close(errPipe[1]);
        m_err = errPipe[0];
        fcntl(m_err, F_SETFL, O_NONBLOCK);
    }
    ~Program() {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_err >= 0)
            close(m_err);
    }

    // True once the program has ended (its status then in exitCode()).
    bool Exited() {
        Drain();
        if (!m_exited && m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_exited = true;
        return m_exited;
    }
    pid_t Pid() const { return m_pid; }
    int ExitCode() const { return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status); }
    const std::string& Err() {
        Drain();
        return m_errText;
    }

private:
    void Drain() {
        char buf[1024];
        ssize_t n;
        while (m_err >= 0 && (n = read(m_err, buf, sizeof buf)) > 0)
            m_errText.append(buf, static_cast<size_t>(n));
    }

    pid_t m_pid = -1;
    int m_err = -1;
    int m_status = 0;
    bool m_exited = false;
    std::string m_errText;
};

} // namespace keydesk::test
