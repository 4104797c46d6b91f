-- Nearest-neighbour search over the 1024-dimension embeddings of the built-in
-- visual similarity profile.
CREATE INDEX asset_visual_embeddings_default_1024_hnsw_idx
    ON asset_visual_embeddings USING hnsw ((embedding::vector(1024)) vector_cosine_ops)
    WITH (m = 16, ef_construction = 64)
    WHERE model_profile_id = '9c05ff05-f37f-4c40-985d-5f1a305ca78c'::uuid
      AND vector_dims(embedding) = 1024;
