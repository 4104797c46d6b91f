ALTER TABLE asset_batch_operations DROP CONSTRAINT asset_batch_operations_action;

ALTER TABLE asset_batch_operations
    ADD CONSTRAINT asset_batch_operations_action CHECK (action IN ('favorite', 'archive', 'trash'));
