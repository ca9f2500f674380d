// Which syntax colouring a file gets in the source view, by its extension.
const BY_EXT: Readonly<Record<string, string>> = {
  ".ts": "typescript",
  ".tsx": "typescript",
  ".js": "javascript",
  ".jsx": "javascript",
  ".go": "go",
  ".py": "python",
  ".rs": "rust",
  ".java": "java",
  ".kt": "kotlin",
  ".swift": "swift",
  ".c": "c",
  ".h": "c",
  ".cpp": "cpp",
  ".cs": "csharp",
  ".json": "json",
  ".yaml": "yaml",
  ".yml": "yaml",
  ".toml": "ini",
  ".sh": "shell",
  ".css": "css",
  ".html": "html",
  ".htm": "html",
  ".sql": "sql",
  ".xml": "xml",
  ".md": "markdown",
  ".markdown": "markdown",
};

export function extensionOf(path: string): string {
  const at = path.lastIndexOf(".");
  return at < 0 ? "" : path.slice(at).toLowerCase();
}

export function languageOf(path: string): string {
  const ext = extensionOf(path);
  return Object.hasOwn(BY_EXT, ext) ? BY_EXT[ext] : "plaintext";
}
