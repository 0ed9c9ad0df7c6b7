import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import ts from "typescript";

export const SERVICE_WIRE = fileURLToPath(new URL("../../src/wire.ts", import.meta.url));
export const PAGE_WIRE = fileURLToPath(new URL("../../../ui/services/wire.ts", import.meta.url));

// Every interface of a wire file as field name ("?" marks optional ones) to its type's text,
// with the fields of the interfaces it extends.
export function interfacesOf(file: string): Map<string, Map<string, string>> {
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.ES2022, true);
  const found = new Map<string, { fields: Map<string, string>; bases: string[] }>();
  for (const node of source.statements) {
    if (!ts.isInterfaceDeclaration(node)) continue;
    const fields = new Map<string, string>();
    for (const m of node.members) {
      if (!ts.isPropertySignature(m) || !m.type) continue;
      fields.set(m.name.getText(source) + (m.questionToken ? "?" : ""), m.type.getText(source).replace(/\s+/g, " "));
    }
    const bases = (node.heritageClauses ?? []).flatMap((h) => h.types.map((t) => t.expression.getText(source)));
    found.set(node.name.text, { fields, bases });
  }
  const all = (name: string): Map<string, string> => {
    const own = found.get(name);
    if (!own) throw new Error(`${file}: no interface ${name}`);
    return new Map([...own.bases.flatMap((b) => [...all(b)]), ...own.fields]);
  };
  return new Map([...found.keys()].map((name) => [name, all(name)]));
}

let service: Map<string, Map<string, string>> | undefined;

// The answer carries every field the service's wire type requires and none it does not name.
export function assertWire(name: string, value: unknown): void {
  service ??= interfacesOf(SERVICE_WIRE);
  const fields = service.get(name);
  if (!fields) throw new Error(`no wire type ${name}`);
  assert.ok(typeof value === "object" && value !== null, `${name}: not an object`);
  const keys = Object.keys(value);
  const named = [...fields.keys()].map((k) => k.replace(/\?$/, ""));
  const required = [...fields.keys()].filter((k) => !k.endsWith("?"));
  assert.deepEqual(keys.filter((k) => !named.includes(k)), [], `${name}: fields the type does not name`);
  assert.deepEqual(required.filter((k) => !keys.includes(k)), [], `${name}: missing fields`);
}
