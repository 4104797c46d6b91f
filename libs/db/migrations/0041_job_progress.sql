ALTER TABLE jobs
    ADD COLUMN progress_completed bigint NOT NULL DEFAULT 0,
    ADD COLUMN progress_total bigint,
    ADD COLUMN progress_detail text,
    ADD CONSTRAINT jobs_progress_nonnegative CHECK (
        progress_completed >= 0 AND (progress_total IS NULL OR progress_total >= progress_completed));
