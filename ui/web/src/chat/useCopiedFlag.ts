import { useEffect, useState } from "react";

// A "copied" mark that clears itself ms after it was set.
export function useCopiedFlag(ms: number): [boolean, (on: boolean) => void] {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = window.setTimeout(() => setCopied(false), ms);
    return () => window.clearTimeout(t);
  }, [copied, ms]);
  return [copied, setCopied];
}
