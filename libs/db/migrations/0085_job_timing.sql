ALTER TABLE jobs
    ADD COLUMN started_at timestamptz,
    ADD COLUMN last_started_at timestamptz,
    ADD COLUMN completed_at timestamptz;
