ALTER TABLE library_scans DROP CONSTRAINT library_scans_state;

ALTER TABLE library_scans ADD CONSTRAINT library_scans_state CHECK (
    state IN ('running', 'succeeded', 'failed', 'canceled'));
