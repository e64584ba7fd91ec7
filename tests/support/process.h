// Running the programs under test in a child process: arguments, standard
// input from a file or a pipe, standard output and standard error read
// separately, an address-space limit, the exit status or signal.
#ifndef NALSCOPE_TEST_PROCESS_H
#define NALSCOPE_TEST_PROCESS_H

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace testutil {

struct RunResult {
    std::string out;
    std::string err;
    int exit_code = -1;  // -1 when the process did not exit normally
    int term_signal = 0;
    long long stdin_taken = 0;  // bytes the pipe on standard input accepted
};

struct RunOptions {
    // Limit of the child's address space (RLIMIT_AS), 0 for none.
    rlim_t address_space = 0;
    // Standard input: /dev/null when empty; else this file, opened directly,
    // or with `stdin_pipe` copied into a pipe for as long as the child keeps
    // its read end open.
    std::string stdin_path;
    bool stdin_pipe = false;
    // Standard output is a pipe without a reader, and SIGPIPE is ignored in
    // the child, so that every write to it fails with EPIPE.
    bool stdout_closed = false;
    // Where standard output goes as it comes, when set: it is then not kept
    // in the result, so that an output of any size can be checked.
    std::function<void(const char*, size_t)> on_stdout;
};

inline void close_fd(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// Feeds a file into the pipe on the child's standard input without blocking.
class PipeFeeder {
public:
    PipeFeeder(const std::string& path, int pipe_fd, long long& taken)
        : file_(open(path.c_str(), O_RDONLY | O_CLOEXEC)), fd_(pipe_fd), taken_(taken)
    {
        if (file_ < 0) ADD_FAILURE() << "cannot open " << path << ": " << strerror(errno);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        // The writes must fail with EPIPE instead of killing the test.
        saved_ = signal(SIGPIPE, SIG_IGN);
    }
    ~PipeFeeder()
    {
        finish();
        signal(SIGPIPE, saved_);
    }
    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;

    int fd() const { return fd_; }

    // Writes what the pipe takes now; closes it at the end of the file or
    // once the child has closed its end.
    void feed()
    {
        while (fd_ >= 0) {
            if (pos_ == len_) {
                ssize_t got = file_ < 0 ? 0 : read(file_, buf_, sizeof buf_);
                if (got <= 0) return finish();
                pos_ = 0;
                len_ = static_cast<size_t>(got);
            }
            ssize_t put = write(fd_, buf_ + pos_, len_ - pos_);
            if (put < 0) {
                if (errno == EAGAIN || errno == EINTR) return;
                return finish();  // EPIPE: the child is done with its input
            }
            pos_ += static_cast<size_t>(put);
            taken_ += put;
        }
    }

private:
    void finish()
    {
        close_fd(fd_);
        close_fd(file_);
    }

    int file_;
    int fd_;
    long long& taken_;
    void (*saved_)(int);
    char buf_[65536];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// Runs `bin` with `args` (argv[0] is `bin`), standard output and standard
// error read separately.
inline RunResult run_program(const std::string& bin, const std::vector<std::string>& args, const RunOptions& opt = {})
{
    RunResult r;
    std::vector<std::string> strings{bin};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    std::string asan_options = "ASAN_OPTIONS=";
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            asan_options = *e;
        else
            env_strings.push_back(*e);
    }
    env_strings.push_back(asan_options);
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(&s[0]);
    envp.push_back(nullptr);

    // Every end is -1 until made, so that one loop closes what was made.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};  // stdin, stdout, stderr
    auto close_all = [&pipes] {
        for (auto& p : pipes)
            for (int& fd : p) close_fd(fd);
    };
    for (int i = 0; i < 3; i++) {
        if (i == 0 && !opt.stdin_pipe) continue;
        if (pipe2(pipes[i], O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << strerror(errno);
            close_all();
            return r;
        }
    }
    // No reader from the start, in the child as here.
    if (opt.stdout_closed) close_fd(pipes[1][0]);
    const char* stdin_file = opt.stdin_path.empty() ? "/dev/null" : opt.stdin_path.c_str();

    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close_all();
        return r;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        int in_fd = opt.stdin_pipe ? pipes[0][0] : open(stdin_file, O_RDONLY);
        if (in_fd >= 0) dup2(in_fd, 0);
        dup2(pipes[1][1], 1);
        dup2(pipes[2][1], 2);
        signal(SIGPIPE, opt.stdout_closed ? SIG_IGN : SIG_DFL);
        if (opt.address_space) {
            struct rlimit rl;
            rl.rlim_cur = opt.address_space;
            rl.rlim_max = opt.address_space;
            setrlimit(RLIMIT_AS, &rl);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    for (int i = 0; i < 3; i++) close_fd(pipes[i][i == 0 ? 0 : 1]);  // the child's ends

    std::unique_ptr<PipeFeeder> feeder;
    if (opt.stdin_pipe) {
        feeder.reset(new PipeFeeder(opt.stdin_path, pipes[0][1], r.stdin_taken));
        pipes[0][1] = -1;  // the feeder's now
        feeder->feed();
    }
    // Read standard output and standard error, feed standard input, until
    // the child has closed all three.
    struct pollfd fds[3] = {{pipes[1][0], POLLIN, 0}, {pipes[2][0], POLLIN, 0}, {-1, POLLOUT, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    for (;;) {
        fds[2].fd = feeder ? feeder->fd() : -1;
        if (fds[0].fd < 0 && fds[1].fd < 0 && fds[2].fd < 0) break;
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "poll: " << strerror(errno);
            break;
        }
        if (fds[2].fd >= 0 && fds[2].revents) feeder->feed();
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                if (i == 0 && opt.on_stdout)
                    opt.on_stdout(buf, static_cast<size_t>(got));
                else
                    sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (int i = 0; i < 2; i++)
        if (fds[i].fd >= 0) close(fds[i].fd);
    feeder.reset();

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << strerror(errno);
            return r;
        }
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
    return r;
}

}  // namespace testutil

#endif
