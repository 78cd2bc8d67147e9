#!/bin/sh
# Builds the page into the folder given as the only argument. A fresh clone that has not run
# scripts/deps gets its npm packages installed from the lock file first.
set -eu
out=$1
if [ ! -x node_modules/.bin/vite ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
