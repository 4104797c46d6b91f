-- Compute workers registered with a server, with the lease that keeps them online.
CREATE TABLE compute_workers (
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    worker_id uuid NOT NULL,
    display_name text NOT NULL CHECK (char_length(display_name) BETWEEN 1 AND 120),
    platform text NOT NULL CHECK (platform IN ('windows', 'macos', 'linux')),
    architecture text NOT NULL CHECK (architecture IN ('x86_64', 'aarch64')),
    capabilities jsonb NOT NULL CHECK (jsonb_typeof(capabilities) = 'array'),
    model_profile_ids jsonb NOT NULL CHECK (jsonb_typeof(model_profile_ids) = 'array'),
    registered_at timestamptz NOT NULL DEFAULT now(),
    last_seen_at timestamptz NOT NULL DEFAULT now(),
    lease_expires_at timestamptz NOT NULL,
    PRIMARY KEY (space_id, worker_id)
);

CREATE INDEX compute_workers_space_lease_idx ON compute_workers (space_id, lease_expires_at DESC, worker_id);
