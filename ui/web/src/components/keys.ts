// Keys as a field acts on them.
import type { KeyboardEvent } from "react";

// An Enter that is the user's own, not the one that ends a Korean (or any) input method's
// composition: WebKit reports that one with isComposing unset but with key code 229.
export function enterPressed(e: KeyboardEvent): boolean {
  return e.key === "Enter" && !e.nativeEvent.isComposing && e.keyCode !== 229;
}
