-- The outcome of each file a scan looked at.
CREATE TABLE library_scan_items (
    scan_id uuid NOT NULL REFERENCES library_scans(scan_id) ON DELETE CASCADE,
    relative_path text NOT NULL,
    outcome text NOT NULL DEFAULT 'pending',
    error text,
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (scan_id, relative_path),
    CONSTRAINT library_scan_items_path_nonempty CHECK (length(trim(relative_path)) > 0),
    CONSTRAINT library_scan_items_outcome CHECK (outcome IN ('pending', 'indexed', 'skipped', 'failed', 'merged')),
    CONSTRAINT library_scan_items_error CHECK (
        (outcome = 'failed' AND error IS NOT NULL) OR (outcome <> 'failed' AND error IS NULL))
);

CREATE INDEX library_scan_items_outcome_idx ON library_scan_items (scan_id, outcome);
