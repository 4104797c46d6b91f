-- Sources of originals and the job queue shared by every program.
CREATE TABLE managed_libraries (
    library_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id),
    root_path text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (space_id, root_path)
);

CREATE TABLE jobs (
    job_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id),
    kind text NOT NULL,
    state text NOT NULL DEFAULT 'queued',
    deduplication_key text NOT NULL,
    payload jsonb NOT NULL,
    attempt_count integer NOT NULL DEFAULT 0,
    available_at timestamptz NOT NULL DEFAULT now(),
    lease_owner uuid,
    lease_expires_at timestamptz,
    last_error text,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT jobs_kind CHECK (kind IN ('import_scan', 'hash_asset', 'extract_metadata', 'generate_thumbnail')),
    CONSTRAINT jobs_state CHECK (state IN ('queued', 'running', 'succeeded', 'failed', 'canceled')),
    CONSTRAINT jobs_attempt_count_nonnegative CHECK (attempt_count >= 0),
    CONSTRAINT jobs_running_has_lease CHECK (state <> 'running' OR (lease_owner IS NOT NULL AND lease_expires_at IS NOT NULL))
);

-- At most one active job per space, kind and key.
CREATE UNIQUE INDEX jobs_active_dedup_idx ON jobs (space_id, kind, deduplication_key)
    WHERE state IN ('queued', 'running');

CREATE INDEX jobs_claim_idx ON jobs (available_at, created_at)
    WHERE state IN ('queued', 'running');

-- The claim order without its clock-dependent part: interactive first, the
-- queue class (0 backfill, 1 live or absent, 2 any other), the kind rank and
-- the thumbnail priority epoch (larger first), then availability and age. A
-- claim reads one interactive flag and one queue class at a time from here,
-- already in order, so its cost does not grow with the backlog.
CREATE INDEX jobs_claim_order_idx ON jobs (
    (payload->'interactive' IS DISTINCT FROM 'true'::jsonb),
    (COALESCE(('{"backfill": 0, "live": 1}'::jsonb ->> COALESCE(payload->>'queueClass', 'live'))::integer, 2)),
    (COALESCE(('{"import_scan": 0, "generate_thumbnail": 1, "extract_metadata": 2, "hash_asset": 3, '
               '"observe_sidecar": 4, "observe_media_pairs": 4}'::jsonb ->> kind)::integer, 5)),
    (COALESCE(jsonb_path_query_first(payload, 'strict $.priorityEpoch ? (@.type() == "number")', '{}', true)::numeric
              * (kind = 'generate_thumbnail')::integer, 0)) DESC,
    available_at,
    created_at
) WHERE state IN ('queued', 'running');
