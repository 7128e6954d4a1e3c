# shellcheck shell=bash
# Reads the lanes of the test matrix (cmake/lanes.txt). Source it; it
# defines functions only.

lanes_table=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/lanes.txt

# lane_field LANE FIELD: the words of that field of the lane's row, one a
# line (nothing when the row has no such field); LANE * for every row's.
lane_field() {
  awk -v lane="$1" -v field="$2" '/^[a-z]/ && (lane == "*" || $1 == lane) &&
    $2 == field { for (i = 3; i <= NF; i++) print $i }' "$lanes_table"
}

# lanes_with [FIELD [VALUE]]: the lanes whose row has the field (starting
# with VALUE), in the table's order; without FIELD, every lane.
lanes_with() {
  awk -v field="${1-}" -v value="${2-}" '/^[a-z]/ && (field == "" || $2 == field) &&
    (value == "" || $3 == value) { print $1 }' "$lanes_table" | uniq
}
