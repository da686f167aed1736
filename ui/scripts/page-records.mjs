// Writes the pages' types of what the core sends them (its records, each command's reply, each
// event's payload, each answer stream's messages) from their one declaration in the command
// layer, app/contract/page_records.json. The build runs it before the pages are built and
// `npm run check` before their types are checked; the file it writes is never edited by hand.
//
//   node scripts/page-records.mjs [DECLARATION] [OUT]
//
// The file is rewritten only when its text changes, so that the checks and the editor see it
// change only with the declaration.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const declarationPath = resolve(process.argv[2] ?? resolve(ui, '../app/contract/page_records.json'));
const outPath = resolve(process.argv[3] ?? resolve(ui, 'src/lib/generated/page-records.ts'));

// The keywords the declaration is written in; the application's tests check the same subset.
const keywords = new Set([
  'type', 'enum', 'const', 'properties', 'required', 'additionalProperties', 'items', 'anyOf',
  '$ref', 'format', 'description', '$comment'
]);
// Each group of the declaration and the type that maps its names to their schemas' types.
const groups = {
  replies: ['CommandReplies', 'The reply of each command.'],
  events: ['CoreEvents', "The payload of each event the core sends."],
  streams: ['CommandStreams', "The messages of each command's answer channel."]
};

function fail(where, why) {
  throw new Error(`${relative(process.cwd(), declarationPath)}: ${where}: ${why}`);
}

const identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
const key = (name) => (identifier.test(name) ? name : JSON.stringify(name));

function doc(schema, indent) {
  if (!schema.description) return '';
  const lines = schema.description.split('\n');
  if (lines.length === 1) return `${indent}/** ${lines[0]} */\n`;
  return `${indent}/**\n${lines.map((l) => `${indent} * ${l}`).join('\n')}\n${indent} */\n`;
}

function union(parts) {
  return [...new Set(parts)].join(' | ');
}

// An array's element type, bracketed where `T[]` would bind wrongly.
function arrayOf(items, where, indent) {
  const element = type(items, `${where}[]`, indent);
  return /^[A-Za-z0-9_$.]+$/.test(element) ? `${element}[]` : `Array<${element}>`;
}

function objectType(schema, where, indent) {
  const properties = schema.properties ?? {};
  const more = schema.additionalProperties;
  const names = Object.keys(properties);
  if (more !== undefined && more !== false) {
    if (names.length) fail(where, 'an object either lists its properties or admits any key, not both');
    return `Record<string, ${type(more, `${where}.*`, indent)}>`;
  }
  if (!names.length) return 'Record<string, never>';
  const required = new Set(schema.required ?? []);
  const inner = `${indent}  `;
  const lines = names.map((name) => {
    const p = properties[name];
    const optional = required.has(name) ? '' : '?';
    return `${doc(p, inner)}${inner}${key(name)}${optional}: ${type(p, `${where}.${name}`, inner)};`;
  });
  return `{\n${lines.join('\n')}\n${indent}}`;
}

function type(schema, where, indent = '') {
  if (typeof schema !== 'object' || schema === null || Array.isArray(schema)) fail(where, 'a schema is a JSON object');
  for (const k of Object.keys(schema)) if (!keywords.has(k)) fail(where, `\`${k}\` is not a keyword the declaration is written in`);
  if (schema.$ref !== undefined) {
    const match = /^#\/records\/([A-Za-z0-9_]+)$/.exec(schema.$ref);
    if (!match || !(match[1] in records)) fail(where, `\`$ref\` ${JSON.stringify(schema.$ref)} is to no record`);
    return match[1];
  }
  if (schema.anyOf !== undefined) return union(schema.anyOf.map((s, i) => type(s, `${where}|${i}`, indent)));
  if (schema.const !== undefined) return JSON.stringify(schema.const);
  if (schema.enum !== undefined) return union(schema.enum.map((v) => JSON.stringify(v)));
  if (schema.type === undefined) return 'unknown';
  const types = Array.isArray(schema.type) ? schema.type : [schema.type];
  return union(
    types.map((t) => {
      switch (t) {
        case 'string':
          return 'string';
        case 'integer':
        case 'number':
          return 'number';
        case 'boolean':
          return 'boolean';
        case 'null':
          return 'null';
        case 'array':
          return schema.items === undefined ? 'unknown[]' : arrayOf(schema.items, where, indent);
        case 'object':
          return objectType(schema, where, indent);
        default:
          return fail(where, `\`type\` ${JSON.stringify(t)} is not a JSON type`);
      }
    })
  );
}

const declaration = JSON.parse(readFileSync(declarationPath, 'utf8'));
const records = declaration.records ?? fail('records', 'the declaration has no records');
const named = (group) => Object.entries(group).filter(([name]) => name !== '$comment');

let out = `// Made by scripts/page-records.mjs from app/contract/page_records.json; never edit it by hand:
// change the declaration, and the build (or \`npm run check\`) writes this file again.

`;
for (const [name, schema] of named(records)) {
  out += `${doc(schema, '')}export type ${name} = ${type(schema, `records/${name}`)};\n\n`;
}
for (const [group, [typeName, description]] of Object.entries(groups)) {
  const entries = named(declaration[group] ?? fail(group, 'the declaration lacks this group'));
  out += `/** ${description} */\nexport interface ${typeName} {\n`;
  for (const [name, schema] of entries) out += `${doc(schema, '  ')}  ${key(name)}: ${type(schema, `${group}/${name}`, '  ')};\n`;
  out += '}\n\n';
}
out = `${out.trimEnd()}\n`;

let before = null;
try {
  before = readFileSync(outPath, 'utf8');
} catch {
  // not written yet
}
if (before !== out) {
  mkdirSync(dirname(outPath), { recursive: true });
  writeFileSync(outPath, out);
}
