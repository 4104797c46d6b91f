ALTER TABLE zevir_edit_presets
    ADD COLUMN metadata jsonb NOT NULL DEFAULT '{}'::jsonb,
    ADD CONSTRAINT zevir_edit_presets_metadata_object_check CHECK (jsonb_typeof(metadata) = 'object');
