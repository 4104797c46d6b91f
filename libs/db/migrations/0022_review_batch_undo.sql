-- Batch rating and pick edits, with integer and text targets and previous values.
ALTER TABLE asset_batch_operations
    DROP CONSTRAINT asset_batch_operations_action,
    ALTER COLUMN target_value DROP NOT NULL,
    ADD COLUMN target_integer smallint,
    ADD COLUMN target_text text,
    ADD CONSTRAINT asset_batch_operations_action CHECK (action IN ('favorite', 'archive', 'trash', 'rating', 'pick')),
    ADD CONSTRAINT asset_batch_operations_target_shape CHECK (
        (action IN ('favorite', 'archive', 'trash')
            AND target_value IS NOT NULL AND target_integer IS NULL AND target_text IS NULL)
        OR (action = 'rating'
            AND target_value IS NULL AND target_integer IS NOT NULL AND target_integer BETWEEN 0 AND 5
            AND target_text IS NULL)
        OR (action = 'pick'
            AND target_value IS NULL AND target_integer IS NULL
            AND target_text IS NOT NULL AND target_text IN ('unflagged', 'picked', 'rejected')));

ALTER TABLE asset_batch_operation_members
    ALTER COLUMN previous_value DROP NOT NULL,
    ADD COLUMN previous_integer smallint,
    ADD COLUMN previous_text text,
    ADD CONSTRAINT asset_batch_operation_members_previous_shape CHECK (
        num_nonnulls(previous_value, previous_integer, previous_text) = 1
        AND (previous_integer IS NULL OR previous_integer BETWEEN 0 AND 5)
        AND (previous_text IS NULL OR previous_text IN ('unflagged', 'picked', 'rejected')));
