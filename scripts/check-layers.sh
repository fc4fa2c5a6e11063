#!/usr/bin/env bash
# The layer check: every use of one folder of src/ by another must be one the house allows.
#
#   scripts/check-layers.sh [BUILD_DIR]        (default: build)
#   scripts/check-layers.sh --report [BUILD_DIR]   also print every edge and the largest files
#
# Reads, like check-seam.sh, the objects of the CMake target iot_objs in BUILD_DIR: the global
# symbols each object defines (nm --defined-only) and those it uses (nm -u). A folder is the
# first path part under src/ (src/sdk/qmi/dms/src/x.c belongs to sdk). Folder A uses folder B
# when an object of A uses a symbol that only objects of B define (symbols defined in more than
# one folder, such as inline functions and template instances, name no owner). The allowed uses
# are those of scripts/layers.txt: a folder may use any folder of a lower floor, a folder of the
# subsystems' floor may use another of that floor, and two folders may use each other only when
# the file names the pair with its reason. NM=... picks another nm.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
report=0
if [ "${1:-}" = "--report" ]; then
  report=1
  shift
fi
build=${1:-build}
nm_tool=${NM:-nm}
objdir="$build/src/CMakeFiles/iot_objs.dir"
layers="$repo/scripts/layers.txt"

if [ ! -d "$objdir" ]; then
  echo "check-layers: no objects in $objdir (build the library first)" >&2
  exit 2
fi

# Only the objects of sources that are in the tree: a build directory keeps the objects of files
# that were moved or removed since, which would blur who defines what.
objects=()
while IFS= read -r -d '' obj; do
  rel=${obj#"$objdir/"}
  [ -f "$repo/src/${rel%.o}" ] && objects+=("$obj")
done < <(find "$objdir" -name '*.o' -print0 | sort -z)
if [ "${#objects[@]}" = 0 ]; then
  echo "check-layers: no objects found under $objdir" >&2
  exit 2
fi

# One line per symbol use and definition: "D folder symbol" / "U folder symbol object".
table=$(
  for obj in "${objects[@]}"; do
    rel=${obj#"$objdir/"}
    folder=${rel%%/*}
    "$nm_tool" --defined-only -g "$obj" | awk -v f="$folder" 'NF >= 3 { print "D", f, $3 }'
    "$nm_tool" -u "$obj" | awk -v f="$folder" -v o="src/${rel%.o}" '{ print "U", f, $NF, o }'
  done
)

awk -v layers="$layers" -v report="$report" '
  BEGIN {
    nfloor = 0
    while ((getline line < layers) > 0) {
      sub(/#.*/, "", line)
      if (line ~ /^floor /) {
        # floor NAME [peers]: FOLDER...
        split(line, h, ":")
        nfloor++
        peers = (h[1] ~ / peers[ \t]*$/)
        n = split(h[2], w, /[ \t]+/)
        for (i = 1; i <= n; i++) if (w[i] != "") { floor_of[w[i]] = nfloor; peers_ok[w[i]] = peers }
      } else if (line ~ /^most-mutual /) {
        # most-mutual N: how many pairs may use each other both ways at most
        split(line, h, /[ \t]+/)
        most_mutual = h[2] + 0
      } else if (line ~ /^mutual /) {
        # mutual A B: REASON
        split(line, h, ":")
        n = split(h[1], w, /[ \t]+/)
        pair_ok[w[2] " " w[3]] = 1
        pair_ok[w[3] " " w[2]] = 1
      }
    }
  }
  $1 == "D" {
    if (!(($3) in owner)) owner[$3] = $2
    else if (owner[$3] != $2) owner[$3] = "*"
    next
  }
  $1 == "U" { use[++nu] = $2 SUBSEP $3 SUBSEP $4 }
  END {
    bad = 0
    for (i = 1; i <= nu; i++) {
      split(use[i], u, SUBSEP)
      from = u[1]; sym = u[2]
      if (!(sym in owner) || owner[sym] == "*" || owner[sym] == from) continue
      to = owner[sym]
      e = from " " to
      if (!(e in edge)) { edge[e] = 1; nedge++; example[e] = u[3] ": " sym }
    }
    mutual = 0
    for (e in edge) {
      split(e, p, " ")
      if ((p[2] " " p[1]) in edge && p[1] < p[2]) {
        mutual++
        mlist = mlist sprintf("  mutual %s <-> %s%s\n", p[1], p[2], (e in pair_ok) ? "" : "  (not allowed)")
      }
    }
    for (e in edge) {
      split(e, p, " ")
      a = p[1]; b = p[2]
      if (report) printf "  edge %s -> %s (%s)\n", a, b, example[e]
      if (!(a in floor_of)) { printf "check-layers: folder %s has no floor in scripts/layers.txt\n", a; bad = 1; continue }
      if (!(b in floor_of)) { printf "check-layers: folder %s has no floor in scripts/layers.txt\n", b; bad = 1; continue }
      ok = floor_of[a] > floor_of[b] || (floor_of[a] == floor_of[b] && peers_ok[a])
      if ((b " " a) in edge && !(e in pair_ok)) ok = 0
      if (e in pair_ok) ok = 1
      if (!ok) {
        printf "check-layers: %s uses %s (%s), not allowed\n", a, b, example[e]
        bad = 1
      }
    }
    if (most_mutual != "" && mutual > most_mutual) {
      printf "check-layers: %d pairs of folders use each other both ways, at most %d may\n", mutual, most_mutual
      bad = 1
    }
    if (report || bad) printf "%s", mlist
    if (report) printf "check-layers: %d folder edges, %d mutual pairs\n", nedge, mutual
    if (bad) { print "check-layers: FAILED"; exit 1 }
    printf "check-layers: %d folder edges, %d mutual pairs, all allowed\n", nedge, mutual
  }
' <<<"$table"

if [ "$report" = 1 ]; then
  echo "largest files:"
  (cd "$repo" && find src -path src/sdk -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 wc -l | grep -v ' total$' | sort -rn | head -8)
fi
