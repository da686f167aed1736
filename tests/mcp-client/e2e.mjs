// Starts `file-narv mcp --ponds DIR` through the MCP SDK's stdio client, lists the tools and calls
// each of the five on the fixture pond. Prints what went wrong and exits 1 on any mismatch.
//
// usage: node e2e.mjs PROGRAM PONDS_DIR
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { WAIT_LIMIT_MS } from "../../ui/tests/wait-limit.mjs";

const [program, ponds] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: program, args: ["mcp", "--ponds", ponds], stderr: "inherit" });
const client = new Client({ name: "narv-e2e", version: "1.0.0" });
// Every request waits the one wait limit for its answer (the SDK's own default is a minute).
const waiting = { timeout: WAIT_LIMIT_MS };

async function text(name, args) {
  const result = await client.callTool({ name, arguments: args }, undefined, waiting);
  assert.equal(result.content.length, 1, `${name}: one content item`);
  assert.equal(result.content[0].type, "text");
  return { text: result.content[0].text, isError: result.isError };
}

try {
  await client.connect(transport, waiting);
  assert.equal(client.getServerVersion().name, "file-narvalet");

  const { tools } = await client.listTools(undefined, waiting);
  assert.deepEqual(tools.map((t) => t.name), ["list_ponds", "search_pond", "find_entities", "entity_details", "timeline"]);
  assert.ok(tools.every((t) => t.annotations?.readOnlyHint === true));

  assert.deepEqual(await text("list_ponds", {}), { text: "- Fixture: 1 documents, 2 entities (default)", isError: false });
  assert.deepEqual(await text("search_pond", { pond: "fixture", query: "lighthouse", limit: 3 }), {
    text: "[1] Harbour notes, page 1 (/docs/harbour.txt)\nAda Keeper visited the lighthouse on 14 July 2023.",
    isError: false,
  });
  assert.deepEqual(await text("find_entities", { pond: "Fixture", kind: "Person" }), {
    text: "- Ada Keeper (Person, 1 mention)",
    isError: false,
  });
  const details = await text("entity_details", { pond: "Fixture", name: "ada keeper" });
  assert.equal(details.isError, false);
  assert.ok(details.text.startsWith("Ada Keeper (Person), mentioned in 1 passage.\n"), details.text);
  assert.ok(details.text.includes("\nMentions:\n- Harbour notes, page 1: Ada Keeper visited"), details.text);
  assert.deepEqual(await text("timeline", { pond: "Fixture", from: "2023-01-01", to: "2023-12-31" }), {
    text: "- 2023-07-14 (14 July 2023): Harbour notes, with Ada Keeper",
    isError: false,
  });
  assert.deepEqual(await text("entity_details", { pond: "Fixture", name: "Nobody" }), {
    text: 'Fixture doesn\'t mention "Nobody".',
    isError: true,
  });
  await client.ping(waiting);
  await client.close();
  console.log("ok: five tools answered through the MCP client");
} catch (error) {
  console.error(error?.stack ?? String(error));
  await client.close().catch(() => {});
  process.exit(1);
}
