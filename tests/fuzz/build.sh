#!/bin/sh
# Builds the libFuzzer targets of the parsers of outside input with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, apart from the normal build.
#
#   tests/fuzz/build.sh [OUTDIR]            build into OUTDIR (default build-fuzz)
#   tests/fuzz/build.sh [OUTDIR] run [SECS] build, then run every target SECS
#                                           seconds (default 120) on its corpus
#
# clang 14 cannot compile libstdc++ 12's <expected>; compat/expected stands in
# for it here (the normal build never sees it).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-"$root/build-fuzz"}
mode=${2:-build}
secs=${3:-120}
jobs=${FUZZ_JOBS:-2}

CXX=${CXX_FUZZ:-clang++}
flags="-std=c++2b -stdlib=libstdc++ -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined \
  -fno-sanitize-recover=undefined -DFMT_HEADER_ONLY -DBOOST_ASIO_NO_DEPRECATED \
  -DBOOST_BEAST_USE_STD_STRING_VIEW -I$here/compat -I$root/src -Wno-unused-command-line-argument"

# Sources each target needs (the subscription parser's file also holds the
# fetch and the store, which bring the HTTP client and the settings along).
links_src="src/subscribe/links.cpp src/api/sharelink.cpp src/base/json.cpp src/base/error.cpp src/base/ids.cpp \
  src/base/strings.cpp src/base/uri.cpp src/base/net/address.cpp src/node/node.cpp src/base/files.cpp src/base/time.cpp \
  src/base/log.cpp"
sub_src="$links_src src/subscribe/subscription.cpp src/subscribe/documents.cpp src/config/config.cpp src/config/settings.cpp src/config/presets.cpp src/base/http/client.cpp \
  src/base/http/http.cpp src/base/net/resolver.cpp"

# The other targets: rule files, custom rules, request bodies, the settings
# file, the restore archive and the HTTP server.
store_src="$sub_src src/rules/store.cpp src/routing/rules.cpp src/socks/socks.cpp \
  src/server/store.cpp src/shunt/shunt.cpp src/base/net/probe.cpp"
backup_src="$store_src src/api/backup.cpp src/api/envelope.cpp src/base/http/multipart.cpp src/base/gzip.cpp src/base/archive.cpp"
http_src="src/base/http/server.cpp src/base/http/http.cpp src/base/error.cpp src/base/strings.cpp src/base/uri.cpp src/base/net/address.cpp \
  src/base/time.cpp src/base/log.cpp src/base/json.cpp src/base/files.cpp"
tproxy_src="src/config/tproxy.cpp src/base/net/intervals.cpp src/tproxy/ruleset.cpp src/base/json.cpp \
  src/base/error.cpp src/base/strings.cpp"
# The core's statistics replies and the geo databases.
traffic_src="src/core/engine/traffic.cpp src/rules/geodat.cpp src/base/json.cpp src/base/error.cpp src/base/strings.cpp"
# What nft lists of the per-client sets.
nft_src="src/tproxy/clients.cpp src/base/json.cpp src/base/error.cpp src/base/strings.cpp"
targets="parse_link_fuzz decode_b64_fuzz parse_subscription_fuzz rule_line_fuzz custom_rule_fuzz \
  request_body_fuzz settings_file_fuzz restore_archive_fuzz http_head_fuzz tproxy_settings_fuzz traffic_reply_fuzz \
  nft_listing_fuzz"

mkdir -p "$out/obj"

# True when the object of a source is missing or older than anything it was
# built from (the dependency list the compiler wrote beside it).
stale() {
  obj=$1
  [ -f "$obj" ] && [ -f "$obj.d" ] || return 0
  for dep in $(sed -e 's/\\$//' -e 's/^[^:]*://' "$obj.d"); do
    [ "$dep" -nt "$obj" ] && return 0
  done
  return 1
}

# Compiles one source into $out/obj when it is stale.
compile() {
  src=$1
  obj="$out/obj/$(echo "$src" | tr '/' '_').o"
  if stale "$obj"; then
    echo "  CXX $src"
    # shellcheck disable=SC2086
    $CXX $flags -fsanitize=fuzzer-no-link -MMD -MF "$obj.d" -c "$root/$src" -o "$obj"
  fi
}

objects() {
  for s in "$@"; do printf '%s ' "$out/obj/$(echo "$s" | tr '/' '_').o"; done
}

# A few at a time: the machine is shared.
pids=""
# shellcheck disable=SC2086
for src in $(printf '%s\n' $sub_src $backup_src $http_src $tproxy_src $traffic_src $nft_src | sort -u); do
  compile "$src" &
  pids="$pids $!"
  if [ "$(echo $pids | wc -w)" -ge "$jobs" ]; then
    for p in $pids; do wait "$p"; done
    pids=""
  fi
done
for p in $pids; do wait "$p"; done

link() {
  name=$1
  shift
  echo "  LINK $name"
  # shellcheck disable=SC2046,SC2086
  $CXX $flags -fsanitize=fuzzer "$here/$name.cpp" $(objects "$@") -lre2 -larchive -lyaml -lssl -lcrypto -lcrypt -lz \
    -lpthread -o "$out/$name"
}

# shellcheck disable=SC2086
link parse_link_fuzz $links_src
# shellcheck disable=SC2086
link decode_b64_fuzz $links_src
# shellcheck disable=SC2086
link parse_subscription_fuzz $sub_src
# shellcheck disable=SC2086
link rule_line_fuzz $store_src
# shellcheck disable=SC2086
link custom_rule_fuzz $store_src
# shellcheck disable=SC2086
link request_body_fuzz $store_src
# shellcheck disable=SC2086
link settings_file_fuzz $store_src
# shellcheck disable=SC2086
link restore_archive_fuzz $backup_src
# shellcheck disable=SC2086
link http_head_fuzz $http_src
# shellcheck disable=SC2086
link tproxy_settings_fuzz $tproxy_src
link traffic_reply_fuzz $traffic_src
# shellcheck disable=SC2086
link nft_listing_fuzz $nft_src

[ "$mode" = run ] || exit 0

for name in ${FUZZ_TARGETS:-$targets}; do
  corpus="$out/corpus/$name"
  mkdir -p "$corpus" "$here/seeds/$name"
  dict=""
  case "$name" in parse_link_fuzz | decode_b64_fuzz | parse_subscription_fuzz) dict="-dict=$here/links.dict" ;; esac
  echo "== $name for ${secs}s"
  # shellcheck disable=SC2086
  "$out/$name" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    $dict -artifact_prefix="$out/$name-" -print_final_stats=1 \
    "$corpus" "$here/seeds/$name"
done
