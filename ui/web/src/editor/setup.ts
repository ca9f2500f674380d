// The code editor's background workers, one module file per kind among the page's own assets.
// Installed once at start-up; only the small constructors live in the main bundle, so the editor
// itself and its workers load the first time a view needs them.
import EditorWorker from "monaco-editor/editor/editor.worker?worker";
import JsonWorker from "monaco-editor/language/json/json.worker?worker";
import CssWorker from "monaco-editor/language/css/css.worker?worker";
import HtmlWorker from "monaco-editor/language/html/html.worker?worker";
import TsWorker from "monaco-editor/language/typescript/ts.worker?worker";

type WorkerCtor = new (options?: { name?: string }) => Worker;

export function workerFor(label: string): WorkerCtor {
  switch (label) {
    case "json":
      return JsonWorker;
    case "css":
    case "scss":
    case "less":
      return CssWorker;
    case "html":
    case "handlebars":
    case "razor":
      return HtmlWorker;
    case "typescript":
    case "javascript":
      return TsWorker;
    default:
      return EditorWorker;
  }
}

export function EditorSetup(): void {
  const g = globalThis as { MonacoEnvironment?: unknown };
  if (g.MonacoEnvironment) return;
  g.MonacoEnvironment = {
    getWorker(_id: string, label: string): Worker {
      const W = workerFor(label);
      return new W({ name: label });
    },
  };
}
