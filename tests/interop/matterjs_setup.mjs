// Imported first by the node scripts, before any other matter.js module: matter.js then takes
// nothing from this process's arguments (they are ours), reads no configuration file and keeps
// its storage where --storage says (never under $HOME), and its own signal handlers stay off
// (the scripts end themselves on SIGTERM). The DCL addresses point at a closed port on the
// namespace's loopback: the trust store is ours alone, and nothing is fetched from outside.
import { config } from "@matter/nodejs/config";

const at = process.argv.indexOf("--storage");
if (at < 0 || at + 1 >= process.argv.length) {
    console.error("usage: --storage DIR is required");
    process.exit(2);
}
config.defaultStoragePath = process.argv[at + 1];
config.loadProcessArgv = false;
config.loadConfigFile = false;
config.trapProcessSignals = false;
process.env.MATTER_DCL_PRODUCTIONURL = "http://127.0.0.1:9";
process.env.MATTER_DCL_TESTURL = "http://127.0.0.1:9";
