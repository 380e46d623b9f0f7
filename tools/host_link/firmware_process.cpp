// Firmware process on a pseudo-terminal pair.
#include "host_link/firmware_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_link/transport.h"

namespace host_link {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Child side between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char* path, char* const argv[], int log_fd, int report_fd) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
  dup2(log_fd, STDOUT_FILENO);
  dup2(log_fd, STDERR_FILENO);
  execv(path, argv);
  const int e = errno;
  (void)!write(report_fd, &e, sizeof e);
  _exit(127);
}

}  // namespace

bool firmware_process_start(const FirmwareLaunch& launch, FirmwareProcess& process, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    if (process.master_fd >= 0) close(process.master_fd);
    if (process.slave_fd >= 0) close(process.slave_fd);
    process = FirmwareProcess{};
    return false;
  };
  process = FirmwareProcess{};

  process.master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (process.master_fd < 0) return fail(errno_text("posix_openpt"));
  char name[128];
  if (grantpt(process.master_fd) != 0 || unlockpt(process.master_fd) != 0 ||
      ptsname_r(process.master_fd, name, sizeof name) != 0) {
    return fail(errno_text("pseudo-terminal"));
  }
  process.slave_path = name;
  process.slave_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (process.slave_fd < 0) return fail(errno_text(name));
  // Without raw mode the line discipline would echo our sync bytes back to us.
  if (!terminal_device_set_raw(process.slave_fd)) return fail(errno_text("raw mode"));

  const int log_fd = open(launch.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return fail(errno_text(launch.log_path.c_str()));

  std::vector<std::string> args = {launch.firmware_path, "--intercom", process.slave_path, "--log-file", launch.log_path};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(log_fd);
    return fail(errno_text("pipe"));
  }
  const pid_t pid = fork();
  if (pid == 0) exec_child(launch.firmware_path.c_str(), argv.data(), log_fd, report[1]);
  const int fork_errno = errno;
  close(log_fd);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    errno = fork_errno;
    return fail(errno_text("fork"));
  }
  process.pid = pid;
  setpgid(pid, pid);  // also here, so the group exists before either side goes on
  process.pid_fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (process.pid_fd >= 0) fcntl(process.pid_fd, F_SETFD, FD_CLOEXEC);

  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == ssize_t(sizeof exec_errno)) {
    waitpid(pid, nullptr, 0);
    if (process.pid_fd >= 0) close(process.pid_fd);
    errno = exec_errno;
    return fail(errno_text(launch.firmware_path.c_str()));
  }
  return true;
}

void firmware_process_release_slave(FirmwareProcess& process) {
  if (process.slave_fd >= 0) close(process.slave_fd);
  process.slave_fd = -1;
}

bool firmware_process_poll_exit(FirmwareProcess& process) {
  if (process.exited || process.pid < 0) return process.exited;
  int status = 0;
  if (waitpid(process.pid, &status, WNOHANG) == process.pid) {
    process.exited = true;
    process.wait_status = status;
  }
  return process.exited;
}

void firmware_process_stop(FirmwareProcess& process, uint32_t grace_ms) {
  firmware_process_release_slave(process);
  if (process.pid_fd >= 0) close(process.pid_fd);
  process.pid_fd = -1;
  if (process.pid < 0 || firmware_process_poll_exit(process)) return;
  kill(-process.pid, SIGTERM);
  // A bounded wait for the exit; there is no descriptor to poll for it here.
  const timespec step{0, 10 * 1000 * 1000};
  for (uint32_t waited = 0; waited < grace_ms; waited += 10) {
    if (firmware_process_poll_exit(process)) return;
    nanosleep(&step, nullptr);
  }
  kill(-process.pid, SIGKILL);
  int status = 0;
  while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
  }
  process.exited = true;
  process.wait_status = status;
}

std::string firmware_process_describe_exit(int wait_status) {
  if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    return "killed by signal " + std::to_string(WTERMSIG(wait_status)) + " (" + strsignal(WTERMSIG(wait_status)) + ")";
  }
  return "ended";
}

}  // namespace host_link
