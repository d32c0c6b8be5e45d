#!/bin/sh
# Installs what is needed, builds, and runs spoolgrab on the sample print job as the port monitor
# would: the job is converted to PDF and inserted into a client database (a SQLite file made here),
# then the inserted row is shown.
set -eu
cd "$(dirname "$0")/.."
if [ "${SKIP_INSTALL:-0}" != 1 ]; then
    scripts/install-deps.sh
fi
# The configuration scripts/test.sh builds with: the tests after the demo rebuild nothing.
scripts/build.sh -DSPOOLGRAB_WERROR=ON
work=$(mktemp -d)
export QT_QPA_PLATFORM=offscreen

db="$work/client.db"
sqlite3 "$db" "create table kov_drafts_buffer (id varchar(19) primary key, document blob not null,
    mime_type varchar(10) not null, extern_id varchar(100) not null, added_ts timestamp not null);"
cat > "$work/client.ini" <<INI
# Connection to the client database
dbType=sqlite
dbName=$db
INI

echo "spoolgrab: converting samples/job.ps in $work and inserting it into $db"
set +e
REDMON_USER="Demo User" REDMON_MACHINE="" REDMON_SESSIONID=1 REDMON_DOCNAME="Sample print job" \
    build/app/spoolgrab -tempdir "$work" -format pdf -extern_id_pattern 'DOCID(' \
    -import_to_db -client_ini "$work/client.ini" -debug < samples/job.ps
rc=$?
set -e
echo "spoolgrab: exit code $rc"
echo "spoolgrab: log file:"
cat "$work"/spoolgrab_*.log | sed -n '/^$/,$p' \
    | grep -E 'Warning|extern id|qsPostScriptFile|convertps|Database::open|saveToDatabase' || true
ls -l "$work"
echo "spoolgrab: rows in kov_drafts_buffer (document size as stored: 4-byte length + zlib stream):"
sqlite3 -header -column "$db" \
    "select id, mime_type, extern_id, length(document) as document_size, added_ts from kov_drafts_buffer;"
echo "spoolgrab: the job's files, its log, client.ini and client.db are in $work"
exit "$rc"
