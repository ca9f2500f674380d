// What every decision banner shares: the answer it sends back, and how many questions wait.
export type Decide = (choice: string, note: string) => void;

export function Counter({ waiting }: { waiting?: number }) {
  return typeof waiting === "number" && waiting > 1 ? <span className="gb-count">1 / {waiting}</span> : null;
}
