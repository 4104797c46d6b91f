-- A recipe may be delivered many times (formats, destinations, profiles); each
-- delivery is its own artifact and the recipe hash is only a lookup key.
ALTER TABLE zevir_edit_artifacts DROP CONSTRAINT zevir_edit_artifacts_mime_type_check;

ALTER TABLE zevir_edit_artifacts ADD CONSTRAINT zevir_edit_artifacts_mime_type_check CHECK (
    mime_type IN ('image/png', 'image/jpeg', 'image/tiff', 'image/x-exr', 'image/x-adobe-dng', 'image/avif'));

ALTER TABLE zevir_edit_artifacts DROP CONSTRAINT zevir_edit_artifacts_document_id_recipe_hash_artifact_kind_key;

CREATE INDEX zevir_edit_artifacts_recipe_idx
    ON zevir_edit_artifacts (document_id, recipe_hash, artifact_kind, created_at DESC);
