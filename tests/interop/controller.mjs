// The controller of the real-controller test: matter.js's CommissioningController, driven one
// step at a time by the shell test. Each line on standard input is a step; each step ends with
// one line on standard output, "OK STEP ..." or "FAIL STEP reason", within its own time limit.
// matter.js's log goes to standard error.
//
//   node controller.mjs --storage DIR --trust DIR --interface IF [--label TEXT] [--fabric-id N]
//
// --trust holds paa.pem and cd-signer.pem (what `tamber-host matter provision --test` or
// light.mjs --trust-out wrote): attestation is checked against them alone, strictly.
//
// Steps:
//   commission CODE       discover the device by DNS-SD from its manual code, commission it
//   read                  read the whole node (every attribute) and Basic Information
//   subscribe             subscribe to the light's On/Off attribute
//   on | off | toggle     invoke the command and see the subscription report the new value
//   latency N             N toggles, each timed from invoke to response (median and spread)
//   reconnect             after the device restarted: a new session (CASE resumption expected),
//                         a read and the subscription again
//   open-window           open an enhanced commissioning window; prints its manual code
//   fabrics               the device's fabrics: their count and labels
//   remove-fabric LABEL   remove the fabric of that label
//   unreachable           this controller's fabric is gone: a read through it must fail
//   quit
import "./matterjs_setup.mjs";

import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { Logger, Seconds } from "@matter/main";
import { BasicInformation } from "@matter/main/clusters/basic-information";
import { Descriptor } from "@matter/main/clusters/descriptor";
import { GeneralCommissioning } from "@matter/main/clusters/general-commissioning";
import { OnOff } from "@matter/main/clusters/on-off";
import { OperationalCredentials } from "@matter/main/clusters/operational-credentials";
import { DclCertificateService } from "@matter/main/protocol";
import { EndpointNumber, FabricId, ManualPairingCodeCodec } from "@matter/main/types";
import { CommissioningController } from "@project-chip/matter.js";
import { NodeDiscoveryType } from "@project-chip/matter.js/cluster";
import { configureEnvironment, parseArguments, say } from "./common.mjs";

const args = parseArguments(["storage", "trust", "interface", "label", "fabric-id", "log-level"]);
const environment = configureEnvironment({ networkInterface: args.interface, logLevel: args["log-level"] });
const LIGHT = EndpointNumber(1);
const ON_OFF_LIGHT = 0x0100;

// What matter.js's log says of CASE: sessions made ("New session with") or resumed ("Resumed
// session with"), and a device's refusal of this controller's fabric (NoSharedTrustRoots, which
// matter.js answers by retrying minutes later rather than by failing the request).
const sessionsSeen = { New: 0, Resumed: 0 };
const logWaiters = [];
{
    const write = Logger.destinations.default.write;
    Logger.destinations.default.write = (text, message) => {
        const session = /\b(New|Resumed) session with/.exec(text);
        if (session && /CaseClient/.test(text)) sessionsSeen[session[1]]++;
        for (const waiter of [...logWaiters]) {
            if (waiter.pattern.test(text)) waiter.resolve(text);
        }
        write(text, message);
    };
}

function logLine(pattern) {
    let waiter;
    const promise = new Promise(resolve => {
        waiter = { pattern, resolve };
        logWaiters.push(waiter);
    });
    return {
        promise,
        cancel: () => {
            const at = logWaiters.indexOf(waiter);
            if (at >= 0) logWaiters.splice(at, 1);
        },
    };
}

function der(pemFile) {
    const text = readFileSync(pemFile, "utf8");
    const body = /-----BEGIN CERTIFICATE-----([^-]+)-----END CERTIFICATE-----/.exec(text);
    if (!body) throw new Error(`${pemFile}: no certificate`);
    return new Uint8Array(Buffer.from(body[1].replace(/\s+/g, ""), "base64"));
}

