import { describe, expect, it } from "vitest";
import { licenseEntries, licenseGroupsNote, matchesLicense, type LicenseInventory } from "./licenses";

const rec = (name: string, license: string) => ({ name, version: "1", license, notice: "", repository: "", text: "" });

describe("licence list", () => {
  const inv: LicenseInventory = {
    generatedAt: "2026-12-15",
    executables: [rec("opencode", "MIT")],
    assets: [],
    npm: [rec("react", "MIT"), rec("pdfjs-dist", "Apache-2.0")],
    debian: [rec("libcurl4", "curl")],
  };
  it("lists executables, data, page and desktop packages in that order with their counts", () => {
    const e = licenseEntries(inv);
    expect(e.map((x) => x.group + ":" + x.name)).toEqual(["바이너리:opencode", "npm:react", "npm:pdfjs-dist", "Debian:libcurl4"]);
    expect(licenseGroupsNote(e)).toBe("바이너리 1개 · 번들 데이터 0개 · npm 2개 · Debian 1개");
  });
  it.each([
    { q: "  apache ", want: ["pdfjs-dist"] },
    { q: "REACT", want: ["react"] },
    { q: "", want: ["opencode", "react", "pdfjs-dist", "libcurl4"] },
    { q: "gpl", want: [] },
  ])("search $q", ({ q, want }) =>
    expect(
      licenseEntries(inv)
        .filter((e) => matchesLicense(e, q))
        .map((e) => e.name),
    ).toEqual(want),
  );
});
