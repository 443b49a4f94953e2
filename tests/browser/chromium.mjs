// How the browser tests start Debian's chromium.
//
// Flags that keep the browser from reaching out on its own. The resolver rule
// answers every name but the local ones with "not found", so no DNS query
// ever leaves the browser.
export const FLAGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--no-default-browser-check", "--disable-default-apps", "--metrics-recording-only",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE 127.0.0.2",
];
