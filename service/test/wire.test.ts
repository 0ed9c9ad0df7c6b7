import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { interfacesOf, PAGE_WIRE, SERVICE_WIRE } from "./wireshape.js";

describe("wire twins", () => {
  it("the page declares every record of the service's wire file with the same fields and types", () => {
    const service = interfacesOf(SERVICE_WIRE);
    const page = interfacesOf(PAGE_WIRE);
    assert.deepEqual([...page.keys()].sort(), [...service.keys()].sort());
    for (const [name, fields] of service) assert.deepEqual(Object.fromEntries(page.get(name)!), Object.fromEntries(fields), name);
  });
});
