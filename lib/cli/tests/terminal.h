// A terminal for shell tests: the test thread holds Alice's side of the pipe, types bytes
// and reads back what the shell wrote, the way the remote terminal would.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"
#include "print/print.h"
#include "vexo/core/kernel.h"
#include "vexo/core/thread.h"

namespace shell_test {

// Virtual time the terminal leaves the shell after typing: past the 10 ms ESC time-out and
// a 100 ms polling period of long-running commands. It costs no wall time.
constexpr uint32_t SETTLE_MS = 200;
// Typed in pieces with the output read in between, so a long burst cannot fill both
// directions of the pipe at once.
constexpr size_t TYPE_CHUNK = 256;

inline const std::string ESC = "\033";
inline const std::string UP = "\033[A";
inline const std::string DOWN = "\033[B";
inline const std::string RIGHT = "\033[C";
inline const std::string LEFT = "\033[D";
inline const std::string HOME = "\033[H";
inline const std::string END = "\033[F";
inline const std::string CTRL_LEFT = "\033[1;5D";
inline const std::string CTRL_RIGHT = "\033[1;5C";

inline const std::string PROMPT = "\r\n917>: ";

inline std::string red_not_found(const std::string& name) {
    return "\033[31mcould not find command `" + name + "`, try `help`\033[0m";
}

inline std::string column(size_t c) { return "\033[" + std::to_string(c) + "G"; }

inline std::string cell(const std::string& name) { return name + std::string(name.size() < 30 ? 30 - name.size() : 0, ' '); }

class Terminal {
public:
    explicit Terminal(PipeSide* side) : side_(side) {}

    void send(const std::string& bytes) { pipe_send(side_, bytes.data(), bytes.size()); }

    // Everything the shell writes until it has been quiet for SETTLE_MS.
    std::string read() {
        std::string out;
        for(;;) {
            vexo_delay_ms(SETTLE_MS);
            size_t n = pipe_bytes_available(side_);
            if(n == 0) return out;
            std::string chunk(n, '\0');
            pipe_receive(side_, chunk.data(), n);
            out += chunk;
        }
    }

    std::string press(const std::string& keys) {
        std::string out;
        for(size_t at = 0; at < keys.size(); at += TYPE_CHUNK) {
            send(keys.substr(at, TYPE_CHUNK));
            out += read();
        }
        return out;
    }

private:
    PipeSide* side_;
};

inline void banner(void*) { vexo_printf("Welcome\r\n"); }

// A shell with prompt "917" on a fresh pipe, over `registry`; the test body gets the
// terminal after the banner and first prompt were read. Returns once the shell has ended
// and everything was freed.
struct Session {
    CliRegistry* registry;
    CliShell* shell;
    PipeSide* alice;
    Terminal terminal;
    std::string greeting;
};

inline void run_session(CliRegistry* registry, const std::function<void(Session&)>& body) {
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    CliShell* shell = cli_shell_alloc(banner, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_set_prompt(shell, "917");
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);
    Session session{registry, shell, pipe.alices_side, Terminal(pipe.alices_side), ""};
    session.greeting = session.terminal.read();
    body(session);
    pipe_free(pipe.alices_side);
    cli_shell_join(shell);
    cli_shell_free(shell);
}

} // namespace shell_test
