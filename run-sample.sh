#!/usr/bin/env bash
# Builds Velmorand and serves the bundled sample site on http://127.0.0.1:8080/
# (Ctrl-C stops it).  PORT=9090 ./run-sample.sh serves it on another port:
# from a copy of the site in build-sample/site, whose httpd.cfg carries that
# port, so that no tracked file changes.  HTTP_MODE=standard ./run-sample.sh
# serves it (from such a copy too) with standard HTTP/1.1 instead of the
# classic behaviour.  Arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")"
# Its own build tree without the tests, so it needs only g++, CMake and make.
cmake -S . -B build-sample -DCMAKE_BUILD_TYPE=Release -DVELMORAND_TESTS=OFF
cmake --build build-sample -j"$(nproc)"
if [[ -z ${PORT:-} && -z ${HTTP_MODE:-} ]]; then
  cd site/bin
  exec ../../build-sample/velmorand "$@"
fi
if [[ -n ${HTTP_MODE:-} && $HTTP_MODE != classic && $HTTP_MODE != standard ]]; then
  echo "run-sample.sh: HTTP_MODE is classic or standard, not '$HTTP_MODE'" >&2
  exit 2
fi
PORT=${PORT:-8080}
if [[ ! $PORT =~ ^[0-9]+$ ]] || ((PORT < 1 || PORT > 65535)); then
  echo "run-sample.sh: PORT is a number from 1 to 65535, not '$PORT'" >&2
  exit 2
fi
rm -rf build-sample/site
cp -R site build-sample/site
rm -f build-sample/site/etc/*.log
sed -i "s/^SERVER_PORT .*/SERVER_PORT     = \"$PORT\"/" build-sample/site/etc/httpd.cfg
if [[ -n ${HTTP_MODE:-} ]]; then
  echo "SERVER_HTTP_MODE = \"$HTTP_MODE\"" >>build-sample/site/etc/httpd.cfg
fi
cd build-sample/site/bin
exec ../../velmorand "$@"
