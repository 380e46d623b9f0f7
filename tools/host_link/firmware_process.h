// Starting a simulated co-processor: the firmware process on a fresh pseudo-terminal pair,
// the way a host daemon would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace host_link {

struct FirmwareLaunch {
  std::string firmware_path;
  std::string log_path;            // the firmware's log and its standard output and error
  std::vector<std::string> args;   // passed after --intercom and --log-file
};

struct FirmwareProcess {
  pid_t pid = -1;
  int master_fd = -1;   // the host's end of the intercom; the caller takes it over
  int slave_fd = -1;    // kept open until the firmware has opened its end (see below)
  std::string slave_path;
  int pid_fd = -1;      // readable once the firmware has exited (-1 where the system has none)
  bool exited = false;
  int wait_status = 0;  // as waitpid() reports it, once exited
};

// Opens a pseudo-terminal pair in raw mode and starts
//   FIRMWARE --intercom SLAVE_PATH --log-file LOG_PATH ARGS...
// in a process group of its own, with standard input from /dev/null and standard output and
// error appended to the log (which is truncated first). The firmware is killed if this process
// dies. False with a message in *error when the firmware cannot be started.
bool firmware_process_start(const FirmwareLaunch& launch, FirmwareProcess& process, std::string* error);

// Closes the host's copy of the slave end. Until then the master sees no hang-up, so bytes can be
// written before the firmware has opened the device; afterwards the firmware's exit shows as a
// closed transport.
void firmware_process_release_slave(FirmwareProcess& process);

// True (and records the status) once the firmware has ended. Does not wait.
bool firmware_process_poll_exit(FirmwareProcess& process);

// Ends the firmware if it still runs: SIGTERM to its process group, SIGKILL after grace_ms.
// Releases the slave end; the master end is the caller's.
void firmware_process_stop(FirmwareProcess& process, uint32_t grace_ms);

// "exited with status 3", "killed by signal 11 (Segmentation fault)".
std::string firmware_process_describe_exit(int wait_status);

}  // namespace host_link
