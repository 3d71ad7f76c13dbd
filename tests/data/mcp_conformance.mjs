// Runs the published MCP conformance suite's scenarios for the features
// `quorvel-code mcp` offers (the handshake, ping, tools) against it, through
// the HTTP bridge. Usage: node mcp_conformance.mjs <tools dir> <program> <repo dir>
// Prints each scenario's outcome; exits 1 when one failed.
import { spawn } from "node:child_process";
import path from "node:path";
import { startBridge } from "./mcp_http_bridge.mjs";

const [toolsDir, bin, repo] = process.argv.slice(2);
const suite = path.join(toolsDir, "node_modules/@modelcontextprotocol/conformance/dist/index.js");
const scenarios = ["server-initialize", "ping", "tools-list"];
let failed = 0;
for (const scenario of scenarios) {
  const bridge = await startBridge(bin, ["mcp"], repo);
  // Not spawnSync: the bridge answers in this process while the suite runs.
  const suiteRun = spawn(process.execPath, [suite, "server", "--url", bridge.url, "--scenario", scenario]);
  const run = { stdout: "", stderr: "" };
  suiteRun.stdout.on("data", (d) => (run.stdout += d));
  suiteRun.stderr.on("data", (d) => (run.stderr += d));
  run.status = await new Promise((resolve) => suiteRun.on("exit", (c) => resolve(c)));
  const code = await bridge.close();
  const ok = run.status === 0 && code === 0;
  if (!ok) failed++;
  console.log(`${scenario}: ${ok ? "passed" : "FAILED"} (suite exit ${run.status}, server exit ${code})`);
  if (!ok) console.log(run.stdout + run.stderr);
}
process.exit(failed ? 1 : 0);
