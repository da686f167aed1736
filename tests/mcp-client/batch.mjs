// A client of the 2025-03-26 revision, which may send JSON-RPC batches: the SDK's Client over its
// stdio transport, asking for that revision and sending the requests it makes together as one
// batch. Each reply of the batch's answer settles its own request, as the SDK matches them by id.
// Prints what went wrong and exits 1 on any mismatch.
//
// usage: node batch.mjs PROGRAM PONDS_DIR
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { JSONRPCMessageSchema } from "@modelcontextprotocol/sdk/types.js";

const [program, ponds] = process.argv.slice(2);
const inner = new StdioClientTransport({ command: program, args: ["mcp", "--ponds", ponds], stderr: "inherit" });

// Lines of the server's output, an array line taken apart into its messages.
const lines = [];
let rest = "";
const batches = [];

class BatchingTransport {
  constructor() {
    this.queue = [];
    this.negotiated = undefined;
  }
  async start() {
    await inner.start();
    // The SDK reads single messages only: the replies of a batch are handed on one by one.
    inner._readBuffer.append = (chunk) => {
      rest += chunk.toString("utf8");
      let end;
      while ((end = rest.indexOf("\n")) >= 0) {
        lines.push(rest.slice(0, end));
        rest = rest.slice(end + 1);
      }
    };
    inner._readBuffer.readMessage = () => {
      const line = lines.shift();
      if (line === undefined) return null;
      const value = JSON.parse(line);
      if (!Array.isArray(value)) return JSONRPCMessageSchema.parse(value);
      batches.push(value.length);
      for (const one of value.slice(1)) lines.unshift(JSON.stringify(one));
      return JSONRPCMessageSchema.parse(value[0]);
    };
    inner.onmessage = (message) => this.onmessage?.(message);
    inner.onerror = (error) => this.onerror?.(error);
    inner.onclose = () => this.onclose?.();
  }
  async send(message) {
    if (message.method === "initialize") {
      return inner.send({ ...message, params: { ...message.params, protocolVersion: "2025-03-26" } });
    }
    this.queue.push(message);
    if (this.queue.length === 1) {
      setImmediate(() => {
        const batch = this.queue;
        this.queue = [];
        inner.send(batch.length === 1 ? batch[0] : batch);
      });
    }
  }
  setProtocolVersion(version) {
    this.negotiated = version;
  }
  async close() {
    await inner.close();
  }
}

const transport = new BatchingTransport();
const client = new Client({ name: "narv-batch", version: "1.0.0" });

try {
  await client.connect(transport);
  assert.equal(transport.negotiated, "2025-03-26");
  // Three requests at once go out as one batch.
  const [tools, ponds, ping] = await Promise.all([
    client.listTools(),
    client.callTool({ name: "list_ponds", arguments: {} }),
    client.ping(),
  ]);
  assert.equal(tools.tools.length, 5);
  assert.equal(ponds.content[0].text, "- Fixture: 1 documents, 2 entities (default)");
  assert.deepEqual(ping, {});
  assert.deepEqual(batches, [3], "the three replies came as one batch");
  await client.close();
  console.log("ok: a batch answered under 2025-03-26");
} catch (error) {
  console.error(error?.stack ?? String(error));
  await client.close().catch(() => {});
  process.exit(1);
}
