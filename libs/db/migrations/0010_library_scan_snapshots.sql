-- One row per scan run over a source; files remember the last scan that saw them.
CREATE TABLE library_scans (
    scan_id uuid PRIMARY KEY,
    library_id uuid NOT NULL REFERENCES managed_libraries(library_id) ON DELETE CASCADE,
    state text NOT NULL DEFAULT 'running',
    started_at timestamptz NOT NULL DEFAULT now(),
    completed_at timestamptz,
    CONSTRAINT library_scans_state CHECK (state IN ('running', 'succeeded', 'failed')),
    CONSTRAINT library_scans_completion CHECK (
        (state = 'running' AND completed_at IS NULL)
        OR (state <> 'running' AND completed_at IS NOT NULL))
);

ALTER TABLE library_files
    ADD COLUMN last_seen_scan_id uuid REFERENCES library_scans(scan_id);

CREATE INDEX library_files_last_seen_scan_idx ON library_files (library_id, last_seen_scan_id);
