ALTER TABLE file_operations
    ADD COLUMN progress_completed bigint NOT NULL DEFAULT 0,
    ADD COLUMN progress_total bigint,
    ADD CONSTRAINT file_operations_progress_nonnegative CHECK (
        progress_completed >= 0 AND (progress_total IS NULL OR progress_total >= progress_completed));
