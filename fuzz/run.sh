#!/usr/bin/env bash
# Runs one harness of the fuzz build (build/fuzz) for a number of seconds:
#   fuzz/run.sh <harness> <seconds> [extra libFuzzer flags]
# It grows a working corpus in build/fuzz-work/<harness> from the seeds in
# fuzz/corpus/<harness>, writes crashes to build/fuzz-artifacts/<harness>/
# and its log to build/fuzz-logs/<harness>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
h=$1; secs=$2; shift 2
declare -A DICT=([framer]=mcap [records]=mcap [summary_scan]=mcap [cursor]=mcap [chunk]=chunk
                 [schema_rosmsg]=rosmsg [schema_idl]=idl [schema_jsonschema]=jsonschema [schema_protobuf]=protobuf
                 [decode_cdr]=cdr [decode_ros1]=ros1 [decode_json]=json [decode_msgpack]=msgpack)
work=build/fuzz-work/$h; art=build/fuzz-artifacts/$h; mkdir -p "$work" "$art" build/fuzz-logs
exec build/fuzz/fuzz/fuzz_$h "$work" fuzz/corpus/$h -dict=fuzz/dict/${DICT[$h]}.dict \
  -rss_limit_mb=2048 -timeout=10 -max_total_time="$secs" -print_final_stats=1 \
  -artifact_prefix="$art/" "$@" >"build/fuzz-logs/$h.$(date +%H%M).log" 2>&1
