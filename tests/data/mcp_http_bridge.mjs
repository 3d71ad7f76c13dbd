// Carries MCP messages between HTTP (the transport the published conformance
// suite speaks) and `quorvel-code mcp` on its standard input and output,
// unchanged: each POSTed message goes to the server as one line; a request's
// reply line comes back as the response body, a notification gets 202.
// Stateless (no session id), JSON responses (no event streams).
import { spawn } from "node:child_process";
import http from "node:http";
import readline from "node:readline";

export async function startBridge(bin, args, cwd, env = process.env) {
  const child = spawn(bin, args, { cwd, env, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  const lines = readline.createInterface({ input: child.stdout });
  lines.on("line", (line) => {
    const reply = JSON.parse(line);
    const key = JSON.stringify(reply.id ?? null);
    const pending = waiting.get(key);
    if (pending) {
      waiting.delete(key);
      pending(line);
    }
  });
  const server = http.createServer((req, res) => {
    if (req.method !== "POST") {
      res.writeHead(405, { Allow: "POST" }).end();
      return;
    }
    let body = "";
    req.on("data", (piece) => (body += piece));
    req.on("end", () => {
      let message;
      try {
        message = JSON.parse(body);
      } catch {
        res.writeHead(400).end();
        return;
      }
      if (message.id === undefined || message.method === undefined) {
        child.stdin.write(JSON.stringify(message) + "\n");
        res.writeHead(202).end();
        return;
      }
      waiting.set(JSON.stringify(message.id), (line) => {
        res.writeHead(200, { "Content-Type": "application/json" }).end(line);
      });
      child.stdin.write(JSON.stringify(message) + "\n");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/mcp`,
    close: async () => {
      child.stdin.end();
      const code = await new Promise((resolve) => child.on("exit", (c) => resolve(c)));
      await new Promise((resolve) => server.close(resolve));
      return code;
    },
  };
}
