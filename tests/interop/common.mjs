// What the controller and the light share: their arguments, matter.js's log on standard error
// (standard output carries only the lines the shell test reads), and the interface they use.
import { Environment, LogFormat, Logger } from "@matter/main";

// "--name value" pairs; every name must be one the script knows.
export function parseArguments(known) {
    const args = {};
    const argv = process.argv.slice(2);
    for (let i = 0; i < argv.length; i += 2) {
        const name = argv[i].replace(/^--/, "");
        if (!argv[i].startsWith("--") || !known.includes(name) || i + 1 >= argv.length) {
            console.error(`unknown or incomplete argument ${argv[i]} (known: ${known.map(k => "--" + k).join(" ")})`);
            process.exit(2);
        }
        args[name] = argv[i + 1];
    }
    return args;
}

export function configureEnvironment({ networkInterface, logLevel = "info" }) {
    Logger.format = LogFormat.PLAIN;
    Logger.level = logLevel;
    Logger.destinations.default.write = text => process.stderr.write(text + "\n");
    const vars = Environment.default.vars;
    // The test's links carry IPv6 link-local only, as the co-processor's own stack does.
    vars.set("mdns.ipv4", false);
    if (networkInterface !== undefined) vars.set("mdns.networkInterface", networkInterface);
    return Environment.default;
}

// A line for the shell test: flushed at once, one line per event.
export function say(...words) {
    process.stdout.write(words.join(" ") + "\n");
}
