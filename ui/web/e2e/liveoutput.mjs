// Browser case of a real coding agent's running command: its output reaches the activity panel's
// live page while the command is still running. The runner hands in its helpers.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export function liveOutputCases(h) {
  const { openPage, waitFor, eq, newToken, WAIT, startWithProvider, codingAgent, codePlaceholder } = h;
  return [
    {
      name: "real: a running shell command of the real coding agent shows its first line in the live page before its second exists",
      real: true,
      async run() {
        const token = newToken();
        const bin = codingAgent();
        // The command prints, then holds until this test makes the gate file, then prints again.
        // The gate lies in the work folder: the agent's sandbox shows it nothing else of /tmp.
        const dir = mkdtempSync(join(tmpdir(), "dovrik-e2e-gate-"));
        const gate = join(dir, ".e2e-gate");
        const command = `echo live-first; while [ ! -e ${gate} ]; do sleep 0.1; done; echo live-second`;
        const report = 'Done.\n\n```json\n{"summary": "waited", "changed_files": [], "done": true, "assumptions": []}\n```\n';
        const env = await startWithProvider(token, { OPENCODE_BIN: bin, PATH: "/usr/bin:/bin:" + dirname(bin), DOVRIK_REPO: dir });
        let p;
        try {
          await env.provider.setDefault({ reply: { text: "E2E session" } });
          await env.provider.enqueue([
            {
              match: '"name":"bash"',
              unless: '"role":"tool"',
              reply: { tool_calls: [{ id: "call_live", name: "bash", arguments: JSON.stringify({ command, description: "Wait" }) }] },
            },
            { match: '"role":"tool"', reply: { text: report } },
          ]);
          await waitFor(() => env.orch.stderr().includes("producer_live=true"), "the coding agent to start", 90_000);
          p = await openPage({ token });
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          const box = p.page.locator(".composer-input");
          await waitFor(async () => (await box.getAttribute("placeholder")) === codePlaceholder, "the code composer");
          await box.fill("Wait for the gate in the shell");
          await box.press("Control+Enter");
          const toggle = p.page.getByRole("button", { name: /^\[≡\] 기록/ });
          await toggle.waitFor({ timeout: 120_000 });
          await toggle.click();
          const panel = p.page.getByRole("region", { name: "기록", exact: true });
          const card = panel.locator(".hx-run");
          await card.waitFor({ timeout: 120_000 });
          await waitFor(
            async () => (await card.locator(".hx-run-tail").innerText()) === "live-first",
            "the first line on the running card",
            120_000,
          );
          await card.click();
          const out = panel.locator(".hx-out");
          await waitFor(async () => (await out.textContent()) === "live-first\n", "the first line in the live page");
          // Nothing can have printed the second line yet: the gate is still closed.
          writeFileSync(gate, "");
          await waitFor(
            async () => (await out.textContent()) === "live-first\nlive-second\n",
            "the second line after the gate opens",
            60_000,
          );
          await waitFor(async () => /명령 · (끝남|종료 0)/.test(await panel.innerText()), "the command's end", 60_000);
          eq(await out.textContent(), "live-first\nlive-second\n", "the whole output once");
          await p.noViolations();
        } finally {
          if (p) await p.close();
          await env.stop();
          rmSync(dir, { recursive: true, force: true });
        }
      },
    },
  ];
}