// The trust store holds our test PAA and declaration signer and nothing else. Test PAAs are
// accepted (they are what a development identity has); every finding but the two that say so
// rejects the device.
const certificates = new DclCertificateService(environment, {
    fetchTestCertificates: false,
    fetchGithubCertificates: false,
    acceptTestCertificates: true,
    updateInterval: null,
    dclConfig: { url: "http://127.0.0.1:9" },
    testDclConfig: { url: "http://127.0.0.1:9" },
});
await certificates.construction;
await certificates.addCertificate(der(`${args.trust}/paa.pem`), "PAA");
await certificates.addCertificate(der(`${args.trust}/cd-signer.pem`), "CDSigner");
const ACCEPTED_FINDINGS = new Set(["CertificationTypeTest", "PaaTrustStoreTimeMismatch"]);
let lastFindings = [];
function attestationPolicy(findings) {
    lastFindings = findings.map(f => f.type);
    const refused = findings.filter(f => !ACCEPTED_FINDINGS.has(f.type));
    return refused.length === 0 ? true : `attestation refused: ${refused.map(f => `${f.type} (${f.message})`).join("; ")}`;
}

const controller = new CommissioningController({
    environment: { environment, id: "controller" },
    autoConnect: false,
    autoSubscribe: false,
    adminFabricLabel: args.label ?? "tamber-test",
    adminFabricId: FabricId(BigInt(args["fabric-id"] ?? 1)),
});
await controller.start();

let nodeId = controller.getCommissionedNodes()[0];
let onOffReports = []; // values the subscription reported, oldest first
let reportWaiters = [];

function pushReport(value) {
    onOffReports.push(value);
    for (const waiter of reportWaiters.splice(0)) waiter();
}

// Waits for the subscription to report `value` after the report count `since`.
async function reportOf(value, since, seconds) {
    const deadline = Date.now() + seconds * 1000;
    for (;;) {
        const at = onOffReports.indexOf(value, since);
        if (at >= 0) return at;
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`no report of ${value ? "on" : "off"} within ${seconds} s`);
        await new Promise(resolve => {
            const timer = setTimeout(resolve, left);
            reportWaiters.push(() => {
                clearTimeout(timer);
                resolve();
            });
        });
    }
}

function requireNode() {
    if (nodeId === undefined) throw new Error("no device commissioned");
    return nodeId;
}

async function client(discovery = NodeDiscoveryType.TimedDiscovery) {
    return controller.createInteractionClient(requireNode(), discovery, { discoveryTimeout: Seconds(20) });
}

async function pairedNode() {
    return controller.getNode(requireNode());
}

function byPath(reports) {
    const map = new Map();
    for (const r of reports) map.set(`${r.path.endpointId}/${r.path.clusterId}/${r.path.attributeId}`, r.value);
    return map;
}

async function readOnOff(c) {
    return c.getAttribute({ endpointId: LIGHT, clusterId: OnOff.id, attribute: OnOff.attributes.onOff, requestFromRemote: true });
}

async function subscribe() {
    const c = await client();
    const { attributeReports = [], maxInterval } = await c.subscribeMultipleAttributesAndEvents({
        attributes: [{ endpointId: LIGHT, clusterId: OnOff.id, attributeId: OnOff.attributes.onOff.id }],
        minIntervalFloorSeconds: 0,
        maxIntervalCeilingSeconds: 30,
        keepSubscriptions: false,
        attributeListener: ({ value }) => pushReport(value),
    });
    // The first report answers the request itself; later ones come to the listener.
    if (attributeReports.length !== 1) throw new Error(`the subscription's first report has ${attributeReports.length} values`);
    pushReport(attributeReports[0].value);
    return maxInterval;
}

async function invoke(command) {
    const c = await client();
    const started = process.hrtime.bigint();
    await c.invoke({ endpointId: LIGHT, clusterId: OnOff.id, command: OnOff.commands[command], request: undefined });
    return Number(process.hrtime.bigint() - started) / 1e6;
}

async function fabricsOf(c) {
    const fabrics = await c.getAttribute({
        endpointId: EndpointNumber(0),
        clusterId: OperationalCredentials.id,
        attribute: OperationalCredentials.attributes.fabrics,
        isFabricFiltered: false,
        requestFromRemote: true,
    });
    return fabrics;
}

