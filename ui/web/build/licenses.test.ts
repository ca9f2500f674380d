import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { npmPackages, parseDebianCopyright } from "./licenses.mjs";

const webDir = fileURLToPath(new URL("..", import.meta.url));

describe("licence inventory", () => {
  it("a machine-readable copyright file gives the licence of Files: *, its first holder and the paragraphs it names", () => {
    const text = [
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
      "Upstream-Name: thing",
      "",
      "Files: *",
      "Copyright:",
      "  2006-2022, Someone <a@b.c>",
      "  2010, Another",
      "License: Expat or Apache-2.0",
      "",
      "Files: debian/*",
      "Copyright: 2020 Packager",
      "License: GPL-2+",
      "",
      "License: Expat",
      " Permission is hereby granted…",
      "",
      "License: GPL-2+",
      " This program is free software…",
    ].join("\n");
    const c = parseDebianCopyright(text);
    expect(c.license).toBe("Expat or Apache-2.0");
    expect(c.notice).toBe("2006-2022, Someone <a@b.c>");
    expect(c.text).toContain("Permission is hereby granted");
    expect(c.text).not.toContain("free software");
  });

  it.each([
    {
      body: "Redistribution and use in source and binary forms…\n3. The names of the authors may not be used to endorse",
      want: "BSD-3-Clause",
    },
    { body: "Redistribution and use in source and binary forms… 2. binary form must reproduce", want: "BSD-2-Clause" },
    { body: "released under the GPL-2 as published", want: "GPL-2" },
  ])("a free-form copyright file reads as $want", ({ body, want }) => {
    const c = parseDebianCopyright("This package was debianized by X.\n\nCopyright (C) 1999-2017 A and B\n\n" + body);
    expect(c.license).toBe(want);
    expect(c.notice).toBe("Copyright (C) 1999-2017 A and B");
  });

  it("every package the page depends on is listed with a licence", () => {
    const listed = npmPackages(webDir);
    const deps = Object.keys(JSON.parse(readFileSync(webDir + "package.json", "utf8")).dependencies);
    for (const d of deps) expect(listed.find((r) => r.name === d)?.license, d).toBeTruthy();
    expect(listed.some((r) => r.name === "vite" || r.name === "vitest")).toBe(false);
  });
});
