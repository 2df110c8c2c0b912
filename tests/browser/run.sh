#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The --html pages in a real browser (Debian's chromium, headless, driven
# over its DevTools protocol by puppeteer-core from npm):
#   run.sh OTA_BACKUP_EXPLAIN FLEET_LINES OUT_DIR [--update-docs DOCS_DIR]
# makes each kind of page (summary, cohorts, merge, compare, baseline) from
# a generated fleet, and a trend (whole and by cohort) over three days made
# of the documents' example reports, checks them in pages_test.mjs, and
# leaves a 1280x800 screenshot of each in OUT_DIR/screenshots/.
# --update-docs also copies the comparison's and the trend's screenshots to
# DOCS_DIR for the README.
# Without node or chromium it fails: a browser test that skips tests nothing.
set -euo pipefail
explain=$1 fleet_lines=$2 out=$(mkdir -p "$3" && cd "$3" && pwd)
docs=
if [ "${4:-}" = --update-docs ]; then docs=${5:?--update-docs takes a directory}; fi
here=$(cd "$(dirname "$0")" && pwd)
command -v node > /dev/null || { echo "node not found (Debian's nodejs)"; exit 1; }
command -v npm > /dev/null || { echo "npm not found (Debian's npm)"; exit 1; }
chromium=$(command -v chromium || true)
[ -n "$chromium" ] || { echo "chromium not found (Debian's chromium)"; exit 1; }

# The npm packages, as the lock file pins them, beside the build; npm ci
# again only when the lock file changed.
mkdir -p "$out/browser"
if ! cmp -s "$here/package-lock.json" "$out/browser/package-lock.json" ||
   [ ! -d "$out/browser/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$out/browser/"
  (cd "$out/browser" && npm ci --no-audit --no-fund --ignore-scripts > npm.log 2>&1) ||
    { cat "$out/browser/npm.log"; exit 1; }
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$fleet_lines" 6000000 7 2000 > "$dir/fleet.tsv"
# A build whose name is markup, and one with a right-to-left override: the
# page must show both as text, fetch nothing and run nothing.
head -n 1 "$dir/fleet.tsv" | awk -F'\t' -v OFS='\t' '{$2="<img src=x onerror=alert(1)>"; print}' \
  >> "$dir/fleet.tsv"
head -n 2 "$dir/fleet.tsv" | tail -n 1 |
  awk -F'\t' -v OFS='\t' '{$2="AP\xe2\x80\xaeevil\"&"; print}' >> "$dir/fleet.tsv"
echo 'dev-x	AP1A	production	{"schema":' >> "$dir/fleet.tsv"
awk -F'\t' '$3 == "production"' "$dir/fleet.tsv" > "$dir/production.tsv"
awk -F'\t' '$3 == "canary"' "$dir/fleet.tsv" > "$dir/canary.tsv"
split -n l/2 "$dir/fleet.tsv" "$dir/shard."
shape=(--summary --tagged --fields device,build,ring)
for part in production.tsv canary.tsv shard.aa shard.ab; do
  "$explain" "${shape[@]}" --json "$dir/$part" > "$dir/${part%.tsv}.sum" 2> /dev/null || true
done

# Each kind: the page, the same run's --json, and its text's first line.
page() {
  local kind=$1; shift
  "$explain" "$@" --html "$dir/$kind.html" --json > "$dir/$kind.json" 2> "$dir/$kind.err" || true
  "$explain" "$@" 2> /dev/null | head -n 1 > "$dir/$kind.txt" || true
  [ -s "$dir/$kind.html" ] || { echo "$kind: no page written"; exit 1; }
}
page summary "${shape[@]}" "$dir/fleet.tsv"
page cohorts "${shape[@]}" --by build --fail-on problem:30 "$dir/fleet.tsv"
page merge --merge "$dir/shard.aa.sum" "$dir/shard.ab.sum"
page compare --compare "$dir/production.sum" "$dir/canary.sum"
page baseline "${shape[@]}" --by ring --baseline production "$dir/fleet.tsv"

# Three days of a rollout from the documents' example reports: canary's
# devices leave the reclaim lock and the active transaction behind more
# often each day (5, 20, then 40 %), production's stay at 3 %; a payload
# is missing on 2 % of either. A label is markup, to be shown as text.
examples="$here/../../docs/examples"
healthy=$(cat "$examples/healthy.json") lock=$(cat "$examples/lock-left.json")
absent=$(cat "$examples/payload-absent.json")
canary_percent=(5 20 40)
for day in 0 1 2; do
  for ((i = 0; i < 600; i++)); do
    ring=production percent=3
    if ((i % 5 == 0)); then ring=canary percent=${canary_percent[day]}; fi
    if (((i * 37 + day * 11) % 100 < percent)); then report=$lock
    elif ((i % 50 == 7)); then report=$absent
    else report=$healthy; fi
    printf 'd-%d\tAP2A\t%s\t%s\n' "$i" "$ring" "$report"
  done > "$dir/day$day.tsv"
  "$explain" "${shape[@]}" --by ring --json "$dir/day$day.tsv" > "$dir/day$day.sum"
done
days=("$dir/day0.sum" "$dir/day1.sum" "$dir/day2.sum")
page trend --trend --label Mon --label Tue --label Wed --fail-on warning "${days[@]}"
page trend-cohorts --trend --by ring --label Mon --label '<img src=x onerror=alert(1)>' \
  --label 'Wed "&' "${days[@]}"

mkdir -p "$out/screenshots"
NODE_PATH="$out/browser/node_modules" CHROMIUM="$chromium" \
  node "$here/pages_test.mjs" "$out/browser/node_modules" "$dir" "$out/screenshots"
if [ -n "$docs" ]; then
  cp "$out/screenshots/compare.png" "$docs/compare-page.png"
  cp "$out/screenshots/trend.png" "$docs/trend-page.png"
  echo "wrote $docs/compare-page.png and $docs/trend-page.png"
fi