const steps = {
    async commission(code) {
        if (code === undefined) throw new Error("usage: commission MANUAL-CODE");
        const { shortDiscriminator, passcode } = ManualPairingCodeCodec.decode(code.replace(/-/g, ""));
        const started = Date.now();
        lastFindings = [];
        nodeId = await controller.commissionNode({
            commissioning: {
                regulatoryLocation: GeneralCommissioning.RegulatoryLocationType.IndoorOutdoor,
                regulatoryCountryCode: "XX",
                onAttestationFailure: attestationPolicy,
            },
            discovery: { identifierData: { shortDiscriminator }, discoveryCapabilities: { onIpNetwork: true }, timeout: Seconds(60) },
            passcode,
        });
        return [`node=${nodeId}`, `ms=${Date.now() - started}`, `findings=${lastFindings.join(",") || "none"}`];
    },

    async read() {
        const c = await client();
        const all = byPath(await c.getAllAttributes());
        const endpoints = [...new Set([...all.keys()].map(k => Number(k.split("/")[0])))].sort();
        const deviceTypes = all.get(`1/${Descriptor.id}/${Descriptor.attributes.deviceTypeList.id}`) ?? [];
        if (!deviceTypes.some(t => t.deviceType === ON_OFF_LIGHT)) {
            throw new Error(`endpoint 1 is no On/Off Light: ${JSON.stringify(deviceTypes)}`);
        }
        if (!all.has(`1/${OnOff.id}/${OnOff.attributes.onOff.id}`)) throw new Error("endpoint 1 has no OnOff attribute");
        const basic = byPath(
            await c.getMultipleAttributes({ attributes: [{ endpointId: EndpointNumber(0), clusterId: BasicInformation.id }] }),
        );
        const field = name => basic.get(`0/${BasicInformation.id}/${BasicInformation.attributes[name].id}`);
        for (const name of ["vendorName", "vendorId", "productName", "productId", "hardwareVersion", "softwareVersion", "serialNumber"]) {
            if (field(name) === undefined) throw new Error(`Basic Information has no ${name}`);
        }
        return [
            `attributes=${all.size}`,
            `endpoints=${endpoints.join(",")}`,
            `vendor=0x${field("vendorId").toString(16)}`,
            `product=0x${field("productId").toString(16)}`,
            `vendor_name=${JSON.stringify(field("vendorName"))}`,
            `product_name=${JSON.stringify(field("productName"))}`,
            `serial=${JSON.stringify(field("serialNumber"))}`,
            `hardware=${field("hardwareVersion")}`,
            `software=${field("softwareVersion")}`,
        ];
    },

    async subscribe() {
        const since = onOffReports.length;
        const maxInterval = await subscribe();
        if (onOffReports.length === since) throw new Error("the subscription brought no first report");
        return [`value=${onOffReports.at(-1) ? "on" : "off"}`, `max_interval=${maxInterval}`];
    },

    async on() {
        return switchTo("on", true);
    },
    async off() {
        return switchTo("off", false);
    },
    async toggle() {
        if (onOffReports.length === 0) throw new Error("no state reported yet: subscribe first");
        return switchTo("toggle", !onOffReports.at(-1));
    },

    async latency(count) {
        const n = Number(count ?? 20);
        if (onOffReports.length === 0) throw new Error("no state reported yet: subscribe first");
        const times = [];
        for (let i = 0; i < n; i++) {
            const since = onOffReports.length;
            const expected = !onOffReports.at(-1);
            times.push(await invoke("toggle"));
            await reportOf(expected, since, 10);
        }
        times.sort((a, b) => a - b);
        const median = n % 2 ? times[(n - 1) / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
        return [`n=${n}`, `median_ms=${median.toFixed(2)}`, `min_ms=${times[0].toFixed(2)}`, `max_ms=${times.at(-1).toFixed(2)}`];
    },

    async reconnect() {
        const started = Date.now();
        const before = { ...sessionsSeen };
        // The device restarted: the sessions this controller holds are gone on its side, so they
        // are dropped here too, as a controller that saw the device come back does.
        await controller.disconnectNode(requireNode(), true).catch(() => {});
        const c = await client(NodeDiscoveryType.FullDiscovery);
        const value = await readOnOff(c);
        const connected = Date.now() - started;
        const resumed = sessionsSeen.Resumed - before.Resumed;
        const fresh = sessionsSeen.New - before.New;
        if (resumed === 0) throw new Error(`the CASE session was not resumed (${fresh} new sessions)`);
        const since = onOffReports.length;
        await subscribe();
        if (onOffReports.length === since) throw new Error("the new subscription brought no first report");
        return [`ms=${connected}`, "case=resumed", `value=${value ? "on" : "off"}`];
    },

    async "open-window"() {
        const node = await pairedNode();
        const { manualPairingCode } = await node.openEnhancedCommissioningWindow(180);
        return [`manual=${manualPairingCode}`];
    },

    async fabrics() {
        const fabrics = await fabricsOf(await client());
        return [`count=${fabrics.length}`, `labels=${fabrics.map(f => JSON.stringify(f.label)).join(",")}`];
    },

    async "remove-fabric"(label) {
        const c = await client();
        const fabric = (await fabricsOf(c)).find(f => f.label === label);
        if (fabric === undefined) throw new Error(`no fabric labelled ${label}`);
        const response = await c.invoke({
            endpointId: EndpointNumber(0),
            clusterId: OperationalCredentials.id,
            command: OperationalCredentials.commands.removeFabric,
            request: { fabricIndex: fabric.fabricIndex },
        });
        if (response.statusCode !== OperationalCredentials.NodeOperationalCertStatus.Ok) {
            throw new Error(`RemoveFabric answered status ${response.statusCode}`);
        }
        const left = await fabricsOf(c);
        if (left.some(f => f.fabricIndex === fabric.fabricIndex)) throw new Error("the fabric is still listed");
        return [`index=${fabric.fabricIndex}`, `left=${left.length}`];
    },

    async unreachable() {
        await controller.disconnectNode(requireNode(), true).catch(() => {});
        const refusal = logLine(/NoSharedTrustRoots/);
        const read = client(NodeDiscoveryType.TimedDiscovery).then(readOnOff);
        try {
            const answer = await Promise.race([read.then(() => "read"), refusal.promise.then(() => "refused")]);
            if (answer === "read") throw new Error("the device still answers on this fabric");
        } finally {
            refusal.cancel();
            read.catch(() => {});
            await controller.disconnectNode(requireNode(), true).catch(() => {});
        }
        return ["case=refused"];
    },

    async quit() {
        await close();
        return [];
    },
};

async function close() {
    await controller.close();
    await certificates.close();
}

async function switchTo(command, expected) {
    const since = onOffReports.length;
    const ms = await invoke(command);
    await reportOf(expected, since, 10);
    return [`report=${expected ? "on" : "off"}`, `ms=${ms.toFixed(2)}`];
}

// A step's own time limit, beyond matter.js's: the shell test's waits are bounded too.
const LIMITS = { commission: 120, latency: 120, reconnect: 90, unreachable: 60 };

const input = createInterface({ input: process.stdin });
let queue = Promise.resolve();
input.on("line", line => {
    const [name, ...rest] = line.trim().split(/\s+/);
    if (!name) return;
    queue = queue.then(async () => {
        const step = steps[name];
        if (step === undefined) return say("FAIL", name, "unknown step");
        const limit = LIMITS[name] ?? 30;
        let timer;
        try {
            const words = await Promise.race([
                step(...rest),
                new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no result within ${limit} s`)), limit * 1000))),
            ]);
            say("OK", name, ...words);
        } catch (error) {
            console.error(error);
            say("FAIL", name, String(error?.message ?? error).replace(/\s+/g, " "));
        } finally {
            clearTimeout(timer);
        }
        if (name === "quit") process.exit(0);
    });
});
input.on("close", () => queue.then(close).finally(() => process.exit(0)));
say("READY", `commissioned=${controller.getCommissionedNodes().length}`);
