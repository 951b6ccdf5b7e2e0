-- The table of the packaged statement pattern (Pattern= in zellog.ini): the
-- recommended SQLite table of docs/configuration.md, kept when it exists. Run by postinst
-- and by run.sh's demo with the sqlite3 shell.
pragma journal_mode=wal;
create table if not exists syslog (
  id       integer primary key autoincrement,
  received text    not null,
  host     text    not null,
  facility integer,
  severity integer,
  message  text    not null);
create index if not exists syslog_received on syslog (received);
