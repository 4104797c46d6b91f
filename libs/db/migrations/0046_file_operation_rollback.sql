ALTER TABLE file_operations DROP CONSTRAINT file_operations_state;

ALTER TABLE file_operations ADD CONSTRAINT file_operations_state CHECK (
    state IN ('planned', 'applying', 'rolling_back', 'applied', 'failed', 'rolled_back'));

ALTER TABLE file_operations DROP CONSTRAINT file_operations_completion;

ALTER TABLE file_operations ADD CONSTRAINT file_operations_completion CHECK (
    (state IN ('planned', 'applying', 'rolling_back') AND completed_at IS NULL)
    OR (state IN ('applied', 'failed', 'rolled_back') AND completed_at IS NOT NULL));
