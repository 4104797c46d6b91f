-- Batch colour-label edits, undoable like the other review edits.
ALTER TABLE asset_batch_operations
    DROP CONSTRAINT asset_batch_operations_action,
    DROP CONSTRAINT asset_batch_operations_target_shape,
    ADD CONSTRAINT asset_batch_operations_action CHECK (
        action IN ('favorite', 'archive', 'trash', 'rating', 'pick', 'color_label')),
    ADD CONSTRAINT asset_batch_operations_target_shape CHECK (
        (action IN ('favorite', 'archive', 'trash')
            AND target_value IS NOT NULL AND target_integer IS NULL AND target_text IS NULL)
        OR (action = 'rating'
            AND target_value IS NULL AND target_integer IS NOT NULL AND target_integer BETWEEN 0 AND 5
            AND target_text IS NULL)
        OR (action = 'pick'
            AND target_value IS NULL AND target_integer IS NULL
            AND target_text IS NOT NULL AND target_text IN ('unflagged', 'picked', 'rejected'))
        OR (action = 'color_label'
            AND target_value IS NULL AND target_integer IS NULL
            AND target_text IS NOT NULL AND char_length(target_text) <= 64
            AND target_text !~ '[[:cntrl:]]'));

ALTER TABLE asset_batch_operation_members
    DROP CONSTRAINT asset_batch_operation_members_previous_shape,
    ADD CONSTRAINT asset_batch_operation_members_previous_shape CHECK (
        num_nonnulls(previous_value, previous_integer, previous_text) = 1
        AND (previous_integer IS NULL OR previous_integer BETWEEN 0 AND 5)
        AND (previous_text IS NULL OR (char_length(previous_text) <= 64 AND previous_text !~ '[[:cntrl:]]')));
