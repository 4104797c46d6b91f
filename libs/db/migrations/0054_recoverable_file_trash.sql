ALTER TABLE file_operations DROP CONSTRAINT file_operations_kind;

ALTER TABLE file_operations ADD CONSTRAINT file_operations_kind CHECK (
    operation_kind IN ('rename', 'move', 'copy', 'recoverable_trash'));
