// The reference client library starts `quorvel-code mcp`, lists its tools
// and calls each with the arguments given, validating every structured
// answer against the tool's output schema as the library does.
// Usage: node mcp_sdk_client.mjs <tools dir> <program> <repo dir> <calls JSON>
// where calls is {"tool": {arguments}, ...}. Prints one JSON line:
// {"server", "tools": [names], "calls": {tool: result}}.
import path from "node:path";
import { pathToFileURL } from "node:url";

const [toolsDir, bin, repo, callsJson] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(toolsDir, "node_modules/@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const transport = new StdioClientTransport({ command: bin, args: ["mcp"], cwd: repo, stderr: "inherit" });
const client = new Client({ name: "quorvel-code-tests", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const calls = {};
for (const [name, args] of Object.entries(JSON.parse(callsJson))) {
  calls[name] = await client.callTool({ name, arguments: args });
}
const out = {
  server: client.getServerVersion(),
  tools: listed.tools.map((t) => t.name),
  calls,
};
await client.close();
console.log(JSON.stringify(out));
