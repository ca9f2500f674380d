// @vitest-environment happy-dom
// The start screen leaves in two moments: it tells when it begins to leave (the main screen is
// then drawn beneath it, and the start screen is out of reach) and, after its fade, when it is gone.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialSteps } from "../boot/startup";
import { BootScreen, LEAVE_MS } from "./BootScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the start screen leaving", () => {
  it.each([
    { failed: false, leaves: true },
    { failed: true, leaves: false },
  ])("done, failed=$failed: begins to leave at once and is gone after its fade", async ({ failed, leaves }) => {
    const said: string[] = [];
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    const steps = initialSteps().map((s) => ({ ...s, state: "ok" as const }));
    await act(async () =>
      root.render(
        <BootScreen
          steps={steps}
          failed={failed}
          done
          onDone={() => said.push("gone")}
          onLeaving={() => said.push("leaving")}
          onRetry={() => undefined}
        />,
      ),
    );
    expect(said).toEqual(leaves ? ["leaving"] : []);
    // Leaving, it is out of reach: the main screen beneath is what the user and a reader meet.
    const screen = host.querySelector(".boot-screen")!;
    expect([screen.hasAttribute("inert"), screen.getAttribute("aria-hidden")]).toEqual(leaves ? [true, "true"] : [false, null]);
    await act(async () => vi.advanceTimersByTime(LEAVE_MS));
    expect(said).toEqual(leaves ? ["leaving", "gone"] : []);
    act(() => root.unmount());
    host.remove();
  });
});
