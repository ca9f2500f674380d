// The one content-security policy of every page document. The desktop shell serves the page with
// it and the browser tests serve `dist` with it, so both see the same limits. The shell names the
// orchestrator's address it was given (DOVRIK_ADDR) in place of the default 127.0.0.1:43117 here.
export const CSP =
  "default-src 'self'; " +
  "connect-src 'self' http://127.0.0.1:43117 ws://127.0.0.1:43117; " +
  "script-src 'self'; " +
  "style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob:; " +
  "font-src 'self' data:; " +
  "worker-src 'self' blob:; " +
  "frame-src 'self' http://localhost:* http://127.0.0.1:*";
