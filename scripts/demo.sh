#!/bin/sh
# Installs what is needed, builds, and runs spoolgrab on the sample print job as the port monitor would.
set -eu
cd "$(dirname "$0")/.."
if [ "${SKIP_INSTALL:-0}" != 1 ]; then
    scripts/install-deps.sh
fi
scripts/build.sh
work=$(mktemp -d)
export QT_QPA_PLATFORM=offscreen
echo "spoolgrab: converting samples/job.ps in $work"
set +e
REDMON_USER="Demo User" REDMON_MACHINE="" REDMON_SESSIONID=1 REDMON_DOCNAME="Sample print job" \
    build/app/spoolgrab -tempdir "$work" -format pdf -extern_id_pattern 'DOCID(' -debug < samples/job.ps
rc=$?
set -e
echo "spoolgrab: exit code $rc"
echo "spoolgrab: log file:"
cat "$work"/spoolgrab_*.log | sed -n '/^$/,$p' | grep -E 'Warning|extern id|qsPostScriptFile|convertps' || true
ls -l "$work"
