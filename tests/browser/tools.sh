# Tools of the browser tests: Debian's chromium, node and npm, and the npm
# packages of a folder installed from its committed lock file. Sourced.

CHROMIUM=${CHROMIUM:-/usr/bin/chromium}

need_debian() { # command package...
  command -v "$1" >/dev/null && return 0
  shift
  echo "installing $*"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null ||
    { echo "could not install $*" >&2; exit 1; }
}

browser_tools() {
  need_debian "$CHROMIUM" chromium
  need_debian node nodejs
  need_debian npm npm
}

# Installs a folder's packages with `npm ci` unless its node_modules already
# holds what the lock file names (but other systems' optional packages); never a browser download (playwright-core
# has none, and the variable makes sure). One install at a time per folder.
npm_ci() { # folder
  (
    flock 9
    cd "$1" || exit 1
    if ! node -e '
      const lock = require("./package-lock.json");
      for (const [where, p] of Object.entries(lock.packages)) {
        if (!where) continue;
        // Optional packages for other systems (the binaries of esbuild) are never there.
        if (p.optional && (p.os || p.cpu)) continue;
        const have = require("./" + where + "/package.json").version;
        if (have !== p.version) process.exit(1);
      }' 2>/dev/null; then
      echo "installing the npm packages of $1"
      PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null ||
        { echo "npm ci in $1 failed" >&2; exit 1; }
    fi
  ) 9>"/tmp/dorvel-npm-$(echo "$1" | md5sum | cut -c1-12).lock" || exit 1
}
