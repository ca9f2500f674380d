// The editor's views as components that load the editor on first use.
import { lazy, Suspense, type ComponentProps, type ReactNode } from "react";

const views = () => import("./MonacoViews");
const LazySource = lazy(() => views().then((m) => ({ default: m.SourceView })));
const LazySideBySide = lazy(() => views().then((m) => ({ default: m.SideBySideDiff })));
const LazyInline = lazy(() => views().then((m) => ({ default: m.InlineDiff })));

type Views = typeof import("./MonacoViews");

function Loading({ height }: { height?: number }): ReactNode {
  return (
    <div className="editor-loading muted" style={height ? { height } : undefined}>
      편집기를 불러오는 중…
    </div>
  );
}

export function SourceView(p: ComponentProps<Views["SourceView"]>) {
  return (
    <Suspense fallback={<Loading />}>
      <LazySource {...p} />
    </Suspense>
  );
}

export function SideBySideDiff(p: ComponentProps<Views["SideBySideDiff"]>) {
  return (
    <Suspense fallback={<Loading height={p.height} />}>
      <LazySideBySide {...p} />
    </Suspense>
  );
}

export function InlineDiff(p: ComponentProps<Views["InlineDiff"]>) {
  return (
    <Suspense fallback={<Loading />}>
      <LazyInline {...p} />
    </Suspense>
  );
}
