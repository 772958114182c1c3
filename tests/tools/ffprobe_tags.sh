#!/usr/bin/env bash
# ffprobe's view of a file's container and tags, as JSON: a second
# independent reader beside tests/tools/mutagen_dump.py.
# Usage: tests/tools/ffprobe_tags.sh FILE
set -euo pipefail
if (($# != 1)); then
  echo "usage: ffprobe_tags.sh FILE" >&2
  exit 2
fi
exec ffprobe -v error -show_format -show_streams -print_format json "$1"
