# Shared by scripts/test and scripts/run: start and stop a private PostgreSQL 15
# cluster on a Unix socket. PostgreSQL refuses to run as root, so as root the
# cluster runs as the unprivileged system user "ambrisa-pg".
PG_BIN=/usr/lib/postgresql/15/bin
PG_USER=ambrisa-pg

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$PG_USER" -- "$@"
  else
    "$@"
  fi
}

pg_ensure_owner() {
  [ "$(id -u)" -eq 0 ] || return 0
  id "$PG_USER" >/dev/null 2>&1 && return 0
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$PG_USER"
}

# pg_give_to_owner DIR: make DIR (and what is below it) the cluster owner's.
pg_give_to_owner() {
  [ "$(id -u)" -eq 0 ] && chown -R "$PG_USER" "$1"
  chmod 700 "$1"
}

# A TCP port on the loopback that nothing listens on right now.
pg_free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# pg_throwaway_start: a throwaway cluster in a temporary folder for tests and
# benchmarks, stopped and removed on every exit path of the calling script
# (its EXIT trap, and a watchdog for a SIGKILL). Exports
# AMBRISA_TEST_DATABASE_URL (superuser over the socket) and
# AMBRISA_TEST_DATABASE_TCP_PORT (loopback listener, password logins).
pg_throwaway_start() {
  pg_ensure_owner || { echo "$PG_CALLER: cannot create the system user $PG_USER" >&2; exit 1; }
  tmp=$(mktemp -d /tmp/ambrisa-test-pg.XXXXXX)
  chmod 755 "$tmp"
  mkdir -p "$tmp/data" "$tmp/socket"
  pg_give_to_owner "$tmp/data"
  [ "$(id -u)" -eq 0 ] && chown "$PG_USER" "$tmp/socket"
  chmod 777 "$tmp/socket"
  port=$(pg_free_port)

  stop_cluster() {
    if [ -f "$tmp/data/postmaster.pid" ]; then
      pg_as_owner "$PG_BIN/pg_ctl" -D "$tmp/data" -m immediate -w stop >/dev/null 2>&1
    fi
    rm -rf "$tmp"
  }
  trap 'stop_cluster' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  # A watchdog in its own session: if this script dies without running its trap
  # (SIGKILL), the cluster still goes away.
  harness_pid=$$
  setsid bash -c "
    while kill -0 $harness_pid 2>/dev/null; do sleep 1; done
    if [ -d '$tmp' ]; then
      $( [ "$(id -u)" -eq 0 ] && echo "runuser -u $PG_USER --" ) $PG_BIN/pg_ctl -D '$tmp/data' -m immediate stop >/dev/null 2>&1
      rm -rf '$tmp'
    fi" </dev/null >/dev/null 2>&1 &

  echo "$PG_CALLER: starting a throwaway PostgreSQL cluster in $tmp"
  pg_as_owner "$PG_BIN/initdb" -D "$tmp/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$tmp/initdb.log" 2>&1 || { cat "$tmp/initdb.log" >&2; echo "$PG_CALLER: initdb failed" >&2; exit 1; }
  # Password checks are testable over the loopback listener; the socket trusts the superuser only.
  printf '%s\n' "local all postgres trust" "local all all scram-sha-256" \
    "host all all 127.0.0.1/32 scram-sha-256" > "$tmp/data/pg_hba.conf"
  [ "$(id -u)" -eq 0 ] && chown "$PG_USER" "$tmp/data/pg_hba.conf"
  # Another process may take the chosen port between the check and the bind:
  # try a few ports before giving up.
  local started=0
  for _ in 1 2 3 4 5; do
    if pg_as_owner "$PG_BIN/pg_ctl" -D "$tmp/data" -l "$tmp/data/postgres.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $tmp/socket -c max_connections=400 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c shared_buffers=256MB" \
      start >/dev/null; then
      started=1
      break
    fi
    port=$(pg_free_port)
  done
  [ "$started" -eq 1 ] || { cat "$tmp/data/postgres.log" >&2; echo "$PG_CALLER: the PostgreSQL cluster did not start" >&2; exit 1; }

  export AMBRISA_TEST_DATABASE_URL="postgresql://postgres@/postgres?host=$tmp/socket&port=$port"
  export AMBRISA_TEST_DATABASE_TCP_PORT="$port"
  echo "$PG_CALLER: cluster ready at $AMBRISA_TEST_DATABASE_URL"
}
