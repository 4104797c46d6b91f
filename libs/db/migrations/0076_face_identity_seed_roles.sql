-- Large faces seed people grouping ("core"); small ones only support it.
ALTER TABLE face_identity_embeddings
    ADD COLUMN seed_role text NOT NULL DEFAULT 'support',
    ADD COLUMN is_visible boolean NOT NULL DEFAULT true,
    ADD CONSTRAINT face_identity_embeddings_seed_role CHECK (seed_role IN ('core','support'));

UPDATE face_identity_embeddings e
SET seed_role = CASE
        WHEN (instance.bounds_right-instance.bounds_left)*(instance.bounds_bottom-instance.bounds_top) >= 0.04
            THEN 'core'
        ELSE 'support'
    END
FROM asset_face_instances instance
WHERE instance.asset_id = e.asset_id
  AND instance.space_id = e.space_id
  AND instance.model_profile_id = e.face_profile_id
  AND instance.face_index = e.face_index
  AND instance.source_blob_hash = e.source_blob_hash;
