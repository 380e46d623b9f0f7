// The reference device: a matter.js On/Off Light with matter.js's own development attestation
// (its DAC and PAI made at first start under the well-known test PAA, its declaration signed by
// the test signer). The controller test runs against it to check the harness itself, and the
// benchmark puts it beside the co-processor.
//
//   node light.mjs --storage DIR --interface IF --passcode N --discriminator N --trust-out DIR
//
// --trust-out gets what a controller needs, in the layout `tamber-host matter provision --test`
// writes: paa.pem, cd-signer.pem and identity.txt (passcode, discriminator, manual code); and in
// wrong-paa/ the same with a PAA that did not sign the light's PAI.
// Standard input takes "reset" (a factory reset: every fabric gone, commissionable again); its
// end, or SIGTERM, stops the light. Standard output has one line per event, "LIGHT ...".
import "./matterjs_setup.mjs";

import { mkdirSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { DeviceTypeId, Endpoint, ServerNode, VendorId } from "@matter/main";
import { OnOffLightDevice } from "@matter/main/devices/on-off-light";
import { CertificationDeclaration, TestCert_PAA_FFF1_Cert, TestCert_PAA_NoVID_Cert } from "@matter/main/protocol";
import { ManualPairingCodeCodec } from "@matter/main/types";
import { configureEnvironment, parseArguments, say } from "./common.mjs";

const args = parseArguments(["storage", "interface", "passcode", "discriminator", "trust-out", "port"]);
const passcode = Number(args.passcode ?? 20202021);
const discriminator = Number(args.discriminator ?? 3840);
configureEnvironment({ networkInterface: args.interface });

function pem(der) {
    const base64 = Buffer.from(der).toString("base64").replace(/.{64}/g, "$&\n");
    return `-----BEGIN CERTIFICATE-----\n${base64.replace(/\n$/, "")}\n-----END CERTIFICATE-----\n`;
}

const manual = ManualPairingCodeCodec.encode({ discriminator, passcode });
if (args["trust-out"] !== undefined) {
    const dir = args["trust-out"];
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(`${dir}/paa.pem`, pem(TestCert_PAA_NoVID_Cert));
    writeFileSync(`${dir}/cd-signer.pem`, pem(CertificationDeclaration.testSignerCertificate()));
    writeFileSync(`${dir}/identity.txt`, `passcode: ${passcode}\ndiscriminator: ${discriminator}\nmanual: ${manual}\n`);
    // Another test PAA, which signed nothing of this light: a controller trusting it alone
    // must refuse the light.
    mkdirSync(`${dir}/wrong-paa`, { recursive: true, mode: 0o700 });
    writeFileSync(`${dir}/wrong-paa/paa.pem`, pem(TestCert_PAA_FFF1_Cert));
    writeFileSync(`${dir}/wrong-paa/cd-signer.pem`, pem(CertificationDeclaration.testSignerCertificate()));
}

const node = await ServerNode.create({
    id: "light",
    network: { port: Number(args.port ?? 5540), ipv4: false },
    commissioning: { passcode, discriminator },
    productDescription: { name: "matter.js light", deviceType: DeviceTypeId(OnOffLightDevice.deviceType) },
    basicInformation: {
        vendorName: "matter.js",
        vendorId: VendorId(0xfff1),
        productName: "Reference On/Off Light",
        productId: 0x8000,
        nodeLabel: "matter.js light",
        serialNumber: "tamber-reference-light",
        hardwareVersion: 1,
        hardwareVersionString: "1",
    },
});
const light = new Endpoint(OnOffLightDevice, { id: "light" });
await node.add(light);
light.events.onOff.onOff$Changed.on(value => say("LIGHT", value ? "on" : "off"));
node.events.commissioning.fabricsChanged.on(() =>
    say("LIGHT fabrics", node.state.operationalCredentials.commissionedFabrics),
);

let stopping = false;
async function stop(status) {
    if (stopping) return;
    stopping = true;
    await node.close().catch(error => console.error(`closing: ${error}`));
    process.exit(status);
}
process.on("SIGTERM", () => stop(0));
process.on("SIGINT", () => stop(0));

await node.start();
say("LIGHT ready", `manual=${manual}`, `fabrics=${node.state.operationalCredentials.commissionedFabrics}`);

const input = createInterface({ input: process.stdin });
input.on("line", async line => {
    if (line.trim() === "reset") {
        await node.erase();
        say("LIGHT reset", `fabrics=${node.state.operationalCredentials.commissionedFabrics}`);
    } else if (line.trim() !== "") {
        say("LIGHT unknown command", line.trim());
    }
});
input.on("close", () => stop(0));
